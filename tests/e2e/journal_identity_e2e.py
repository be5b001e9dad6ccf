#!/usr/bin/env python3
"""End-to-end tests of the journal's identity: whatever becomes of journal.sqlite (removed,
replaced, truncated, its write-ahead log cut; before a start or while the receiver runs), no
alarm is taken for a duplicate of one stored before, what the files held is delivered, and what
is lost is told. Every alarm is counted by its alarm id in PostgreSQL.

    journal_identity_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
"""
import os
import re
import shutil
import signal
import time

from e2e_support import Receiver, check, run_case, trapgen
from journal_e2e import exactly_once, pg_counts, pg_root, poll, read_counters, watch
from pg_server import PgServer


def spool(root, name="journal.sqlite"):
    return os.path.join(root, "var/spool/fm_trapreceiver", name)


def run_log(root):
    with open(os.path.join(root, "var/logs/fm_trapreceiver.log"), errors="replace") as f:
        return f.read()


def wait_logged(root, text, timeout):
    deadline = time.time() + timeout
    while text not in run_log(root):
        if time.time() > deadline:
            raise AssertionError("no %r in the run log:\n%s" % (text, run_log(root)[-3000:]))
        time.sleep(0.05)
    return [l for l in run_log(root).splitlines() if text in l][-1]


def aside(root):
    return sorted(n for n in os.listdir(os.path.dirname(spool(root))) if n.startswith("journal.sqlite."))


