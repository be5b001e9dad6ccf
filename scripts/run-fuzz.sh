#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (library and platform included, ASan+UBSan)
# in build/fuzz and runs each for a bounded time on its seed corpus.
#
#   scripts/run-fuzz.sh smoke [target...]   each FUZZ_SMOKE_SECONDS (5) on its seeds (make test)
#   scripts/run-fuzz.sh long  [target...]   each FUZZ_LONG_SECONDS (300) (make fuzz)
#
# A target is fuzz/<target>.cpp (defining LLVMFuzzerTestOneInput) with its seeds in
# fuzz/corpus/<target>/; adding both is all it takes. Seeds are only read: inputs found in a
# run go to build/fuzz/work/<target>/ (kept between long runs), findings (a crash, a failed
# invariant, a leak, a timeout) to build/fuzz/findings/<target>/. Exit status 1 on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-smoke}
shift || true
case "$mode" in
  smoke) seconds=${FUZZ_SMOKE_SECONDS:-5} ;;
  long) seconds=${FUZZ_LONG_SECONDS:-300} ;;
  *) echo "usage: $0 smoke|long [target...]" >&2; exit 2 ;;
esac
build=build/fuzz
jobs=${JOBS:-6}
parallel=${FUZZ_PARALLEL:-4}   # targets run at once

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzz: no targets in fuzz/"
  exit 0
fi

echo "==== fuzz ($mode, ${seconds}s per target) ===="
mkdir -p "$build"
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DFM_BUILD_FUZZ=ON -DFM_BUILD_TESTS=OFF -DFM_BUILD_APPS=OFF -DFM_BUILD_BENCH=OFF \
      >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  exit 1
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; its output goes to build/fuzz/logs/<target>.log.
run_one() {
  local t=$1
  local corpus=fuzz/corpus/$t work=$build/work/$t findings=$build/findings/$t
  local log=$build/logs/$t.log
  if [ "$mode" = smoke ]; then rm -rf "$work"; fi
  mkdir -p "$work" "$findings" "$build/logs"
  if [ ! -d "$corpus" ]; then
    echo "run-fuzz: $t has no seed corpus in $corpus" >&2
    return 1
  fi
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$work" "$corpus" >"$log" 2>&1
}

declare -A pids=()
failed=()
finish() {  # waits for target $1
  local t=$1
  if wait "${pids[$t]}"; then
    local runs
    runs=$(grep -o 'number_of_executed_units: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$' || true)
    echo "  $t: ok (${runs:-?} runs)"
  else
    echo "  $t: FINDING, see $build/logs/$t.log and $build/findings/$t/" >&2
    tail -n 30 "$build/logs/$t.log" >&2 || true
    failed+=("$t")
  fi
  unset "pids[$t]"
}

running=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids[$t]=$!
  running+=("$t")
  if [ ${#running[@]} -ge "$parallel" ]; then
    finish "${running[0]}"
    running=("${running[@]:1}")
  fi
done
for t in "${running[@]}"; do finish "$t"; done

if [ ${#failed[@]} -gt 0 ]; then
  echo "run-fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "run-fuzz: ${#targets[@]} targets, no findings"
