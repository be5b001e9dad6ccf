#!/usr/bin/env python3
"""End-to-end tests of running fm_trapreceiver: the run log followed live and reopened, rate
limits of repeated lines, start-up errors and --check-config, and what a SIGHUP reloads
(alarm configuration, plug-ins added or overwritten in place) while nothing is lost.

    ops_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
"""
import argparse
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time

from e2e_support import (T, Receiver, check, free_port, log_path, make_root, read, snmptrap, sqlite_alarms as alarms,
                         run_case, wait_for)

RECEIVER = "apps/fm_trapreceiver/fm_trapreceiver"
TRAPDLL = "common/trapreceiver/plugins/trapdll"


def alarm_trap(port, alarm_id, fdn="NE=7/Board=2", trap=".0.1"):
    snmptrap(port, "", T + trap, T + ".1.1", "i", str(alarm_id), T + ".1.2", "s", fdn)


def marker(args, variant):
    return os.path.join(args.build, "tests/fixtures/ops/libfm_ops_marker_%s.so" % variant)


def set_key(path, key, value):
    """Sets KEY=VALUE in a settings file (value None removes the key)."""
    lines = [l for l in read(path).splitlines() if not l.startswith(key + "=")]
    if value is not None:
        lines.append("%s=%s" % (key, value))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def run_receiver(args, root, *extra, timeout=20):
    env = dict(os.environ, OVIX_ROOT=root)
    return subprocess.run([os.path.join(args.build, RECEIVER)] + list(extra), env=env, capture_output=True,
                          text=True, timeout=timeout)


# ---- the run log ----

def live_log(args):
    """A level-3 line is in the file while the receiver runs, within a second or so of the trap."""
    port = free_port()
    root = make_root(args, port)
    r = Receiver(args, root, port)
    try:
        alarm_trap(port, 1001)
        sent = time.time()
        line = "fm_trapreceiver alarm: device 7 type 12 alarm 1001 level 2 FDN NE=7/Board=2 from 127.0.0.1"
        wait_for("the alarm line in the run log", lambda: line in read(log_path(root)), 2.5)
        check(time.time() - sent < 2.5, "late")
        check(r.proc.poll() is None, "receiver stopped")
    finally:
        r.stop()


def reopen_after_rename(args):
    """logrotate's way: the file is moved away, SIGHUP, and the lines go to a new file of the old name."""
    port = free_port()
    root = make_root(args, port)
    r = Receiver(args, root, port)
    rotated = log_path(root) + ".1"
    try:
        alarm_trap(port, 1001)
        r.counters(expect_received=1)
        os.rename(log_path(root), rotated)
        r.proc.send_signal(signal.SIGHUP)
        wait_for("the reload line in the new file", lambda: "reload done" in read(log_path(root)), 10)
        alarm_trap(port, 1002, fdn="NE=7/Board=5")
        r.counters(expect_received=2)
    finally:
        r.stop()
    old, new = read(rotated), read(log_path(root))
    check("alarm 1001" in old and "alarm 1001" not in new, "first alarm line:\n%s\n----\n%s" % (old, new))
    check("alarm 1002" in new and "alarm 1002" not in old, "second alarm line:\n%s\n----\n%s" % (old, new))
    check("reload done" not in old, "the reload was written to the rotated file")


def flood_is_suppressed(args):
    """Datagrams with an unknown community: LOG_LINES_PER_S lines a second per reason, the rest counted
    in "N similar lines suppressed" lines that add up to the flood exactly."""
    port = free_port()
    root = make_root(args, port)
    set_key(os.path.join(root, "etc/conf/trapreceiver.cfg"), "LOG_LINES_PER_S", "5")
    r = Receiver(args, root, port)
    total = 2000
    try:
        subprocess.run([os.path.join(args.build, "bench/trapstorm/trapgen"), "--target", "127.0.0.1:%d" % port,
                        "--count", str(total), "--rate", "4000", "--first-id", "1", "--community", "intruder"],
                       check=True, stderr=subprocess.DEVNULL)
        c = r.counters(expect_received=total, key="dropped")
        check(c["received"] == total and c["dropped"] == total and c["stored"] == 0, "counters: %r" % c)
    finally:
        out = r.stop()  # a stop reports what is still held back
    text = read(log_path(root))
    written = text.count("with an unknown community dropped")
    suppressed = [int(n) for n in re.findall(r"\] fm_trapreceiver: (\d+) similar lines suppressed \(unknown community\)$",
                                             text, re.M)]
    check(suppressed, "no suppression line:\n" + text[-3000:])
    check(written + sum(suppressed) == total, "%d written + %r suppressed != %d" % (written, suppressed, total))
    # every window that suppressed anything wrote its full budget first
    check(written >= 5 * len(suppressed) and written <= 5 * (len(suppressed) + 1),
          "%d lines written in %d windows" % (written, len(suppressed)))
    check("intruder" not in out, "receiver output:\n" + out)


