#!/usr/bin/env python3
"""End-to-end checks of the receiver's settings: --check-config gives the verdict a start gives,
with the same line naming the file, the key (or line) and the value, for every kind of key, the
command line, the SNMPv3 users file (as the receiver's own user or another) and the engine state.

    settings_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request
import atexit

from e2e_support import T, Receiver, check, free_port, log_path, make_root, read, run_case, wait_for
from service_e2e import NotifySocket, manager_env

RECEIVER = "apps/fm_trapreceiver/fm_trapreceiver"
NOBODY = 65534


def conf(root, name):
    return os.path.join(root, "etc/conf", name)


def add_key(key, value):
    def change(root):
        with open(conf(root, "trapreceiver.cfg"), "a") as f:
            f.write("%s=%s\n" % (key, value))
    return change


def users(text, mode=0o600, owner=None):
    def change(root):
        path = conf(root, "snmpusers.cfg")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        if owner is not None:
            os.chown(path, owner, owner)
    return change


def stored_engine_id(text):
    def change(root):
        users("createUser alice SHA alice-pass-1\n")(root)
        state = os.path.join(root, "var/spool/fm_trapreceiver")
        os.makedirs(state, exist_ok=True)
        with open(os.path.join(state, "engine-id"), "w") as f:
            f.write(text)
    return change


def spool_of_root(root):
    """The users file of the receiver's user (nobody), the spool directory root's alone."""
    users("createUser alice SHA alice-pass-1\n", owner=NOBODY)(root)
    spool = os.path.join(root, "var/spool")
    os.makedirs(spool, mode=0o755, exist_ok=True)
    os.chmod(spool, 0o755)


def as_user(uid, keep=("etc/conf/snmpusers.cfg",)):
    """The receiver run as `uid`, the root handed to it but for `keep` (paths in the root that
    keep their owner: the users file, unless said otherwise)."""
    def prefix(root):
        kept = [os.path.join(root, k) for k in keep]
        for dirpath, dirnames, filenames in os.walk(root):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                if name not in kept:
                    os.lchown(name, uid, uid)
        return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
    return prefix


def run(args, root, prefix, *extra, timeout=30):
    return subprocess.run(prefix + [os.path.join(args.build, RECEIVER)] + list(extra),
                          env=dict(os.environ, OVIX_ROOT=root), capture_output=True, text=True, timeout=timeout)


def start_and_stop(args, root, prefix, extra):
    """Starts the receiver; true once it listens (then it is stopped), false when it exits."""
    p = subprocess.Popen(prefix + [os.path.join(args.build, RECEIVER), "--stats", "0"] + extra,
                         env=dict(os.environ, OVIX_ROOT=root), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True)
    out = ""
    deadline = time.time() + 30
    while time.time() < deadline:
        line = p.stdout.readline()
        out += line
        if "listening on" in line:
            p.send_signal(signal.SIGTERM)
            rest, _ = p.communicate(timeout=30)
            check(p.returncode == 0, "stop: exit %d\n%s" % (p.returncode, out + rest))
            return True, out + rest
        if not line and p.poll() is not None:
            return False, out
    p.kill()
    p.wait()
    raise AssertionError("the receiver neither started nor exited:\n" + out)


# (name, change of the root, command-line arguments, runner prefix or None, the line both must
# say, after "fm_trapreceiver: ", with ROOT/ for the root; None: both accept the root)
BAD = [
    # METRICS_LISTEN: IPv4:port or [IPv6]:port
    ("metrics without a port", add_key("METRICS_LISTEN", "127.0.0.1"), [], None,
     "ROOT/etc/conf/trapreceiver.cfg: METRICS_LISTEN=127.0.0.1: no address:port (for example 127.0.0.1:9163 or "
     "[::1]:9163)"),
    ("metrics on a host name", add_key("METRICS_LISTEN", "localhost:9163"), [], None,
     "ROOT/etc/conf/trapreceiver.cfg: METRICS_LISTEN=localhost:9163: no IPv4 address (an IPv6 address goes in "
     "brackets) (for example 127.0.0.1:9163 or [::1]:9163)"),
    ("metrics without an address", add_key("METRICS_LISTEN", ":9163"), [], None,
     "ROOT/etc/conf/trapreceiver.cfg: METRICS_LISTEN=:9163: no address:port (for example 127.0.0.1:9163 or "
     "[::1]:9163)"),
    ("metrics nonsense", add_key("METRICS_LISTEN", "nonsense"), [], None,
     "ROOT/etc/conf/trapreceiver.cfg: METRICS_LISTEN=nonsense: no address:port (for example 127.0.0.1:9163 or "
     "[::1]:9163)"),
    # ENGINE_ID: hexadecimal, 5 to 32 bytes
    ("engine id of one byte", add_key("ENGINE_ID", "0x12"), [], None,
     "ROOT/etc/conf/trapreceiver.cfg: ENGINE_ID=0x12: an engine id has 5 to 32 bytes, not 1"),
    ("engine id not hexadecimal", add_key("ENGINE_ID", "zz"), [], None,
     "ROOT/etc/conf/trapreceiver.cfg: ENGINE_ID=zz: no even number of hexadecimal digits"),
    ("receiver id with a blank", add_key("RECEIVER_ID", "a b"), [], None,
     "ROOT/etc/conf/trapreceiver.cfg: RECEIVER_ID=a b: not 1 to 64 letters, digits, '.', '_' or '-'"),
    ("v1 device address", add_key("V1_DEVICE_ADDRESS", "both"), [], None,
     "ROOT/etc/conf/trapreceiver.cfg: V1_DEVICE_ADDRESS=both: not one of source|agent"),
    ("security level", add_key("MIN_SECURITY_LEVEL", "high"), [], None,
     "ROOT/etc/conf/trapreceiver.cfg: MIN_SECURITY_LEVEL=high: not one of noAuthNoPriv|authNoPriv|authPriv"),
    ("workers", add_key("RECEIVE_WORKERS", "0"), [], None,
     "ROOT/etc/conf/trapreceiver.cfg: RECEIVE_WORKERS=0: out of range (expected 1..64)"),
    # an IPv6 address with a port goes in brackets
    ("listen without brackets", add_key("LISTEN", "udp6:::1:162"), [], None,
     "ROOT/etc/conf/trapreceiver.cfg: LISTEN=udp6:::1:162: LISTEN entry \"udp6:::1:162\": an IPv6 address with a "
     "port goes in brackets: udp6:[::1]:162 (or udp6:[::1:162] for the address ::1:162)"),
    ("listen on a host name", add_key("LISTEN", "udp:localhost:162"), [], None,
     "ROOT/etc/conf/trapreceiver.cfg: LISTEN=udp:localhost:162: LISTEN entry \"udp:localhost:162\": \"localhost\" "
     "is no numeric IPv4 address"),
    # the command line is checked as the file is
    ("--bind a host name", None, ["--bind", "localhost"], None,
     "--bind localhost: not a numeric IPv4 or IPv6 address"),
    ("--listen without brackets", None, ["--listen", "udp6:::1:162"], None,
     "--listen udp6:::1:162: LISTEN entry \"udp6:::1:162\": an IPv6 address with a port goes in brackets: "
     "udp6:[::1]:162 (or udp6:[::1:162] for the address ::1:162)"),
    # the SNMPv3 users file, each line made into a user by net-snmp's parser
    ("users: a 5-character pass phrase", users("# users\ncreateUser alice SHA short\n"), [], None,
     "ROOT/etc/conf/snmpusers.cfg line 2: createUser alice SHA ***: no user made of it: the authentication pass "
     "phrase has fewer than 8 characters"),
    ("users: a short privacy pass phrase", users("createUser -e 0x8000000001020304 bob SHA bob-pass-1 AES 'b b'\n"),
     [], None,
     "ROOT/etc/conf/snmpusers.cfg line 1: createUser -e 0x8000000001020304 bob SHA *** AES ***: no user made of "
     "it: the privacy pass phrase has fewer than 8 characters"),
    ("users: no pass phrase", users("createUser alice SHA\n"), [], None,
     "ROOT/etc/conf/snmpusers.cfg line 1: createUser alice SHA: no user made of it: no authentication pass phrase"),
    ("users: mode 0644", users("createUser alice SHA alice-pass-1\n", mode=0o644), [], None,
     "ROOT/etc/conf/snmpusers.cfg has mode 0644: it holds pass phrases and must be readable by its owner only "
     "(chmod 600)"),
    ("users: owned by another user", users("createUser alice SHA alice-pass-1\n", owner=NOBODY), [], None,
     "ROOT/etc/conf/snmpusers.cfg belongs to uid %d, not to the receiver's user (uid %d)" % (NOBODY, os.geteuid())),
    ("users: owned by root, the receiver another user", users("createUser alice SHA alice-pass-1\n", owner=0), [],
     as_user(NOBODY),
     "ROOT/etc/conf/snmpusers.cfg belongs to uid 0, not to the receiver's user (uid %d)" % NOBODY),
    ("engine state: the kept id damaged", stored_engine_id("xyz\n"), [], None,
     "ROOT/var/spool/fm_trapreceiver/engine-id: no even number of hexadecimal digits"),
    ("engine state: the spool another user's", spool_of_root, [],
     as_user(NOBODY, keep=("etc/conf/snmpusers.cfg", "var/spool")),
     "the SNMPv3 engine state cannot be kept: ROOT/var/spool/fm_trapreceiver/engine-id: Permission denied"),
]

GOOD = [
    ("security level in other letters", add_key("MIN_SECURITY_LEVEL", "authpriv"), [], None),
    ("metrics on a free port", add_key("METRICS_LISTEN", "127.0.0.1:0"), [], None),
    ("listen in brackets", add_key("LISTEN", "udp6:[::1]"), [], None),
    ("users with pass phrases of 8", users("createUser -e 0x8000000001020304 alice SHA 'a b c de' AES abcdefgh\n"),
     [], None),
    ("users owned by the receiver's user", users("createUser alice SHA alice-pass-1\n", owner=NOBODY), [],
     as_user(NOBODY)),
]


def fresh(base, change):
    root = base + ".case"
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(base, root, symlinks=True)
    if change is not None:
        change(root)
    return root


def runner(case_prefix, root):
    return case_prefix(root) if case_prefix is not None else []


def check_bad(args, base, name, change, extra, as_other, want):
    root = fresh(base, change)
    try:
        prefix = runner(as_other, root)
        line = "fm_trapreceiver: " + want.replace("ROOT/", root + "/") + "\n"
        for mode in (["--check-config"], ["--stats", "0"]):
            res = run(args, root, prefix, *(mode + extra))
            check(res.returncode == 1, "%s: exit %d\n%s%s" % (mode, res.returncode, res.stdout, res.stderr))
            check(res.stderr == line, "%s: stderr\n%r\nwanted\n%r" % (mode, res.stderr, line))
            check(res.stdout == "", "%s: stdout %r" % (mode, res.stdout))
        check(not os.path.exists(os.path.join(root, "var/run/fm_trapreceiver")), "it started")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def check_good(args, base, name, change, extra, as_other):
    root = fresh(base, change)
    try:
        prefix = runner(as_other, root)
        res = run(args, root, prefix, "--check-config", *extra)
        check(res.returncode == 0 and res.stderr == "",
              "--check-config exit %d\n%s%s" % (res.returncode, res.stdout, res.stderr))
        started, out = start_and_stop(args, root, prefix, extra)
        check(started, "--check-config passed, the start did not:\n" + out)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def check_config_agrees_with_start(args):
    """Every root --check-config refuses, the start refuses with the same one line (and starts
    nothing); every root it passes, the start runs on. Every case is tried; all failures are
    reported together."""
    port = free_port()
    base = make_root(args, port)
    failures = []
    for case in [(check_bad,) + c for c in BAD] + [(check_good,) + c for c in GOOD]:
        name, as_other = case[1], case[4]
        if as_other is not None and os.geteuid() != 0:
            print("skipped (needs root to run as another user):", name)
            continue
        try:
            case[0](args, base, *case[1:])
        except AssertionError as e:
            failures.append("%s: %s" % (name, e))
    check(not failures, "%d of %d cases:\n%s" % (len(failures), len(BAD) + len(GOOD), "\n".join(failures)))


ENGINE = "0x8000000001020304"
CLIENT_DIR = tempfile.mkdtemp(prefix="fm-e2e-snmp.")
atexit.register(shutil.rmtree, CLIENT_DIR, True)
# net-snmp's clients keep state in a directory of their own, not the machine's shared one.
SNMP_ENV = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=CLIENT_DIR, SNMPCONFPATH=CLIENT_DIR)


def send(port, *args, source=None):
    cmd = ["snmptrap"] + list(args[0])
    if source:
        cmd.append("--clientaddr=" + source)
    subprocess.run(cmd + ["127.0.0.1:%d" % port] + list(args[1:]), env=SNMP_ENV, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def v3_trap(port, alarm_id):
    """An authNoPriv trap of alice, from the sending device's engine."""
    send(port, ["-v", "3", "-e", ENGINE, "-u", "alice", "-l", "authNoPriv", "-a", "SHA", "-A", "alice-pass-1"],
         "", T + ".0.1", T + ".1.1", "i", str(alarm_id), T + ".1.2", "s", "NE=7/Board=3")


