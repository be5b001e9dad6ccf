#!/usr/bin/env python3
"""Trap storm: fm_trapreceiver against net-snmp's own receivers, measured in the same run.

    run.py BUILD_DIR OUT_JSON   (environment: TRAPS=200000, RATE=60000, HANDLER_TRAPS=2000,
                                 SOAK_SECONDS=60, SOAK_RATE=50000, V3_TRAPS=50000, V3_RATE=20000,
                                 INFORMS=20000, INFORM_WINDOW=32, SCALE_SECONDS=3,
                                 SCALE_SENDERS=16, SCALE_SOURCES=64, SCALE_WORKERS=1,2,4,
                                 LOOP_PAIRS=5, COST_PAIRS=3, PEER_PAIRS=3, V3_PAIRS=3,
                                 SCALE_SEARCHES=3, SUSTAINED_SECONDS=60, SUSTAINED_DRAIN_S=5,
                                 SUSTAINED_LAG_S=1, SUSTAINED_PROBES=5, SUSTAINED_START=200000,
                                 SUSTAINED_BUDGET_S=2400, FLOOR_RATE=550000, FLOOR_SECONDS=5,
                                 FLOOR_PAIRS=3,
                                 STORM_ENTRIES=all, or names from ENTRIES joined by ",")

Each figure is CPU time per trap of the receiving process (all its threads, and its children
for traphandle), while trapgen sends the same SNMPv2c traps over loopback at RATE per second;
"lost" is what never reached the receiver's count (for fm_trapreceiver: what was not stored).
The receiver and net-snmp's bare receive loop run LOOP_PAIRS times in turns; their comparison is
the pair with the median ratio. The costs of the run log (the receiver with it against the receiver
without it), of the journal (with it against JOURNAL=off, both with the run log off) and of a
trap record of every trap (TRAP_LOG=all against unmatched) are compared the same way,
COST_PAIRS times each. Two more receivers stand beside it, each in turns
with fm_trapreceiver PEER_PAIRS times: gosnmp's TrapListener, which decodes every trap and counts
it (bench/trapstorm/gosnmp_listener.go), and snmptrapd at its best (TUNED_TEXT).
The soak sends SOAK_RATE traps per second for SOAK_SECONDS into a receiver writing to a
PostgreSQL server of its own (fsync and synchronous_commit on) and waits until nothing is left
in the journal. The same comparison runs with SNMPv3 authPriv (SHA/AES) traps of one user
against snmptrapd with that user, V3_PAIRS times in turns. Informs: v2c informs sent
with up to INFORM_WINDOW unanswered, answered informs per second of fm_trapreceiver (each answer
after its alarm is durable) against snmptrapd answering the same informs. Writes one entry per
comparison in the format of build/bench/results.json and prints a table.

Across cores: for each N of SCALE_WORKERS (those the machine's cores allow) the highest rate at
which fm_trapreceiver with RECEIVE_WORKERS=N stores every trap (the median of SCALE_SEARCHES
searches), SCALE_SENDERS trapgen processes of SCALE_SOURCES source ports each sending SCALE_SECONDS
at a time into a 2 MB receive buffer (so that a burst cannot hide a receiver that falls behind),
their traps encoded before they start (trapgen --prebuilt: building a trap with net-snmp costs a
sender about 5 us of CPU, a good part of what the receiver spends on it) and the senders at nice 10,
so that they do not take the receiver's cores from it (a rate one of them falls 5% behind on counts
as not reached); one scaling entry per N against N times the one-worker rate. The kernel hands each
sender (address and port) to one worker's socket by a hash: with a few senders the shares come out
unequal and the figure would measure the hash (128 senders over four sockets left the busiest with
about a sixth more than its share, losing traps while the others had room), so the senders are many
(16 x 64 source ports), as the devices of a network are.

The kernel's floor: the whole receiver (one worker, journal and store on) at FLOOR_RATE against a
bare recvmmsg loop that only counts (bench/trapstorm/recvmmsg_loop.cpp), on the scaling traffic.

Those are bursts. Sustained: the same senders for SUSTAINED_SECONDS, loss-free only when every trap
is stored SUSTAINED_DRAIN_S after the traffic ended and the journal never held more than
SUSTAINED_LAG_S seconds of the traffic waiting, for 1, 2 and 4 workers on SQLite (against N x one
worker, and four workers against SQLite's own prepared insert loop) and for 1 and 4 workers into a
durable PostgreSQL server with DELIVERY_CONNECTIONS=4; every search bounded by SUSTAINED_PROBES
runs and all of them by SUSTAINED_BUDGET_S.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests/e2e"))


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def cpu_seconds(pid, children=False):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / os.sysconf("SC_CLK_TCK")


V3_ENGINE = "0x8000000001020304"
V3_USER = ("storm", "SHA", "storm-auth-1", "AES", "storm-priv-1")
V3_ARGS = ["-v", "3", "-u", V3_USER[0], "-l", "authPriv", "-a", V3_USER[1], "-A", V3_USER[2], "-x", V3_USER[3],
           "-X", V3_USER[4], "-e", V3_ENGINE]
V3_CREATE = "createUser -e %s %s %s %s %s %s\n" % ((V3_ENGINE,) + V3_USER)
CLIENT_DIR = tempfile.mkdtemp(prefix="fm-storm-snmp.")  # net-snmp's clients' state, not /var/lib/snmp
NETSNMP_ENV = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=CLIENT_DIR, SNMPCONFPATH=CLIENT_DIR)


def send(build, port, count, rate, first=1, extra=()):
    """Runs trapgen; returns what it printed (informs: answered counts and rate)."""
    p = subprocess.run([os.path.join(build, "bench/trapstorm/trapgen"), "--target", "127.0.0.1:%d" % port,
                        "--count", str(count), "--rate", str(rate), "--first-id", str(first)] + list(extra),
                       stderr=subprocess.PIPE, text=True, env=NETSNMP_ENV)
    if p.returncode != 0 and "--inform" not in extra:
        raise RuntimeError("trapgen failed: " + p.stderr)
    return p.stderr


def inform_figures(text):
    m = re.search(r"(\d+) informs, (\d+) answered, (\d+) unanswered in ([\d.]+) s", text)
    sent, answered, unanswered, seconds = int(m.group(1)), int(m.group(2)), int(m.group(3)), float(m.group(4))
    return sent, answered, seconds


def settle(pid, children=False, quiet=1.0, limit=120):
    """Waits until the process has used no CPU for `quiet` seconds; returns its CPU seconds."""
    last = cpu_seconds(pid, children)
    still = 0.0
    deadline = time.time() + limit
    while still < quiet and time.time() < deadline:
        time.sleep(0.2)
        now = cpu_seconds(pid, children)
        still = still + 0.2 if now == last else 0.0
        last = now
    return last


def counters_now(proc, out):
    before = open(out.name).read().count("counters:")
    proc.send_signal(signal.SIGUSR1)
    while open(out.name).read().count("counters:") == before:
        time.sleep(0.02)
    line = [l for l in open(out.name).read().splitlines() if "counters:" in l][-1]
    return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line)}


def start_senders(build, port, count, rate, senders, sources=1, devices=False):
    """`senders` trapgen processes at once, each sending from `sources` source ports in turn
    (every port a sender of its own to the receiver), `count` traps in all, encoded before the
    sending starts. Each sends in bursts of a millisecond: a wake-up per trap in every sender
    would take the cores the receiver's workers are measured on. They run at nice 10, so that a
    core both want goes to the receiver's thread: the load must not take the time of what it
    loads. `devices`: every source port from an address of its own (127.1.0.1 on), as that many
    devices. Returns the processes (see senders_done)."""
    return [subprocess.Popen(["nice", "-n", "10", os.path.join(build, "bench/trapstorm/trapgen"),
                              "--target", "127.0.0.1:%d" % port,
                              "--count", str(count // senders), "--rate", str(max(rate // senders, 1)), "--pace-ms", "1",
                              "--sources", str(sources), "--prebuilt",
                              "--first-id", str(1 + k * 10000000)] +
                             (["--source-base", "127.1.%d.1" % k] if devices else []), stderr=subprocess.PIPE,
                             text=True, env=NETSNMP_ENV) for k in range(senders)]


def senders_done(procs):
    """Waits for the senders; returns the longest time one of them took for its traps (seconds)."""
    longest = 0.0
    for p in procs:
        _, err = p.communicate()
        m = re.search(r"(\d+) traps in ([\d.]+) s", err)
        if p.returncode != 0 or not m:
            raise RuntimeError("trapgen failed: " + err)
        longest = max(longest, float(m.group(2)))
    return longest


def send_many(build, port, count, rate, senders, sources=1):
    return senders_done(start_senders(build, port, count, rate, senders, sources))


def set_keys(path, values):
    """Sets KEY=VALUE lines in a settings file, replacing those already there (the first line of
    a key is the one read)."""
    lines = [l for l in open(path).read().splitlines() if l.split("=", 1)[0].strip() not in values]
    with open(path, "w") as f:
        f.write("\n".join(lines + ["%s=%s" % kv for kv in values.items()]) + "\n")


def start_receiver(build, runlog_level=3, users=None, workers=1, rcvbuf=None, journal="on", pg=None,
                   trap_log="unmatched", more=None, devices=None):
    """fm_trapreceiver in a root of its own, listening; returns (process, its output file, root,
    port). `more`: further settings of trapreceiver.cfg; `devices`: (senders, sources) to add as
    devices of the sample type, one per source address of start_senders(devices=True) (each under
    the NE the traps name, NE=7)."""
    port = free_port()
    root = tempfile.mkdtemp(prefix="fm-storm.")
    subprocess.run([os.path.join(SOURCE, "scripts/make-demo-root.sh"), root, build, str(port)], check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(root, "etc/conf/settings.cfg"), "w") as f:
        f.write("RUNLOG_LEVEL=%d\n" % runlog_level)
    settings = {"RECEIVE_WORKERS": workers, "JOURNAL": journal, "TRAP_LOG": trap_log}
    if rcvbuf:
        settings["RCVBUF_BYTES"] = rcvbuf
    settings.update(more or {})
    set_keys(os.path.join(root, "etc/conf/trapreceiver.cfg"), settings)
    if pg is not None:
        pg.use_for(root, SOURCE)
    if devices:
        seed = os.path.join(root, "storm_devices.sql")
        with open(seed, "w") as f:
            f.write("insert into tbl_comm_device (DevID, DevType, FDN, SourceIP) values\n" + ",\n".join(
                "(%d, 12, 'NE=7', '127.1.%d.%d')" % (1000 + k * 256 + j, k, 1 + j)
                for k in range(devices[0]) for j in range(devices[1])) + ";\n")
        subprocess.run([os.path.join(SOURCE, "scripts/fmdb-init"), "--root", root, "--seed", seed], check=True,
                       stdout=subprocess.DEVNULL)
    if users:
        path = os.path.join(root, "etc/conf/snmpusers.cfg")
        with open(path, "w") as f:
            f.write(users)
        os.chmod(path, 0o600)
    env = dict(os.environ, OVIX_ROOT=root)
    out = open(os.path.join(root, "receiver.out"), "w+")
    proc = subprocess.Popen([os.path.join(build, "apps/fm_trapreceiver/fm_trapreceiver"), "--stats", "0"],
                            env=env, stdout=out, stderr=subprocess.STDOUT)
    while "listening on" not in open(out.name).read():
        if proc.poll() is not None:
            raise RuntimeError("fm_trapreceiver did not start: " + open(out.name).read())
        time.sleep(0.05)
    return proc, out, root, port


def stop_receiver(proc, out, root):
    """Stops the receiver; returns its last counters."""
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=60)
    line = [l for l in open(out.name).read().splitlines() if "counters:" in l][-1]
    shutil.rmtree(root, ignore_errors=True)
    return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line)}


def receiver_run(build, count, rate, runlog_level=3, seconds=None, extra=(), users=None, informs=False,
                 workers=1, senders=1, sources=1, rcvbuf=None, journal="on", pg=None, trap_log="unmatched"):
    proc, out, root, port = start_receiver(build, runlog_level, users, workers, rcvbuf, journal, pg, trap_log)
    before = cpu_seconds(proc.pid)
    if seconds:
        count = int(rate * seconds)
    start = time.time()
    send_seconds = None
    if senders > 1:
        count -= count % senders
        send_seconds = send_many(build, port, count, rate, senders, sources)
        text = ""
    else:
        text = send(build, port, count, rate, extra=extra)
    sent_in = time.time() - start
    # Stored means committed to the database: wait until nothing waits in the journal and nothing
    # more arrives (a lossy run never receives them all).
    deadline = time.time() + 300
    last = -1
    while time.time() < deadline:
        c = counters_now(proc, out)
        if c["waiting"] == 0 and c.get("traprecordswaiting", 0) == 0 and (c["received"] >= count or c["received"] == last):
            break
        last = c["received"]
        time.sleep(0.2)
    stored_in = time.time() - start
    used = settle(proc.pid) - before
    c = stop_receiver(proc, out, root)
    out = {"sent": count, "received": c["received"], "stored": c["stored"], "lost": count - c["stored"],
           "ns_per_trap": used * 1e9 / max(c["stored"], 1), "send_ns": sent_in * 1e9 / max(count, 1),
           "store_ns": stored_in * 1e9 / max(c["stored"], 1), "send_seconds": send_seconds}
    if informs:
        sent, answered, secs = inform_figures(text)
        out.update(received=answered, lost=sent - answered, per_second=answered / max(secs, 1e-9),
                   ns_per_trap=secs * 1e9 / max(answered, 1), stored=c["stored"])
    return out


# snmptrapd at its best as a receiver that still parses and logs every trap: no name lookups of
# senders (-n), no handlers, and no NOTIFICATION-LOG-MIB table of the traps received kept in
# memory (dontRetainLogs, the same flag as doNotRetainNotificationLogs), with the receive buffer
# fm_trapreceiver has (serverRecvBuf; the kernel caps it at net.core.rmem_max). doNotLogTraps
# would leave nothing to count the traps by, and net-snmp 5.9.3 logs them all the same.
TUNED_TEXT = "-n -Lf, dontRetainLogs, serverRecvBuf 16 MB"
TUNED_CONF = "dontRetainLogs yes\n[snmp] serverRecvBuf 16777216\n"


def snmptrapd_run(count, rate, build, handler=False, extra=(), users=None, informs=False, tuned=False):
    port = free_port()
    d = tempfile.mkdtemp(prefix="fm-trapd.")
    conf = os.path.join(d, "snmptrapd.conf")
    with open(conf, "w") as f:
        f.write("disableAuthorization yes\n")
        if users:
            f.write(users)
        if handler:
            f.write("traphandle default /bin/true\n")
        if tuned:
            f.write(TUNED_CONF)
    log = os.path.join(d, "traps.log")
    args = ["snmptrapd", "-f", "-C", "-c", conf, "-Lf", log, "udp:127.0.0.1:%d" % port]
    if not handler:
        args.insert(1, "-n")
    env = dict(os.environ, TZ="UTC", MIBS="", SNMP_PERSISTENT_DIR=d, SNMPCONFPATH=d)
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    before = cpu_seconds(proc.pid, children=handler)
    text = send(build, port, count, rate, extra=extra)
    used = settle(proc.pid, children=handler) - before
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=60)
    got = open(log, errors="replace").read().count("99999.1.1") if not handler else count  # one child per trap
    shutil.rmtree(d, ignore_errors=True)
    out = {"sent": count, "received": got, "lost": count - got, "ns_per_trap": used * 1e9 / max(got, 1)}
    if informs:
        sent, answered, secs = inform_figures(text)
        out.update(received=answered, lost=sent - answered, per_second=answered / max(secs, 1e-9),
                   ns_per_trap=secs * 1e9 / max(answered, 1))
    return out


def gosnmp_run(build, count, rate):
    """gosnmp's TrapListener (bench/trapstorm/gosnmp_listener.go) on the same traffic: its CPU time
    per trap it decoded and counted, measured from outside as snmptrapd's is."""
    port = free_port()
    proc = subprocess.Popen([os.path.join(build, "bench/trapstorm/gosnmp_listener"), str(port)],
                            stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "ready":
        proc.kill()
        raise RuntimeError("gosnmp_listener did not start")
    before = cpu_seconds(proc.pid)
    send(build, port, count, rate)
    used = settle(proc.pid) - before
    proc.send_signal(signal.SIGTERM)
    line = proc.stdout.readline().strip()
    proc.wait(timeout=60)
    if not line.isdigit():
        raise RuntimeError("gosnmp_listener gave no count (exit status %s)" % proc.returncode)
    got = int(line)
    return {"sent": count, "received": got, "lost": count - got, "ns_per_trap": used * 1e9 / max(got, 1)}


def netsnmp_loop_run(build, count, rate):
    port = free_port()
    proc = subprocess.Popen([os.path.join(build, "bench/trapstorm/netsnmp_loop"), str(port), str(count)],
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    send(build, port, count, rate)
    got, ns = proc.stdout.readline().split()
    proc.wait(timeout=60)
    return {"sent": count, "received": int(got), "lost": count - int(got), "ns_per_trap": float(ns)}


def recvmmsg_loop_run(build, count, rate, senders, sources, rcvbuf):
    """The kernel's floor (bench/trapstorm/recvmmsg_loop.cpp): a bare recvmmsg loop that only
    counts, on the same traffic as the receiver's scaling runs."""
    port = free_port()
    proc = subprocess.Popen([os.path.join(build, "bench/trapstorm/recvmmsg_loop"), str(port), str(count), str(rcvbuf)],
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    send_many(build, port, count, rate, senders, sources)
    got, ns = proc.stdout.readline().split()
    proc.wait(timeout=60)
    return {"sent": count, "received": int(got), "lost": count - int(got), "ns_per_trap": float(ns)}


def loss_free_rate(build, workers, senders, sources, seconds, start):
    """The highest rate (traps/s) at which every trap is stored: doubling, then halving the step.
    A rate the senders could not keep (one of them 5% late) does not count as reached."""
    def clean(rate):
        r = receiver_run(build, int(rate * seconds), rate, workers=workers, senders=senders, sources=sources,
                         rcvbuf=2 << 20)
        return r["lost"] == 0 and r["send_seconds"] <= seconds * 1.05
    low, high = 0, start
    while clean(high) and high < 4000000:
        low, high = high, high * 2
    for _ in range(4):
        mid = (low + high) // 2
        if clean(mid):
            low = mid
        else:
            high = mid
    return low


def sustained_run(build, workers, rate, seconds, senders, sources, lag_seconds, drain_seconds, pg=None, more=None):
    """`seconds` of traffic at `rate` into a receiver with `workers` workers. Loss-free when every
    trap is stored by `drain_seconds` after the traffic ended, the journal's waiting count never
    grew past `lag_seconds` of the traffic (rate x lag_seconds) and the senders kept the rate (5%).
    A run whose journal passes the bound is stopped there. Returns the figures of the run."""
    proc, out, root, port = start_receiver(build, workers=workers, rcvbuf=2 << 20, pg=pg, more=more,
                                           devices=(senders, sources))
    count = int(rate * seconds)
    count -= count % senders
    bound = int(rate * lag_seconds)
    procs = start_senders(build, port, count, rate, senders, sources, devices=True)
    peak, over = 0, False
    while any(p.poll() is None for p in procs):
        c = counters_now(proc, out)
        peak = max(peak, c["waiting"] + c.get("traprecordswaiting", 0))
        if peak > bound:
            over = True
            for p in procs:
                p.kill()
            break
        time.sleep(0.5)
    ended = time.time()
    send_seconds = None if over else senders_done(procs)
    if over:
        for p in procs:
            p.wait()
    c = counters_now(proc, out)
    while not over and c["stored"] < count and time.time() < ended + drain_seconds:
        time.sleep(0.1)
        c = counters_now(proc, out)
        peak = max(peak, c["waiting"] + c.get("traprecordswaiting", 0))
    stored_in_time = c["stored"]
    stop_receiver(proc, out, root)
    clean = (not over and stored_in_time == count and peak <= bound and send_seconds is not None
             and send_seconds <= seconds * 1.05)
    return {"rate": rate, "sent": count, "stored": stored_in_time, "peak": peak, "bound": bound, "over": over,
            "send_seconds": send_seconds, "clean": clean}


def sustained_rate(build, workers, senders, sources, seconds, start, probes, deadline, lag_seconds, drain_seconds,
                   pg_factory=None, more=None):
    """The highest sustained loss-free rate found in at most `probes` runs, none begun after
    `deadline` (time.time()): from `start`, up by half while clean, then halving the interval.
    Returns (rate, the journal's peak at that rate, whether the search was cut short)."""
    low, high, rate, peak_at_low = 0, None, start, 0
    for k in range(probes):
        if time.time() + seconds + drain_seconds + 10 > deadline:
            return low, peak_at_low, True
        pg = pg_factory() if pg_factory else None
        try:
            r = sustained_run(build, workers, rate, seconds, senders, sources, lag_seconds, drain_seconds, pg, more)
        finally:
            if pg is not None:
                pg.remove()
        print("    %d workers at %d/s for %gs: %s, %d of %d stored by %gs after, journal peak %d (bound %d)%s"
              % (workers, rate, seconds, "loss-free" if r["clean"] else "not loss-free", r["stored"], r["sent"],
                 drain_seconds, r["peak"], r["bound"],
                 " (stopped: over the bound)" if r["over"] else
                 "" if r["send_seconds"] is None or r["send_seconds"] <= seconds * 1.05 else
                 " (senders took %.1fs)" % r["send_seconds"]), flush=True)
        if r["clean"]:
            low, peak_at_low = rate, r["peak"]
        else:
            high = rate
        if high is not None and high - low <= max(high // 20, 1):
            break
        rate = int(rate * 1.5) if high is None else (low + high) // 2
    return low, peak_at_low, False


def sqlite_ceiling(build):
    """Rows per second of a plain prepared insert loop in one thread storing alarm rows into the
    same table (bench/alarm_writer_bench.cpp, alarm_writer_sqlite_5k/baseline): SQLite's own
    ceiling for the rows on this machine, the best of three."""
    exe = os.path.join(build, "bench/alarm_writer_bench")
    path = tempfile.mktemp(prefix="fm-storm-ceiling.", suffix=".json")
    subprocess.run([exe, "--benchmark_filter=^alarm_writer_sqlite_5k/baseline/", "--benchmark_repetitions=3",
                    "--benchmark_out=" + path, "--benchmark_out_format=json"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, FM_BENCH_PG="off"))
    runs = [b for b in json.load(open(path))["benchmarks"] if b.get("run_type") == "iteration"]
    os.unlink(path)
    return max(b["items_per_second"] for b in runs)


# The entries run.py writes, in order; STORM_ENTRIES (names joined by ",") picks some of them and
# runs only what they need. trapstorm_workers_scaling_N and trapstorm_sustained_scaling_N stand for
# every scaling entry of their kind.
ENTRIES = ["trapstorm_vs_snmptrapd", "trapstorm_vs_netsnmp_loop", "trapstorm_vs_traphandle", "trapstorm_logging_cost",
           "trapstorm_journal_cost", "trapstorm_trap_log_all_cost", "trapstorm_v3_vs_snmptrapd", "informs_answered_vs_snmptrapd",
           "trapstorm_vs_gosnmp", "trapstorm_vs_snmptrapd_tuned", "trapstorm_vs_kernel_floor",
           "trapstorm_workers_scaling_N",
           "trapstorm_sustained_scaling_N", "trapstorm_sustained_sqlite_ceiling", "trapstorm_sustained_pg_scaling_4",
           "trapstorm_pg_soak_keeps_up"]
SCALING = re.compile(r"trapstorm_(workers|sustained)_scaling_\d+")


def chosen_entries():
    """The entry names STORM_ENTRIES asks for (all when unset); exits naming the ones unknown."""
    names = [n.strip() for n in os.environ.get("STORM_ENTRIES", "").split(",") if n.strip()]
    unknown = [n for n in names if n not in ENTRIES and not SCALING.fullmatch(n)]
    if unknown:
        sys.exit("run.py: STORM_ENTRIES: unknown entr%s %s (known: %s)"
                 % ("y" if len(unknown) == 1 else "ies", ", ".join(unknown), ", ".join(ENTRIES)))
    return set(names)


def main():
    build, out = sys.argv[1], sys.argv[2]
    traps = int(os.environ.get("TRAPS", "200000"))
    rate = int(os.environ.get("RATE", "60000"))
    handler_traps = int(os.environ.get("HANDLER_TRAPS", "2000"))
    soak_seconds = int(os.environ.get("SOAK_SECONDS", "60"))
    soak_rate = int(os.environ.get("SOAK_RATE", "50000"))
    v3_traps = int(os.environ.get("V3_TRAPS", "50000"))
    v3_rate = int(os.environ.get("V3_RATE", "20000"))
    informs = int(os.environ.get("INFORMS", "20000"))
    window = os.environ.get("INFORM_WINDOW", "32")
    cost_pairs = int(os.environ.get("COST_PAIRS", "3"))
    peer_pairs = int(os.environ.get("PEER_PAIRS", "3"))
    chosen = chosen_entries()

    def want(*names):
        return not chosen or any(n in chosen for n in names)

    # The machine's speed drifts over minutes: each comparison of two runs runs them in turns, a
    # few times, and takes the pair with the median ratio, not two runs minutes apart.
    def median_pair(what, first, second, times):
        pairs = []
        for _ in range(max(times, 1)):
            pair = (first(), second())
            pairs.append(pair)
            print("%s: %.2f vs %.2f us/trap: %.3f" % (what, pair[0]["ns_per_trap"] / 1000, pair[1]["ns_per_trap"] / 1000,
                                                     pair[0]["ns_per_trap"] / pair[1]["ns_per_trap"]), flush=True)
        pairs.sort(key=lambda pair: pair[0]["ns_per_trap"] / pair[1]["ns_per_trap"])
        return pairs[len(pairs) // 2]

    rows, entries = [], []

    def entry(name, ours_text, baseline_text, ours_run, baseline_run, goal, **extra):
        e = {"name": name, "ours": ours_text, "baseline": baseline_text, "ours_ns": ours_run["ns_per_trap"],
             "baseline_ns": baseline_run["ns_per_trap"], "ratio": ours_run["ns_per_trap"] / baseline_run["ns_per_trap"],
             "goal": goal}
        e.update(extra)
        entries.append(e)

    ours_text = "fm_trapreceiver (dispatched, validated, stored)"
    if want("trapstorm_vs_snmptrapd", "trapstorm_vs_netsnmp_loop", "trapstorm_vs_traphandle"):
        ours, loop = median_pair("receiver vs net-snmp loop", lambda: receiver_run(build, traps, rate),
                                 lambda: netsnmp_loop_run(build, traps, rate), int(os.environ.get("LOOP_PAIRS", "5")))
        rows += [("fm_trapreceiver", ours), ("net-snmp receive loop", loop)]
        if want("trapstorm_vs_snmptrapd"):
            trapd = snmptrapd_run(traps, rate, build)
            rows.append(("snmptrapd -n -Lf", trapd))
            entry("trapstorm_vs_snmptrapd", ours_text, "snmptrapd -n -Lf", ours, trapd, round(1 / 3, 3))
        if want("trapstorm_vs_netsnmp_loop"):
            entry("trapstorm_vs_netsnmp_loop", ours_text, "net-snmp receive loop", ours, loop, 0.8)
        if want("trapstorm_vs_traphandle"):
            handler = snmptrapd_run(handler_traps, min(rate, 500), build, handler=True)
            rows.append(("snmptrapd traphandle", handler))
            entry("trapstorm_vs_traphandle", "fm_trapreceiver", "snmptrapd traphandle", ours, handler, 1.0)
    if want("trapstorm_logging_cost"):
        logged, quiet = median_pair("run log on vs off", lambda: receiver_run(build, traps, rate),
                                    lambda: receiver_run(build, traps, rate, runlog_level=0), cost_pairs)
        rows.append(("fm_trapreceiver, run log off", quiet))
        entry("trapstorm_logging_cost", "fm_trapreceiver with its run log", "fm_trapreceiver, run log off", logged,
              quiet, 1.15)
    if want("trapstorm_journal_cost"):
        # The journal's cost without the run log's, which would dominate both sides.
        journal_on, journal_off = median_pair(
            "journal on vs off (run log off)", lambda: receiver_run(build, traps, rate, runlog_level=0),
            lambda: receiver_run(build, traps, rate, runlog_level=0, journal="off"), cost_pairs)
        rows += [("fm_trapreceiver, log off, journal on", journal_on),
                 ("fm_trapreceiver, log off, JOURNAL=off", journal_off)]
        entry("trapstorm_journal_cost", "fm_trapreceiver with its journal (run log off)",
              "fm_trapreceiver, JOURNAL=off (run log off)", journal_on, journal_off, 1.15, lost=journal_on["lost"])
    if want("trapstorm_trap_log_all_cost"):
        # A trap record of every trap (TRAP_LOG=all) against records of unmatched traps only (none
        # here: every trap makes an alarm), both with the run log off.
        records_all, records_unmatched = median_pair(
            "TRAP_LOG=all vs unmatched (run log off)",
            lambda: receiver_run(build, traps, rate, runlog_level=0, trap_log="all"),
            lambda: receiver_run(build, traps, rate, runlog_level=0), cost_pairs)
        rows.append(("fm_trapreceiver, log off, TRAP_LOG=all", records_all))
        entry("trapstorm_trap_log_all_cost", "fm_trapreceiver, TRAP_LOG=all (a record of every trap)",
              "fm_trapreceiver, TRAP_LOG=unmatched (run log off)", records_all, records_unmatched, 1.8,
              lost=records_all["lost"])
    # Other receivers at their best, each in turns with fm_trapreceiver (journal and store on) on
    # the same traffic.
    peer_text = "fm_trapreceiver (dispatched, validated, journaled, stored)"
    if want("trapstorm_vs_gosnmp"):
        ours_go, gosnmp = median_pair("receiver vs gosnmp TrapListener", lambda: receiver_run(build, traps, rate),
                                      lambda: gosnmp_run(build, traps, rate), peer_pairs)
        rows += [("fm_trapreceiver (beside gosnmp)", ours_go), ("gosnmp TrapListener, parse and count", gosnmp)]
        entry("trapstorm_vs_gosnmp", peer_text, "gosnmp TrapListener (every trap decoded and counted)", ours_go, gosnmp,
              0.4, lost=ours_go["lost"], baseline_lost=gosnmp["lost"])
    if want("trapstorm_vs_snmptrapd_tuned"):
        ours_tuned, tuned = median_pair("receiver vs snmptrapd tuned", lambda: receiver_run(build, traps, rate),
                                        lambda: snmptrapd_run(traps, rate, build, tuned=True), peer_pairs)
        rows += [("fm_trapreceiver (beside snmptrapd tuned)", ours_tuned), ("snmptrapd tuned", tuned)]
        entry("trapstorm_vs_snmptrapd_tuned", peer_text, "snmptrapd " + TUNED_TEXT, ours_tuned, tuned, 0.4,
              lost=ours_tuned["lost"], baseline_lost=tuned["lost"])
    if want("trapstorm_vs_kernel_floor"):
        # The whole receiver (one worker, journal and store on) at FLOOR_RATE against a bare recvmmsg
        # loop on the same traffic of the scaling runs, FLOOR_PAIRS times in turns.
        floor_rate = int(os.environ.get("FLOOR_RATE", "550000"))
        floor_count = int(floor_rate * float(os.environ.get("FLOOR_SECONDS", "5")))
        floor_count -= floor_count % 16
        ours_floor, floor = median_pair(
            "receiver vs bare recvmmsg loop at %d/s" % floor_rate,
            lambda: receiver_run(build, floor_count, floor_rate, senders=16, sources=64, rcvbuf=2 << 20),
            lambda: recvmmsg_loop_run(build, floor_count, floor_rate, 16, 64, 2 << 20),
            int(os.environ.get("FLOOR_PAIRS", "3")))
        rows += [("fm_trapreceiver at %d/s" % floor_rate, ours_floor), ("bare recvmmsg loop", floor)]
        entry("trapstorm_vs_kernel_floor", "fm_trapreceiver, one worker, journal and SQLite store on, %d/s" % floor_rate,
              "bare recvmmsg loop counting the same traps", ours_floor, floor, 2.5, lost=ours_floor["lost"],
              baseline_lost=floor["lost"])
    soak = None
    if soak_seconds > 0 and want("trapstorm_pg_soak_keeps_up"):
        from pg_server import PgServer
        soak = receiver_run(build, 0, soak_rate, runlog_level=1, seconds=soak_seconds, pg=PgServer(durable=True))
        rows.append(("fm_trapreceiver soak PostgreSQL %d/s x %ds" % (soak_rate, soak_seconds), soak))
    if want("trapstorm_v3_vs_snmptrapd"):
        v3 = ["--"] + V3_ARGS
        # In turns too: one run of each gave 0.26 to 0.36 here from one minute to the next.
        ours_v3, trapd_v3 = median_pair(
            "receiver vs snmptrapd, SNMPv3 authPriv",
            lambda: receiver_run(build, v3_traps, v3_rate, extra=v3, users=V3_CREATE),
            lambda: snmptrapd_run(v3_traps, v3_rate, build, extra=v3, users=V3_CREATE),
            int(os.environ.get("V3_PAIRS", "3")))
        rows += [("fm_trapreceiver v3 authPriv SHA/AES", ours_v3), ("snmptrapd -n -Lf v3 authPriv SHA/AES", trapd_v3)]
        entry("trapstorm_v3_vs_snmptrapd", "fm_trapreceiver, SNMPv3 authPriv SHA/AES (stored)",
              "snmptrapd -n -Lf, same user", ours_v3, trapd_v3, round(1 / 3, 3))
    if want("informs_answered_vs_snmptrapd"):
        inform_args = ["--inform", "--window", window, "--timeout-ms", "2000", "--retries", "5"]
        ours_inf = receiver_run(build, informs, 0, extra=inform_args, informs=True)
        trapd_inf = snmptrapd_run(informs, 0, build, extra=inform_args, informs=True)
        rows += [("fm_trapreceiver v2c informs (us/answer)", ours_inf),
                 ("snmptrapd v2c informs (us/answer)", trapd_inf)]
        # Time per answered inform, the inverse of answered informs per second.
        entry("informs_answered_vs_snmptrapd", "fm_trapreceiver, v2c informs answered once durable",
              "snmptrapd answering the same informs", ours_inf, trapd_inf, 1.0)
        print("informs: fm_trapreceiver %.0f answered/s (%d unanswered, %d stored), snmptrapd %.0f answered/s "
              "(%d unanswered)" % (ours_inf["per_second"], ours_inf["lost"], ours_inf["stored"],
                                   trapd_inf["per_second"], trapd_inf["lost"]))

    cores = os.cpu_count() or 1
    scale_seconds = float(os.environ.get("SCALE_SECONDS", "3"))
    scale_senders = int(os.environ.get("SCALE_SENDERS", "16"))
    scale_sources = int(os.environ.get("SCALE_SOURCES", "64"))
    # Each worker needs a core, and the senders and the store's writer need some of their own.
    wanted = [int(n) for n in os.environ.get("SCALE_WORKERS", "1,2,4").split(",") if n]
    scale_workers = [n for n in wanted if n == 1 or 2 * n + 2 <= cores]
    scaling = [n for n in scale_workers
               if n > 1 and want("trapstorm_workers_scaling_N", "trapstorm_workers_scaling_%d" % n)]
    free_rates = {}
    if scaling:
        print("cores: %d; loss-free rates of a %gs burst for %s workers"
              % (cores, scale_seconds, ",".join(map(str, [1] + scaling))))
    # One search gives the machine's mood of that minute as much as the receiver's rate (the same
    # search went from 85,000 to 160,000 traps/s for one worker in consecutive runs here): each N
    # takes the median of SCALE_SEARCHES searches.
    searches = max(int(os.environ.get("SCALE_SEARCHES", "3")), 1)
    for n in [1] + scaling if scaling else []:
        found = sorted(loss_free_rate(build, n, scale_senders, scale_sources, scale_seconds,
                                      free_rates.get(1, 20000) * max(n // 2, 1)) for _ in range(searches))
        free_rates[n] = found[len(found) // 2]
        print("  %d workers: %d traps/s without loss in a burst (searches: %s)"
              % (n, free_rates[n], ", ".join(map(str, found))),
              flush=True)

    # Sustained: SUSTAINED_SECONDS (60) of traffic per run, loss-free only when every trap is stored
    # SUSTAINED_DRAIN_S (5) after the traffic ended and the journal never held more than
    # SUSTAINED_LAG_S (1) seconds of traffic waiting; at most SUSTAINED_PROBES (5) runs for each
    # search and none begun past SUSTAINED_BUDGET_S (2400) of all sustained searches together.
    sus_seconds = float(os.environ.get("SUSTAINED_SECONDS", "60"))
    sus_drain = float(os.environ.get("SUSTAINED_DRAIN_S", "5"))
    sus_lag = float(os.environ.get("SUSTAINED_LAG_S", "1"))
    sus_probes = int(os.environ.get("SUSTAINED_PROBES", "5"))
    sus_start = int(os.environ.get("SUSTAINED_START", "200000"))
    sus_deadline = time.time() + float(os.environ.get("SUSTAINED_BUDGET_S", "2400"))
    sus_scaling = [n for n in scale_workers
                   if n > 1 and want("trapstorm_sustained_scaling_N", "trapstorm_sustained_scaling_%d" % n)]
    four = 4 in scale_workers
    want_ceiling = four and want("trapstorm_sustained_sqlite_ceiling")
    want_pg = four and want("trapstorm_sustained_pg_scaling_4")
    sqlite_ns = sorted(set(([1] + sus_scaling if sus_scaling else []) + ([1, 4] if want_ceiling else [])))
    sustained, peaks, cut = {}, {}, []

    def search(key, n, start, pg_factory=None, more=None):
        rate, peak, short = sustained_rate(build, n, scale_senders, scale_sources, sus_seconds, max(start, 1000),
                                           sus_probes, sus_deadline, sus_lag, sus_drain, pg_factory, more)
        sustained[key], peaks[key] = rate, peak
        if short:
            cut.append(key)
        print("  %s, %d workers: %d traps/s sustained without loss, journal peak %d%s"
              % (key[0], n, rate, peak, " (search cut short by SUSTAINED_BUDGET_S)" if short else ""), flush=True)

    if sqlite_ns or want_pg:
        print("sustained loss-free rates (%gs of traffic, all stored %gs after it, journal bound %gs of traffic)"
              % (sus_seconds, sus_drain, sus_lag), flush=True)
    for n in sqlite_ns:
        one = sustained.get(("SQLite", 1), 0)
        start = free_rates.get(n, sus_start) if n == 1 else n * one if one else sus_start * n
        search(("SQLite", n), n, start)
    if want_pg:
        from pg_server import PgServer
        pg_more = {"DELIVERY_CONNECTIONS": 4}
        for n in (1, 4):
            one = sustained.get(("PostgreSQL", 1), 0)
            search(("PostgreSQL", n), n, n * one if one else sustained.get(("SQLite", 1), sus_start),
                   lambda: PgServer(durable=True), pg_more)
    # Time per trap at the sustained rate of N workers against the one-worker time divided by N.
    for n in sus_scaling:
        one, many = max(sustained[("SQLite", 1)], 1), max(sustained[("SQLite", n)], 1)
        entries.append({"name": "trapstorm_sustained_scaling_%d" % n,
                        "ours": "fm_trapreceiver, RECEIVE_WORKERS=%d, SQLite, sustained loss-free rate" % n,
                        "baseline": "%d x the sustained loss-free rate of one worker" % n,
                        "ours_ns": 1e9 / many, "baseline_ns": 1e9 / (n * one), "ratio": (n * one) / many,
                        "goal": 1.25, "journal_peak": peaks[("SQLite", n)], "journal_peak_one": peaks[("SQLite", 1)]})
    if want_ceiling:
        # SQLite takes one writer: four workers' sustained rate against SQLite's own ceiling for
        # the rows, a plain prepared insert loop in one thread (goal: at least 0.8 x of it).
        ceiling = sqlite_ceiling(build)
        many = max(sustained[("SQLite", 4)], 1)
        print("  SQLite prepared insert loop, one thread: %d rows/s" % ceiling)
        entries.append({"name": "trapstorm_sustained_sqlite_ceiling",
                        "ours": "fm_trapreceiver, RECEIVE_WORKERS=4, SQLite, sustained loss-free rate",
                        "baseline": "sqlite3 prepared insert loop of alarm rows, one thread",
                        "ours_ns": 1e9 / many, "baseline_ns": 1e9 / ceiling, "ratio": ceiling / many, "goal": 1.25,
                        "journal_peak": peaks[("SQLite", 4)]})
    if want_pg:
        one, many = max(sustained[("PostgreSQL", 1)], 1), max(sustained[("PostgreSQL", 4)], 1)
        entries.append({"name": "trapstorm_sustained_pg_scaling_4",
                        "ours": "fm_trapreceiver, RECEIVE_WORKERS=4, PostgreSQL DELIVERY_CONNECTIONS=4, sustained",
                        "baseline": "4 x the sustained rate of one worker (DELIVERY_CONNECTIONS=4)",
                        "ours_ns": 1e9 / many, "baseline_ns": 1e9 / (4 * one), "ratio": (4 * one) / many,
                        "goal": 1.25, "journal_peak": peaks[("PostgreSQL", 4)]})
    if cut:
        print("sustained: searches cut short by SUSTAINED_BUDGET_S: %s"
              % ", ".join("%s %d workers" % key for key in cut))

    print("%-40s %10s %10s %8s %12s" % ("receiver", "sent", "received", "lost", "us/trap"))
    for name, r in rows:
        print("%-40s %10d %10d %8d %12.2f" % (name, r["sent"], r["received"], r["lost"], r["ns_per_trap"] / 1000))
    # Time per trap at the loss-free rate against the one-worker time divided by N: within 1/0.8
    # when N workers take at least 0.8 x N x the one-worker rate.
    one = max(free_rates.get(1, 0), 1)
    for n in scaling:
        entries.append({"name": "trapstorm_workers_scaling_%d" % n,
                        "ours": "fm_trapreceiver, RECEIVE_WORKERS=%d, loss-free rate of a %gs burst" % (n, scale_seconds),
                        "baseline": "%d x the burst loss-free rate of one worker" % n,
                        "ours_ns": 1e9 / max(free_rates[n], 1), "baseline_ns": 1e9 / (n * one),
                        "ratio": (n * one) / max(free_rates[n], 1), "goal": 1.25})
    if soak:
        print("soak: %d of %d traps stored, %d lost; sent in %.1f s, all stored after %.1f s"
              % (soak["stored"], soak["sent"], soak["lost"], soak["send_ns"] * soak["sent"] / 1e9,
                 soak["store_ns"] * max(soak["stored"], 1) / 1e9))
        # Keeping up: the time until the last alarm was committed, per trap sent, against the time
        # per trap of sending them; a lost alarm counts as never stored (ratio scaled by
        # sent/stored), so the goal holds only when the receiver keeps pace and loses nothing.
        lost_scale = soak["sent"] / max(soak["stored"], 1)
        entries.append(
            {"name": "trapstorm_pg_soak_keeps_up", "ours": "fm_trapreceiver into PostgreSQL, until all stored",
             "baseline": "trapgen at %d/s for %d s" % (soak_rate, soak_seconds),
             "ours_ns": soak["store_ns"] * lost_scale, "baseline_ns": soak["send_ns"],
             "ratio": soak["store_ns"] * lost_scale / soak["send_ns"], "goal": 1.05, "lost": soak["lost"]})
    for e in entries:
        e["ratio"] = round(e["ratio"], 3)
        e["ours_ns"] = round(e["ours_ns"], 1)
        e["baseline_ns"] = round(e["baseline_ns"], 1)
    json.dump(entries, open(out, "w"), indent=2)


if __name__ == "__main__":
    main()
