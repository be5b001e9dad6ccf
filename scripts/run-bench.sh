#!/usr/bin/env bash
# Runs every benchmark executable of <build>/bench/ (default build/release) and writes
# build/bench/results.json: one entry per comparison, ours beside its baseline from the same run.
#
# A comparison is a pair of benchmarks "<name>/ours" and "<name>/baseline"; each one's label
# names what ran, and the ours side carries the counter "goal" (the ratio it must stay within).
# Each benchmark is repeated (BENCH_REPETITIONS, 5) with the repetitions interleaved, and the
# fastest repetition is compared where the program reports a "min" statistic, else the median.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
out_dir=build/bench
repetitions=${BENCH_REPETITIONS:-5}
mkdir -p "$out_dir"

shopt -s nullglob
runs=()
for exe in "$build"/bench/*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  name=$(basename "$exe")
  echo "==== $name ===="
  "$exe" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=console \
    --benchmark_out="$out_dir/$name.json" --benchmark_out_format=json
  runs+=("$out_dir/$name.json")
done
if [ ${#runs[@]} -eq 0 ]; then
  echo "run-bench: no benchmark executables in $build/bench" >&2
  exit 1
fi

python3 - "$out_dir/results.json" "${runs[@]}" <<'PY'
import json, sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
out_path, runs = sys.argv[1], sys.argv[2:]

# run name -> the entry to compare: the "min" statistic, else the median, else the plain run.
RANK = {"min": 0, "median": 1, None: 2}
picked = {}
for path in runs:
    for b in json.load(open(path))["benchmarks"]:
        kind = b.get("aggregate_name") if b.get("run_type") == "aggregate" else None
        if kind not in RANK:
            continue
        run = b.get("run_name", b["name"])
        if run not in picked or RANK[kind] < RANK[picked[run][0]]:
            picked[run] = (kind, b)

results = []
for run, (_, ours) in sorted(picked.items()):
    if not run.endswith("/ours"):
        continue
    name = run[: -len("/ours")]
    base = picked.get(name + "/baseline")
    if base is None:
        print(f"run-bench: {name} has no baseline", file=sys.stderr)
        continue
    base = base[1]
    ours_ns = ours["real_time"] * TO_NS[ours["time_unit"]]
    base_ns = base["real_time"] * TO_NS[base["time_unit"]]
    results.append({
        "name": name,
        "ours": ours.get("label", ""),
        "baseline": base.get("label", ""),
        "ours_ns": round(ours_ns, 1),
        "baseline_ns": round(base_ns, 1),
        "ratio": round(ours_ns / base_ns, 2),
        "goal": ours.get("goal"),
    })

with open(out_path, "w") as f:
    json.dump(results, f, indent=2)
    f.write("\n")

within = 0
for r in results:
    ok = r["goal"] is None or r["ratio"] <= r["goal"]
    within += ok
    goal = "-" if r["goal"] is None else f'{r["goal"]:g}'
    print(f'{r["name"]:<32} {r["ours"]} {r["ours_ns"]:.1f} ns vs {r["baseline"]} '
          f'{r["baseline_ns"]:.1f} ns: ratio {r["ratio"]:.2f} (goal {goal}){"" if ok else "  OVER"}')
print(f"{within} of {len(results)} comparisons within their goals")
PY
