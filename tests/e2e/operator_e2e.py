#!/usr/bin/env python3
"""End-to-end checks of the lines an operator reads: refusals that name the sender and what it
sent, a fresh root that logs each alarm and none of the library's traces, and the warning for a
receive buffer the kernel cut.

    operator_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
"""
import atexit
import os
import re
import shutil
import subprocess
import tempfile
import time

from e2e_support import T, Receiver, check, free_port, log_path, make_root, read, run_case, wait_for

ENGINE = "0x8000000001020304"
CLIENT_DIR = tempfile.mkdtemp(prefix="fm-e2e-snmp.")
atexit.register(shutil.rmtree, CLIENT_DIR, True)
# net-snmp's clients keep state in a directory of their own, not the machine's shared one.
ENV = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=CLIENT_DIR, SNMPCONFPATH=CLIENT_DIR)


def lines_of(log):
    """The texts of the run log's lines, without time stamp, level and thread."""
    return [re.sub(r"^\S+ \S+ \[\w+\] \[tid \d+\] ", "", l) for l in log.splitlines()]


def send(*cmd):
    subprocess.run(list(cmd), env=ENV, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def refusal_lines(args):
    """An unknown community is shown as sent (printable, cut at 32 bytes); a refused SNMPv3 message
    names its user and the engine id a createUser -e line needs; each names the sender."""
    port = free_port()
    root = make_root(args, port)
    users = os.path.join(root, "etc/conf/snmpusers.cfg")
    with open(users, "w") as f:
        f.write("createUser -e %s alice SHA alice-pass-1\n" % ENGINE)
    os.chmod(users, 0o600)
    r = Receiver(args, root, port)
    target = "127.0.0.1:%d" % port
    trap = ["", T + ".0.1", T + ".1.1", "i", "1001"]
    try:
        send("snmptrap", "-v", "2c", "-c", "pr\x01vate", target, *trap)
        send("snmptrap", "-v", "2c", "-c", "c" * 40, target, *trap)
        send("snmptrap", "-v", "1", "-c", "other", target, T, "127.0.0.1", "6", "1", "")
        v3 = ["snmptrap", "-v", "3", "-e", ENGINE, "-l", "authNoPriv", "-a", "SHA"]
        send(*v3, "-u", "bob", "-A", "bob-pass-1", target, *trap)
        send(*v3, "-u", "alice", "-A", "wrong-pass-1", target, *trap)
        r.counters(until={"dropped": 3, "v3unknownuser": 1, "v3authfailure": 1})
    finally:
        r.stop()
    got = [l for l in lines_of(read(log_path(root)))
           if ("refused" in l or "unknown community" in l) and "counters:" not in l]
    want = [
        'fm_trapreceiver: SNMPv2c trap from 127.0.0.1 with an unknown community dropped: "pr?vate"',
        'fm_trapreceiver: SNMPv2c trap from 127.0.0.1 with an unknown community dropped: "%s..."' % ("c" * 32),
        'fm_trapreceiver: SNMPv1 trap from 127.0.0.1 with an unknown community dropped: "other"',
        'fm_trapreceiver: SNMPv3 message from 127.0.0.1 (user "bob", engine id %s) refused: unknown user (1 so far)'
        % ENGINE,
        'fm_trapreceiver: SNMPv3 message from 127.0.0.1 (user "alice", engine id %s) refused: authentication failed '
        '(wrong pass phrase?) (1 so far)' % ENGINE,
    ]
    check(got == want, "refusal lines:\n%s\nwanted:\n%s" % ("\n".join(got), "\n".join(want)))


def sample_root_logs_alarms(args):
    """A root as the package lays it out logs one line per stored alarm at its default run-log
    level, and none of the library's traces (level 3)."""
    port = free_port()
    root = make_root(args, port)
    r = Receiver(args, root, port)
    try:
        for alarm in (1001, 1002, 1001):
            send("snmptrap", "-v", "2c", "-c", "public", "127.0.0.1:%d" % port, "", T + ".0.1", T + ".1.1", "i",
                 str(alarm), T + ".1.2", "s", "NE=7/Board=%d" % alarm)
        r.counters(key="stored", expect_received=3)
    finally:
        r.stop()
    log = read(log_path(root))
    alarms = [l for l in lines_of(log) if l.startswith("fm_trapreceiver alarm:")]
    check(alarms == ["fm_trapreceiver alarm: device 7 type 12 alarm %d level %d FDN NE=7/Board=%d from 127.0.0.1"
                     % (a, level, a) for a, level in ((1001, 2), (1002, 1), (1001, 2))],
          "alarm lines:\n" + "\n".join(alarms) + "\nlog:\n" + log[-3000:])
    traces = [l for l in log.splitlines() if "[L3]" in l]
    check(traces == [], "level-3 lines at the default level:\n" + "\n".join(traces[:10]))


def short_receive_buffer_warned(args):
    """Without CAP_NET_ADMIN the kernel cuts the receive buffer at net.core.rmem_max: the start
    says so, with both sizes, on standard error and in the run log. With the capability (root),
    it gets what it asked and says nothing."""
    rmem_max = int(read("/proc/sys/net/core/rmem_max"))
    asked = 2 * rmem_max
    if asked > 1 << 30:
        print("skipped: net.core.rmem_max is above what RCVBUF_BYTES may ask")
        return
    port = free_port()
    root = make_root(args, port)
    cfg = os.path.join(root, "etc/conf/trapreceiver.cfg")
    kept = [l for l in read(cfg).splitlines() if not l.startswith("RCVBUF_BYTES=")]
    with open(cfg, "w") as f:
        f.write("\n".join(kept + ["RCVBUF_BYTES=%d" % asked]) + "\n")
    want = ("fm_trapreceiver: warning: udp:127.0.0.1:%d: receive buffer of %d bytes, not the %d asked for "
            "(RCVBUF_BYTES): net.core.rmem_max caps it; raise it (sysctl -w net.core.rmem_max=%d) or give the "
            "receiver CAP_NET_ADMIN" % (port, rmem_max, asked, asked))
    exe = os.path.join(args.build, "apps/fm_trapreceiver/fm_trapreceiver")
    prefix = ["setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin"] if os.geteuid() == 0 else []
    p = subprocess.Popen(prefix + [exe, "--stats", "0"], env=dict(os.environ, OVIX_ROOT=root),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for("the start", lambda: "listening on" in read(log_path(root)))
    finally:
        p.terminate()
        out, err = p.communicate(timeout=30)
    check(err.splitlines().count(want) == 1, "stderr:\n%s\nwanted:\n%s" % (err, want))
    check(lines_of(read(log_path(root))).count(want) == 1, "run log:\n" + read(log_path(root))[-2000:])
    if os.geteuid() != 0:
        return
    os.remove(log_path(root))
    r = Receiver(args, root, port)
    out = r.stop()
    check("receive buffer of" not in out and "receive buffer of" not in read(log_path(root)),
          "warned with CAP_NET_ADMIN:\n" + out)


if __name__ == "__main__":
    run_case([refusal_lines, sample_root_logs_alarms, short_receive_buffer_warned])
