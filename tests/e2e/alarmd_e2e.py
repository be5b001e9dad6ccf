#!/usr/bin/env python3
"""End-to-end tests of fm_alarmd on SQLite and on a PostgreSQL server of their own: real traps
from net-snmp's snmptrap through fm_trapreceiver, every transition checked in the tables, through
the API and in the event stream; operators' actions with tokens refused and admitted, the
operation-log rows exact; kill -9 in the middle of a 20,000-alarm stream; a standby taking over.

    alarmd_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
"""
import json
import os
import random
import shutil
import sqlite3
import subprocess
import threading
import time

from alarmd_support import (ALARM_COLUMNS, RESOURCES, Alarmd, Database, EventStream, LifeModel, alarm_config_sql,
                            wait_for)
from e2e_support import T, Receiver, check, free_port, make_root, run_case, snmptrap
from pg_server import PgServer


def setup(args, backend):
    """A root with the demo devices (device 7 at UTC+08:00), alarm 1001 cleared by its notice and
    1002 only by an operator, the users alice (5) and system (1), and the log's resource texts."""
    port = free_port()
    root = make_root(args, port)
    pg = None
    if backend == "postgresql":
        pg = PgServer()
        pg.use_for(root, args.source)
    db = Database(root, pg)
    db.run(alarm_config_sql([(1001, 1, "Link down"), (1002, 0, "Board removed")]) +
           "insert into tbl_sec_user (UserID, UserName) values (5, 'alice'), (1, 'system');")
    with open(os.path.join(root, "etc/res/strings.res"), "w") as f:
        f.write(RESOURCES)
    return root, port, db


def fmtool(args, root, *argv, stdin=None):
    return subprocess.run([os.path.join(args.build, "apps/fmtool/fmtool")] + list(argv), input=stdin, text=True,
                          capture_output=True, env=dict(os.environ, OVIX_ROOT=root))


def token(args, root, user, acl=None):
    r = fmtool(args, root, "token", "issue", user, *(["--acl", acl] if acl else []))
    check(r.returncode == 0, "token issue: %s" % r.stderr)
    return r.stdout.strip()


def trap(port, alarm_id, fdn, category):
    snmptrap(port, "", T + ".0.1", T + ".1.1", "i", str(alarm_id), T + ".1.2", "s", fdn, T + ".1.4", "i", str(category))


def alarm_rows(db):
    return db.rows("select AlarmRef, Status, RepeatCount, ClearAlarmSeq, ClearedBy, AckedBy, Reason, RelatedRef "
                   "from tbl_alarmd_alarm order by AlarmRef")