# ---- start-up errors ----

def startup_errors(args):
    """Each broken setting stops the start with exit 1 and one line naming file, key and value, on
    stderr and in the run log; --check-config says the same without starting."""
    port = free_port()
    base = make_root(args, port)
    conf = lambda root, name: os.path.join(root, "etc/conf", name)
    cases = [
        # name, change of the root, expected stderr line (ROOT/ stands for the root)
        ("not a number", lambda r: set_key(conf(r, "trapreceiver.cfg"), "RCVBUF_BYTES", "lots"),
         "ROOT/etc/conf/trapreceiver.cfg: RCVBUF_BYTES=lots: not a number (expected 4096..1073741824)"),
        ("below the range", lambda r: set_key(conf(r, "trapreceiver.cfg"), "RCVBUF_BYTES", "2048"),
         "ROOT/etc/conf/trapreceiver.cfg: RCVBUF_BYTES=2048: out of range (expected 4096..1073741824)"),
        ("trailing junk", lambda r: set_key(conf(r, "trapreceiver.cfg"), "STATS_INTERVAL_S", "10s"),
         "ROOT/etc/conf/trapreceiver.cfg: STATS_INTERVAL_S=10s: not a number (expected 0..86400)"),
        ("empty communities", lambda r: set_key(conf(r, "trapreceiver.cfg"), "COMMUNITIES", ""),
         "ROOT/etc/conf/trapreceiver.cfg: COMMUNITIES=: empty (at least one item is needed)"),
        ("only commas", lambda r: set_key(conf(r, "trapreceiver.cfg"), "COMMUNITIES", " , ,"),
         "ROOT/etc/conf/trapreceiver.cfg: COMMUNITIES=, ,: empty (at least one item is needed)"),
        ("host name as address", lambda r: set_key(conf(r, "trapreceiver.cfg"), "BIND_ADDRESS", "localhost"),
         "ROOT/etc/conf/trapreceiver.cfg: BIND_ADDRESS=localhost: not a numeric IPv4 or IPv6 address"),
        ("alarm log level", lambda r: set_key(conf(r, "trapreceiver.cfg"), "ALARM_LOG_LEVEL", "4"),
         "ROOT/etc/conf/trapreceiver.cfg: ALARM_LOG_LEVEL=4: out of range (expected 0..3)"),
        ("unknown URL scheme", lambda r: set_key(conf(r, "fmdb.cfg"), "DB_URL", "mysql://db/fm"),
         "ROOT/etc/conf/fmdb.cfg: DB_URL=mysql://db/fm: unknown URL scheme (expected sqlite: or postgresql://)"),
        ("missing SQLite file", lambda r: set_key(conf(r, "fmdb.cfg"), "DB_URL", "sqlite:var/db/gone.sqlite"),
         "ROOT/etc/conf/fmdb.cfg: DB_URL=sqlite:var/db/gone.sqlite: SQLite file ROOT/var/db/gone.sqlite: "
         "No such file or directory (make it with fmdb-init)"),
        ("password hidden", lambda r: set_key(conf(r, "fmdb.cfg"), "DB_URL", "pg://fm:secret@db/fm"),
         "ROOT/etc/conf/fmdb.cfg: DB_URL=pg://fm:***@db/fm: unknown URL scheme (expected sqlite: or postgresql://)"),
        ("no DB_URL", lambda r: set_key(conf(r, "fmdb.cfg"), "DB_URL", None),
         "no DB_URL in ROOT/etc/conf/fmdb.cfg"),
        ("no fmdb.cfg", lambda r: os.remove(conf(r, "fmdb.cfg")),
         "ROOT/etc/conf/fmdb.cfg: cannot be read: No such file or directory"),
        ("no trap port", lambda r: set_key(conf(r, "vok.cfg"), "NMReceiveTrapPort", None),
         "ROOT/etc/conf/vok.cfg: no NMReceiveTrapPort line (the trap port; or pass --port)"),
        ("port out of range", lambda r: set_key(conf(r, "vok.cfg"), "NMReceiveTrapPort", "70000"),
         "ROOT/etc/conf/vok.cfg: NMReceiveTrapPort=70000: not a port number (expected 1..65535)"),
    ]
    for name, change, want in cases:
        root = base + ".case"
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(base, root, symlinks=True)
        try:
            change(root)
            line = "fm_trapreceiver: " + want.replace("ROOT/", root + "/")
            for mode in (["--check-config"], []):
                res = run_receiver(args, root, *mode)
                check(res.returncode == 1, "%s %s: exit %d\n%s" % (name, mode, res.returncode, res.stderr))
                check(res.stderr == line + "\n", "%s %s: stderr\n%r\nwanted\n%r" % (name, mode, res.stderr, line))
                check(res.stdout == "", "%s %s: stdout %r" % (name, mode, res.stdout))
            log = read(log_path(root))
            check(log.count(line) == 1, "%s: run log:\n%s" % (name, log))
            check(not os.path.exists(os.path.join(root, "var/run/fm_trapreceiver")), "%s: it started" % name)
        finally:
            shutil.rmtree(root, ignore_errors=True)


