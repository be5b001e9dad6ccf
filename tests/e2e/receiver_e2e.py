#!/usr/bin/env python3
"""End-to-end tests of fm_trapreceiver: real traps from net-snmp's snmptrap and from trapgen
over loopback, alarms read back from the database.

    receiver_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
CASE: stores_exact_alarms | reload_loses_nothing | survives_malformed_stream
"""
import argparse
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import time

from e2e_support import T, Receiver, check, free_port, make_root, snmptrap, sqlite_alarms as alarms, run_case


def stores_exact_alarms(args):
    port = free_port()
    root = make_root(args, port)
    r = Receiver(args, root, port)
    try:
        snmptrap(port, "", T + ".0.1", T + ".1.1", "i", "1001", T + ".1.2", "s", "NE=7/Board=2/Port=3",
                 T + ".1.6", "i", "1767225600", T + ".1.7", "s", "fibre cut")
        snmptrap(port, T, "127.0.0.1", "6", "1", "", T + ".1.1", "i", "1002", T + ".1.2", "s", "NE=7/Board=5",
                 T + ".1.6", "i", "1767225660", v1=True)
        # a device the database does not know: no registration takes it
        snmptrap(port, "", T + ".0.1", T + ".1.1", "i", "1001", T + ".1.2", "s", "NE=9/Board=1", source="127.0.0.2")
        # an object outside its network element: fails CheckAlmValid
        snmptrap(port, "", T + ".0.1", T + ".1.1", "i", "1001", T + ".1.2", "s", "NE=8/Board=1")
        # a community the receiver does not accept
        snmptrap(port, "", T + ".0.1", T + ".1.1", "i", "1001", T + ".1.2", "s", "NE=7/Board=1", community="nope")
        c = r.counters(expect_received=5, until={"stored": 2})
        check(c["received"] == 5 and c["dispatched"] == 3 and c["unmatched"] == 1 and c["invalid"] == 1
              and c["malformed"] == 0 and c["dropped"] == 1 and c["stored"] == 2, "counters: %r" % c)
    finally:
        r.stop()
    want = [
        (7, 12, 1001, "Link down", 2, 1, 1, "NE=7", "NE=7/Board=2/Port=3", 1767225600, 1767225600 + 480 * 60, 0,
         "1@7.2@1001.3@2", "fibre cut", "127.0.0.1"),
        (7, 12, 1002, "Board removed", 1, 1, 1, "NE=7", "NE=7/Board=5", 1767225660, 1767225660 + 480 * 60, 0,
         "1@7.2@1002.3@1", "", "127.0.0.1"),
    ]
    got = alarms(root)
    check(got == want, "stored alarms:\n%r\nwanted:\n%r" % (got, want))


def reload_loses_nothing(args):
    port = free_port()
    root = make_root(args, port)
    r = Receiver(args, root, port)
    total = 3000
    try:
        gen = subprocess.Popen([os.path.join(args.build, "bench/trapstorm/trapgen"), "--target",
                                "127.0.0.1:%d" % port, "--count", str(total), "--rate", "1500",
                                "--first-id", "500000"], stderr=subprocess.DEVNULL)
        reloads = 0
        while gen.poll() is None:
            time.sleep(0.15)
            r.proc.send_signal(signal.SIGHUP)
            reloads += 1
        check(gen.returncode == 0, "trapgen failed")
        check(reloads >= 5, "only %d reloads during the stream" % reloads)
        c = r.counters(expect_received=total, until={"stored": total})
        check(c["received"] == total and c["dispatched"] == total and c["stored"] == total and c["unmatched"] == 0
              and c["dropped"] == 0, "counters: %r" % c)
        out = r.text()
    finally:
        r.stop()
    check(out.count("Can not find remote notify dll!") == 1, "start-up lines:\n" + out)
    ids = [row[2] for row in alarms(root)]
    check(sorted(ids) == list(range(500000, 500000 + total)), "alarm ids lost or doubled: %d rows, %d distinct"
          % (len(ids), len(set(ids))))


