// Naming convention that run-bench.sh pairs on: a comparison <name> is measured by two
// benchmarks, "<name>/ours" and "<name>/baseline", in the same program run. Labels say what
// each side runs and the goal ratio: state.SetLabel("ours=OIDToParams;baseline=from_chars loop;goal=1.3").
#pragma once
