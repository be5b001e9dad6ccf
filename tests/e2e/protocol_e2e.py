#!/usr/bin/env python3
"""End-to-end tests of the receiver's SNMP protocols with net-snmp's own snmptrap and snmpinform:
informs (v2c, v3), SNMPv3 users and refusals, several listeners, IPv6, the v1 agent address.

    protocol_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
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

from e2e_support import T, Receiver, check, free_port, make_root, run_case, sqlite_alarms

SENDER_ENGINE = "0x8000000001020304"   # the engine of the devices that send v3 traps
# net-snmp's clients keep state in a persistent directory shared by every client on the machine
# (/var/lib/snmp): clients running at the same time garble it. These get one of their own.
CLIENT_DIR = tempfile.mkdtemp(prefix="fm-e2e-snmp.")
atexit.register(shutil.rmtree, CLIENT_DIR, True)
ENV = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=CLIENT_DIR, SNMPCONFPATH=CLIENT_DIR)

# (user, level, auth protocol, priv protocol)
V3_USERS = [
    ("sha", "authNoPriv", "SHA", None),
    ("shaaes", "authPriv", "SHA", "AES"),
    ("sha256aes256", "authPriv", "SHA-256", "AES-256"),
    ("md5", "authNoPriv", "MD5", None),
    ("sha512aes192", "authPriv", "SHA-512", "AES-192"),
]
AUTH_PASS = "auth-pass-1"
PRIV_PASS = "priv-pass-1"


def users_text(users=V3_USERS, extra=""):
    lines = ["# SNMPv3 users of the tests"]
    for name, _, auth, priv in users:
        tail = " %s %s %s" % (auth, AUTH_PASS, "" if priv is None else "%s %s" % (priv, PRIV_PASS))
        lines.append("createUser -e %s %s%s" % (SENDER_ENGINE, name, tail))  # traps
        lines.append("createUser %s%s" % (name, tail))                       # informs
    return "\n".join(lines) + "\n" + extra


def write_users(root, text, mode=0o600):
    path = os.path.join(root, "etc/conf/snmpusers.cfg")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def configure(root, **settings):
    with open(os.path.join(root, "etc/conf/trapreceiver.cfg"), "a") as f:
        for k, v in settings.items():
            f.write("%s=%s\n" % (k, v))


def alarm_args(alarm_id, fdn="NE=7/Board=1", trap=T + ".0.1"):
    return ["", trap, T + ".1.1", "i", str(alarm_id), T + ".1.2", "s", fdn, T + ".1.3", "i", "2",
            T + ".1.6", "i", "1767225600"]


def v3_args(user, level, auth, priv, auth_pass=AUTH_PASS, priv_pass=PRIV_PASS):
    out = ["-v", "3", "-u", user, "-l", level]
    if level != "noAuthNoPriv":
        out += ["-a", auth, "-A", auth_pass]
    if level == "authPriv":
        out += ["-x", priv, "-X", priv_pass]
    return out


def run(tool, target, version_args, payload, timeout=2, retries=3, source=None):
    """Runs snmptrap or snmpinform; returns its exit code."""
    cmd = [tool] + version_args + ["-t", str(timeout), "-r", str(retries)]
    if source:
        cmd.append("--clientaddr=" + source)
    cmd += [target] + payload
    return subprocess.run(cmd, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=60).returncode


def log_text(root):
    out = []
    for d, _, files in os.walk(os.path.join(root, "var/logs")):
        out += [open(os.path.join(d, f), errors="replace").read() for f in files]
    return "".join(out)


def ids(root):
    return sorted(row[0] for row in sqlite_alarms(root, "AlarmID"))


def inform_v2c_answered(args):
    port = free_port()
    root = make_root(args, port)
    r = Receiver(args, root, port)
    target = "127.0.0.1:%d" % port
    try:
        v2c = ["-v", "2c", "-c", "public"]
        check(run("snmpinform", target, v2c, alarm_args(7001)) == 0, "v2c inform not answered")
        # ignored by the plug-in, and from no device: answered at once, nothing stored
        check(run("snmpinform", target, v2c, alarm_args(7002, trap=T + ".0.99")) == 0, "ignored inform unanswered")
        check(run("snmpinform", target, v2c, alarm_args(7004), source="127.0.0.2") == 0, "unmatched inform unanswered")
        # a community the receiver does not accept: no answer
        check(run("snmpinform", target, ["-v", "2c", "-c", "nope"], alarm_args(7003), retries=0, timeout=1) != 0,
              "inform of an unknown community answered")
        c = r.counters(expect_received=4, until={"stored": 1})
        check(c["informs"] == 3 and c["informsanswered"] == 3 and c["traps"] == 0 and c["dropped"] == 1
              and c["dispatched"] == 2 and c["unmatched"] == 1 and c["stored"] == 1 and c["informretransmitted"] == 0,
              "counters: %r" % c)
    finally:
        r.stop()
    check(ids(root) == [7001], "stored: %r" % ids(root))


def inform_retransmitted_once(args):
    port = free_port()
    root = make_root(args, port)
    dump = os.path.join(root, "informs.bin")
    subprocess.run([os.path.join(args.build, "bench/trapstorm/trapgen"), "--target", "127.0.0.1:%d" % port,
                    "--count", "2", "--first-id", "7100", "--inform", "--dump", dump], check=True)
    data = open(dump, "rb").read()
    informs = []
    while data:
        n = int.from_bytes(data[:4], sys.byteorder)
        informs.append(data[4:4 + n])
        data = data[4 + n:]
    check(len(informs) == 2, "trapgen dumped %d informs" % len(informs))
    r = Receiver(args, root, port)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(10)
    try:
        answers = []
        # the first inform, then twice again as a sender would retransmit it, then the second one
        for message in [informs[0], informs[0], informs[0], informs[1]]:
            s.sendto(message, ("127.0.0.1", port))
            answers.append(s.recvfrom(65536)[0])
        for message, answer in zip([informs[0]] * 3 + [informs[1]], answers):
            # A Response with the inform's request-id and bindings: the same bytes but the PDU tag.
            at = message.index(b"\xa6")
            check(answer == message[:at] + b"\xa2" + message[at + 1:], "answer %r to %r" % (answer, message))
        c = r.counters(expect_received=4, until={"stored": 2})
        check(c["informs"] == 2 and c["informretransmitted"] == 2 and c["informsanswered"] == 4 and c["stored"] == 2
              and c["dispatched"] == 2, "counters: %r" % c)
    finally:
        s.close()
        r.stop()
    check(ids(root) == [7100, 7101], "stored: %r" % ids(root))


def v3_traps_and_informs_stored(args):
    port = free_port()
    root = make_root(args, port)
    write_users(root, users_text())
    r = Receiver(args, root, port)
    target = "127.0.0.1:%d" % port
    want = []
    try:
        for i, (user, level, auth, priv) in enumerate(V3_USERS):
            trap_id, inform_id = 7200 + 2 * i, 7201 + 2 * i
            rc = run("snmptrap", target, v3_args(user, level, auth, priv) + ["-e", SENDER_ENGINE], alarm_args(trap_id))
            check(rc == 0, "snmptrap %s failed" % user)
            rc = run("snmpinform", target, v3_args(user, level, auth, priv), alarm_args(inform_id))
            check(rc == 0, "snmpinform %s %s/%s not answered" % (level, auth, priv))
            want += [trap_id, inform_id]
        n = len(V3_USERS)
        c = r.counters(expect_received=None)
        c = r.counters(expect_received=n * 2, key="stored")
        check(c["traps"] == n and c["informs"] == n and c["informsanswered"] == n and c["stored"] == 2 * n
              and c["malformed"] == 0 and all(c[k] == 0 for k in c if k.startswith("v3") and k != "v3reports"),
              "counters: %r" % c)
    finally:
        r.stop()
    check(ids(root) == sorted(want), "stored: %r" % ids(root))


def v3_refusals_counted(args):
    port = free_port()
    root = make_root(args, port)
    write_users(root, users_text())
    r = Receiver(args, root, port)
    target = "127.0.0.1:%d" % port
    eng = ["-e", SENDER_ENGINE]
    cases = [  # tool, arguments, counter
        ("snmptrap", v3_args("sha", "authNoPriv", "SHA", None, auth_pass="wrong-pass-1") + eng, "v3authfailure"),
        ("snmptrap", v3_args("nobody", "authNoPriv", "SHA", None) + eng, "v3unknownuser"),
        ("snmptrap", v3_args("sha", "noAuthNoPriv", None, None) + eng, "v3lowlevel"),
        ("snmptrap", v3_args("shaaes", "authPriv", "SHA", "AES", priv_pass="wrong-priv-1") + eng, "v3decryption"),
        ("snmpinform", v3_args("shaaes", "authPriv", "SHA", "AES", auth_pass="wrong-pass-1"), "v3authfailure"),
        ("snmpinform", v3_args("nobody", "authNoPriv", "SHA", None), "v3unknownuser"),
        ("snmpinform", v3_args("sha", "noAuthNoPriv", None, None), "v3lowlevel"),
    ]
    want = {}
    try:
        for i, (tool, a, counter) in enumerate(cases):
            rc = run(tool, target, a, alarm_args(7300 + i), retries=0, timeout=1)
            if tool == "snmpinform":
                check(rc != 0, "refused inform %r was answered" % (a,))
            want[counter] = want.get(counter, 0) + 1
            deadline = time.time() + 10
            while r.counters().get(counter, 0) < want[counter] and time.time() < deadline:
                time.sleep(0.05)
        c = r.counters()
        for k in ["v3authfailure", "v3unknownuser", "v3lowlevel", "v3decryption", "v3notintime",
                  "v3unsupportedlevel", "v3unknownengine"]:
            check(c[k] == want.get(k, 0), "%s=%d, wanted %d: %r" % (k, c[k], want.get(k, 0), c))
        check(c["stored"] == 0 and c["dispatched"] == 0 and c["informsanswered"] == 0 and c["traps"] == 0
              and c["informs"] == 0, "counters: %r" % c)
        log = r.text() + log_text(root)
        check("refused: authentication failed" in log and "refused: unknown user" in log, "no refusal logged")
        check(AUTH_PASS not in log and "wrong-pass-1" not in log and PRIV_PASS not in log, "a pass phrase was logged")
    finally:
        r.stop()
    check(ids(root) == [], "stored: %r" % ids(root))


def start_refused(args, root, port):
    p = subprocess.run([os.path.join(args.build, "apps/fm_trapreceiver/fm_trapreceiver"), "--port", str(port),
                        "--stats", "0"], env=dict(os.environ, OVIX_ROOT=root), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=30)
    return p.returncode, p.stdout


def users_file_refused(args):
    port = free_port()
    root = make_root(args, port)
    path = write_users(root, users_text())
    for mode, text in [(0o644, "has mode 0644"), (0o640, "has mode 0640"), (0o604, "has mode 0604")]:
        os.chmod(path, mode)
        rc, out = start_refused(args, root, port)
        check(rc == 1 and text in out and "readable by its owner only" in out, "mode %o: rc %d\n%s" % (mode, rc, out))
        check(AUTH_PASS not in out, "pass phrase shown")
    os.chmod(path, 0o600)
    link = path + ".real"
    os.rename(path, link)
    os.symlink(link, path)
    rc, out = start_refused(args, root, port)
    check(rc == 1 and "is no regular file" in out, "symlink: rc %d\n%s" % (rc, out))
    os.remove(path)
    os.rename(link, path)
    with open(path, "a") as f:
        f.write("createUser short SHA tiny\n")
    rc, out = start_refused(args, root, port)
    line = len(users_text().splitlines()) + 1
    want = "%s line %d: createUser short SHA ***: no user made of it: the authentication pass phrase has fewer than " \
        "8 characters" % (path, line)
    check(rc == 1 and want in out and "tiny" not in out, "bad line: rc %d\n%s" % (rc, out))
    # net-snmp's own words on it go to the run log only
    check("net-snmp" not in out and "passphrase chosen" not in out, "net-snmp on stderr:\n" + out)
    with open(os.path.join(root, "var/logs/fm_trapreceiver.log")) as f:
        log = f.read()
    check("net-snmp: Error: passphrase chosen is below the length requirements" in log, "run log:\n" + log[-2000:])


def engine_id_kept(args):
    port = free_port()
    root = make_root(args, port)
    write_users(root, users_text())
    state = os.path.join(root, "var/spool/fm_trapreceiver")
    target = "127.0.0.1:%d" % port
    engines = []
    for boots in (1, 2):
        r = Receiver(args, root, port)
        try:
            engine = open(os.path.join(state, "engine-id")).read().strip()
            check(open(os.path.join(state, "engine-boots")).read().strip() == str(boots), "boots not %d" % boots)
            # an inform sent straight to the stored engine (no discovery of it)
            rc = run("snmpinform", target, v3_args("sha", "authNoPriv", "SHA", None) + ["-e", "0x" + engine],
                     alarm_args(7400 + boots))
            check(rc == 0, "inform to engine %s unanswered (start %d): %r" % (engine, boots, r.counters()))
        finally:
            r.stop()
        engines.append(engine)
    check(engines[0] == engines[1] and len(engines[0]) >= 10, "engine ids %r" % engines)
    configure(root, ENGINE_ID="0x80000000aabbccddee")
    r = Receiver(args, root, port)
    try:
        rc = run("snmpinform", target, v3_args("sha", "authNoPriv", "SHA", None) + ["-e", "0x80000000aabbccddee"],
                 alarm_args(7403))
        check(rc == 0, "inform to ENGINE_ID unanswered")
        rc = run("snmpinform", target, v3_args("sha", "authNoPriv", "SHA", None) + ["-e", "0x" + engines[0]],
                 alarm_args(7404), retries=0, timeout=1)
        check(rc != 0, "inform to the stored engine answered although ENGINE_ID replaced it")
    finally:
        r.stop()
    check(ids(root) == [7401, 7402, 7403], "stored: %r" % ids(root))


def users_reloaded_on_sighup(args):
    port = free_port()
    root = make_root(args, port)
    write_users(root, users_text(V3_USERS[:1]))
    r = Receiver(args, root, port)
    target = "127.0.0.1:%d" % port
    late = v3_args("late", "authPriv", "SHA", "AES") + ["-e", SENDER_ENGINE]
    try:
        run("snmptrap", target, late, alarm_args(7501))
        r.counters(expect_received=1, key="v3unknownuser")
        write_users(root, users_text(V3_USERS[:1] + [("late", "authPriv", "SHA", "AES")]))
        r.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 20
        while "fm_trapreceiver: 4 SNMPv3 users" not in log_text(root):  # two lines per name
            check(time.time() < deadline, "no reload of the users:\n" + log_text(root))
            time.sleep(0.05)
        run("snmptrap", target, late, alarm_args(7502))
        c = r.counters(expect_received=1, key="stored")
        check(c["v3unknownuser"] == 1 and c["stored"] == 1, "counters: %r" % c)
    finally:
        r.stop()
    check(ids(root) == [7502], "stored: %r" % ids(root))


def listeners_ipv4_and_ipv6(args):
    port, port6 = free_port(), free_port()
    root = make_root(args, port)
    configure(root, LISTEN="udp:127.0.0.1:%d, udp6:[::1]:%d" % (port, port6))
    r = Receiver(args, root, port)
    v2c = ["-v", "2c", "-c", "public"]
    try:
        out = r.text()
        check("listening on udp:127.0.0.1:%d, udp6:[::1]:%d" % (port, port6) in out, out)
        check(run("snmptrap", "127.0.0.1:%d" % port, v2c, alarm_args(1001)) == 0, "v4 trap")
        check(run("snmptrap", "udp6:[::1]:%d" % port6, v2c, alarm_args(2001, fdn="NE=8/Board=1")) == 0, "v6 trap")
        check(run("snmpinform", "udp6:[::1]:%d" % port6, v2c, alarm_args(2001, fdn="NE=8/Board=2")) == 0,
              "v6 inform not answered")
        c = r.counters(expect_received=3, key="stored")
        check(c["stored"] == 3 and c["unmatched"] == 0 and c["invalid"] == 0, "counters: %r" % c)
    finally:
        r.stop()
    got = sorted(sqlite_alarms(root, "DevID, AlarmID, FDN, SourceIP"))
    want = [(7, 1001, "NE=7/Board=1", "127.0.0.1"), (8, 2001, "NE=8/Board=1", "::1"), (8, 2001, "NE=8/Board=2", "::1")]
    check(got == want, "stored %r" % got)


def ipv4_through_udp6_wildcard(args):
    port = free_port()
    root = make_root(args, port)
    configure(root, LISTEN="udp6:[::]:%d" % port)
    r = Receiver(args, root, port)
    try:
        check(run("snmptrap", "127.0.0.1:%d" % port, ["-v", "2c", "-c", "public"], alarm_args(1001)) == 0, "trap")
        check(run("snmptrap", "udp6:[::1]:%d" % port, ["-v", "2c", "-c", "public"],
                  alarm_args(2001, fdn="NE=8/Board=1")) == 0, "v6 trap")
        c = r.counters(expect_received=2, key="stored")
        check(c["stored"] == 2 and c["unmatched"] == 0 and c["invalid"] == 0, "counters: %r" % c)
    finally:
        r.stop()
    got = sorted(sqlite_alarms(root, "DevID, AlarmID, NEFDN, SourceIP"))
    check(got == [(7, 1001, "NE=7", "127.0.0.1"), (8, 2001, "NE=8", "::1")], "stored %r" % got)


def v1_agent_address(args):
    port = free_port()
    root = make_root(args, port)
    configure(root, V1_DEVICE_ADDRESS="agent")
    r = Receiver(args, root, port)
    target = "127.0.0.1:%d" % port
    v1 = ["-v", "1", "-c", "public"]
    body = [T + ".1.1", "i", "1002", T + ".1.2", "s", "NE=7/Board=5", T + ".1.6", "i", "1767225660"]
    try:
        # relayed: sent from 127.0.0.2 (no device) on behalf of agent 127.0.0.1 (device 7)
        check(run("snmptrap", target, v1, [T, "127.0.0.1", "6", "1", ""] + body, source="127.0.0.2") == 0, "trap")
        # sent from device 7 for agent 127.0.0.2, which is no device: no plug-in takes it
        check(run("snmptrap", target, v1, [T, "127.0.0.2", "6", "1", ""] + body) == 0, "trap")
        c = r.counters(expect_received=2, until={"stored": 1})
        check(c["received"] == 2 and c["dispatched"] == 1 and c["unmatched"] == 1 and c["stored"] == 1,
              "counters: %r" % c)
    finally:
        r.stop()
    got = sqlite_alarms(root, "DevID, AlarmID, NEFDN, SourceIP")
    check(got == [(7, 1002, "NE=7", "127.0.0.2")], "stored %r" % got)


CASES = {f.__name__: f for f in [inform_v2c_answered, inform_retransmitted_once, v3_traps_and_informs_stored,
                                 v3_refusals_counted, users_file_refused, engine_id_kept, users_reloaded_on_sighup,
                                 listeners_ipv4_and_ipv6, ipv4_through_udp6_wildcard, v1_agent_address]}


if __name__ == "__main__":
    run_case(list(CASES.values()))
