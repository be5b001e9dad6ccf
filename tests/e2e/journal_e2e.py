#!/usr/bin/env python3
"""End-to-end fault tests of fm_trapreceiver's journal and delivery: real traps, real database
servers, faults from outside. Each case counts every alarm by its alarm id in the database and
ends with each stored exactly once; the counters are checked to add up at every read.

    journal_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
Exit code 77: the case cannot run here (said why).
"""
import atexit
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

from e2e_support import T, Receiver, check, free_port, make_root, run_case, snmptrap, trapgen
from pg_server import PgServer

SKIP = 77


def adds_up(c):
    return c["accepted"] == c["stored"] + c["waiting"] + c["spoolfull"] + c["spoolerror"] + c["deadletter"]


def read_counters(r):
    c = r.counters()
    check(adds_up(c), "counters do not add up: %r" % c)
    return c


def poll(r, until, timeout):
    """Reads the counters (checking them at every read) until `until(counters)` holds."""
    deadline = time.time() + timeout
    while True:
        c = read_counters(r)
        if until(c):
            return c
        if time.time() > deadline:
            raise AssertionError("timed out waiting; last counters %r\n%s" % (c, r.text()[-3000:]))
        time.sleep(0.1)


def watch(r, gen):
    """Reads the counters while trapgen runs: SIGUSR1 answers under load and they add up."""
    reads = 0
    while gen.poll() is None:
        start = time.time()
        read_counters(r)
        check(time.time() - start < 2.0, "the counters took %.1f s to answer" % (time.time() - start))
        reads += 1
        time.sleep(0.2)
    check(gen.returncode == 0, "trapgen failed")
    return reads


def exactly_once(counts, want):
    """`counts`: alarm id -> rows in tbl_alarm; `want`: the alarm ids sent."""
    want = set(want)
    missing = want - set(counts)
    doubled = [i for i, n in counts.items() if n != 1]
    extra = set(counts) - want
    check(not missing and not doubled and not extra,
          "%d alarms missing (e.g. %r), %d stored more than once, %d unexpected, of %d"
          % (len(missing), sorted(missing)[:5], len(doubled), len(extra), len(want)))


def pg_counts(pg):
    return {int(i): int(n) for i, n in pg.psql("select AlarmID, count(*) from tbl_alarm group by AlarmID")}


def sqlite_counts(path):
    db = sqlite3.connect(path)
    rows = db.execute("select AlarmID, count(*) from tbl_alarm group by AlarmID").fetchall()
    db.close()
    return dict(rows)


def once_each(text, line):
    check(text.count(line) == 1, "%r %d times in:\n%s" % (line, text.count(line), text[-3000:]))


def pg_root(args, pg):
    port = free_port()
    root = make_root(args, port)
    pg.use_for(root, args.source)
    return root, port


def stopped_while_sending(r, pg, gen, after, down):
    """PostgreSQL stopped `after` seconds into trapgen's traffic and started again `down` seconds
    later (the counters read meanwhile); returns once trapgen is done."""
    time.sleep(after)
    pg.stop()
    stopped = time.time()
    while time.time() - stopped < down:
        read_counters(r)
        time.sleep(0.2)
    pg.start()
    watch(r, gen)


def pg_stopped_mid_storm(args):
    pg = PgServer()
    root, port = pg_root(args, pg)
    r = Receiver(args, root, port)
    total, first = 20000, 100000
    stopped_while_sending(r, pg, trapgen(args, port, total, 4000, first), 1.5, 3)
    c = poll(r, lambda c: c["received"] == total and c["waiting"] == 0, 60)
    check(c["accepted"] == total and c["stored"] == total and c["dispatched"] == total, "counters: %r" % c)
    out = r.stop()
    once_each(out, "alarm database unavailable")
    once_each(out, "alarm database available again")
    exactly_once(pg_counts(pg), range(first, first + total))


def pg_hung_receiver_killed(args):
    pg = PgServer()
    root, port = pg_root(args, pg)
    r = Receiver(args, root, port)
    total, first = 5000, 200000
    # One alarm first: the device and its zone are read from the database once, then cached.
    watch(r, trapgen(args, port, 1, 0, first - 1))
    poll(r, lambda c: c["stored"] == 1, 30)
    pg.freeze()
    watch(r, trapgen(args, port, total, 2500, first))
    c = poll(r, lambda c: c["accepted"] == total + 1, 30)
    check(c["stored"] == 1 and c["waiting"] == total, "with the database hung: %r" % c)
    time.sleep(0.5)  # several journal commits
    r.proc.kill()
    r.proc.wait()
    pg.thaw()
    r2 = Receiver(args, root, port)
    c = poll(r2, lambda c: c["waiting"] == 0, 60)
    check(c["accepted"] == total and c["stored"] == total and c["received"] == 0, "after the restart: %r" % c)
    r2.stop()
    exactly_once(pg_counts(pg), range(first - 1, first + total))


