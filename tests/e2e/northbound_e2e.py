#!/usr/bin/env python3
"""Northbound end to end: a storm of real traps (trapgen, snmptrap) through fm_trapreceiver into
the database and fm_alarmd, whose remote-notify plug-ins are the JetStream plug-in (every change,
into a real nats-server with JetStream) and a recording plug-in whose condition takes the
critical alarms only. Every change of the change log is counted by its number and alarm in the
stream (each exactly once) and in the recording (each at least once, only those it selects):
in a plain storm on SQLite and PostgreSQL, across kill -9 of fm_alarmd between a call and its
cursor, while the NATS server is frozen and stopped, and with a plug-in held back past the change
log's retention.

    northbound_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
"""
import collections
import json
import os
import random
import re
import shutil
import signal
import subprocess
import time

from alarmd_support import Alarmd, Database, wait_for
from e2e_support import T, Receiver, check, free_port, make_root, run_case, snmptrap, trapgen
from nats_server import NatsServer, temp_dir
from pg_server import PgServer

PLUGINS = "common/alarm/plugins/fm/remotenotifydll"
JETSTREAM = "libfm_northbound_jetstream.so"
RECORD = "libfm_test_notify_record.so"
STREAM = "fm_northbound"


class Setup:
    """A root with both plug-ins, its receiver, a nats-server and the database."""

    def __init__(self, args, backend="sqlite", alarmd_cfg="", condition="level=critical"):
        self.args = args
        self.port = free_port()
        self.root = make_root(args, self.port)
        self.pg = None
        if backend == "postgresql":
            self.pg = PgServer()
            self.pg.use_for(self.root, args.source)
        self.db = Database(self.root, self.pg)
        self.db.run("insert into tbl_sec_user (UserID, UserName) values (5, 'alice');")
        self.nats = NatsServer(temp_dir("fm-northbound."))
        for plugin in (os.path.join(args.build, "apps/fm_alarmd/plugins", JETSTREAM), os.path.join(args.build, "tests", RECORD)):
            shutil.copy(plugin, os.path.join(self.root, PLUGINS))
        self.write("etc/conf/northbound.cfg", "BUS_URL=%s\nBUS_SEND_TIMEOUT_MS=1000\n" % self.nats.url)
        self.write("etc/conf/record_notify.cfg", "RECORD_CONDITION=%s\n" % condition)
        self.write("etc/conf/alarmd.cfg", "POLL_MS=20\nNOTIFY_RETRY_MAX_MS=400\n" + alarmd_cfg)
        # Level 3: the plug-in's lines of changes the stream held already.
        settings = os.path.join(self.root, "etc/conf/settings.cfg")
        with open(settings) as f:
            text = re.sub(r"^RUNLOG_LEVEL=.*$", "RUNLOG_LEVEL=3", f.read(), flags=re.M)
        with open(settings, "w") as f:
            f.write(text)
        self.receiver = Receiver(args, self.root, self.port)
        self.env = dict(os.environ)
        self.sent = 0

    def write(self, name, text):
        with open(os.path.join(self.root, name), "w") as f:
            f.write(text)

    def alarmd(self, env=None):
        return Alarmd(self.args, self.root, env=env or self.env)

    def storm(self, first_id, count, fdn, level=2, category=None, rate=3000):
        """`count` traps of alarm ids first_id.. on `fdn`, and waits until trapgen has sent them."""
        extra = ["--fdn", fdn, "--level", str(level)] + (["--category", str(category)] if category else [])
        p = trapgen(self.args, self.port, count, rate, first_id, extra)
        check(p.wait(timeout=120) == 0, "trapgen failed")
        self.sent += count

    def settle(self, service, timeout=60):
        """Until the receiver has stored every trap sent and fm_alarmd has applied them all."""
        stored = self.receiver.counters(self.sent, key="stored", timeout=timeout).get("stored")
        check(stored == self.sent, "the receiver stored %r of the %d traps sent" % (stored, self.sent))
        newest = int(self.db.rows("select max(AlarmSeq) from tbl_alarm")[0][0])
        wait_for(lambda: (service.status() or {}).get("cursor", {}).get("alarmSeq") == newest, timeout,
                 "fm_alarmd to apply stored alarm %d (%r)" % (newest, service.status()))

    def token(self):
        r = subprocess.run([os.path.join(self.args.build, "apps/fmtool/fmtool"), "token", "issue", "alice"],
                           capture_output=True, text=True, env=dict(os.environ, OVIX_ROOT=self.root))
        check(r.returncode == 0, "token issue: %s" % r.stderr)
        return r.stdout.strip()

    def changes(self):
        """The change log: {ChangeSeq: (AlarmRef, kind, DevType, level, status)}."""
        rows = self.db.rows("select c.ChangeSeq, c.AlarmRef, c.ChangeKind, a.DevType, a.AlarmLevel, c.Status "
                            "from tbl_alarmd_change c join tbl_alarmd_alarm a on a.AlarmRef = c.AlarmRef")
        return {int(r[0]): (int(r[1]), r[2], int(r[3]), int(r[4]), int(r[5])) for r in rows}

    def newest_change(self):
        return int(self.db.rows("select LastChangeSeq from tbl_alarmd_cursor")[0][0] or 0)

    def stream(self):
        """The stream's messages: [(subject, message id, payload)] in stream order."""
        r = subprocess.run([os.path.join(self.args.build, "tests/js_dump"), self.nats.url, STREAM], capture_output=True,
                           text=True)
        check(r.returncode == 0, "js_dump: %s" % r.stderr)
        out = []
        for line in r.stdout.splitlines():
            _, subject, msg_id, data = line.split("\t", 3)
            out.append((subject, msg_id, json.loads(data)))
        return out

    def stream_count(self):
        r = subprocess.run([os.path.join(self.args.build, "tests/js_dump"), self.nats.url, STREAM, "--count"],
                           capture_output=True, text=True)
        return int(r.stdout.split()[0]) if r.returncode == 0 else 0

    def recorded(self):
        """The recording plug-in's lines: [(changeSeq, alarmRef, kind, status, level, devType, fdn)]."""
        try:
            with open(os.path.join(self.root, "var/record_notify.log")) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            seq, ref, kind, status, level, dev_type, fdn = line.split(" ", 6)
            out.append((int(seq), int(ref), kind, int(status), int(level), int(dev_type), fdn))
        return out

    def cursors(self):
        return {r[0]: int(r[1]) for r in self.db.rows("select PlugIn, LastChangeSeq from tbl_alarmd_notify")}

    def wait_delivered(self, timeout=60):
        """Until both plug-ins' cursors stand at the newest change (and the stored alarms are applied)."""
        def done():
            newest = self.newest_change()
            c = self.cursors()
            return newest > 0 and c.get(JETSTREAM) == newest and c.get(RECORD) == newest
        wait_for(done, timeout, "both plug-ins at the newest change (%d; cursors %r)" % (self.newest_change(), self.cursors()))


