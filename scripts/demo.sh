#!/usr/bin/env bash
# The demo: builds, lays out an install root under build/demo-root, starts fm_trapreceiver,
# sends real traps with net-snmp's snmptrap, shows the stored alarms and the counters, stops.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
cmake --preset default >/dev/null
cmake --build --preset default -j "$JOBS" --target fm_trapreceiver fmtool fm_sample_trap_plugin >/dev/null
build=build/default
root=$PWD/build/demo-root
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
./scripts/make-demo-root.sh "$root" "$build" "$port" >/dev/null
export OVIX_ROOT=$root
fmtool=$build/apps/fmtool/fmtool

say() { printf '\n== %s\n' "$*"; }
# Prints a command, quoted so that it can be pasted into a shell, then runs it.
show() { printf '   $'; printf ' %q' "$@"; printf '\n'; "$@"; }

say "Install root $root: the alarm configuration in its database (fmtool alarmcfg)"
$fmtool alarmcfg
say "The trap plug-ins and what they register (fmtool plugins)"
$fmtool plugins

say "Starting fm_trapreceiver on 127.0.0.1:$port"
$build/apps/fm_trapreceiver/fm_trapreceiver --stats 0 >"$root/receiver.out" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q "listening on" "$root/receiver.out" && break; sleep 0.05; done
cat "$root/receiver.out"

T=1.3.6.1.4.1.99999
say "Sending 5 traps with snmptrap"
echo "1. SNMPv2c, device 7 (127.0.0.1), alarm 1001 on NE=7/Board=2/Port=3: a valid alarm"
show snmptrap -v 2c -c public 127.0.0.1:$port '' $T.0.1 $T.1.1 i 1001 $T.1.2 s "NE=7/Board=2/Port=3" $T.1.7 s "fibre cut"
echo "2. SNMPv1, device 7, enterprise $T specific 1, alarm 1002: a valid alarm"
show snmptrap -v 1 -c public 127.0.0.1:$port $T 127.0.0.1 6 1 '' $T.1.1 i 1002 $T.1.2 s "NE=7/Board=5"
echo "3. SNMPv2c from 127.0.0.2, which is no known device: unmatched"
show snmptrap -v 2c -c public --clientaddr=127.0.0.2 127.0.0.1:$port '' $T.0.1 $T.1.1 i 1001 $T.1.2 s "NE=9/Board=1"
echo "4. SNMPv2c, device 7, object NE=8/Board=1 outside NE=7: fails CheckAlmValid"
show snmptrap -v 2c -c public 127.0.0.1:$port '' $T.0.1 $T.1.1 i 1001 $T.1.2 s "NE=8/Board=1"
echo "5. SNMPv2c with the community 'guess': dropped"
show snmptrap -v 2c -c guess 127.0.0.1:$port '' $T.0.1 $T.1.1 i 1001 $T.1.2 s "NE=7/Board=1"

sleep 0.5
say "Stopping the receiver (SIGTERM): it drains, stores, prints its counters"
kill -TERM $pid
wait $pid || true
trap - EXIT
grep "counters:" "$root/receiver.out" | tail -1

say "The stored alarms (fmtool alarms)"
$fmtool alarms
say "The traps that made no alarm, kept as trap records (fmtool traps)"
$fmtool traps
say "Run log: $root/var/logs/fm_trapreceiver.log (last lines)"
tail -n 8 "$root/var/logs/fm_trapreceiver.log"
