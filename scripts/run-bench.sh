#!/usr/bin/env bash
# Runs every benchmark executable of <build>/bench/ (default build/release) and writes
# build/bench/results.json (or $BENCH_OUT_DIR/results.json): one entry per comparison, ours
# beside its baseline from the same run.
#
# A comparison is a pair of benchmarks "<name>/ours" and "<name>/baseline". What each side runs
# and the goal (the ratio ours/baseline must stay within) come from the label
# "ours=...;baseline=...;goal=..." or, for a plain label, from the label text and the ours
# side's counter "goal". Time per item is used where a benchmark counts items (for a rate, the
# inverse), else time per iteration. Each benchmark is repeated (BENCH_REPETITIONS, 5) with the
# repetitions interleaved, and the fastest repetition is compared where the program reports a
# "min" statistic, else the median. The trap storm (bench/trapstorm/run.py) compares whole
# receiving processes and adds its own entries.
#
# The database benchmarks get a throwaway PostgreSQL server of their own (as the tests do), kept
# durable (fsync and synchronous commit on) so that write figures mean what they say. A benchmark
# that reports an error, or a program that fails, is named and makes the run fail after
# results.json has been written with every comparison that could be made.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
out_dir=${BENCH_OUT_DIR:-build/bench}
repetitions=${BENCH_REPETITIONS:-5}
mkdir -p "$out_dir"