def v1_relayed(port, alarm_id):
    """An SNMPv1 trap sent from 127.0.0.2 (no device) on behalf of agent 127.0.0.1 (device 7)."""
    send(port, ["-v", "1", "-c", "public"], T, "127.0.0.1", "6", "1", "", T + ".1.1", "i", str(alarm_id),
         T + ".1.2", "s", "NE=7/Board=4", source="127.0.0.2")


def scrape(metrics_port):
    text = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics_port, timeout=10).read().decode()
    return {k: v for k, v in re.findall(r"^(fm_trapreceiver_\w+) (\S+)$", text, re.M)}


def reload_applies_refuses_and_says_so(args):
    """SIGHUP: MIN_SECURITY_LEVEL and V1_DEVICE_ADDRESS apply; a key that takes a restart is named;
    every bad key --check-config refuses is refused at the reload with the same line, the running
    settings kept, and the reload's result says so (run log, STATUS=, metrics)."""
    port = free_port()
    root = make_root(args, port)
    cfg = conf(root, "trapreceiver.cfg")
    with open(cfg, "a") as f:
        f.write("METRICS_LISTEN=127.0.0.1:0\n")
    base_cfg = read(cfg)
    users("createUser -e %s alice SHA alice-pass-1\n" % ENGINE)(root)
    notify = NotifySocket()
    r = Receiver(args, root, port, env=manager_env(notify))
    metrics_port = int(re.search(r"metrics on port (\d+)", r.text()).group(1))
    notify.wait_for("READY")
    closers = [0]

    def reload(text):
        with open(cfg, "w") as f:
            f.write(text)
        r.proc.send_signal(signal.SIGHUP)
        closers[0] += 1
        wait_for("reload %d" % closers[0], lambda: read(log_path(root)).count("fm_trapreceiver: reload done, ") ==
                 closers[0], 30)
        while True:  # the manager's word on this reload
            m = notify.wait_for("READY")
            if "STATUS" in m:
                return m["STATUS"]

    def last_closer():
        return [l for l in read(log_path(root)).splitlines() if "fm_trapreceiver: reload done, " in l][-1]

    try:
        v3_trap(port, 1001)
        v1_relayed(port, 1002)
        c = r.counters(until={"stored": 1, "received": 2})
        check(c["stored"] == 1 and c["v3lowlevel"] == 0 and c["unmatched"] == 1, "before: %r" % c)

        status = reload(base_cfg + "MIN_SECURITY_LEVEL=authPriv\nV1_DEVICE_ADDRESS=agent\n"
                        "LISTEN=udp:127.0.0.1:%d\nRECEIVE_WORKERS=2\n" % port)
        check(status == "receiving traps", "STATUS after a good reload: %r" % status)
        log = read(log_path(root))
        for key in ("LISTEN", "RECEIVE_WORKERS"):
            check(log.count("fm_trapreceiver: %s changed: takes effect at the next start" % key) == 1,
                  "no line for %s:\n%s" % (key, log[-3000:]))
        check("every part read" in last_closer(), "closer: " + last_closer())
        v3_trap(port, 1001)
        v1_relayed(port, 1002)
        c = r.counters(until={"received": 4, "v3lowlevel": 1, "stored": 2})
        check(c["v3lowlevel"] == 1 and c["stored"] == 2 and c["unmatched"] == 1, "after the reload: %r" % c)
        m = scrape(metrics_port)
        check((m["fm_trapreceiver_reloads_total"], m["fm_trapreceiver_reload_failures_total"],
               m["fm_trapreceiver_last_reload_successful"]) == ("1", "0", "1"), "metrics: %r" % m)

        # Every bad key of the file: the line --check-config says, and the settings kept.
        good = base_cfg + "MIN_SECURITY_LEVEL=authPriv\nV1_DEVICE_ADDRESS=agent\n"
        failures = 0
        for name, change, extra, as_other, want in BAD:
            if extra or as_other or not want.startswith("ROOT/etc/conf/trapreceiver.cfg: "):
                continue
            key, value = re.match(r"ROOT/etc/conf/trapreceiver.cfg: (\w+)=(.*?): ", want).groups()
            status = reload("".join(l + "\n" for l in good.splitlines() if not l.startswith(key + "=")) +
                            "%s=%s\n" % (key, value))
            failures += 1
            line = "fm_trapreceiver: " + want.replace("ROOT/", root + "/")
            log = read(log_path(root))
            check(log.count(line) == 1, "%s: the reload did not say\n%s\n%s" % (name, line, log[-2000:]))
            check(status.startswith("receiving traps; the last reload failed: the settings: %s has errors" % cfg),
                  "%s: STATUS %r" % (name, status))
            check("failed: the settings kept as they were" in last_closer(), "%s: closer %s" % (name, last_closer()))
        m = scrape(metrics_port)
        check((m["fm_trapreceiver_reloads_total"], m["fm_trapreceiver_reload_failures_total"],
               m["fm_trapreceiver_last_reload_successful"]) == ("1", str(failures), "0"), "metrics: %r" % m)
        v3_trap(port, 1001)  # still authPriv only
        c = r.counters(until={"v3lowlevel": 2})
        check(c["v3lowlevel"] == 2 and c["stored"] == 2, "the settings were not kept: %r" % c)

        # A users file refused at the reload: the same line as --check-config, the users kept.
        users("createUser -e %s alice SHA alice-pass-1\ncreateUser bob SHA short\n" % ENGINE)(root)
        status = reload(base_cfg)
        line = ("fm_trapreceiver: SNMPv3 users not read again: %s line 2: createUser bob SHA ***: no user made of it: "
                "the authentication pass phrase has fewer than 8 characters" % conf(root, "snmpusers.cfg"))
        check(read(log_path(root)).count(line) == 1, "users line:\n" + read(log_path(root))[-2000:])
        check(status.startswith("receiving traps; the last reload failed: the SNMPv3 users: "), "STATUS %r" % status)
        v3_trap(port, 1001)  # authNoPriv applies again; alice is still a user
        c = r.counters(until={"stored": 3})
        check(c["stored"] == 3 and c["v3unknownuser"] == 0, "alice lost at the refused reload: %r" % c)

        users("createUser -e %s alice SHA alice-pass-1\n" % ENGINE)(root)
        status = reload(base_cfg)
        check(status == "receiving traps", "STATUS after the mended reload: %r" % status)
        m = scrape(metrics_port)
        check((m["fm_trapreceiver_reloads_total"], m["fm_trapreceiver_reload_failures_total"],
               m["fm_trapreceiver_last_reload_successful"]) == ("2", str(failures + 1), "1"), "metrics: %r" % m)
    finally:
        r.stop()


if __name__ == "__main__":
    run_case([check_config_agrees_with_start, reload_applies_refuses_and_says_so])
