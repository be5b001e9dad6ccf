#!/usr/bin/env python3
"""Command messages between processes over real nats-servers: bus_peer processes send through the
library's sending family and check every message they receive field by field; servers and
processes are killed from outside. Each case starts its own servers on free loopback ports."""
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import check, run_case  # noqa: E402
from nats_server import NatsServer, cluster, free_tcp_port, temp_dir, track  # noqa: E402


def wait_for(what, cond, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def user(proc, password, js=True):
    """A password user of process `proc`, allowed to send as that process only."""
    pub = ['"fm.*.*.*.*.%d.*"' % proc]
    if js:
        pub += ['"$JS.API.>"', '"$JS.ACK.fm_msg_%d.>"' % proc]
    return ('{user: p%d, password: "%s", permissions: {publish: {allow: [%s]}, '
            'subscribe: {allow: ["fm.%d.>", "_INBOX.fm.%d.>"]}, allow_responses: true}}'
            % (proc, password, ", ".join(pub), proc, proc))


def auth(*users):
    return "authorization { users = [\n%s\n] }" % "\n".join(users)


def make_root(folder, name, settings, credentials=None):
    root = os.path.join(folder, name)
    os.makedirs(os.path.join(root, "etc/conf"), exist_ok=True)
    os.makedirs(os.path.join(root, "var/logs"), exist_ok=True)
    lines = dict(settings)
    if credentials is not None:
        cred = os.path.join(root, "etc/conf/bus.cred")
        with open(cred, "w") as f:
            f.write(credentials)
        os.chmod(cred, 0o600)
        lines["BUS_CREDENTIALS"] = "etc/conf/bus.cred"
    with open(os.path.join(root, "etc/conf/settings.cfg"), "w") as f:
        f.write("".join("%s=%s\n" % kv for kv in lines.items()))
    return root + "/"


def settings(urls, proc, desk, handle, **more):
    s = {"BUS_URL": ",".join(urls) if isinstance(urls, (list, tuple)) else urls, "PROC_ID": proc,
         "DESK_ID": desk, "PROC_HANDLE": handle, "RUNLOG_LEVEL": 1}
    s.update(more)
    return s


def password(proc):
    return "BUS_USER=p%d\nBUS_PASSWORD=secret-%d-%s\n" % (proc, proc, "x" * 8)


def runlog(root, program="bus_peer"):
    path = os.path.join(root, "var/logs/%s.log" % program)
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def server_logs(root):
    """The last lines of the nats-server logs of the case a root belongs to, for a failure's text."""
    folder = os.path.dirname(root.rstrip("/"))
    out = []
    for name in sorted(os.listdir(folder)):
        log = os.path.join(folder, name, "server.log")
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                out.append("---- %s\n%s" % (log, "".join(f.readlines()[-15:])))
    return "\n".join(out)


class Peer:
    def __init__(self, args, root, *options):
        self.root = root
        self.out_path = os.path.join(root, "peer.%d.out" % time.monotonic_ns())
        self.out = open(self.out_path, "w")
        self.proc = track(subprocess.Popen([os.path.join(args.build, "tests/bus_peer")] + [str(o) for o in options],
                                           env=dict(os.environ, OVIX_ROOT=root), stdout=self.out,
                                           stderr=subprocess.STDOUT))

    def text(self):
        self.out.flush()
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def wait_line(self, line, timeout=60):
        def seen():
            if self.proc.poll() is not None and line not in self.text():
                raise AssertionError("bus_peer exited before '%s':\n%s\n%s\n%s" % (
                    line, self.text(), runlog(self.root), server_logs(self.root)))
            return re.search("^" + line + "$", self.text(), re.M) is not None
        wait_for("'%s' of %s" % (line, self.root), seen, timeout)

    def finish(self, timeout=240):
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("bus_peer did not end:\n" + self.text() + "\n" + runlog(self.root))
        lines = [l for l in self.text().splitlines() if l.startswith("summary ")]
        check(lines, "bus_peer wrote no summary (exit %d):\n%s\n%s\n%s" % (rc, self.text(), runlog(self.root),
                                                                    server_logs(self.root)))
        s = dict(kv.split("=", 1) for kv in lines[-1].split()[1:] if "=" in kv)
        s = {k: int(v) if re.fullmatch(r"-?\d+", v) else v for k, v in s.items()}
        s["rc"] = rc
        return s

    def kill9(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()


def no_drops(s, who):
    drops = {k: v for k, v in s.items() if k.startswith("dropped_") and v != 0}
    check(not drops, "%s dropped messages: %s" % (who, drops))


def go(folder):
    path = os.path.join(folder, "go")
    open(path, "w").close()


def lines_of(path):
    try:
        with open(path) as f:
            return f.read().split("\n")[:-1]
    except OSError:
        return []


# ---- cases ----

def exchange_100k_in_order(args):
    """Two processes send each other 50,000 messages (all eight members of the sending family in
    turn, 16 to 300 data bytes) over an authenticating server while they receive: every message
    arrives once, field for field, each sender's in the order sent, from the credential domain."""
    d = temp_dir("fm-bus.")
    srv = NatsServer(d, auth=auth(user(21, "secret-21-xxxxxxxx"), user(22, "secret-22-xxxxxxxx")))
    a = make_root(d, "a", settings(srv.url, 21, 1, 4242), password(21))
    b = make_root(d, "b", settings(srv.url, 22, 1, 4343), password(22))
    n = 50000
    common = ["--count", n, "--expect", n, "--go", os.path.join(d, "go"), "--size", 300, "--size-vary", "--seconds", 240]
    pa = Peer(args, a, "run", "--send-to", 22, "--peer-handle", 4343, *common)
    pb = Peer(args, b, "run", "--send-to", 21, "--peer-handle", 4242, *common)
    pa.wait_line("ready")
    pb.wait_line("ready")
    go(d)
    for who, p in (("a", pa), ("b", pb)):
        s = p.finish()
        check(s["rc"] == 0, "%s: %s" % (who, s))
        check(s["distinct"] == n and s["received"] == n and s["bad"] == 0 and s["duplicates"] == 0, "%s: %s" % (who, s))
        check(s["order_breaks"] == 0, "%s received out of order: %s" % (who, s))
        check(s["credential_domain"] == n, "%s: a server process's message not from the credential domain: %s" % (who, s))
        check(s["sent"] == n and s["refused"] == 0 and s["bus_sent"] == n, "%s: %s" % (who, s))
        no_drops(s, who)
    for root in (a, b):
        log = runlog(root)
        check("secret-" not in log and "secret-" not in open(os.path.join(root, "etc/conf/settings.cfg")).read(),
              "a password in the run log:\n" + log)


def outsend_answers(args):
    """OvixOutSendMsg says 1 only for a message handed over: no receiver, no stream, a message too
    large for the sender's or the receiver's bound each give 0 with the reason counted."""
    d = temp_dir("fm-bus.")
    srv = NatsServer(d)
    recv = make_root(d, "recv", settings(srv.url, 61, 1, 61))
    r = Peer(args, recv, "run", "--expect", 20, "--seconds", 60)
    r.wait_line("ready")
    cases = [
        # name, settings of the sender, options, sent, refused, the drop reason counted
        ("core, to a running process", {}, ["--send-to", 61, "--count", 20], 20, 0, None),
        ("core, to nobody", {}, ["--send-to", 69, "--count", 3], 0, 3, "no_destination"),
        ("durable, to a process without a stream", {"BUS_DURABLE": "on"}, ["--send-to", 68, "--count", 2], 0, 2,
         "no_destination"),
        ("above the sender's bound", {"BUS_MAX_MESSAGE_BYTES": 200}, ["--send-to", 61, "--count", 2, "--size", 500], 0, 2,
         "too_large"),
    ]
    for i, (name, extra, options, sent, refused, reason) in enumerate(cases):
        # a loaded machine may take seconds to answer; "unanswered" is not what is tested here
        root = make_root(d, "send%d" % i, settings(srv.url, 62 + i, 2, 100 + i, BUS_SEND_TIMEOUT_MS=30000, **extra))
        s = Peer(args, root, "run", "--out-send", "--seconds", 60, *options).finish()
        check(s["sent"] == sent and s["refused"] == refused, "%s: %s" % (name, s))
        if reason:
            check(s["dropped_" + reason] == refused, "%s: %s" % (name, s))
            check("message dropped (%s)" % reason in runlog(root), "%s: no log line:\n%s" % (name, runlog(root)))
        else:
            no_drops(s, name)
    s = r.finish()
    check(s["rc"] == 0 and s["distinct"] == 20 and s["bad"] == 0, "receiver: %s" % s)
    # A receiver whose bound is below the message refuses it, and the sender hears so.
    small = make_root(d, "small", settings(srv.url, 71, 1, 71, BUS_MAX_MESSAGE_BYTES=200))
    r = Peer(args, small, "run", "--expect", 1, "--seconds", 5)
    r.wait_line("ready")
    root = make_root(d, "send-big", settings(srv.url, 72, 2, 72, BUS_SEND_TIMEOUT_MS=30000))
    s = Peer(args, root, "run", "--out-send", "--send-to", 71, "--count", 1, "--size", 300, "--seconds", 30).finish()
    check(s["sent"] == 0 and s["refused"] == 1 and s["dropped_refused"] == 1, "bound of the receiver: %s" % s)
    s = r.finish()
    check(s["distinct"] == 0 and s["dropped_malformed"] == 1 and s["bad"] == 0, "bound of the receiver: %s" % s)


def durable_survives_kill9(args):
    """BUS_DURABLE=on: the receiving process is killed with SIGKILL while messages arrive and started
    again; its handler, which records the id of each message it handled, records every message
    exactly once (what was taken but not acknowledged comes again, and it skips what it recorded)."""
    d = temp_dir("fm-bus.")
    srv = NatsServer(d)
    n = int(os.environ.get("BUS_KILL_MESSAGES", 10000))
    durable = os.environ.get("BUS_KILL_DURABLE", "on")  # "off" shows what the test catches
    recv = make_root(d, "recv", settings(srv.url, 31, 1, 31, BUS_DURABLE=durable, BUS_ACK_WAIT_S=2))
    send = make_root(d, "send", settings(srv.url, 32, 2, 32, BUS_DURABLE=durable))
    record = os.path.join(d, "handled.txt")
    recv_args = ["run", "--expect", n, "--record", record, "--slow-us", 300, "--seconds", 200]
    r = Peer(args, recv, *recv_args)
    r.wait_line("ready")
    s = Peer(args, send, "run", "--send-to", 31, "--count", n, "--members", "queue", "--rate", 4000, "--seconds", 200)
    wait_for("a third handled", lambda: len(lines_of(record)) >= n // 3, 60)
    r.kill9()
    time.sleep(2)  # the sender goes on meanwhile
    r2 = Peer(args, recv, *recv_args)
    ss = s.finish()
    check(ss["rc"] == 0 and ss["sent"] == n and ss["refused"] == 0, "sender: %s" % ss)
    no_drops(ss, "sender")
    sr = r2.finish()
    ids = [l.split()[0] for l in lines_of(record)]
    seqs = sorted(int(l.split()[2]) for l in lines_of(record))
    check(len(ids) == len(set(ids)), "a message handled twice: %d records, %d ids" % (len(ids), len(set(ids))))
    check(seqs == list(range(n)), "handled %d of %d messages (first missing %s)" % (
        len(set(seqs)), n, next((i for i in range(n) if i not in set(seqs)), None)))
    check(sr["rc"] == 0 and sr["bad"] == 0, "receiver after the restart: %s" % sr)
    check(sr["redelivered"] > 0, "nothing was delivered again after the kill: %s" % sr)


def cluster_server_killed(args):
    """A three-node JetStream cluster, streams with three replicas: the server the sender is
    connected to is killed with SIGKILL halfway; the sender goes on through another and every
    message reaches the handler exactly once."""
    d = temp_dir("fm-bus.")
    n1, n2, n3 = cluster(d, 3)
    n = 20000
    recv = make_root(d, "recv", settings([n2.url, n3.url, n1.url], 41, 1, 41, BUS_DURABLE="on", BUS_REPLICAS=3))
    send = make_root(d, "send", settings([n1.url, n2.url, n3.url], 42, 2, 42, BUS_DURABLE="on", BUS_REPLICAS=3))
    record = os.path.join(d, "handled.txt")
    r = Peer(args, recv, "run", "--expect", n, "--record", record, "--seconds", 240)
    r.wait_line("ready", timeout=120)
    s = Peer(args, send, "run", "--send-to", 41, "--count", n, "--members", "queue", "--rate", 4000, "--seconds", 240)
    wait_for("a quarter handled", lambda: len(lines_of(record)) >= n // 4, 120)
    n1.kill()
    ss = s.finish()
    check(ss["rc"] == 0 and ss["sent"] == n and ss["refused"] == 0 and ss["reconnects"] >= 1, "sender: %s" % ss)
    no_drops(ss, "sender")
    sr = r.finish()
    check(sr["rc"] == 0 and sr["distinct"] == n and sr["duplicates"] == 0 and sr["bad"] == 0, "receiver: %s" % sr)
    ids = [l.split()[0] for l in lines_of(record)]
    check(len(ids) == n and len(set(ids)) == n, "handled %d messages, %d ids" % (len(ids), len(set(ids))))


def nkey(args, folder, name):
    path = os.path.join(folder, name + ".cred")
    out = subprocess.run([os.path.join(args.build, "apps/fmtool/fmtool"), "msg", "nkey", path],
                         capture_output=True, text=True, check=True).stdout.strip()
    with open(path) as f:
        return out, f.read()


def impostor_refused(args):
    """The shipped server configuration (NKeys, one user per process): a process may send only as
    itself. Posing as another process (its PROC_ID not its key's) is refused by the server; a
    message whose envelope names another sender than its subject is refused by the receiver; a
    user reads only what is sent to its own process. On a bus without authentication no
    tokenless message counts as from the credential domain."""
    d = temp_dir("fm-bus.")
    keys = {p: nkey(args, d, "p%d" % p) for p in (56, 17, 900)}
    sample = open(os.path.join(args.source, "platform/ovixtaskmgr/samples/nats-server.conf")).read()
    placeholders = re.findall(r'nkey: "(U[A-Z2-7]{55})"', sample)
    check(len(placeholders) == 3, "the sample names %d keys" % len(placeholders))
    for placeholder, proc in zip(placeholders, (56, 17, 900)):
        sample = sample.replace(placeholder, keys[proc][0])
    port = free_tcp_port()
    sample = sample.replace("listen: 127.0.0.1:4222", "listen: 127.0.0.1:%d" % port)
    sample = sample.replace('store_dir: "/var/lib/nats"', 'store_dir: "%s"' % os.path.join(d, "js"))
    srv = NatsServer(d, port=port, config=sample)
    recv = make_root(d, "recv", settings(srv.url, 17, 1, 17, BUS_DURABLE="on"), keys[17][1])
    r = Peer(args, recv, "run", "--expect", 10, "--seconds", 60)
    r.wait_line("ready")
    # The key of process 56 with the identity of process 17: the server refuses every message.
    posing = make_root(d, "posing", settings(srv.url, 17, 1, 5, BUS_DURABLE="on"), keys[56][1])
    s = Peer(args, posing, "run", "--send-to", 17, "--count", 5, "--members", "queue", "--seconds", 30).finish()
    check(s["dropped_refused"] == 5 and s["bus_sent"] == 0, "posing sender: %s" % s)
    check("does not let this process send on fm.17.q.0.0.17.1" in runlog(posing), runlog(posing))
    # Process 56 on its own subject, with an envelope that names process 17.
    honest = make_root(d, "honest", settings(srv.url, 56, 0, 56, BUS_DURABLE="on"), keys[56][1])
    f = subprocess.run([os.path.join(args.build, "tests/bus_peer"), "forge", "--subject", "fm.17.q.0.0.56.0",
                        "--from", "17.0.9", "--count", "3"], env=dict(os.environ, OVIX_ROOT=honest),
                       capture_output=True, text=True, timeout=60)
    check(f.returncode == 0, f.stdout + f.stderr)
    s = Peer(args, honest, "run", "--send-to", 17, "--count", 10, "--members", "queue", "--seconds", 60).finish()
    check(s["rc"] == 0 and s["sent"] == 10 and s["bus_sent"] == 10, "honest sender: %s" % s)
    s = r.finish()
    check(s["rc"] == 0 and s["distinct"] == 10 and s["bad"] == 0 and s["credential_domain"] == 10, "receiver: %s" % s)
    check(s["dropped_impostor"] == 3, "receiver: %s" % s)
    check("sender 17.0 on a subject of 56.0" in runlog(recv), runlog(recv))
    # Process 17 may not read what is sent to process 56.
    l = subprocess.run([os.path.join(args.build, "apps/fmtool/fmtool"), "msg", "listen", "--proc", "56",
                        "--seconds", "10"], env=dict(os.environ, OVIX_ROOT=recv), capture_output=True, text=True,
                       timeout=60)
    check(l.returncode == 1 and "Permissions Violation for Subscription to \"fm.56.>\"" in l.stderr,
          "listen refused: %d %s %s" % (l.returncode, l.stdout, l.stderr))
    # No seed in any log.
    for root in (recv, posing, honest):
        for proc in keys:
            seed = re.search(r"BUS_NKEY_SEED=(\S+)", keys[proc][1]).group(1)
            check(seed not in runlog(root), "a seed in the run log of " + root)
    # Without authentication anyone may have sent it: not the credential domain.
    open_srv = NatsServer(d, name="open")
    recv2 = make_root(d, "recv2", settings(open_srv.url, 17, 1, 17))
    r = Peer(args, recv2, "run", "--expect", 5, "--seconds", 60)
    r.wait_line("ready")
    send2 = make_root(d, "send2", settings(open_srv.url, 56, 0, 56))
    Peer(args, send2, "run", "--send-to", 17, "--count", 5, "--members", "queue").finish()
    s = r.finish()
    check(s["rc"] == 0 and s["distinct"] == 5 and s["credential_domain"] == 0, "unauthenticated bus: %s" % s)


def malformed_never_handled(args):
    """Messages that are not ours (no or an unknown version mark, shorter than a header, no id, more
    data than declared, a sender in the envelope other than the subject's) are counted, logged
    within a budget, and never reach the mailbox; the good ones after them do."""
    d = temp_dir("fm-bus.")
    srv = NatsServer(d)
    recv = make_root(d, "recv", settings(srv.url, 21, 1, 21))
    r = Peer(args, recv, "run", "--expect", 10, "--seconds", 60)
    r.wait_line("ready")
    send = make_root(d, "send", settings(srv.url, 22, 1, 22))
    subject = "fm.21.q.0.0.22.1"
    started = time.time()
    forged = [
        (["--version", "none", "--from", "22.1.1", "--count", 200], "malformed"),
        (["--version", "2", "--from", "22.1.1", "--count", 100], "malformed"),
        (["--bytes", 20, "--from", "22.1.1", "--count", 100], "malformed"),
        (["--no-id", "--from", "22.1.1", "--count", 100], "malformed"),
        (["--datalen", 3, "--from", "22.1.1", "--count", 100], "malformed"),
        (["--count", 100], "malformed"),  # no sender at all
        (["--from", "23.1.1", "--count", 50], "impostor"),
    ]
    for options, _ in forged:
        f = subprocess.run([os.path.join(args.build, "tests/bus_peer"), "forge", "--subject", subject] +
                           [str(o) for o in options], env=dict(os.environ, OVIX_ROOT=send), capture_output=True,
                           text=True, timeout=60)
        check(f.returncode == 0, f.stdout + f.stderr)
    Peer(args, send, "run", "--send-to", 21, "--count", 10, "--members", "queue").finish()
    s = r.finish()
    check(s["rc"] == 0 and s["received"] == 10 and s["distinct"] == 10 and s["bad"] == 0, "receiver: %s" % s)
    check(s["dropped_malformed"] == 700 and s["dropped_impostor"] == 50, "receiver: %s" % s)
    lines = [l for l in runlog(recv).splitlines() if "message dropped (malformed)" in l]
    seconds = time.time() - started
    check(1 <= len(lines) <= seconds + 2, "%d log lines for 700 malformed messages in %.1f s" % (len(lines), seconds))


def queue_bounded_while_unreachable(args):
    """While the bus is down, OvixOutSendMsg hands 100 messages to the waiting queue (BUS_QUEUE_MAX)
    and refuses the next 50 with a reason; when the server is back the 100 are delivered."""
    d = temp_dir("fm-bus.")
    srv = NatsServer(d)
    recv = make_root(d, "recv", settings(srv.url, 51, 1, 51, BUS_DURABLE="on"))
    record = os.path.join(d, "handled.txt")
    r = Peer(args, recv, "run", "--expect", 100, "--record", record, "--seconds", 120)
    r.wait_line("ready")
    srv.kill()
    send = make_root(d, "send", settings(srv.url, 52, 2, 52, BUS_DURABLE="on", BUS_QUEUE_MAX=100))
    s = Peer(args, send, "run", "--out-send", "--no-ready", "--send-to", 51, "--count", 150, "--members", "queue",
             "--seconds", 120)
    s.wait_line("handed 150")
    srv.start()
    ss = s.finish()
    check(ss["sent"] == 100 and ss["refused"] == 50 and ss["dropped_queue_full"] == 50 and ss["flushed"] == 1, "sender: %s" % ss)
    check("message dropped (queue_full): 100 messages wait for the bus already" in runlog(send), runlog(send))
    sr = r.finish()
    check(sr["rc"] == 0 and sr["distinct"] == 100 and sr["bad"] == 0, "receiver: %s" % sr)
    check(sorted(int(l.split()[2]) for l in lines_of(record)) == list(range(100)), "not the first 100 handled")


def fmtool_listen_and_send(args):
    """fmtool msg: listen prints each message sent to a process (header fields, envelope, data in
    hex), send hands one over or says why not, nkey writes a seed file of mode 0600; settings and
    credentials that cannot be used are refused with the key named."""
    d = temp_dir("fm-bus.")
    operator = ('{user: p900, password: "op-secret", permissions: {publish: {allow: ["fm.*.*.*.*.900.*"]}, '
                'subscribe: {allow: ["fm.>", "_INBOX.fm.900.>"]}}}')
    srv = NatsServer(d, auth=auth(operator))
    root = make_root(d, "op", settings(srv.url, 900, 1, 900, BUS_SEND_TIMEOUT_MS=1000),
                     "BUS_USER=p900\nBUS_PASSWORD=op-secret\n")
    fmtool = os.path.join(args.build, "apps/fmtool/fmtool")
    env = dict(os.environ, OVIX_ROOT=root)

    def run(*a, root_env=env):
        return subprocess.run([fmtool] + [str(x) for x in a], env=root_env, capture_output=True, text=True, timeout=60)

    out = open(os.path.join(d, "listen.out"), "w")
    listen = track(subprocess.Popen([fmtool, "msg", "listen", "--proc", "17", "--count", "2", "--seconds", "30"],
                                    env=env, stdout=out, stderr=subprocess.STDOUT))
    text = lambda: open(os.path.join(d, "listen.out")).read()
    wait_for("listening", lambda: "listening on fm.17.>" in text(), 30)
    r = run("msg", "send", "--proc", 17, "--cmd", 77, "--data", "616263", "--no-wait")
    check((r.returncode, r.stdout, r.stderr) == (0, "sent cmdCode 77 to process 17\n", ""), repr(r))
    r = run("msg", "send", "--proc", 17, "--cmd", 4000000000, "--desk", 3, "--handle", 9, "--mode", 1, "--target", 5,
            "--kind", 0, "--data", "FF00", "--no-wait")
    check(r.returncode == 0, repr(r))
    check(listen.wait(timeout=30) == 0, text())
    want = [
        "listening on fm.17.>",
        "message 1 on fm.17.q.0.0.900.1",
        "  from 900.1.900 id 900-1-900-<boot>-1 origin server",
        "  msgKind 10 clientIP 0 srcDeskId 1 dstDeskId 0 srcProcHandle 900 dstProcHandle 0 srcProcId 900 dstProcId 17",
        "  cmdCode 77 sendMode 6 sessionEnd 0 syncMark 0 sendTarget 0 dataLen 5 optA 1 optB 2",
        "  data 5 bytes: 61 62 63 00 00",
        "message 2 on fm.17.i.3.0.900.1",
        "  from 900.1.900 id 900-1-900-<boot>-1 origin server",
        "  msgKind 0 clientIP 0 srcDeskId 1 dstDeskId 3 srcProcHandle 900 dstProcHandle 9 srcProcId 900 dstProcId 17",
        "  cmdCode 4000000000 sendMode 1 sessionEnd 0 syncMark 0 sendTarget 5 dataLen 2 optA 1 optB 2",
        "  data 2 bytes: ff 00",
    ]
    got = [re.sub(r"-[0-9a-f]{16}-", "-<boot>-", l) for l in text().splitlines()]
    check(got == want, "listen printed:\n" + "\n".join(got))
    # OvixOutSendMsg to a process nobody serves.
    r = run("msg", "send", "--proc", 18, "--cmd", 1)
    check((r.returncode, r.stdout, r.stderr) == (1, "", "fmtool: not sent (no_destination); the run log says why\n"), repr(r))
    usage_cases = [
        (["msg", "send", "--proc", 17], "msg send needs --proc N and --cmd C"),
        (["msg", "send", "--proc", 17, "--cmd", 1, "--data", "abc"], "msg send: --data is hexadecimal, two digits a byte"),
        (["msg", "send", "--proc", 70000, "--cmd", 1], "msg send: --proc is 0..65535"),
        (["msg", "listen"], "msg listen needs --proc N"),
        (["msg", "frobnicate"], "msg takes listen, send or nkey"),
    ]
    for a, err in usage_cases:
        r = run(*a)
        check((r.returncode, r.stderr) == (2, "fmtool: %s (see fmtool --help)\n" % err), repr(r))
    # A key: the seed goes into a new file only this user reads.
    seedfile = os.path.join(d, "new.cred")
    r = run("msg", "nkey", seedfile)
    check(r.returncode == 0 and re.fullmatch(r"U[A-Z2-7]{55}\n", r.stdout), repr(r))
    check(os.stat(seedfile).st_mode & 0o777 == 0o600 and "BUS_NKEY_SEED=SU" in open(seedfile).read(), "seed file")
    r = run("msg", "nkey", seedfile)
    check((r.returncode, r.stderr) == (1, "fmtool: %s: File exists\n" % seedfile), repr(r))
    # Settings and credentials that cannot be used.
    bad_url = make_root(d, "bad-url", {"BUS_URL": "http://127.0.0.1:4222"})
    r = run("msg", "send", "--proc", 1, "--cmd", 1, root_env=dict(env, OVIX_ROOT=bad_url))
    check((r.returncode, r.stderr) == (1, "fmtool: %setc/conf/settings.cfg: BUS_URL=http://127.0.0.1:4222: "
                                          "http://127.0.0.1:4222: not a nats:// or tls:// address\n" % bad_url), repr(r))
    open_cred = make_root(d, "open-cred", settings(srv.url, 900, 1, 900), "BUS_USER=p900\nBUS_PASSWORD=op-secret\n")
    os.chmod(open_cred + "etc/conf/bus.cred", 0o644)
    r = run("msg", "listen", "--proc", 17, "--seconds", 1, root_env=dict(env, OVIX_ROOT=open_cred))
    check((r.returncode, r.stderr) == (1, "fmtool: BUS_CREDENTIALS: %setc/conf/bus.cred may be read by others "
                                          "(mode 644): chmod 600 it\n" % open_cred), repr(r))
    check("op-secret" not in runlog(root, "fmtool") and "op-secret" not in r.stderr, "a password shown")


def make_cert(folder, name, ca=None, san=None):
    """A key and certificate made with openssl: a CA of its own, or one signed by `ca`."""
    key, pem = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    if ca is None:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", key, "-out", pem, "-days", "2", "-subj", "/CN=" + name], check=True, capture_output=True)
        return key, pem
    csr = os.path.join(folder, name + ".csr")
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + san + "\n")
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                    "-out", csr, "-subj", "/CN=" + name], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca[1], "-CAkey", ca[0], "-CAcreateserial", "-out", pem,
                    "-days", "2", "-extfile", ext], check=True, capture_output=True)
    return key, pem