def life(args, backend):
    root, port, db = setup(args, backend)
    receiver = Receiver(args, root, port)
    service = Alarmd(args, root)
    stream = EventStream(service)
    # 1 raises, 2..4 repeat, 5 clears it; 6 raises an alarm only an operator clears, whose notice 7
    # is kept as an event; 8 is an event; 9 a notice that matches nothing.
    for alarm_id, fdn, category in [(1001, "NE=7/Board=2/Port=3", 1)] * 4 + [
            (1001, "NE=7/Board=2/Port=3", 2), (1002, "NE=7/Board=1", 1), (1002, "NE=7/Board=1", 2),
            (1001, "NE=7/Board=9", 3), (1001, "NE=7/Board=5", 2)]:
        trap(port, alarm_id, fdn, category)
        time.sleep(0.05)  # one by one, in the order sent
    service.wait_changes(9)
    check(alarm_rows(db) == [("1", "3", "4", "5", "", "", "", "0"), ("6", "1", "1", "0", "", "", "", "0"),
                             ("7", "6", "1", "0", "", "", "not_clearable", "6"), ("8", "6", "1", "0", "", "", "event", "0"),
                             ("9", "6", "1", "0", "", "", "unmatched", "0")], "tables after the traps: %r" % alarm_rows(db))
    current = service.get("/api/v1/alarms")
    check([(a["id"], a["status"], a["count"]) for a in current["alarms"]] == [(6, 1, 1), (1, 3, 4)],
          "current alarms: %r" % current)
    first = current["alarms"][1]
    check(first["name"] == "Link down" and first["levelText"] == "major" and first["neFdn"] == "NE=7",
          "alarm 1: %r" % first)
    # Device 7's zone is UTC+08:00: its NE time is the UTC time eight hours on.
    utc = first["first"]["utc"]
    check(first["first"]["neLocal"] == time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(utc + 8 * 3600)),
          "NE time of alarm 1: %r" % first["first"])
    check(first["cleared"]["noticeSeq"] == 5 and first["cleared"]["by"] is None, "clear of alarm 1: %r" % first)
    events = service.get("/api/v1/alarms", view="events")
    check([(a["id"], a["reason"]) for a in events["alarms"]] == [(9, "unmatched"), (8, "event"), (7, "not_clearable")],
          "events: %r" % events)
    counts = service.get("/api/v1/counts")
    check(counts["bySeverity"] == {"critical": 0, "major": 2, "minor": 0, "warning": 0} and counts["total"] == 2,
          "counts: %r" % counts)
    status, body = service.request("GET", "/api/v1/alarms", {"level": "9"})
    check(status == 400 and body.get("parameter") == "level", "a bad filter: %d %r" % (status, body))
    status, body = service.request("GET", "/api/v1/alarms", {"fdn": "NE=7/Board=2'; drop table tbl_alarmd_alarm; --"})
    check(status == 200 and body["alarms"] == [], "an FDN holding SQL: %d %r" % (status, body))
    status, body = service.request("GET", "/api/v1/alarms/6/ack")
    check(status == 405, "an action by GET: %d %r" % (status, body))

    # Tokens: none, a made-up one, one for another address, one of a user the security service
    # does not know.
    alice = token(args, root, "alice")
    for t, want in [(None, 401), ("ab" * 48, 401), (token(args, root, "alice", acl="10.0.0.1"), 401),
                    (token(args, root, "bob"), 403)]:
        status, body = service.action("ack", 6, t)
        check(status == want and "error" in body, "ack with token %r: %d %r" % (t, status, body))
    check(alarm_rows(db)[1][1] == "1", "a refused ack changed alarm 6")
    steps = [("ack", 6, 200, 2), ("ack", 6, 409, None), ("clear", 6, 200, 4), ("ack", 1, 200, 4), ("ack", 8, 409, None),
             ("ack", 999, 404, None)]
    for verb, ref, want, new_status in steps:
        status, body = service.action(verb, ref, alice)
        check(status == want, "%s %d: %d %r" % (verb, ref, status, body))
        if new_status is not None:
            check(body["alarm"]["status"] == new_status, "%s %d: %r" % (verb, ref, body))
    trap(port, 1001, "NE=7/Board=2/Port=3", 1)  # alarm 1 is history: a new alarm, 10
    service.wait_changes(13)
    for verb, want_status in [("ack", "active, acknowledged"), ("unack", "active, unacknowledged"),
                              ("clear", "cleared, unacknowledged"), ("ack", "cleared, acknowledged")]:
        r = fmtool(args, root, verb, "10", "--token", "-", "--url", "http://127.0.0.1:%d" % service.port,
                   stdin=alice + "\n")
        check(r.returncode == 0 and r.stdout == "alarm 10: %s\n" % want_status, "fmtool %s 10: %r %r" % (verb, r.stdout, r.stderr))
    check(alarm_rows(db) == [("1", "4", "4", "5", "", "alice", "", "0"), ("6", "4", "1", "0", "alice", "alice", "", "0"),
                             ("7", "6", "1", "0", "", "", "not_clearable", "6"), ("8", "6", "1", "0", "", "", "event", "0"),
                             ("9", "6", "1", "0", "", "", "unmatched", "0"), ("10", "4", "1", "0", "alice", "alice", "", "0")],
          "tables after the actions: %r" % alarm_rows(db))
    history = service.get("/api/v1/alarms", view="history")
    check([a["id"] for a in history["alarms"]] == [10, 6, 1], "history: %r" % history)
    r = fmtool(args, root, "alarms", "--view", "history", "--json")
    check(r.returncode == 0 and [a["id"] for a in json.loads(r.stdout)["alarms"]] == [10, 6, 1],
          "fmtool alarms --view history: %r %r" % (r.stdout[:500], r.stderr))

    # The operation log: one row per admitted action, exactly.
    def row(code, detail, ok):
        return ("0", "2130706433", "5", str(code), "Alarm", detail, "33000" if ok else "33002", "201", "0" if ok else "2")
    fail = ", Cause:Unknown(Error=33002), "
    want = [row(27001, "acknowledge alarm 6, operator bob (1), Serial:6" + fail + "the token's user bob is not a known operator", False),
            row(27001, "acknowledge alarm 6, operator alice (5), Serial:6", True),
            row(27001, "acknowledge alarm 6, operator alice (5), Serial:6" + fail + "the alarm is acknowledged already", False),
            row(27003, "clear alarm 6, operator alice (5), Serial:6", True),
            row(27001, "acknowledge alarm 1, operator alice (5), Serial:1", True),
            row(27001, "acknowledge alarm 8, operator alice (5), Serial:8" + fail + "an event has no status to change", False),
            row(27001, "acknowledge alarm 999, operator alice (5), Serial:999" + fail + "no alarm 999", False),
            row(27001, "acknowledge alarm 10, operator alice (5), Serial:10", True),
            row(27002, "unacknowledge alarm 10, operator alice (5), Serial:10", True),
            row(27003, "clear alarm 10, operator alice (5), Serial:10", True),
            row(27001, "acknowledge alarm 10, operator alice (5), Serial:10", True)]
    log = db.rows("select LogType, HostIP, LogCategory, CmdCode, ObjectName, Detail, ErrorCode, SourceModule, ResultFlag "
                  "from tbl_sec_oplog order by LogTime, CmdCode")
    check(sorted(log) == sorted(want), "operation log:\n%s\nwanted\n%s" % ("\n".join(map(repr, log)), "\n".join(map(repr, want))))

    # Every change in the stream, in order; a new stream resumes after the last id it had.
    kinds = ["raise", "repeat", "repeat", "repeat", "clear", "raise", "event", "event", "event", "ack", "clear", "ack",
             "raise", "ack", "unack", "clear", "ack"]
    got = stream.wait(len(kinds))
    check([(i, k) for i, k, _ in got] == list(enumerate(kinds, 1)), "event stream: %r" % [(i, k) for i, k, _ in got])
    check(got[4][2]["alarm"]["status"] == 3 and got[10][2]["alarm"]["view"] == "history", "event data: %r" % got[4][2])
    stream.close()
    again = EventStream(service, last_id=15)
    check([(i, k) for i, k, _ in again.wait(2)] == [(16, "clear"), (17, "ack")], "resumed stream: %r" % again.events)
    again.close()
    metrics = service.request("GET", "/metrics")[1]
    for line in ['fm_alarmd_alarms_processed_total{kind="repeat"} 3', 'fm_alarmd_actions_total{action="ack",result="refused"} 4',
                 'fm_alarmd_active 1']:
        check(line in metrics, "metrics without %r:\n%s" % (line, metrics))
    service.stop()
    receiver.stop()