def sigterm_database_hung(args):
    pg = PgServer()
    root, port = pg_root(args, pg)
    r = Receiver(args, root, port)
    first = 300000
    watch(r, trapgen(args, port, 500, 2000, first))
    poll(r, lambda c: c["stored"] == 500, 30)
    pg.freeze()
    watch(r, trapgen(args, port, 2000, 2000, first + 500))
    poll(r, lambda c: c["accepted"] == 2500, 30)
    start = time.time()
    r.proc.send_signal(signal.SIGTERM)
    rc = r.proc.wait(timeout=30)
    took = time.time() - start
    out = r.text()
    check(rc == 0 and took < 10, "exit %d after %.1f s:\n%s" % (rc, took, out[-3000:]))
    once_each(out, "stopped with 2000 alarms kept in the journal for the next start")
    last = [l for l in out.splitlines() if "counters:" in l][-1]
    check("accepted=2500 stored=500 waiting=2000 " in last, "last counters: " + last)
    pg.thaw()
    r2 = Receiver(args, root, port)
    c = poll(r2, lambda c: c["waiting"] == 0, 60)
    check(c["accepted"] == 2000 and c["stored"] == 2000, "after the restart: %r" % c)
    r2.stop()
    exactly_once(pg_counts(pg), range(first, first + 2500))


def non_utf8_among_2000(args):
    pg = PgServer()
    root, port = pg_root(args, pg)
    r = Receiver(args, root, port)
    first, odd = 400000, 409999
    gen = trapgen(args, port, 2000, 2000, first)
    time.sleep(0.4)
    # FDN "NE=7/Board=" + ff fe, extend info c3 28: neither is UTF-8.
    snmptrap(port, "", T + ".0.1", T + ".1.1", "i", str(odd), T + ".1.2", "x", "4E453D372F426F6172643DFFFE",
             T + ".1.3", "i", "2", T + ".1.7", "x", "C328")
    watch(r, gen)
    c = poll(r, lambda c: c["received"] == 2001 and c["waiting"] == 0, 60)
    check(c["accepted"] == 2001 and c["stored"] == 2001 and c["deadletter"] == 0, "counters: %r" % c)
    r.stop()
    exactly_once(pg_counts(pg), list(range(first, first + 2000)) + [odd])
    row = pg.psql("select FDN, ExtendInfo from tbl_alarm where AlarmID = %d" % odd)
    check(row == [["NE=7/Board=??", "?("]], "the odd alarm stored as %r" % row)


def fill_disk(filler):
    """Writes `filler` until its file system is full."""
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 65536)
    except OSError:  # full
        pass
    finally:
        os.close(fd)


def sqlite_fault(args, db_path, fault, undo, port, root):
    """A storm into SQLite with `fault()` for two seconds in the middle of it."""
    r = Receiver(args, root, port)
    total, first = 3000, 500000
    gen = trapgen(args, port, total, 1500, first)
    time.sleep(0.7)
    fault()
    try:
        time.sleep(2)
        read_counters(r)
    finally:
        undo()
    watch(r, gen)
    c = poll(r, lambda c: c["received"] == total and c["waiting"] == 0, 60)
    check(c["accepted"] == total and c["stored"] == total, "counters: %r" % c)
    out = r.stop()
    once_each(out, "alarm database unavailable")
    exactly_once(sqlite_counts(db_path), range(first, first + total))


def sqlite_read_only(args):
    port = free_port()
    root = make_root(args, port)
    db = os.path.join(root, "var/db/fm.sqlite")
    # Immutable holds even against root, and even for a file already open.
    frozen = lambda on: subprocess.run(["chattr", "+i" if on else "-i", db], check=True)
    atexit.register(lambda: subprocess.run(["chattr", "-i", db], stderr=subprocess.DEVNULL))
    if subprocess.run(["chattr", "+i", db], stderr=subprocess.DEVNULL).returncode:
        print("skipped: this file system cannot make a file immutable (chattr +i)")
        sys.exit(SKIP)
    frozen(False)
    sqlite_fault(args, db, lambda: frozen(True), lambda: frozen(False), port, root)


def sqlite_full_disk(args):
    port = free_port()
    root = make_root(args, port)
    mnt = tempfile.mkdtemp(prefix="fm-e2e-tmpfs.")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mnt], stderr=subprocess.DEVNULL).returncode:
        print("skipped: mount -t tmpfs is not allowed here, so no small disk can be filled")
        os.rmdir(mnt)
        sys.exit(SKIP)
    atexit.register(lambda: (subprocess.run(["umount", "-l", mnt]), os.rmdir(mnt)))
    db = os.path.join(mnt, "fm.sqlite")
    shutil.copy(os.path.join(root, "var/db/fm.sqlite"), db)
    with open(os.path.join(root, "etc/conf/fmdb.cfg"), "w") as f:
        f.write("DB_URL=sqlite:%s\nTABLE_PREFIX=\nPOOL_TIMEOUT_MS=5000\n" % db)
    filler = os.path.join(mnt, "filler")
    sqlite_fault(args, db, lambda: fill_disk(filler), lambda: os.unlink(filler), port, root)


