"""What the end-to-end tests of fm_alarmd share: the service as a process, its HTTP API and event
stream, the alarm database of a root read with plain SQL on either backend, and a model of the
alarm life to hold the tables against. Processes started here are killed when the test ends."""
import atexit
import http.client
import json
import os
import re
import sqlite3
import subprocess
import threading
import time
import urllib.parse

from e2e_support import check

_services = []


def _cleanup():
    for s in _services:
        if s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()


atexit.register(_cleanup)

RESOURCES = ("TOTAL=Total:\nSUCCESS=Succeeded:\nFAILED=Failed:\nLOG_SERIAL_NUMBER=Serial:\nPROBABLE_CAUSE=Cause:\n"
             "UNKNOW=Unknown\nERROR=Error\n[Fault Management System]\nOperateObject=Alarm\n")


def wait_for(predicate, timeout, what):
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(0.05)


class Database:
    """The alarm database of a root: SQLite (the root's file) or a PgServer of pg_server.py."""

    def __init__(self, root, pg=None):
        self.root, self.pg = root, pg

    def rows(self, sql):
        if self.pg is not None:
            return [tuple(r) for r in self.pg.psql(sql)]
        db = sqlite3.connect(os.path.join(self.root, "var/db/fm.sqlite"), timeout=30)
        try:
            return [tuple("" if v is None else str(v) for v in r) for r in db.execute(sql).fetchall()]
        finally:
            db.close()

    def run(self, sql):
        if self.pg is not None:
            self.pg.psql(sql)
            return
        db = sqlite3.connect(os.path.join(self.root, "var/db/fm.sqlite"), timeout=30)
        try:
            db.executescript(sql)
        finally:
            db.close()


class Alarmd:
    """fm_alarmd on a free loopback port of its own."""

    def __init__(self, args, root, name="alarmd", env=None):
        self.args, self.root = args, root
        self.out = open(os.path.join(root, name + ".out"), "a+")
        mark = self.text().count("listening on")
        self.proc = subprocess.Popen([os.path.join(args.build, "apps/fm_alarmd/fm_alarmd"), "--listen", "127.0.0.1:0"],
                                     env=dict(os.environ if env is None else env, OVIX_ROOT=root), stdout=self.out,
                                     stderr=subprocess.STDOUT)
        _services.append(self)

        def port():
            if self.proc.poll() is not None:
                raise AssertionError("fm_alarmd exited at start:\n" + self.text())
            found = re.findall(r"listening on 127\.0\.0\.1:(\d+)", self.text())
            return int(found[-1]) if len(found) > mark else None

        self.port = wait_for(port, 20, "fm_alarmd to listen")

    def text(self):
        self.out.flush()
        with open(self.out.name, errors="replace") as f:
            return f.read()

    def request(self, method, path, params=None, headers=None, body=None):
        """(status, JSON body) of one request."""
        if params:
            path += "?" + urllib.parse.urlencode(params)
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
            try:
                return r.status, json.loads(data)
            except ValueError:
                return r.status, data.decode(errors="replace")
        finally:
            c.close()

    def get(self, path, **params):
        status, body = self.request("GET", path, params)
        check(status == 200, "GET %s %r: %d %r" % (path, params, status, body))
        return body

    def action(self, verb, ref, token=None):
        headers = {"Content-Length": "0"}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        return self.request("POST", "/api/v1/alarms/%d/%s" % (ref, verb), headers=headers, body=b"")

    def status(self):
        try:
            return self.request("GET", "/api/v1/status")[1]
        except OSError:
            return None

    def wait_changes(self, n, timeout=30):
        """Until the service has committed change n."""
        return wait_for(lambda: (self.status() or {}).get("cursor", {}).get("changeSeq", 0) >= n, timeout,
                        "change %d (fm_alarmd at %r)" % (n, self.status()))

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        self.proc.terminate()
        started = time.time()
        try:
            # The unit gives a stop 30 s; on a loaded two-core machine under a sanitizer a stop
            # has once been seen to take longer. It is said, and only a stop that never ends fails.
            rc = self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            check(False, "fm_alarmd did not stop within 120 s of SIGTERM:\n%s" % self.text()[-3000:])
        took = time.time() - started
        if took > 30:
            print("NOTE: fm_alarmd took %.1f s to stop:\n%s" % (took, self.text()[-2000:]))
        check(rc == 0, "fm_alarmd exit code %d:\n%s" % (rc, self.text()[-3000:]))


