#!/usr/bin/env python3
"""scripts/run-bench.sh over stand-in benchmark programs: the comparisons it writes, and a
benchmark that reports an error (or a program that fails) named and failing the run.

usage: run_bench_test.py --source <repo>
"""
import argparse
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

# A stand-in for a Google Benchmark program: writes the JSON of $FAKE_JSON_<name> where
# --benchmark_out= says, and exits with $FAKE_EXIT_<name> (0).
FAKE_PROGRAM = """#!/usr/bin/env bash
name=$(basename "$0")
for a in "$@"; do case "$a" in --benchmark_out=*) out=${a#--benchmark_out=} ;; esac; done
json_var=FAKE_JSON_$name; exit_var=FAKE_EXIT_$name
cp "${!json_var}" "$out"
echo "$name ran"
exit "${!exit_var:-0}"
"""


def run(name, side, ns, label, error=None, aggregate="min"):
    b = {"name": f"{name}/{side}", "run_name": f"{name}/{side}", "time_unit": "ns", "label": label}
    if error is not None:
        b.update({"run_type": "iteration", "error_occurred": True, "error_message": error,
                  "real_time": 0.0, "iterations": 0})
    else:
        b.update({"run_type": "aggregate", "aggregate_name": aggregate, "real_time": ns})
    return b


LABEL = "ours=mine;baseline=plain;goal=1.5"


class Case:
    def __init__(self, name, programs, exit_codes, status, results, stderr_lines):
        self.name, self.programs, self.exit_codes = name, programs, exit_codes
        self.status, self.results, self.stderr_lines = status, results, stderr_lines


def entry(name, ours_ns, base_ns):
    return {"name": name, "ours": "mine", "baseline": "plain", "ours_ns": ours_ns, "baseline_ns": base_ns,
            "ratio": round(ours_ns / base_ns, 3), "goal": 1.5}


CASES = [
    Case("all measured", {"a_bench": [run("fast", "ours", 120.0, LABEL), run("fast", "baseline", 100.0, LABEL)],
                          "b_bench": [run("slow", "ours", 300.0, LABEL), run("slow", "baseline", 100.0, LABEL)]},
         {}, 0, [entry("fast", 120.0, 100.0), entry("slow", 300.0, 100.0)], []),
    # The ours side could not run: no ratio 0 "within its goal".
    Case("ours side errors", {"a_bench": [run("fast", "ours", 120.0, LABEL), run("fast", "baseline", 100.0, LABEL),
                                          run("db", "ours", 0, LABEL, error="no server"),
                                          run("db", "baseline", 50.0, LABEL)]},
         {}, 1, [entry("fast", 120.0, 100.0)],
         ["run-bench: benchmark db/ours failed: no server", "run-bench: 1 benchmark(s) failed, 1 comparison(s) not made"]),
    # The baseline could not run: no division by its zero time.
    Case("baseline errors", {"a_bench": [run("db", "ours", 70.0, LABEL),
                                         run("db", "baseline", 0, LABEL, error="cannot connect")]},
         {}, 1, [],
         ["run-bench: benchmark db/baseline failed: cannot connect"]),
    # A program that fails is named, and the others' comparisons are still written.
    Case("program exits non-zero", {"a_bench": [run("fast", "ours", 120.0, LABEL), run("fast", "baseline", 100.0, LABEL)],
                                    "b_bench": []},
         {"b_bench": 3}, 1, [entry("fast", 120.0, 100.0)], ["run-bench: b_bench exited with an error"]),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    failures = 0
    for case in CASES:
        root = tempfile.mkdtemp(prefix="fm-runbench.")
        try:
            bench = os.path.join(root, "build", "bench")
            os.makedirs(bench)
            env = dict(os.environ, BENCH_OUT_DIR=os.path.join(root, "out"), BENCH_REPETITIONS="1",
                       SKIP_TRAPSTORM="1")
            for program, benchmarks in case.programs.items():
                path = os.path.join(bench, program)
                with open(path, "w") as f:
                    f.write(FAKE_PROGRAM)
                os.chmod(path, stat.S_IRWXU)
                data = os.path.join(root, program + ".json")
                with open(data, "w") as f:
                    json.dump({"context": {}, "benchmarks": benchmarks}, f)
                env["FAKE_JSON_" + program] = data
                env["FAKE_EXIT_" + program] = str(case.exit_codes.get(program, 0))
            p = subprocess.run([os.path.join(args.source, "scripts", "run-bench.sh"), os.path.join(root, "build")],
                               env=env, capture_output=True, text=True, timeout=120)
            problems = []
            if p.returncode != case.status:
                problems.append(f"exit status {p.returncode}, wanted {case.status}")
            results_path = os.path.join(root, "out", "results.json")
            if not os.path.exists(results_path):
                problems.append("no results.json")
            else:
                got = json.load(open(results_path))
                if got != case.results:
                    problems.append(f"results.json {got}, wanted {case.results}")
            for line in case.stderr_lines:
                if line not in p.stderr.splitlines():
                    problems.append(f"no line {line!r} in the error output")
            if "Traceback" in p.stderr:
                problems.append("a Python traceback")
            if problems:
                failures += 1
                print(f"FAIL {case.name}: " + "; ".join(problems))
                print("---- stdout\n" + p.stdout + "---- stderr\n" + p.stderr)
            else:
                print(f"ok   {case.name}")
        finally:
            shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