def life_sqlite(args):
    life(args, "sqlite")


def life_postgresql(args):
    life(args, "postgresql")


# The stream of crash_stream: alarms 1..30 on ten objects each of device 7; 25..30 are cleared
# only by an operator.
STREAM = 20000
CLEARS = {a: a < 25 for a in range(1, 31)}


def stream_rows(seed):
    rnd = random.Random(seed)
    rows = []
    for _ in range(STREAM):
        r = rnd.random()
        category = 1 if r < 0.6 else 2 if r < 0.96 else 3
        rows.append((rnd.randint(1, 30), "NE=7/Port=%d" % rnd.randint(1, 10), category))
    return rows


def write_stream(db, rows, writers):
    """Writes the rows into tbl_alarm as `writers` receivers would, in transactions of 200 rows,
    over some seconds."""
    def values(chunk, receiver, first):
        return ", ".join("(7, 12, %d, 'L', 2, %d, 1, 'NE=7', '%s', %d, %d, 0, 'w%d', %d)"
                         % (a, c, fdn, 1000 + first + i, 1000 + first + i, receiver, first + i)
                         for i, (a, fdn, c) in enumerate(chunk))

    cols = ("insert into tbl_alarm (DevID, DevType, AlarmID, AlarmName, AlarmLevel, Category, AlarmType, NEFDN, FDN, "
            "OccurUtc, OccurNeTime, OccurDst, ReceiverID, JournalSeq) values ")
    share = len(rows) // writers

    def writer(w):
        mine = rows[w * share:(w + 1) * share]
        conn = None if db.pg else sqlite3.connect(os.path.join(db.root, "var/db/fm.sqlite"), timeout=30)
        for start in range(0, len(mine), 200):
            sql = cols + values(mine[start:start + 200], w, start) + ";"
            if conn is None:
                db.pg.psql(sql)
            else:
                conn.executescript("begin; " + sql + " commit;")
            time.sleep(0.02)
        if conn is not None:
            conn.close()

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(writers)]
    for t in threads:
        t.start()
    return threads