class EventStream(threading.Thread):
    """Reads /api/v1/events into `events` ((id, kind, data) each) until closed."""

    def __init__(self, service, last_id=None):
        super().__init__(daemon=True)
        self.events = []
        self.conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
        headers = {"Last-Event-ID": str(last_id)} if last_id is not None else {}
        self.conn.request("GET", "/api/v1/events" + ("" if last_id is not None else "?after=0"), headers=headers)
        self.response = self.conn.getresponse()
        check(self.response.status == 200, "event stream: %d" % self.response.status)
        check(self.response.getheader("Content-Type", "").startswith("text/event-stream"), "not an event stream")
        self.start()

    def run(self):
        event = {}
        try:
            for raw in self.response:
                line = raw.decode().rstrip("\n")
                if line == "":
                    if "data" in event:
                        self.events.append((int(event.get("id", 0)), event.get("event"), json.loads(event["data"])))
                    event = {}
                elif not line.startswith(":"):
                    key, _, value = line.partition(": ")
                    event[key] = value
        except Exception:  # closed from the test thread, or the service went away
            pass

    def wait(self, n, timeout=20):
        wait_for(lambda: len(self.events) >= n, timeout, "%d events (have %d)" % (n, len(self.events)))
        return self.events

    def close(self):
        try:
            self.conn.sock.shutdown(2)
        except OSError:
            pass
        self.conn.close()


def alarm_config_sql(rows):
    """Rows (alarm id, ClearStrategy, name) of device type 12 for tbl_alm_exp_info."""
    values = ", ".join("(12, %d, 2, 3, '1#board#', %d, '%s')" % (a, s, n) for a, s, n in rows)
    return ("delete from tbl_alm_exp_info where GroupID = 12; insert into tbl_alm_exp_info "
            "(GroupID, AlarmID, AlarmLevel, DefineField, ExpFormat, ClearStrategy, AlarmName) values " + values + ";")


class LifeModel:
    """The alarm life as the service promises it, for stored alarms without operators: the
    rows of tbl_alarmd_alarm it must end with, each (AlarmRef, Status, RepeatCount, LastAlarmSeq,
    ClearAlarmSeq, Reason, RelatedRef) as text."""

    def __init__(self, notice_clears):
        self.notice_clears = notice_clears  # alarm id -> True when its notice clears it
        self.active = {}
        self.rows = {}
        self.kinds = {}

    def apply(self, seq, dev, alarm_id, fdn, category):
        key = (dev, alarm_id, fdn)

        def kind(k):
            self.kinds[k] = self.kinds.get(k, 0) + 1

        if category == 1:
            if key in self.active:
                r = self.rows[self.active[key]]
                r[2] += 1
                r[3] = seq
                kind("repeat")
            else:
                self.rows[seq] = [seq, 1, 1, seq, 0, "", 0]
                self.active[key] = seq
                kind("raise")
        elif category == 2 and key in self.active and self.notice_clears.get(alarm_id, True):
            r = self.rows[self.active.pop(key)]
            r[1] = 3
            r[4] = seq
            kind("clear")
        else:
            reason = "event" if category == 3 else "not_clearable" if key in self.active else "unmatched"
            self.rows[seq] = [seq, 6, 1, seq, 0, reason, self.active[key] if reason == "not_clearable" else 0]
            kind("event")

    def table(self):
        return sorted(tuple(str(v) for v in r) for r in self.rows.values())


ALARM_COLUMNS = "AlarmRef, Status, RepeatCount, LastAlarmSeq, ClearAlarmSeq, Reason, RelatedRef"
