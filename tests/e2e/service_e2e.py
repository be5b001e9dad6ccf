#!/usr/bin/env python3
"""fm_trapreceiver as a systemd service: the notify protocol seen from a NOTIFY_SOCKET of the
test's own, and the installed unit checked by systemd-analyze.

    service_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
CASE: notify_protocol | no_watchdog_unless_asked | unit_verifies
"""
import argparse
import atexit
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from e2e_support import T, Receiver, check, free_port, make_root, snmptrap, sqlite_alarms as alarms, run_case

WATCHDOG_USEC = 1000000


class NotifySocket:
    """An AF_UNIX datagram socket in the role of the service manager; records every message."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="fm-notify.")
        atexit.register(shutil.rmtree, self.dir, ignore_errors=True)
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []  # (arrival time, {key: value})

    def poll(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096).decode()
        except socket.timeout:
            return None
        fields = dict(line.split("=", 1) for line in data.split("\n") if "=" in line)
        self.messages.append((time.monotonic(), fields))
        return fields

    def wait_for(self, key, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = self.poll(max(0.01, deadline - time.monotonic()))
            if m is not None and key in m:
                return m
        raise AssertionError("no %s from the receiver; got %r" % (key, [m for _, m in self.messages]))

    def states(self):
        """The messages other than watchdog pings, by their first key."""
        return [next(k for k in m if k != "STATUS" and k != "MONOTONIC_USEC") for _, m in self.messages
                if "WATCHDOG" not in m]

    def pings(self):
        return [t for t, m in self.messages if m.get("WATCHDOG") == "1"]


def manager_env(notify, **extra):
    """The environment a service manager gives: this test's socket, only the watchdog asked for."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("WATCHDOG_") and k != "NOTIFY_SOCKET"}
    env.update(NOTIFY_SOCKET=notify.path, **extra)
    return env


def port_is_bound(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", port))
        return False
    except OSError:
        return True
    finally:
        s.close()


def alarm_trap(port, alarm_id):
    snmptrap(port, "", T + ".0.1", T + ".1.1", "i", str(alarm_id), T + ".1.2", "s", "NE=7/Board=2/Port=3")


def notify_protocol(args):
    port = free_port()
    root = make_root(args, port)
    n = NotifySocket()
    r = Receiver(args, root, port, env=manager_env(n, WATCHDOG_USEC=str(WATCHDOG_USEC)))
    try:
        n.wait_for("READY")
        # Ready means receiving: the port is bound and a trap sent now is stored.
        check(port_is_bound(port), "READY=1 before the port was bound")
        alarm_trap(port, 1001)
        check(r.counters(expect_received=1)["received"] == 1, "the trap sent after READY=1 was not received")

        # Pings for a while: never further apart than the interval the manager would allow.
        until = time.monotonic() + 3.5 * WATCHDOG_USEC / 1e6
        while time.monotonic() < until:
            n.poll(until - time.monotonic())
        pings = n.pings()
        check(len(pings) >= 3, "watchdog pings in %.1f s: %d" % (3.5 * WATCHDOG_USEC / 1e6, len(pings)))
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        check(max(gaps) < WATCHDOG_USEC / 1e6, "watchdog pings too far apart: %r" % gaps)

        r.proc.send_signal(signal.SIGHUP)
        reloading = n.wait_for("RELOADING")
        check(int(reloading.get("MONOTONIC_USEC", "0")) > 0, "RELOADING=1 without MONOTONIC_USEC: %r" % reloading)
        n.wait_for("READY")
        alarm_trap(port, 1002)
        check(r.counters(expect_received=2)["received"] == 2, "the trap sent after the reload was not received")

        r.proc.send_signal(signal.SIGTERM)
        n.wait_for("STOPPING")
        check(r.proc.wait(timeout=30) == 0, "receiver exit code %r" % r.proc.returncode)
        while n.poll(0.2) is not None:
            pass
    finally:
        r.stop()
    check(n.states() == ["READY", "RELOADING", "READY", "STOPPING"], "notify sequence: %r" % n.states())
    check([a[2] for a in alarms(root)] == [1001, 1002], "stored alarms: %r" % alarms(root))


def no_watchdog_unless_asked(args):
    """Without WATCHDOG_USEC, or with WATCHDOG_PID naming another process, no pings at all."""
    for name, extra in (("no WATCHDOG_USEC", {}),
                        ("WATCHDOG_PID of another process", {"WATCHDOG_USEC": "200000", "WATCHDOG_PID": "1"})):
        port = free_port()
        root = make_root(args, port)
        n = NotifySocket()
        r = Receiver(args, root, port, env=manager_env(n, **extra))
        try:
            n.wait_for("READY")
            until = time.monotonic() + 1.0
            while time.monotonic() < until:
                n.poll(until - time.monotonic())
        finally:
            r.stop()
        while n.poll(0.2) is not None:
            pass
        check(n.pings() == [], "%s: %d watchdog pings" % (name, len(n.pings())))
        check(n.states() == ["READY", "STOPPING"], "%s: notify sequence %r" % (name, n.states()))


def unit_verifies(args):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        print("skipped: systemd-analyze is not installed (Debian package systemd)")
        return
    work = tempfile.mkdtemp(prefix="fm-unit.")
    atexit.register(shutil.rmtree, work, ignore_errors=True)
    prefix = os.path.join(work, "prefix")
    r = subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], capture_output=True, text=True)
    check(r.returncode == 0, "cmake --install:\n" + r.stdout + r.stderr)
    unit = os.path.join(prefix, "lib/systemd/system/fm_trapreceiver.service")
    with open(unit) as f:
        exec_start = [l for l in f.read().splitlines() if l.startswith("ExecStart=")]
    check(exec_start == ["ExecStart=%s/bin/fm_trapreceiver" % prefix], "ExecStart: %r" % exec_start)
    # verify exits 0 on unknown keys and bad values too, but says so: any output is a finding.
    # It looks the Documentation= pages up with man, which finds the prefix's share/man through
    # its bin/ on PATH, as an operator's man does.
    env = dict(os.environ, PATH=os.path.join(prefix, "bin") + ":" + os.environ["PATH"])
    r = subprocess.run([analyze, "verify", unit], capture_output=True, text=True, env=env)
    check(r.returncode == 0 and r.stdout == "" and r.stderr == "",
          "systemd-analyze verify %s: %d\n%s%s" % (unit, r.returncode, r.stdout, r.stderr))


CASES = {f.__name__: f for f in (notify_protocol, no_watchdog_unless_asked, unit_verifies)}

if __name__ == "__main__":
    run_case(list(CASES.values()))