def survives_malformed_stream(args):
    port = free_port()
    root = make_root(args, port)
    r = Receiver(args, root, port)
    rng = random.Random(20261222)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    bad = 0
    try:
        subprocess.run([os.path.join(args.build, "bench/trapstorm/trapgen"), "--target",
                               "127.0.0.1:%d" % port, "--count", "1", "--dump", os.path.join(root, "one.bin")],
                              check=True)
        with open(os.path.join(root, "one.bin"), "rb") as f:
            n = int.from_bytes(f.read(4), "little")
            valid = f.read(n)
        # Datagrams that cannot be a trap: cut short at every length, or not even a BER sequence.
        broken = [b"", b"\x30", b"\x30\x82\xff\xff", b"\x30\x03\x02\x01", b"\x02\x01\x00" * 50,
                  b"\x30\x84\x7f\xff\xff\xff" + valid]
        broken += [valid[:n] for n in range(len(valid))]
        for _ in range(300):
            junk = bytes(rng.randrange(256) for _ in range(rng.randint(1, 300)))
            broken.append(b"\x31" + junk[1:])
        sent = 0
        for data in broken:
            s.sendto(data, ("127.0.0.1", port))
            sent += 1
            if sent % 200 == 0:
                time.sleep(0.01)
        c = r.counters(expect_received=sent)
        check(c["received"] == sent and c["malformed"] == sent and c["dispatched"] == 0,
              "%d broken datagrams: %r" % (sent, c))
        # Bytes flipped at random: some still decode; every datagram is counted exactly once.
        for _ in range(500):
            cut = bytearray(valid)
            for _ in range(rng.randint(1, 6)):
                cut[rng.randrange(len(cut))] = rng.randrange(256)
            s.sendto(bytes(cut), ("127.0.0.1", port))
            sent += 1
            if sent % 200 == 0:
                time.sleep(0.01)
        c = r.counters(expect_received=sent)
        check(c["received"] == sent, "received %d of %d" % (c["received"], sent))
        check(c["malformed"] + c["dispatched"] + c["unmatched"] + c["dropped"] == sent, "counters: %r" % c)
        bad = c["malformed"]
        # A valid trap after the storm is still processed.
        s.sendto(valid, ("127.0.0.1", port))
        c2 = r.counters(expect_received=sent + 1)
        check(c2["received"] == sent + 1 and c2["malformed"] == bad, "after the storm: %r" % c2)
    finally:
        r.stop()


def device_known_through_outage(args):
    """A reload asks each sender's device again; with the database locked then, the device read
    before stays in use and the traps become alarms (they were unmatched and lost before)."""
    port = free_port()
    root = make_root(args, port)
    cfg = os.path.join(root, "etc/conf/fmdb.cfg")
    with open(cfg) as f:
        text = f.read().replace("POOL_TIMEOUT_MS=5000", "POOL_TIMEOUT_MS=1000")  # each wait on the lock
    with open(cfg, "w") as f:
        f.write(text)
    r = Receiver(args, root, port)
    log = os.path.join(root, "var/logs/fm_trapreceiver.log")

    def send(alarm_id):
        snmptrap(port, "", T + ".0.1", T + ".1.1", "i", str(alarm_id), T + ".1.2", "s", "NE=7/Board=2")

    try:
        send(1001)
        r.counters(expect_received=1, until={"stored": 1})
        r.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 20
        while "reload done" not in open(log, errors="replace").read() and time.time() < deadline:
            time.sleep(0.05)
        lock = sqlite3.connect(os.path.join(root, "var/db/fm.sqlite"), timeout=0, isolation_level=None)
        lock.execute("begin exclusive")
        try:
            for alarm_id in (1001, 1002, 1001):
                send(alarm_id)
            c = r.counters(expect_received=4, timeout=30)
        finally:
            lock.execute("rollback")
            lock.close()
        check(c["dispatched"] == 4 and c["unmatched"] == 0 and c["devicelookupfailed"] == 0, "counters: %r" % c)
        c = r.counters(expect_received=4, until={"stored": 4})
        check(c["stored"] == 4 and c["accepted"] == 4, "counters: %r" % c)
    finally:
        r.stop()
    check(sorted(row[2] for row in alarms(root)) == [1001, 1001, 1001, 1002], "stored: %r" % alarms(root))


CASES = {f.__name__: f for f in (stores_exact_alarms, reload_loses_nothing, survives_malformed_stream,
                                  device_known_through_outage)}

if __name__ == "__main__":
    run_case(list(CASES.values()))
