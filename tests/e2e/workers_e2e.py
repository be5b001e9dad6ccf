#!/usr/bin/env python3
"""End-to-end tests of fm_trapreceiver with several receive workers (RECEIVE_WORKERS).

    workers_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
CASE: many_senders_exact_and_in_order | workers_setting_refused
"""
import argparse
import os
import signal
import subprocess
import sys
import time

from e2e_support import Receiver, check, free_port, make_root, sqlite_alarms as alarms, trapgen, run_case


def set_workers(root, value):
    with open(os.path.join(root, "etc/conf/trapreceiver.cfg"), "a") as f:
        f.write("RECEIVE_WORKERS=%s\n" % value)


def worker_threads(pid):
    names = []
    for t in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
            names.append(f.read().strip())
    return sorted(n for n in names if n.startswith("fm_recv_w"))


def many_senders_exact_and_in_order(args):
    port = free_port()
    root = make_root(args, port)
    set_workers(root, 4)
    r = Receiver(args, root, port)
    senders, each = 8, 1500
    try:
        check(worker_threads(r.proc.pid) == ["fm_recv_w1", "fm_recv_w2", "fm_recv_w3"],
              "worker threads: %r" % worker_threads(r.proc.pid))
        gens = [trapgen(args, port, each, 1500, 100000 * (k + 1)) for k in range(senders)]
        reloads = 0
        while any(g.poll() is None for g in gens):
            time.sleep(0.2)
            r.proc.send_signal(signal.SIGHUP)  # the tables swapped while the workers are held
            reloads += 1
        check(all(g.returncode == 0 for g in gens), "trapgen failed")
        check(reloads >= 3, "only %d reloads during the stream" % reloads)
        total = senders * each
        c = r.counters(expect_received=total, key="stored")
        check(c["received"] == total and c["dispatched"] == total and c["stored"] == total and c["unmatched"] == 0
              and c["dropped"] == 0 and c["malformed"] == 0, "counters: %r" % c)
    finally:
        r.stop()
    ids = [row[0] for row in alarms(root, columns="AlarmID")]
    want = [100000 * (k + 1) + i for k in range(senders) for i in range(each)]
    check(sorted(ids) == want, "alarm ids lost or doubled: %d rows, %d distinct" % (len(ids), len(set(ids))))
    # One sender's traps reach one socket, so one worker: they are stored in the order sent.
    for k in range(senders):
        mine = [i for i in ids if 100000 * (k + 1) <= i < 100000 * (k + 2)]
        check(mine == sorted(mine), "sender %d out of order" % k)


def workers_setting_refused(args):
    for value in ("0", "65", "two", ""):
        port = free_port()
        root = make_root(args, port)
        set_workers(root, value)
        try:
            Receiver(args, root, port)
            check(False, "receiver started with RECEIVE_WORKERS=%r" % value)
        except AssertionError as e:
            text = str(e)
            check("trapreceiver.cfg: RECEIVE_WORKERS=%s: " % value in text and "(expected 1..64)" in text,
                  "RECEIVE_WORKERS=%r: %s" % (value, text))


CASES = {f.__name__: f for f in (many_senders_exact_and_in_order, workers_setting_refused)}

if __name__ == "__main__":
    run_case(list(CASES.values()))