def database_unreachable(args):
    """A PostgreSQL URL to a closed port: the start fails and says what could not be opened and why."""
    port = free_port()
    root = make_root(args, port)
    closed = free_port()  # nothing listens there (TCP and UDP ports of one number are apart, but free_port
    # bound UDP; a TCP listener on it would be a coincidence)
    url = "postgresql://fm@127.0.0.1:%d/fm" % closed
    set_key(os.path.join(root, "etc/conf/fmdb.cfg"), "DB_URL", url)
    res = run_receiver(args, root, "--check-config")
    check(res.returncode == 0, "--check-config does not connect: %d %s" % (res.returncode, res.stderr))
    res = run_receiver(args, root)
    prefix = "fm_trapreceiver: cannot open the alarm database of %s/etc/conf/fmdb.cfg: cannot open 5 connections to %s: " % (
        root, url)
    check(res.returncode == 1, "exit %d: %s" % (res.returncode, res.stderr))
    lines = res.stderr.splitlines()
    check(len(lines) == 1 and lines[0].startswith(prefix) and len(lines[0]) > len(prefix) and "see the run log" not in lines[0],
          "stderr: %r" % res.stderr)


def port_in_use(args):
    """Another socket on the trap port: exit 1, and the line says which address and port."""
    port = free_port()
    root = make_root(args, port)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    try:
        res = run_receiver(args, root)
    finally:
        s.close()
    want = "fm_trapreceiver: cannot listen on udp:127.0.0.1:%d: Address already in use\n" % port
    check(res.returncode == 1 and res.stderr.endswith(want), "exit %d, stderr %r" % (res.returncode, res.stderr))
    check(read(log_path(root)).count(want.strip()) == 1, "run log:\n" + read(log_path(root))[-2000:])