def damage(root, fault):
    """Does `fault` to the journal's files: deleted, replaced (by the copy kept as
    older-journal), truncated, wal_cut."""
    if fault == "deleted":
        os.unlink(spool(root))
    elif fault == "replaced":
        os.replace(os.path.join(root, "older-journal"), spool(root))
    elif fault == "truncated":
        os.truncate(spool(root), 0)
    elif fault == "wal_cut":
        wal = spool(root, "journal.sqlite-wal")
        os.truncate(wal, os.path.getsize(wal) // 2)


def store(args, r, port, count, first):
    watch(r, trapgen(args, port, count, 2000, first))


def before_start(args, fault):
    """1,000 alarms stored (for `replaced`: 500, a copy of the journal kept, 500 more), the
    receiver stopped, the journal file `fault`, 1,000 new alarms after the next start: every one
    of the 2,000 stored once."""
    pg = PgServer()
    root, port = pg_root(args, pg)
    r = Receiver(args, root, port)
    first = 100000
    if fault == "replaced":
        store(args, r, port, 500, first)
        poll(r, lambda c: c["stored"] == 500, 30)
        r.stop()
        shutil.copy(spool(root), os.path.join(root, "older-journal"))
        r = Receiver(args, root, port)
        store(args, r, port, 500, first + 500)
    else:
        store(args, r, port, 1000, first)
    poll(r, lambda c: c["stored"] == (500 if fault == "replaced" else 1000), 30)
    r.stop()
    damage(root, fault)
    r2 = Receiver(args, root, port)
    logged = {"deleted": "is missing although this receiver kept one before",
              "replaced": "known committed (an older copy, or truncated",
              "truncated": "is damaged (it ends at sequence 0"}[fault]
    wait_logged(root, logged, 5)
    store(args, r2, port, 1000, 200000)
    c = poll(r2, lambda c: c["received"] == 1000 and c["waiting"] == 0, 60)
    check(c["accepted"] == 1000 and c["stored"] == 1000, "after the start: %r" % c)
    r2.stop()
    exactly_once(pg_counts(pg), list(range(first, first + 1000)) + list(range(200000, 201000)))
    check((fault != "deleted") == bool(aside(root)), "files moved aside: %r" % aside(root))


def before_start_deleted(args):
    before_start(args, "deleted")


def before_start_replaced(args):
    before_start(args, "replaced")


def before_start_truncated(args):
    before_start(args, "truncated")


def before_start_deleted_database_down(args):
    """The journal removed, and the database stopped at the next start: the receiver starts from
    what the spool keeps, takes a fresh epoch of sequences, and 1,000 new alarms are stored once
    the database is back, none taken for a duplicate of the 1,000 stored before."""
    pg = PgServer()
    root, port = pg_root(args, pg)
    r = Receiver(args, root, port)
    store(args, r, port, 1000, 100000)
    poll(r, lambda c: c["stored"] == 1000, 30)
    r.stop()
    damage(root, "deleted")
    pg.stop()
    r2 = Receiver(args, root, port)
    line = wait_logged(root, "go on in a fresh epoch", 10)
    store(args, r2, port, 1000, 200000)
    poll(r2, lambda c: c["accepted"] == 1000, 30)
    pg.start()
    c = poll(r2, lambda c: c["waiting"] == 0, 60)
    check(c["stored"] == 1000, "counters: %r" % c)
    r2.stop()
    exactly_once(pg_counts(pg), list(range(100000, 101000)) + list(range(200000, 201000)))
    epoch = int(re.search(r"fresh epoch (\d+)", line).group(1))
    seqs = [int(s) for (s,) in pg.psql("select JournalSeq from tbl_alarm where AlarmID >= 200000")]
    check(all(s >> 40 == epoch for s in seqs), "sequences outside epoch %d: %r" % (epoch, seqs[:3]))


def before_start_wal_cut(args):
    """500 alarms stored, 2,000 waiting in the journal with the database hung, kill -9, the
    write-ahead log cut in half: the next start says what it recovered and what was lost, and
    the two add up to the 2,000; 1,000 new alarms are all stored."""
    pg = PgServer()
    root, port = pg_root(args, pg)
    r = Receiver(args, root, port)
    store(args, r, port, 500, 100000)
    poll(r, lambda c: c["stored"] == 500, 30)
    pg.freeze()
    store(args, r, port, 2000, 110000)
    poll(r, lambda c: c["accepted"] == 2500 and c["waiting"] == 2000, 30)
    # The last commit witnessed (sequences 1..2500 of epoch 0) before the crash.
    deadline = time.time() + 10
    while open(spool(root, "journal-epoch")).read() != "0 2500\n" and time.time() < deadline:
        time.sleep(0.05)
    check(open(spool(root, "journal-epoch")).read() == "0 2500\n", "journal-epoch never reached 2500")
    r.proc.kill()
    r.proc.wait()
    damage(root, "wal_cut")
    pg.thaw()
    r2 = Receiver(args, root, port)
    line = wait_logged(root, "is damaged", 5)
    m = re.search(r"(\d+) alarms recovered from it, up to (\d+) lost", line)
    check(m, "no counts in: " + line)
    recovered, lost = int(m.group(1)), int(m.group(2))
    store(args, r2, port, 1000, 200000)
    c = poll(r2, lambda c: c["received"] == 1000 and c["waiting"] == 0, 60)
    r2.stop()
    counts = pg_counts(pg)
    kept = [i for i in range(110000, 112000) if i in counts]
    check(len(kept) == recovered and recovered + lost == 2000 and 0 < recovered < 2000,
          "%d of the 2000 stored, %d recovered and %d lost said: %s" % (len(kept), recovered, lost, line))
    exactly_once(counts, list(range(100000, 100500)) + kept + list(range(200000, 201000)))
    check(c["accepted"] == 1000 + recovered and c["stored"] == 1000 + recovered, "counters: %r" % c)
    check(any("damaged" in n for n in aside(root)), "files moved aside: %r" % aside(root))


def while_running(args, fault):
    """500 alarms stored, 2,000 waiting with the database hung, the journal `fault` while the
    receiver runs: noticed within a second, carried into a new journal; 1,000 more; a stop with
    the database still hung keeps the 3,000, and the next start delivers them."""
    pg = PgServer()
    root, port = pg_root(args, pg)
    r = Receiver(args, root, port)
    store(args, r, port, 500, 100000)
    poll(r, lambda c: c["stored"] == 500, 30)
    if fault == "replaced":
        shutil.copy(spool(root), os.path.join(root, "older-journal"))
    pg.freeze()
    store(args, r, port, 2000, 110000)
    poll(r, lambda c: c["accepted"] == 2500 and c["waiting"] == 2000, 30)
    damage(root, fault)
    line = wait_logged(root, "while the receiver ran", 5)  # looked for every 0.4 s
    check("2000 alarms held carried into it, 0 lost" in line, line)
    store(args, r, port, 1000, 120000)
    poll(r, lambda c: c["accepted"] == 3500, 30)
    r.proc.send_signal(signal.SIGTERM)
    check(r.proc.wait(timeout=30) == 0, "exit:\n" + r.text()[-3000:])
    check("stopped with 3000 alarms kept in the journal for the next start" in r.text(), r.text()[-3000:])
    pg.thaw()
    r2 = Receiver(args, root, port)
    c = poll(r2, lambda c: c["waiting"] == 0, 60)
    check(c["accepted"] == 3000 and c["stored"] == 3000, "after the restart: %r" % c)
    read_counters(r2)
    r2.stop()
    exactly_once(pg_counts(pg), list(range(100000, 100500)) + list(range(110000, 112000)) +
                 list(range(120000, 121000)))
    check(aside(root), "nothing moved aside")


def while_running_deleted(args):
    while_running(args, "deleted")


def while_running_replaced(args):
    while_running(args, "replaced")


def while_running_truncated(args):
    while_running(args, "truncated")


def while_running_wal_cut(args):
    while_running(args, "wal_cut")


if __name__ == "__main__":
    run_case([before_start_deleted, before_start_deleted_database_down, before_start_replaced, before_start_truncated,
              before_start_wal_cut,
              while_running_deleted, while_running_replaced, while_running_truncated, while_running_wal_cut])