FM_CLEANUP=()
fm_cleanup() {
  local i
  for ((i=${#FM_CLEANUP[@]}-1; i>=0; i--)); do eval "${FM_CLEANUP[$i]}" || true; done
}
trap fm_cleanup EXIT
# shellcheck source=test-services/postgres.sh
FM_PG_DURABLE=1 source scripts/test-services/postgres.sh
# The alarm writer's benchmark uses this server rather than starting one of its own.
export FM_BENCH_PG_URL=${FM_BENCH_PG_URL:-$FM_TEST_PG_URL} FM_BENCH_PG_PASSFILE=${FM_BENCH_PG_PASSFILE:-$FM_TEST_PG_PASSFILE}

shopt -s nullglob
runs=()
failed_programs=()
for exe in "$build"/bench/*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  name=$(basename "$exe")
  case "$name" in *.so | *.so.*) continue ;; esac  # plug-ins the benchmarks load
  echo "==== $name ===="
  rm -f "$out_dir/$name.json"
  # shellcheck disable=SC2086
  if ! "$exe" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
      --benchmark_report_aggregates_only=true --benchmark_format=console \
      --benchmark_out="$out_dir/$name.json" --benchmark_out_format=json ${BENCH_ARGS:-}; then
    failed_programs+=("$name")
  fi
  [ -s "$out_dir/$name.json" ] && runs+=("$out_dir/$name.json")
done

if [ -x "$build/apps/fm_trapreceiver/fm_trapreceiver" ] && [ -z "${SKIP_TRAPSTORM:-}" ]; then
  echo "==== trapstorm ===="
  rm -f "$out_dir/trapstorm.json"
  python3 bench/trapstorm/run.py "$build" "$out_dir/trapstorm.json" || failed_programs+=("trapstorm")
  [ -s "$out_dir/trapstorm.json" ] && runs+=("$out_dir/trapstorm.json")
fi

if [ -x "$build/bench/bus/bus_bench_peer" ] && [ -z "${SKIP_BUS:-}" ]; then
  echo "==== bus ===="
  rm -f "$out_dir/bus.json"
  python3 bench/bus/run.py "$build" "$out_dir/bus.json" || failed_programs+=("bus")
  [ -s "$out_dir/bus.json" ] && runs+=("$out_dir/bus.json")
fi

if [ ${#runs[@]} -eq 0 ]; then
  echo "run-bench: no benchmark executables in $build/bench" >&2
  exit 1
fi

status=0
python3 - "$out_dir/results.json" "${runs[@]}" <<'PY' || status=$?
import json, math, sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
out_path, runs = sys.argv[1], sys.argv[2:]

# run name -> the entry to compare: the "min" statistic, else the median, else the plain run.
RANK = {"min": 0, "median": 1, None: 2}
picked = {}
results = []
errors = {}  # benchmark name -> its error message
for path in runs:
    data = json.load(open(path))
    if isinstance(data, list):  # entries written by a runner of its own
        results.extend(data)
        continue
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            errors.setdefault(b.get("run_name", b["name"]), b.get("error_message", "error"))
            continue
        kind = b.get("aggregate_name") if b.get("run_type") == "aggregate" else None
        if kind not in RANK:
            continue
        run = b.get("run_name", b["name"])
        if run not in picked or RANK[kind] < RANK[picked[run][0]]:
            picked[run] = (kind, b)


def per_item_ns(b):
    # A "min" aggregate applies min to every counter too (the slowest rate), so it is read by its
    # time; otherwise a counted rate gives the time per item (threaded runs count all threads).
    if b.get("items_per_second") and b.get("aggregate_name") != "min":
        return 1e9 / b["items_per_second"]
    return b["real_time"] * TO_NS[b["time_unit"]]


def label_fields(b):
    text = b.get("label", "")
    fields = dict(kv.split("=", 1) for kv in text.split(";") if "=" in kv)
    return fields if fields else {"text": text}


# Pair the sides: the name with its "ours" / "baseline" part taken out (the part may stand
# anywhere, e.g. "time2int/ours/real_time/threads:8").
sides = {}
for run, (_, b) in picked.items():
    parts = run.split("/")
    for side in ("ours", "baseline"):
        if side in parts:
            key = "/".join(p for p in parts if p != side)
            sides.setdefault(key, {})[side] = b
for run in errors:
    parts = run.split("/")
    for side in ("ours", "baseline"):
        if side in parts:
            sides.setdefault("/".join(p for p in parts if p != side), {})
incomplete = []
for name, pair in sorted(sides.items()):
    if "ours" not in pair or "baseline" not in pair:
        missing = [s for s in ("ours", "baseline") if s not in pair]
        incomplete.append(name)
        print(f"run-bench: {name} has no {' or '.join(missing)} side to compare", file=sys.stderr)
        continue
    ours, base = pair["ours"], pair["baseline"]
    lo, lb = label_fields(ours), label_fields(base)
    goal = lo.get("goal", lb.get("goal", ours.get("goal")))
    ours_ns, base_ns = per_item_ns(ours), per_item_ns(base)
    if not (base_ns > 0 and math.isfinite(ours_ns)):
        incomplete.append(name)
        print(f"run-bench: {name} measured no time for its baseline; not compared", file=sys.stderr)
        continue
    results.append({
        "name": name,
        "ours": lo.get("ours", lo.get("text", "")),
        "baseline": lo.get("baseline", lb.get("baseline", lb.get("text", ""))),
        "ours_ns": round(ours_ns, 1),
        "baseline_ns": round(base_ns, 1),
        "ratio": round(ours_ns / base_ns, 3),
        "goal": None if goal is None else float(goal),
    })

with open(out_path, "w") as f:
    json.dump(results, f, indent=2)
    f.write("\n")

within = 0
for r in results:
    ok = r["goal"] is None or r["ratio"] <= r["goal"]
    within += ok
    goal = "-" if r["goal"] is None else f'{r["goal"]:g}'
    print(f'{r["name"]:<36} {r["ours"]} {r["ours_ns"]:.1f} ns vs {r["baseline"]} '
          f'{r["baseline_ns"]:.1f} ns: ratio {r["ratio"]:.2f} (goal {goal}){"" if ok else "  OVER"}')
print(f"{within} of {len(results)} comparisons within their goals")

for run, message in sorted(errors.items()):
    print(f"run-bench: benchmark {run} failed: {message}", file=sys.stderr)
if errors or incomplete:
    print(f"run-bench: {len(errors)} benchmark(s) failed, {len(incomplete)} comparison(s) not made",
          file=sys.stderr)
    sys.exit(1)
PY
for name in "${failed_programs[@]}"; do
  echo "run-bench: $name exited with an error" >&2
  status=1
done
if [ "$status" -ne 0 ]; then
  echo "run-bench: FAILED (see the lines above); results.json holds the comparisons that were made" >&2
fi
exit "$status"
