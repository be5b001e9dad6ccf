#!/usr/bin/env python3
"""JOURNAL=off end to end: a receiver holding alarms in memory only stores each trap's alarm once,
with its own contents, counted by alarm id in tbl_alarm.

    journal_off_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
CASE: one_sender_every_alarm_once
"""
import os

from e2e_support import Receiver, check, free_port, make_root, run_case, sqlite_alarms, trapgen


def one_sender_every_alarm_once(args):
    port = free_port()
    root = make_root(args, port)
    with open(os.path.join(root, "etc/conf/trapreceiver.cfg"), "a") as f:
        f.write("JOURNAL=off\n")
    r = Receiver(args, root, port)
    count, first = 4000, 500000
    # Slower than the delivery reads: its batches come out short and are read again after the
    # wait for more, as a storm's do between bursts.
    gen = trapgen(args, port, count, 4000, first)
    check(gen.wait(timeout=60) == 0, "trapgen failed")
    r.counters(expect_received=count, until={"stored": count}, timeout=60)
    r.stop()
    rows = sqlite_alarms(root, "AlarmID, FDN")
    seen = {}
    for alarm_id, fdn in rows:
        seen[alarm_id] = seen.get(alarm_id, 0) + 1
    want = set(range(first, first + count))
    missing = sorted(want - set(seen))
    twice = sorted(a for a, n in seen.items() if n > 1)
    stray = sorted(set(seen) - want)
    check(not missing and not twice and not stray and len(rows) == count,
          "%d rows: %d alarm ids missing (%r...), %d stored twice (%r...), %d never sent (%r)"
          % (len(rows), len(missing), missing[:5], len(twice), twice[:5], len(stray), stray[:5]))
    wrong = [(a, fdn) for a, fdn in rows if fdn != "NE=7/Board=1"]
    check(not wrong, "alarms with other contents: %r" % wrong[:5])


if __name__ == "__main__":
    run_case([one_sender_every_alarm_once])