def check_config(args):
    """A valid root: exit 0, one line, nothing started; unknown keys and a vok.cfg without NMRunStyle
    are no errors, and a repeated key is a warning."""
    port = free_port()
    root = make_root(args, port)
    vok = os.path.join(root, "etc/conf/vok.cfg")
    set_key(vok, "NMRunStyle", None)
    cfg = os.path.join(root, "etc/conf/trapreceiver.cfg")
    set_key(cfg, "SPOOL_TYPO", "1")
    with open(cfg, "a") as f:
        f.write("COMMUNITIES=other\n")
    res = run_receiver(args, root, "--check-config")
    check(res.returncode == 0, "exit %d: %s" % (res.returncode, res.stderr))
    check(res.stdout == "fm_trapreceiver: the configuration of %s/ is valid (trap port %d)\n" % (root, port),
          "stdout %r" % res.stdout)
    want = ("fm_trapreceiver: warning: {c}: COMMUNITIES repeated on line 6, line 4 is used\n"
            "fm_trapreceiver: warning: {c}: unknown key SPOOL_TYPO on line 5, ignored\n").format(c=cfg)
    check(res.stderr == want, "stderr:\n%s\nwanted:\n%s" % (res.stderr, want))
    check(not os.path.exists(log_path(root)), "--check-config wrote the run log")
    # nothing listens: the port can still be bound
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    s.close()
    # and the receiver starts on that root without NMRunStyle
    r = subprocess.Popen([os.path.join(args.build, RECEIVER), "--stats", "0"], env=dict(os.environ, OVIX_ROOT=root),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        lines = [r.stdout.readline() for _ in range(4)]
        check("fm_trapreceiver: listening on udp:127.0.0.1:%d\n" % port in lines, "start: %r" % lines)
    finally:
        r.send_signal(signal.SIGTERM)
        out, _ = r.communicate(timeout=20)
    check(r.returncode == 0, "exit %d: %s" % (r.returncode, out))


# ---- reload ----

def new_alarm_row_after_reload(args):
    """An alarm row added to the database is refused until SIGHUP and known after it."""
    port = free_port()
    root = make_root(args, port)
    r = Receiver(args, root, port)
    try:
        db = sqlite3.connect(os.path.join(root, "var/db/fm.sqlite"))
        db.execute("insert into tbl_alm_exp_info (GroupID, AlarmID, AlarmLevel, DefineField, ExpFormat, ClearStrategy,"
                   " AlarmName) values (12, 1003, 2, 3, '1#board#', 0, 'Fan hot')")
        db.commit()
        db.close()
        alarm_trap(port, 1003)
        c = r.counters(expect_received=1)
        check(c["invalid"] == 1 and c["stored"] == 0, "before the reload: %r" % c)
        r.proc.send_signal(signal.SIGHUP)
        wait_for("the reload", lambda: "reload done" in read(log_path(root)), 10)
        alarm_trap(port, 1003)
        c = r.counters(expect_received=1, key="stored")
        check(c["received"] == 2 and c["invalid"] == 1 and c["stored"] == 1, "after the reload: %r" % c)
    finally:
        r.stop()
    got = [(a[2], a[3], a[4]) for a in alarms(root)]
    check(got == [(1003, "Fan hot", 2)], "stored: %r" % got)


def reload_settings(args):
    """SIGHUP reads trapreceiver.cfg again: a community added is accepted, ALARM_LOG_LEVEL=0 silences the
    per-alarm line; a file with an error keeps the settings whole."""
    port = free_port()
    root = make_root(args, port)
    cfg = os.path.join(root, "etc/conf/trapreceiver.cfg")
    r = Receiver(args, root, port)

    def reload(mark):
        r.proc.send_signal(signal.SIGHUP)
        wait_for("reload %d" % mark, lambda: read(log_path(root)).count("reload done") == mark, 10)

    try:
        snmptrap(port, "", T + ".0.1", T + ".1.1", "i", "1001", T + ".1.2", "s", "NE=7/Board=1", community="site2")
        c = r.counters(expect_received=1)
        check(c["dropped"] == 1 and c["stored"] == 0, "before: %r" % c)
        set_key(cfg, "COMMUNITIES", "public,site2")
        set_key(cfg, "ALARM_LOG_LEVEL", "0")
        reload(1)
        snmptrap(port, "", T + ".0.1", T + ".1.1", "i", "1001", T + ".1.2", "s", "NE=7/Board=2", community="site2")
        c = r.counters(expect_received=1, key="stored")
        check(c["dropped"] == 1 and c["stored"] == 1, "after the reload: %r" % c)
        set_key(cfg, "COMMUNITIES", "public")
        set_key(cfg, "RCVBUF_BYTES", "lots")
        reload(2)
        snmptrap(port, "", T + ".0.1", T + ".1.1", "i", "1002", T + ".1.2", "s", "NE=7/Board=5", community="site2")
        c = r.counters(expect_received=2, key="stored")
        check(c["dropped"] == 1 and c["stored"] == 2, "after the bad file: %r" % c)
    finally:
        r.stop()
    log = read(log_path(root))
    check("fm_trapreceiver: %s: RCVBUF_BYTES=lots: not a number (expected 4096..1073741824)" % cfg in log
          and "fm_trapreceiver: reload: %s has errors, the settings are kept as they were" % cfg in log, log[-2000:])
    check("fm_trapreceiver alarm:" not in log, "a per-alarm line at ALARM_LOG_LEVEL=0")
    check([a[2] for a in alarms(root)] == [1001, 1002], "stored: %r" % alarms(root))


def overwrite_loaded_plugin(args):
    """cp over the loaded plug-in's file: the receiver goes on with the copy it loaded, and uses the new
    build after SIGHUP."""
    port = free_port()
    root = make_root(args, port)
    r = Receiver(args, root, port)
    loaded = os.path.join(root, TRAPDLL, "libfm_sample_trap.so")
    try:
        alarm_trap(port, 1001)
        r.counters(expect_received=1, key="stored")
        # in place, as cp does it: same inode, truncated and rewritten
        with open(marker(args, "b"), "rb") as src, open(loaded, "r+b") as dst:
            dst.truncate(0)
            dst.write(src.read())
        for i in range(5):
            alarm_trap(port, 1001)
        c = r.counters(expect_received=6, key="stored")
        check(r.proc.poll() is None, "receiver died:\n" + r.text())
        check(c["stored"] == 6, "before the reload: %r" % c)
        r.proc.send_signal(signal.SIGHUP)
        wait_for("the reload", lambda: "reload done" in read(log_path(root)), 10)
        alarm_trap(port, 1002, fdn="NE=7/Board=5")
        c = r.counters(expect_received=7, key="stored")
        check(c["stored"] == 7, "after the reload: %r" % c)
    finally:
        r.stop()
    names = [(a[2], a[3]) for a in alarms(root)]
    check(names == [(1001, "Link down")] * 6 + [(1002, "mark-B")], "stored: %r" % names)


def reload_with_plugins_changing(args):
    """While traps stream: a plug-in added, the sample plug-in replaced (install's way, a new file moved
    over it) and reloads in between; every alarm id is stored exactly once, and the added plug-in takes
    its trap afterwards."""
    port = free_port()
    root = make_root(args, port)
    r = Receiver(args, root, port)
    trapdll = os.path.join(root, TRAPDLL)
    total, first = 3000, 700000
    try:
        gen = subprocess.Popen([os.path.join(args.build, "bench/trapstorm/trapgen"), "--target",
                                "127.0.0.1:%d" % port, "--count", str(total), "--rate", "1500",
                                "--first-id", str(first)], stderr=subprocess.DEVNULL)
        step = 0
        while gen.poll() is None:
            time.sleep(0.2)
            if step == 1:
                shutil.copy(marker(args, "a"), os.path.join(trapdll, "libfm_ops_marker_a.so"))
            elif step == 3:
                tmp = os.path.join(trapdll, ".libfm_sample_trap.so.new")
                shutil.copy(os.path.join(args.build, "apps/fm_trapreceiver/libfm_sample_trap.so"), tmp)
                os.rename(tmp, os.path.join(trapdll, "libfm_sample_trap.so"))
            r.proc.send_signal(signal.SIGHUP)
            step += 1
        check(gen.returncode == 0, "trapgen failed")
        check(step >= 5, "only %d reloads during the stream" % step)
        c = r.counters(expect_received=total, until={"stored": total})
        check(c["received"] == total and c["dispatched"] == total and c["stored"] == total and c["unmatched"] == 0
              and c["dropped"] == 0, "counters: %r" % c)
        alarm_trap(port, 42, trap=".0.2")
        c = r.counters(expect_received=total + 1, key="stored")
        check(c["stored"] == total + 1, "the added plug-in: %r" % c)
    finally:
        r.stop()
    rows = alarms(root, "AlarmID, AlarmName")
    ids = sorted(a for a, _ in rows if a >= first)
    check(ids == list(range(first, first + total)), "alarm ids lost or doubled: %d rows, %d distinct"
          % (len(ids), len(set(ids))))
    check([row for row in rows if row[0] < first] == [(42, "mark-A")], "the added plug-in's alarm: %r" % rows[-3:])
    run = os.path.join(root, "var/run/fm_trapreceiver")
    check(os.listdir(run) == [], "copies left after the stop: %r" % os.listdir(run))


CASES = {f.__name__: f for f in (live_log, reopen_after_rename, flood_is_suppressed, startup_errors,
                                 database_unreachable, port_in_use, check_config, new_alarm_row_after_reload, reload_settings,
                                 overwrite_loaded_plugin, reload_with_plugins_changing)}

if __name__ == "__main__":
    run_case(list(CASES.values()))
