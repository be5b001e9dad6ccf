#!/usr/bin/env bash
# Runs the command given beside a throwaway PostgreSQL server with the default durability (fsync
# and synchronous_commit on), named by FM_BENCH_PG_URL and FM_BENCH_PG_PASSFILE; the server is
# stopped and removed on every way out.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
FM_CLEANUP=()
fm_cleanup() {
  local i
  for ((i=${#FM_CLEANUP[@]}-1; i>=0; i--)); do eval "${FM_CLEANUP[$i]}" || true; done
}
trap fm_cleanup EXIT
# shellcheck source=/dev/null
FM_PG_DURABLE=1 source "$here/scripts/test-services/postgres.sh" >&2
FM_BENCH_PG_URL=$FM_TEST_PG_URL FM_BENCH_PG_PASSFILE=$FM_TEST_PG_PASSFILE "$@"
