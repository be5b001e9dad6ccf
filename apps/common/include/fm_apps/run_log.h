// The run log of a program of apps/: one kit for all its lines (the kit holds no state of its
// own; every kit writes to the process's one log file).
#pragma once

#include "fm_trapfaultapi/platform/debugkit.h"

namespace fmapp {

// Never destroyed: lines may be written from other threads until the very end of the process.
exam::CDebugKit& runLog();

}  // namespace fmapp
