"""What the end-to-end tests of fm_trapreceiver share: a receiver process, a throwaway install
root, net-snmp's senders and reading the alarms back. Every root and every receiver made here
is removed or stopped when the test process ends, on every way out."""
import atexit
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time

T = "1.3.6.1.4.1.99999"

_roots = []
_receivers = []


def _cleanup():
    for r in _receivers:
        if r.proc.poll() is None:
            r.proc.kill()
            r.proc.wait()
    for root in _roots:
        shutil.rmtree(root, ignore_errors=True)


atexit.register(_cleanup)
# A test killed by CTest's time-out gets SIGTERM: clean up then as well.
signal.signal(signal.SIGTERM, lambda *_: (_cleanup(), os._exit(1)))


def free_port(kind=socket.SOCK_DGRAM):
    """A loopback port free at the moment (UDP unless `kind` says otherwise)."""
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def make_root(args, port):
    """A root of make-demo-root.sh (SQLite database, sample plug-in), removed at exit."""
    root = tempfile.mkdtemp(prefix="fm-e2e.")
    _roots.append(root)
    subprocess.run([os.path.join(args.source, "scripts/make-demo-root.sh"), root, args.build, str(port)],
                   check=True, stdout=subprocess.DEVNULL)
    return root


class Receiver:
    def __init__(self, args, root, port, extra_args=(), env=None):
        self.args, self.root, self.port = args, root, port
        env = dict(os.environ if env is None else env, OVIX_ROOT=root)
        self.out = open(os.path.join(root, "receiver.out"), "a+")
        self.proc = subprocess.Popen(
            [os.path.join(args.build, "apps/fm_trapreceiver/fm_trapreceiver"), "--port", str(port), "--stats", "0"]
            + list(extra_args), env=env, stdout=self.out, stderr=subprocess.STDOUT)
        _receivers.append(self)
        self._start_mark = self.text().count("listening on")
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.text().count("listening on") > self._start_mark:
                return
            if self.proc.poll() is not None:
                raise AssertionError("receiver exited at start:\n" + self.text())
            time.sleep(0.05)
        self.proc.kill()
        self.proc.wait()
        raise AssertionError("receiver did not start:\n" + self.text())

    def text(self):
        self.out.flush()
        with open(self.out.name, errors="replace") as f:
            return f.read()

    def counters(self, expect_received=None, timeout=20, key="received", until=None):
        """Asks for the counters (SIGUSR1) until `key` reaches expect_received and every key of
        `until` its value. The line does not wait for the database: "stored" may trail."""
        want = dict(until or {})
        if expect_received is not None:
            want[key] = expect_received
        deadline = time.time() + timeout
        while True:
            before = self.text().count("counters:")
            self.proc.send_signal(signal.SIGUSR1)
            while self.text().count("counters:") == before:
                if self.proc.poll() is not None:
                    raise AssertionError("receiver died:\n" + self.text())
                time.sleep(0.02)
            line = [l for l in self.text().splitlines() if "counters:" in l][-1]
            values = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line)}
            if all(values.get(k, 0) >= v for k, v in want.items()) or time.time() > deadline:
                return values
            time.sleep(0.1)

    def stop(self, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=timeout)
        check(rc == 0, "receiver exit code %d:\n%s" % (rc, self.text()))
        return self.text()


def sqlite_alarms(root, columns="DevID, DevType, AlarmID, AlarmName, AlarmLevel, Category, AlarmType, NEFDN, FDN, "
                  "OccurUtc, OccurNeTime, OccurDst, FieldText, ExtendInfo, SourceIP"):
    db = sqlite3.connect(os.path.join(root, "var/db/fm.sqlite"))
    rows = db.execute("select %s from tbl_alarm order by AlarmSeq" % columns).fetchall()
    db.close()
    return rows


def snmptrap(port, *args, v1=False, community="public", source=None, host="127.0.0.1"):
    cmd = ["snmptrap", "-v", "1" if v1 else "2c", "-c", community]
    if source:
        cmd.append("--clientaddr=" + source)
    cmd.append("%s:%d" % (host, port))
    subprocess.run(cmd + list(args), check=True)


def trapgen(args, port, count, rate, first_id, extra=(), host="127.0.0.1"):
    """Starts bench/trapstorm/trapgen: `count` traps, alarm ids first_id.., at `rate` per second."""
    return subprocess.Popen([os.path.join(args.build, "bench/trapstorm/trapgen"), "--target",
                             "%s:%d" % (host, port), "--count", str(count), "--rate", str(rate),
                             "--first-id", str(first_id)] + list(extra), stderr=subprocess.DEVNULL)


def run_case(cases):
    """The command line of a test file: --build, --source and the name of one of `cases`
    (functions); exit 1 with the reason when it fails."""
    import argparse
    import sys
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--sanitize", default="", help="the build's sanitizers (FM_SANITIZE): address, thread or empty")
    p.add_argument("case", choices=sorted(f.__name__ for f in cases))
    a = p.parse_args()
    a.build = os.path.abspath(a.build)
    try:
        {f.__name__: f for f in cases}[a.case](a)
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)
    print("passed:", a.case)