def backends_writing_alarms(pg):
    """The server processes of connections whose last statement wrote alarms (a COPY into
    tbl_alarm or its commit): the delivery's, not the device snapshot's."""
    rows = pg.psql("select pid from pg_stat_activity where backend_type = 'client backend' and pid <> pg_backend_pid()"
                   " and (query = 'COMMIT' or query like 'COPY tbl_alarm %') order by pid")
    return [int(r[0]) for r in rows]


def pg_four_connections_stopped_and_killed(args):
    """DELIVERY_CONNECTIONS=4, traps of 16 devices: PostgreSQL stopped mid-storm and started
    again; then the server process of one delivery connection frozen (SIGSTOP) while the others
    commit their parts, and the receiver killed (-9). After the restart every alarm id is stored
    exactly once: the journal let go of nothing that connection had not committed."""
    pg = PgServer()
    root, port = pg_root(args, pg)
    devices = 16
    pg.psql("insert into tbl_comm_device (DevID, DevType, FDN, SourceIP) values " +
            ", ".join("(%d, 12, 'NE=7', '127.1.0.%d')" % (500 + k, 1 + k) for k in range(devices)))
    with open(os.path.join(root, "etc/conf/trapreceiver.cfg"), "a") as f:
        f.write("DELIVERY_CONNECTIONS=4\n")
    # A frozen server must hold its connection's write for the whole case, not time out into a new one.
    with open(os.path.join(root, "etc/conf/fmdb.cfg")) as f:
        cfg = f.read().replace("POOL_TIMEOUT_MS=5000", "POOL_TIMEOUT_MS=120000")
    with open(os.path.join(root, "etc/conf/fmdb.cfg"), "w") as f:
        f.write(cfg)
    spread = ["--prebuilt", "--sources", str(devices), "--source-base", "127.1.0.1"]
    r = Receiver(args, root, port)
    check("delivering on 4 connections" in open(os.path.join(root, "var/logs/fm_trapreceiver.log")).read(),
          "not delivering on four connections:\n" + r.text())
    total, first = 16000, 700000
    stopped_while_sending(r, pg, trapgen(args, port, total, 4000, first, extra=spread), 1.0, 2)
    poll(r, lambda c: c["received"] == total and c["waiting"] == 0, 60)
    writers = backends_writing_alarms(pg)
    check(len(writers) >= 2, "delivery connections found: %r" % writers)
    frozen = writers[0]
    os.kill(frozen, signal.SIGSTOP)
    try:
        more, second = 8000, first + total
        watch(r, trapgen(args, port, more, 4000, second, extra=spread))
        c = poll(r, lambda c: c["accepted"] == total + more, 30)
        # The other connections commit what they can; then nothing moves.
        last, still = -1, time.time()
        while time.time() - still < 1.0:
            c = read_counters(r)
            if c["stored"] != last:
                last, still = c["stored"], time.time()
            time.sleep(0.1)
        check(total < c["stored"] < total + more,
              "with one connection frozen: %r (the others stored none, or the frozen one was no writer)" % c)
        r.proc.kill()
        r.proc.wait()
    finally:
        os.kill(frozen, signal.SIGCONT)
    r2 = Receiver(args, root, port)
    c = poll(r2, lambda c: c["waiting"] == 0, 60)
    check(c["stored"] + c["deadletter"] == c["accepted"] and c["deadletter"] == 0, "after the restart: %r" % c)
    r2.stop()
    exactly_once(pg_counts(pg), range(first, first + total + more))


def two_receivers_one_database(args):
    pg = PgServer()
    root1, port1 = pg_root(args, pg)
    port2 = free_port()
    root2 = make_root(args, port2)
    pg.use_for(root2, args.source, init=False)
    r1, r2 = Receiver(args, root1, port1), Receiver(args, root2, port2)
    total = 5000
    gen1, gen2 = trapgen(args, port1, total, 2500, 600000), trapgen(args, port2, total, 2500, 610000)
    watch(r1, gen1)
    watch(r2, gen2)
    for r in (r1, r2):
        c = poll(r, lambda c: c["received"] == total and c["waiting"] == 0, 60)
        check(c["accepted"] == total and c["stored"] == total, "counters: %r" % c)
        r.stop()
    exactly_once(pg_counts(pg), list(range(600000, 600000 + total)) + list(range(610000, 610000 + total)))
    ids = {}
    for root in (root1, root2):
        with open(os.path.join(root, "var/spool/fm_trapreceiver/receiver-id")) as f:
            ids[f.read().strip()] = root
    by_receiver = pg.psql("select ReceiverID, min(AlarmID), count(*), count(distinct JournalSeq) from tbl_alarm "
                          "group by ReceiverID order by min(AlarmID)")
    want = [[rid, str(lo), str(total), str(total)] for rid, lo in
            sorted(((rid, 600000 if root == root1 else 610000) for rid, root in ids.items()), key=lambda x: x[1])]
    check(len(ids) == 2 and by_receiver == want, "rows by receiver %r, receiver ids %r" % (by_receiver, ids))


if __name__ == "__main__":
    run_case([pg_stopped_mid_storm, pg_hung_receiver_killed, sigterm_database_hung, non_utf8_among_2000,
              sqlite_read_only, sqlite_full_disk, two_receivers_one_database, pg_four_connections_stopped_and_killed])