def check_stream(s, changes):
    """Every change exactly once in the stream, on its subject, with its message id and body."""
    msgs = s.stream()
    for what, counts in (("message ids", collections.Counter(m[1] for m in msgs)),
                         ("changes", collections.Counter(m[2]["seq"] for m in msgs))):
        twice = [i for i, n in counts.items() if n > 1]
        check(not twice, "%d %s twice in the stream, e.g. %r" % (len(twice), what, twice[:5]))
    got = {}
    for subject, msg_id, data in msgs:
        seq = data["seq"]
        check(seq in changes, "the stream holds change %d, which the log does not" % seq)
        ref, kind, dev_type, level, status = changes[seq]
        want = ("fm.alarm.%d.%d" % (dev_type, level), "fm:%d:%d" % (ref, seq), kind, ref, status)
        have = (subject, msg_id, data["kind"], data["alarm"]["id"], data["alarm"]["status"])
        check(have == want, "change %d in the stream: %r, wanted %r" % (seq, have, want))
        got[seq] = True
    missing = sorted(set(changes) - set(got))
    check(not missing, "%d changes not in the stream, e.g. %r" % (len(missing), missing[:10]))
    return len(msgs)


def check_recorded(s, changes, exactly_once):
    """The recording plug-in got every critical change (at least once, in order), and only those."""
    rec = s.recorded()
    want = sorted(seq for seq, c in changes.items() if c[3] == 1)
    seqs = [r[0] for r in rec]
    check(all(r[4] == 1 for r in rec), "the recording took alarms its condition does not: %r" % [r for r in rec if r[4] != 1][:5])
    check(sorted(set(seqs)) == want, "recorded %d critical changes, the log has %d; missing %r, extra %r" % (
        len(set(seqs)), len(want), sorted(set(want) - set(seqs))[:10], sorted(set(seqs) - set(want))[:10]))
    for r in rec:
        ref, kind, _, _, status = changes[r[0]]
        check((r[1], r[2], r[3]) == (ref, kind, status), "recorded change %d: %r, the log %r" % (r[0], r, changes[r[0]]))
    again = len(seqs) - len(set(seqs))
    if exactly_once:
        check(again == 0 and seqs == sorted(seqs), "%d changes recorded twice without a fault, or out of order" % again)
    return again


