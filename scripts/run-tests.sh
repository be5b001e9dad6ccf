#!/usr/bin/env bash
# Configures, builds and runs the CTest suite for each preset given (default, asan, tsan).
# Services the tests need (e.g. a throwaway database server) are started by the scripts in
# scripts/test-services/ before the first preset and stopped on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}

FM_CLEANUP=()
fm_cleanup() {
  local i
  for ((i=${#FM_CLEANUP[@]}-1; i>=0; i--)); do eval "${FM_CLEANUP[$i]}" || true; done
}
trap fm_cleanup EXIT

shopt -s nullglob
for s in scripts/test-services/*.sh; do
  # shellcheck source=/dev/null
  source "$s"
done

for preset in "$@"; do
  echo "==== preset $preset ===="
  cmake --preset "$preset" -DFM_WERROR=ON
  cmake --build --preset "$preset" -j "$JOBS"
  ctest --preset "$preset" -j "$JOBS"
  if [ "$preset" = default ] && [ -x scripts/run-fuzz.sh ]; then
    ./scripts/run-fuzz.sh smoke
  fi
done