def crash_stream(args, backend):
    root, _, db = setup(args, backend)
    db.run(alarm_config_sql([(a, 1 if c else 0, "A%d" % a) for a, c in CLEARS.items()]))
    with open(os.path.join(root, "etc/conf/alarmd.cfg"), "w") as f:
        f.write("BATCH_ALARMS=150\nPOLL_MS=20\n")
    rows = stream_rows(27)
    # Each commit pauses in its middle: a kill lands inside a transaction nearly every time.
    env = dict(os.environ, FM_ALARMD_COMMIT_PAUSE_MS="10")
    service = Alarmd(args, root, env=env)
    threads = write_stream(db, rows, 4 if backend == "postgresql" else 1)
    kills = 0
    deadline = time.time() + 90
    while any(t.is_alive() for t in threads) or kills < 6:
        check(time.time() < deadline, "the stream took too long")
        applied = int((db.rows("select LastAlarmSeq from tbl_alarmd_cursor") or [("0",)])[0][0])
        if applied >= (kills + 1) * STREAM // 8:
            time.sleep(random.uniform(0, 0.02))
            service.kill()  # in the middle of whatever it is doing
            kills += 1
            service = Alarmd(args, root, env=env)
        time.sleep(0.005)
    for t in threads:
        t.join()
    # Done once every stored alarm is applied (and nothing is left behind a running transaction).
    newest = db.rows("select max(AlarmSeq) from tbl_alarm")[0][0]
    wait_for(lambda: db.rows("select LastAlarmSeq from tbl_alarmd_cursor")[0][0] == newest
             or db.rows("select count(*) from tbl_alarmd_change")[0][0] == str(STREAM), 60, "the last alarm applied")
    service.wait_changes(STREAM, 60)
    order = "TxId, AlarmSeq" if db.pg else "AlarmSeq"
    model = LifeModel(CLEARS)
    for seq, alarm_id, fdn, category in db.rows("select AlarmSeq, AlarmID, FDN, Category from tbl_alarm order by " + order):
        model.apply(int(seq), 7, int(alarm_id), fdn, int(category))
    got = sorted(db.rows("select %s from tbl_alarmd_alarm" % ALARM_COLUMNS))
    want = model.table()
    check(got == want, "after %d kills: %d rows, %d wanted; first difference %r"
          % (kills, len(got), len(want), next(((g, w) for g, w in zip(got, want) if g != w), None)))
    kinds = dict((k, int(n)) for k, n in db.rows("select ChangeKind, count(*) from tbl_alarmd_change group by ChangeKind"))
    check(kinds == model.kinds, "changes %r, wanted %r" % (kinds, model.kinds))
    check(db.rows("select min(ChangeSeq), max(ChangeSeq), count(*) from tbl_alarmd_change") == [("1", str(STREAM), str(STREAM))],
          "change numbers: %r" % db.rows("select min(ChangeSeq), max(ChangeSeq), count(*) from tbl_alarmd_change"))
    counts = service.get("/api/v1/counts")
    current = sum(1 for r in want if r[1] in ("1", "3"))
    check(counts["total"] == current, "counts %r, %d current alarms wanted" % (counts, current))
    print("crash_stream: %d kills, %d current alarms, %d events" % (kills, current, model.kinds.get("event", 0)))
    service.stop()


def crash_stream_sqlite(args):
    crash_stream(args, "sqlite")


def crash_stream_postgresql(args):
    crash_stream(args, "postgresql")


def standby(args, backend):
    root, port, db = setup(args, backend)
    receiver = Receiver(args, root, port)
    first = Alarmd(args, root, "first")
    wait_for(lambda: (first.status() or {}).get("role") == "active", 20, "the first fm_alarmd to be active")
    second = Alarmd(args, root, "second")
    time.sleep(1.5)  # time enough for it to ask for the lock more than once
    check(second.status()["role"] == "standby", "the second fm_alarmd: %r" % second.status())
    status, body = second.action("ack", 1, token(args, root, "alice"))
    check(status == 503 and "standby" in body["error"], "an action on the standby: %d %r" % (status, body))
    trap(port, 1001, "NE=7/Board=2/Port=3", 1)
    first.wait_changes(1)
    # The standby serves queries of its own, from the database.
    check([a["id"] for a in second.get("/api/v1/alarms")["alarms"]] == [1], "the standby's list")
    first.kill()
    died = time.time()
    wait_for(lambda: (second.status() or {}).get("role") == "active", 5, "the standby to take over within 5 s")
    took = time.time() - died
    trap(port, 1001, "NE=7/Board=2/Port=3", 1)
    trap(port, 1001, "NE=7/Board=2/Port=3", 2)
    second.wait_changes(3)
    check(alarm_rows(db) == [("1", "3", "2", "3", "", "", "", "0")], "after the takeover: %r" % alarm_rows(db))
    status, body = second.action("ack", 1, token(args, root, "alice"))
    check(status == 200 and body["alarm"]["status"] == 4, "an action on the new active one: %d %r" % (status, body))
    print("standby took over %.2f s after the active one died" % took)
    second.stop()
    receiver.stop()


