#!/usr/bin/env bash
# Lays out an install root for fm_trapreceiver: configuration, the embedded SQLite database with
# the demo devices and alarm configuration, the error-code table and the sample trap plug-in.
#   scripts/make-demo-root.sh ROOT BUILD_DIR [PORT]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${1:?root}
build=${2:?build dir}
port=${3:-16200}
rm -rf "$root"
mkdir -p "$root"/etc/conf "$root"/etc/res "$root"/var/logs/mrblog "$root"/var/db \
  "$root"/common/trapreceiver/plugins/trapdll "$root"/common/trapreceiver/plugins/mmldll \
  "$root"/common/alarm/plugins/fm/remotenotifydll
cat >"$root/etc/conf/vok.cfg" <<CFG
# Run mode of the network manager.
NMRunStyle=1
NMReceiveTrapPort=$port
CFG
cat >"$root/etc/conf/fmdb.cfg" <<CFG
DB_URL=sqlite:var/db/fm.sqlite
TABLE_PREFIX=
POOL_TIMEOUT_MS=5000
CFG
cat >"$root/etc/conf/trapreceiver.cfg" <<CFG
BIND_ADDRESS=127.0.0.1
RCVBUF_BYTES=33554432
STATS_INTERVAL_S=10
COMMUNITIES=public
CFG
# The package's sample settings.cfg: the run-log level a fresh root starts with.
cp "$here/packaging/sample-root/etc/conf/settings.cfg" "$root/etc/conf/"
cp "$here/apps/fm_trapreceiver/demo/fault_errorcode.xml" "$root/etc/res/"
cp "$build/apps/fm_trapreceiver/libfm_sample_trap.so" "$root/common/trapreceiver/plugins/trapdll/"
"$here/scripts/fmdb-init" --root "$root" --seed "$here/apps/fm_trapreceiver/demo/seed_devices.sql" >/dev/null
echo "$root"