def metric(service, name, plugin):
    text = service.request("GET", "/metrics")[1]
    m = re.search(r'^%s\{[^}]*plugin="%s"[^}]*\} (\S+)$' % (name, re.escape(plugin)), text, re.M)
    return float(m.group(1)) if m else None


def storm_traps(s, first_id=1, n=300):
    """Raises of critical (Board=1) and minor (Board=2) alarms, their repeats, notices that clear
    half the critical ones, events: every kind of change but the operators'."""
    s.storm(first_id, n, "NE=7/Board=1", level=1)
    s.storm(first_id, n, "NE=7/Board=2", level=3)
    s.storm(first_id, n, "NE=7/Board=1", level=1)              # repeats
    s.storm(first_id, n // 2, "NE=7/Board=1", level=1, category=2)  # clears
    s.storm(first_id, n // 3, "NE=7/Board=3", level=4, category=3)  # events


def acknowledge(s, service, refs):
    tok = s.token()
    for ref in refs:
        status, body = service.action("ack", ref, tok)
        check(status == 200, "ack %d: %d %r" % (ref, status, body))


def storm(args, backend):
    s = Setup(args, backend)
    service = s.alarmd()
    storm_traps(s)
    s.settle(service)
    current = service.get("/api/v1/alarms", limit="200")["alarms"]
    acknowledge(s, service, [a["id"] for a in current[:40]])  # active ones become 2, cleared ones history
    s.wait_delivered()
    changes = s.changes()
    kinds = collections.Counter(c[1] for c in changes.values())
    check(all(kinds[k] > 0 for k in ("raise", "repeat", "clear", "ack", "event")), "the storm's changes: %r" % kinds)
    n = check_stream(s, changes)
    check_recorded(s, changes, exactly_once=True)
    check(metric(service, "fm_alarmd_notify_delivered_total", JETSTREAM) == len(changes)
          and metric(service, "fm_alarmd_notify_lag_changes", JETSTREAM) == 0
          and metric(service, "fm_alarmd_notify_last_success_seconds", RECORD) > time.time() - 300,
          "metrics:\n%s" % service.request("GET", "/metrics")[1])
    print("storm: %d changes %r, each once in the stream; %d critical ones recorded" % (n, dict(kinds), len(s.recorded())))
    service.stop()
    s.receiver.stop()


def storm_exactly_once(args):
    storm(args, "sqlite")


def storm_exactly_once_postgresql(args):
    storm(args, "postgresql")


def kill9(args, backend):
    """fm_alarmd killed -9 again and again while it feeds the plug-ins, the kills landing between
    a call's return and its cursor's move (FM_ALARMD_NOTIFY_PAUSE_MS): the plug-ins are given
    those changes again, and the stream still holds each once."""
    s = Setup(args, backend, alarmd_cfg="NOTIFY_BATCH=15\n")
    env = dict(s.env, FM_ALARMD_NOTIFY_PAUSE_MS="40")
    service = s.alarmd(env)
    kills = 0
    rounds = [(1, "NE=7/Board=1", 1, None), (1, "NE=7/Board=2", 3, None), (1, "NE=7/Board=1", 1, None),
              (1, "NE=7/Board=1", 1, 2), (1, "NE=7/Board=3", 4, 3)]
    for first, fdn, level, category in rounds:
        s.storm(first, 250, fdn, level=level, category=category, rate=2000)
        # A kill once the plug-ins are partway through what came so far.
        target = s.newest_change()
        wait_for(lambda: min(s.cursors().values() or [0]) > 0 and min(s.cursors().values()) >= target // 2, 60,
                 "the plug-ins to take part of the changes (%r of %d)" % (s.cursors(), target))
        time.sleep(random.uniform(0, 0.05))
        service.kill()
        kills += 1
        service = s.alarmd(env)
    s.settle(service)
    s.wait_delivered(120)
    changes = s.changes()
    n = check_stream(s, changes)
    again = check_recorded(s, changes, exactly_once=False)
    service.stop()  # its last lines written
    log = open(os.path.join(s.root, "var/logs/fm_alarmd.log"), errors="replace").read()
    # Found in the stream by the plug-in before publishing, or kept once by the stream.
    duplicates = len(re.findall(r"northbound: changes? \d+ (?:to \d+ )?\(fm:\d+:\d+(?: to fm:\d+:\d+)?\) (?:was|were) in "
                                r"the stream fm_northbound already", log))
    # Without a change given again the kills proved nothing: each landed before a cursor moved.
    check(again > 0 and duplicates > 0, "after %d kills: %d changes recorded again, %d kept once by the stream"
          % (kills, again, duplicates))
    print("kill9: %d kills; %d changes each once in the stream (%d given again, kept once); %d recorded twice"
          % (kills, n, duplicates, again))
    s.receiver.stop()


def kill9_exactly_once(args):
    kill9(args, "sqlite")


def kill9_past_duplicate_window(args):
    """fm_alarmd killed -9 after a call published its changes and before its cursor moved, and
    started again only once the stream's de-duplication window (1 s here) is over: the stream can
    no longer tell those changes given again from new ones, and still holds each once."""
    s = Setup(args, alarmd_cfg="NOTIFY_BATCH=40\n")
    s.write("etc/conf/northbound.cfg", "BUS_URL=%s\nBUS_SEND_TIMEOUT_MS=1000\nNB_DUPLICATE_WINDOW_S=1\n" % s.nats.url)
    service = s.alarmd(dict(s.env, FM_ALARMD_NOTIFY_PAUSE_MS="1000"))
    s.storm(1, 200, "NE=7/Board=1", level=1)
    reached = 1
    for _ in range(2):
        # A call published and its cursor not moved yet (past what the last life published): the
        # kill lands in that pause.
        wait_for(lambda: s.stream_count() > s.cursors().get(JETSTREAM, 0) >= reached, 60,
                 "a call published and its cursor not moved (stream %d, cursors %r)" % (s.stream_count(), s.cursors()))
        service.kill()
        reached = s.stream_count()
        given_again = reached - s.cursors()[JETSTREAM]
        time.sleep(3)  # past the window: the server has forgotten those message ids
        service = s.alarmd(dict(s.env, FM_ALARMD_NOTIFY_PAUSE_MS="1000"))
    service.stop()
    service = s.alarmd()
    s.settle(service)
    s.wait_delivered()
    changes = s.changes()
    n = check_stream(s, changes)
    check_recorded(s, changes, exactly_once=False)
    service.stop()  # its last lines written
    log = open(os.path.join(s.root, "var/logs/fm_alarmd.log"), errors="replace").read()
    check(re.search(r"northbound: changes \d+ to \d+ \(fm:\d+:\d+ to fm:\d+:\d+\) were in the stream fm_northbound", log),
          "no line of the changes found in the stream:\n" + "\n".join(l for l in log.splitlines() if "northbound" in l)[-3000:])
    print("kill9 past the window: %d changes each once in the stream; the last kill left %d published and not delivered"
          % (n, given_again))
    s.receiver.stop()


def server_stopped_nothing_skipped(args):
    """The NATS server frozen (SIGSTOP: publishes time out, and may yet be stored) and then stopped
    while changes come: the JetStream plug-in's calls fail and are made again, the other plug-in
    goes on meanwhile, and once the server is back every change is in the stream once."""
    s = Setup(args)
    service = s.alarmd()
    s.storm(1, 200, "NE=7/Board=1", level=1)
    s.wait_delivered()
    for fault in ("freeze", "stop"):
        before = s.cursors()[JETSTREAM]
        failures = metric(service, "fm_alarmd_notify_failures_total", JETSTREAM)
        if fault == "freeze":
            os.kill(s.nats.proc.pid, signal.SIGSTOP)
        else:
            s.nats.stop()
        first = 1000 if fault == "freeze" else 2000
        s.storm(first, 150, "NE=7/Board=1", level=1)
        s.storm(first, 150, "NE=7/Board=2", level=2)
        s.settle(service)
        newest = s.newest_change()
        # The other plug-in is not held: it takes every change while this one cannot.
        wait_for(lambda: s.cursors()[RECORD] == newest, 30, "the recording plug-in to go on (%r)" % s.cursors())
        wait_for(lambda: metric(service, "fm_alarmd_notify_failures_total", JETSTREAM) > failures + 1, 30,
                 "failed calls of the JetStream plug-in")
        check(s.cursors()[JETSTREAM] == before and metric(service, "fm_alarmd_notify_lag_changes", JETSTREAM) == newest - before,
              "while the server is %s: cursor %d (was %d), lag %r of %d" % (
                  fault, s.cursors()[JETSTREAM], before, metric(service, "fm_alarmd_notify_lag_changes", JETSTREAM), newest))
        time.sleep(1.5)  # some more failed calls
        if fault == "freeze":
            os.kill(s.nats.proc.pid, signal.SIGCONT)
        else:
            s.nats.start()
        s.wait_delivered(60)
    changes = s.changes()
    n = check_stream(s, changes)
    check_recorded(s, changes, exactly_once=True)
    log = open(os.path.join(s.root, "var/logs/fm_alarmd.log"), errors="replace").read()
    check("remote-notify plug-in %s []: delivering again, after" % JETSTREAM in log, "no line of the recovery")
    print("server_stopped: %d changes each once in the stream after the server was frozen and stopped; %d failed calls"
          % (n, metric(service, "fm_alarmd_notify_failures_total", JETSTREAM)))
    service.stop()
    s.receiver.stop()


def retention_held_for_slow_plugin(args):
    """CHANGES_KEPT drops nothing a plug-in has not been given: a plug-in failing for 1,500 changes
    gets them all afterwards. NOTIFY_BACKLOG_MAX bounds that: past it the log drops them, loudly,
    and the plug-in counts and says what it was not given."""
    s = Setup(args, alarmd_cfg="CHANGES_KEPT=50\nNOTIFY_BATCH=100\n", condition="")
    fail = os.path.join(s.root, "var/record_notify.fail")
    open(fail, "w").close()
    service = s.alarmd()
    s.storm(1, 1500, "NE=7/Board=1", level=1, rate=5000)
    s.settle(service)
    newest = s.newest_change()
    wait_for(lambda: s.cursors().get(JETSTREAM) == newest, 60, "the JetStream plug-in to take every change")
    oldest = int(s.db.rows("select min(ChangeSeq) from tbl_alarmd_change")[0][0])
    check(oldest == 1 and s.cursors()[RECORD] == 0, "with a plug-in at change %d the log starts at %d" % (s.cursors()[RECORD], oldest))
    os.remove(fail)
    s.wait_delivered()
    check(sorted(r[0] for r in s.recorded()) == list(range(1, newest + 1)), "the held-back plug-in did not get every change")
    # Now the log drops what it holds once the plug-in is ever further behind.
    s.storm(5000, 1200, "NE=7/Board=1", level=1, rate=5000)
    s.settle(service)
    s.wait_delivered()
    # One more commit, made once both were given everything, drops the old changes.
    s.storm(9000, 1, "NE=7/Board=1", level=1)
    s.settle(service)
    s.wait_delivered()
    oldest = int(s.db.rows("select min(ChangeSeq) from tbl_alarmd_change")[0][0])
    check(oldest > 1000, "once delivered, CHANGES_KEPT drops old changes: the log starts at %d" % oldest)
    service.stop()

    seqs = sorted(m[2]["seq"] for m in s.stream())
    newest = s.newest_change()
    check(seqs == list(range(1, newest + 1)), "the stream: %d messages of changes 1..%d" % (len(seqs), newest))

    # The bound drops the oldest changes, whoever has not been given them: the recording plug-in
    # alone now, so that no other one lags past the bound in a burst.
    os.remove(os.path.join(s.root, PLUGINS, JETSTREAM))
    s.write("etc/conf/alarmd.cfg", "POLL_MS=20\nNOTIFY_RETRY_MAX_MS=400\nCHANGES_KEPT=50\nNOTIFY_BATCH=100\nNOTIFY_BACKLOG_MAX=300\n")
    open(fail, "w").close()
    service = s.alarmd()
    stuck = s.cursors()[RECORD]
    s.storm(10000, 1500, "NE=7/Board=1", level=1, rate=5000)
    s.settle(service)
    newest = s.newest_change()
    check("a remote-notify plug-in is more than NOTIFY_BACKLOG_MAX (300) changes behind" in service.text(),
          "no line of the bound:\n" + service.text()[-2000:])
    metrics = service.request("GET", "/metrics")[1]
    check(re.search(r"^fm_alarmd_notify_backlog_full 1$", metrics, re.M), "backlog metric:\n" + metrics)
    oldest = int(s.db.rows("select min(ChangeSeq) from tbl_alarmd_change")[0][0])
    check(stuck + 1 < oldest <= newest - 299, "past the bound the log starts at %d (plug-in at %d, newest %d)" % (oldest, stuck, newest))
    os.remove(fail)
    wait_for(lambda: s.cursors()[RECORD] == newest, 60, "the recording plug-in at the newest change")
    got = set(r[0] for r in s.recorded())
    lost = [q for q in range(stuck + 1, newest + 1) if q not in got]
    check(lost and lost == list(range(stuck + 1, lost[-1] + 1)) and lost[-1] + 1 >= oldest,
          "what the plug-in did not get: %d changes from %r" % (len(lost), lost[:3]))
    check(metric(service, "fm_alarmd_notify_skipped_total", RECORD) == len(lost), "skipped metric")
    # Said as the log dropped them, in one line or a few.
    said = [(int(a), int(b)) for a, b in re.findall(r"remote-notify plug-in %s \[\]: changes (\d+) to (\d+) were dropped "
                                                     r"from the change log before it was given them" % re.escape(RECORD),
                                                     service.text())]
    check([q for a, b in said for q in range(a, b + 1)] == lost, "lines of the changes dropped %r, %d lost" % (said, len(lost)))
    print("retention: a plug-in 1500 changes behind got them all; past NOTIFY_BACKLOG_MAX it was told of %d it missed"
          % len(lost))
    service.stop()
    s.receiver.stop()


if __name__ == "__main__":
    run_case([storm_exactly_once, storm_exactly_once_postgresql, kill9_exactly_once, kill9_past_duplicate_window,
              server_stopped_nothing_skipped, retention_held_for_slow_plugin])