def standby_sqlite(args):
    standby(args, "sqlite")


def standby_postgresql(args):
    standby(args, "postgresql")


def service_and_config(args):
    """--check-config agrees with the start; the notify protocol; the installed unit verifies."""
    root, _, _ = setup(args, "sqlite")
    binary = os.path.join(args.build, "apps/fm_alarmd/fm_alarmd")
    cfg = os.path.join(root, "etc/conf/alarmd.cfg")

    def run(*argv, env=None):
        return subprocess.run([binary] + list(argv), capture_output=True, text=True,
                              env=dict(env or os.environ, OVIX_ROOT=root))

    cases = [
        ("ALARMD_LISTEN=127.0.0.1:8163\n", [], 0, "fm_alarmd: the configuration of %s/ is valid (listening on "
         "127.0.0.1:8163, database sqlite:var/db/fm.sqlite)\n" % root, ""),
        ("ALARMD_LISTEN=[::1]:9000\nCOLOUR=red\n", [], 0, None, "fm_alarmd: warning: %s: unknown key COLOUR, ignored\n" % cfg),
        ("ALARMD_LISTEN=localhost:80\n", [], 1, "", "fm_alarmd: %s: ALARMD_LISTEN=localhost:80: \"localhost\" is no "
         "numeric IPv4 or IPv6 address\n" % cfg),
        ("BATCH_ALARMS=0\n", [], 1, "", "fm_alarmd: %s: BATCH_ALARMS=0: not a number (expected 1..100000)\n" % cfg),
        ("HTTP_THREADS=4\nMAX_EVENT_STREAMS=4\n", [], 1, "", "fm_alarmd: %s: MAX_EVENT_STREAMS=4: must be below "
         "HTTP_THREADS (4), so that event streams never take every request thread\n" % cfg),
        ("", ["--listen", "::1:80"], 1, "", "fm_alarmd: --listen ::1:80: an IPv6 address is written [ADDRESS]:PORT\n"),
    ]
    for text, extra, rc, out, err in cases:
        with open(cfg, "w") as f:
            f.write(text)
        r = run("--check-config", *extra)
        check(r.returncode == rc and (out is None or r.stdout == out) and r.stderr == err,
              "--check-config with %r %r: %d %r %r" % (text, extra, r.returncode, r.stdout, r.stderr))
        if rc != 0:  # the start refuses it the same way
            r = run(*extra)
            check(r.returncode == rc and r.stderr == err, "start with %r: %d %r" % (text, r.returncode, r.stderr))
    os.remove(cfg)

    from service_e2e import NotifySocket, manager_env
    n = NotifySocket()
    service = Alarmd(args, root, env=manager_env(n, WATCHDOG_USEC="400000"))
    n.wait_for("READY")
    deadline = time.time() + 10
    while len(n.pings()) < 3 and time.time() < deadline:
        n.poll(0.2)
    check(len(n.pings()) >= 3, "watchdog pings: %r" % [m for _, m in n.messages])
    service.stop()
    while n.poll(0.2) is not None:
        pass
    states = [k for _, m in n.messages for k in m if k in ("READY", "STOPPING")]
    check(states == ["READY", "STOPPING"], "notify sequence %r" % [m for _, m in n.messages])

    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        print("systemd-analyze is not installed (Debian package systemd): the unit is not verified")
        return
    prefix = os.path.join(root, "prefix")
    r = subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], capture_output=True, text=True)
    check(r.returncode == 0, "cmake --install:\n" + r.stdout + r.stderr)
    unit = os.path.join(prefix, "lib/systemd/system/fm_alarmd.service")
    with open(unit) as f:
        exec_start = [l for l in f.read().splitlines() if l.startswith("ExecStart=")]
    check(exec_start == ["ExecStart=%s/bin/fm_alarmd" % prefix], "ExecStart: %r" % exec_start)
    # man finds the Documentation= pages in the prefix's share/man through its bin/ on PATH.
    env = dict(os.environ, PATH=os.path.join(prefix, "bin") + ":" + os.environ["PATH"])
    r = subprocess.run([analyze, "verify", unit], capture_output=True, text=True, env=env)
    check(r.returncode == 0 and r.stdout == "" and r.stderr == "",
          "systemd-analyze verify %s: %d\n%s%s" % (unit, r.returncode, r.stdout, r.stderr))


if __name__ == "__main__":
    run_case([life_sqlite, life_postgresql, crash_stream_sqlite, crash_stream_postgresql, standby_sqlite,
              standby_postgresql, service_and_config])