def tls_checks_the_server(args):
    """tls:// with BUS_CA_FILE: messages go through a server whose certificate the CA signed for the
    name asked for; a certificate of another CA, one for another name, and plain nats:// to the TLS
    server are refused."""
    d = temp_dir("fm-bus.")
    ca = make_cert(d, "ca")
    other_ca = make_cert(d, "other-ca")
    server = make_cert(d, "server", ca=ca, san="DNS:localhost,DNS:bus.example")
    port = free_tcp_port()
    srv = NatsServer(d, port=port, config='listen: 127.0.0.1:%d\ntls { cert_file: "%s", key_file: "%s" }\n' % (
        port, server[1], server[0]))
    url = "tls://localhost:%d" % port
    recv = make_root(d, "recv", settings(url, 81, 1, 81, BUS_CA_FILE=ca[1]))
    r = Peer(args, recv, "run", "--expect", 50, "--seconds", 60)
    r.wait_line("ready")
    send = make_root(d, "send", settings(url, 82, 1, 82, BUS_CA_FILE=ca[1], BUS_TLS_SERVER_NAME="bus.example"))
    s = Peer(args, send, "run", "--send-to", 81, "--count", 50, "--members", "queue", "--seconds", 60).finish()
    check(s["rc"] == 0 and s["bus_sent"] == 50, "sender over TLS: %s" % s)
    s = r.finish()
    check(s["rc"] == 0 and s["distinct"] == 50 and s["bad"] == 0, "receiver over TLS: %s" % s)
    fmtool = os.path.join(args.build, "apps/fmtool/fmtool")
    refused = [
        ("a certificate of another CA", {"BUS_URL": url, "BUS_CA_FILE": other_ca[1]}),
        ("a certificate for another name", {"BUS_URL": url, "BUS_CA_FILE": ca[1], "BUS_TLS_SERVER_NAME": "other.example"}),
        ("plain nats:// to a TLS server", {"BUS_URL": srv.url}),
    ]
    for name, extra in refused:
        root = make_root(d, "bad-%d" % refused.index((name, extra)), dict({"PROC_ID": 83, "DESK_ID": 1}, **extra))
        l = subprocess.run([fmtool, "msg", "listen", "--proc", "81", "--seconds", "1"], env=dict(os.environ, OVIX_ROOT=root),
                           capture_output=True, text=True, timeout=60)
        check(l.returncode == 1 and "cannot listen on fm.81.>" in l.stderr, "%s: %d %s %s" % (name, l.returncode, l.stdout,
                                                                                              l.stderr))


CASES = [exchange_100k_in_order, outsend_answers, durable_survives_kill9, cluster_server_killed, impostor_refused,
         malformed_never_handled, queue_bounded_while_unreachable, fmtool_listen_and_send, tls_checks_the_server]


if __name__ == "__main__":
    run_case(CASES)
