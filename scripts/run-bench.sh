#!/usr/bin/env bash
# Runs every benchmark program of a Release build tree and writes <tree>/../bench/results.json:
# one entry per comparison, pairing the benchmarks "<name>/ours" and "<name>/baseline" of the
# same run (see bench/bench_pairs.h). Prints one line per comparison and the tally.
set -euo pipefail
tree=${1:-build/release}
out=build/bench
mkdir -p "$out"
raw=()
for exe in "$tree"/bench/*_bench; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  echo "==== $name ===="
  "$exe" --benchmark_format=console --benchmark_out="$out/$name.json" --benchmark_out_format=json \
    ${BENCH_ARGS:-}
  raw+=("$out/$name.json")
done
# The trap storm compares whole receivers (processes), not functions: it writes its entries itself.
extra=()
if [ -x "$tree/apps/fm_trapreceiver/fm_trapreceiver" ] && [ -z "${SKIP_TRAPSTORM:-}" ]; then
  echo "==== trapstorm ===="
  python3 bench/trapstorm/run.py "$tree" "$out/trapstorm.json"
  extra+=("$out/trapstorm.json")
fi
python3 - "$out/results.json" "${raw[@]}" ${extra[@]+"${extra[@]}"} <<'PY'
import json, sys
dest, files = sys.argv[1], sys.argv[2:]
results = []
for f in files:
    data = json.load(open(f))
    if isinstance(data, list):  # entries written by a runner of its own
        results.extend(data)
        continue
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        name = b["name"]
        parts = name.split("/")
        if "ours" in parts:
            side = "ours"
        elif "baseline" in parts:
            side = "baseline"
        else:
            continue
        key = "/".join(p for p in parts if p not in ("ours", "baseline"))
        label = dict(kv.split("=", 1) for kv in b.get("label", "").split(";") if "=" in kv)
        # time per item when the benchmark counts items, else time per iteration
        if b.get("items_per_second"):
            ns = 1e9 / b["items_per_second"]
        else:
            ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        runs.setdefault(key, {})[side] = (ns, label)
    for key, sides in sorted(runs.items()):
        if "ours" not in sides or "baseline" not in sides:
            continue
        ours_ns, label = sides["ours"]
        base_ns, blabel = sides["baseline"]
        label = {**blabel, **label}
        ratio = ours_ns / base_ns if base_ns > 0 else float("inf")
        results.append({"name": key, "ours": label.get("ours", ""), "baseline": label.get("baseline", ""),
                        "ours_ns": round(ours_ns, 2), "baseline_ns": round(base_ns, 2),
                        "ratio": round(ratio, 3), "goal": float(label.get("goal", "1.3"))})
json.dump(results, open(dest, "w"), indent=2)
ok = 0
for r in results:
    within = r["ratio"] <= r["goal"]
    ok += within
    print(f'{r["name"]:40s} ours {r["ours_ns"]:12.1f} ns  baseline {r["baseline_ns"]:12.1f} ns  '
          f'ratio {r["ratio"]:6.2f}  goal {r["goal"]:4.2f}  {"ok" if within else "MISSED"}')
print(f"{ok} of {len(results)} comparisons within their goals")
PY
