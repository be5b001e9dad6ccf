#!/usr/bin/env python3
"""End-to-end tests of fm_trapreceiver's receive path and its resources, tried from outside: a
hung or stopped PostgreSQL server around traps from devices the receiver has not seen yet,
starts, kills and reloads; a thousand reloads under traffic; idle HTTP clients against /metrics;
the modes of the files it makes. Every alarm is counted by its alarm id in tbl_alarm.

    receive_path_e2e.py --build BUILD_DIR --source SOURCE_DIR [--sanitize address] CASE
"""
import os
import re
import resource
import select
import signal
import socket
import stat
import subprocess
import sys
import time
import urllib.request

from e2e_support import T, Receiver, check, free_port, make_root, run_case, snmptrap, trapgen
from journal_e2e import exactly_once, pg_counts, pg_root, poll, read_counters, sqlite_counts, watch
from pg_server import PgServer

SPOOL = "var/spool/fm_trapreceiver"
RUN_LOG = "var/logs/fm_trapreceiver.log"


def run_log(root):
    with open(os.path.join(root, RUN_LOG), errors="replace") as f:
        return f.read()


def wait_for(what, predicate, timeout):
    deadline = time.time() + timeout
    while not predicate():
        check(time.time() < deadline, "timed out waiting for " + what)
        time.sleep(0.05)


def set_keys(root, **keys):
    path = os.path.join(root, "etc/conf/trapreceiver.cfg")
    lines = [l for l in open(path).read().splitlines() if l.split("=", 1)[0] not in keys]
    with open(path, "w") as f:
        f.write("\n".join(lines + ["%s=%s" % kv for kv in keys.items()]) + "\n")


def inform_barrier(args, port, alarm_id):
    """An inform is answered only once every alarm handed over before it is in the journal."""
    rc = subprocess.run([os.path.join(args.build, "bench/trapstorm/trapgen"), "--target", "127.0.0.1:%d" % port,
                         "--count", "1", "--first-id", str(alarm_id), "--inform", "--timeout-ms", "2000",
                         "--retries", "5"], stderr=subprocess.DEVNULL).returncode
    check(rc == 0, "the inform %d was not answered" % alarm_id)


def spool_snapshot(root):
    return os.path.join(root, SPOOL, "device-snapshot.sqlite")


# ---- the device of a trap, with the database hung ----

def device_not_cached(args, restart):
    """Traps from a device no trap came from yet, with PostgreSQL frozen: each is dispatched from
    the device snapshot read at start; with `restart` ("kill" or "term") the receiver is stopped
    that way and started again while the server is still frozen, from the snapshot kept in the
    spool, and takes more of them. All are stored once the server is thawed."""
    pg = PgServer()
    root, port = pg_root(args, pg)
    r = Receiver(args, root, port)
    first, n = 100000, 3000
    pg.freeze()
    watch(r, trapgen(args, port, n, 3000, first))
    c = poll(r, lambda c: c["accepted"] == n, 30)
    check(c["dispatched"] == n and c["unmatched"] == 0 and c["devicelookupfailed"] == 0 and c["stored"] == 0,
          "with the database hung: %r" % c)
    want = list(range(first, first + n))
    if restart:
        wait_for("the device snapshot in the spool", lambda: os.path.exists(spool_snapshot(root)), 20)
        inform_barrier(args, port, first + n)
        want.append(first + n)
        if restart == "kill":
            r.proc.kill()
            r.proc.wait()
        else:
            r.proc.send_signal(signal.SIGTERM)
            check(r.proc.wait(timeout=30) == 0, "exit after SIGTERM:\n" + r.text()[-3000:])
            check("stopped with %d alarms kept in the journal for the next start" % (n + 1) in r.text(),
                  "SIGTERM:\n" + r.text()[-3000:])
        r = Receiver(args, root, port)  # the server still frozen
        log = run_log(root)
        check("cannot be read (" in log and "running with the 2 devices and 2 NE zones kept in %s/%s" % (root, SPOOL)
              in log, "the start from the spool is not logged:\n" + log[-3000:])
        more = 2000
        watch(r, trapgen(args, port, more, 3000, first + n + 1))
        want += list(range(first + n + 1, first + n + 1 + more))
        c = poll(r, lambda c: c["accepted"] == n + 1 + more, 30)
        check(c["dispatched"] == more and c["unmatched"] == 0, "after the restart: %r" % c)
    pg.thaw()
    poll(r, lambda c: c["waiting"] == 0, 60)
    r.stop()
    exactly_once(pg_counts(pg), want)


def device_not_cached_pg_hung(args):
    device_not_cached(args, None)


def device_not_cached_pg_hung_killed(args):
    device_not_cached(args, "kill")


def device_not_cached_pg_hung_sigterm(args):
    device_not_cached(args, "term")


# ---- a start without the database ----

def start_with_database_down(args):
    """Without any snapshot a start with the database down refuses and says why; with the one a
    start kept, it runs from the spool (devices, NE zones and the alarm configuration) and stores
    every alarm once the server is back."""
    pg = PgServer()
    root, port = pg_root(args, pg)
    set_keys(root, DEVICE_REFRESH_S="1")
    pg.stop()
    res = subprocess.run([os.path.join(args.build, "apps/fm_trapreceiver/fm_trapreceiver"), "--port", str(port)],
                         env=dict(os.environ, OVIX_ROOT=root), capture_output=True, text=True, timeout=60)
    want = ("fm_trapreceiver: cannot open the alarm database of %s/etc/conf/fmdb.cfg: cannot open 5 connections to %s: "
            % (root, pg.url))
    tail = "; no device snapshot is kept in %s/%s/device-snapshot.sqlite to start from\n" % (root, SPOOL)
    check(res.returncode == 1 and res.stderr.startswith(want) and res.stderr.endswith(tail)
          and res.stderr.count("\n") == 1, "exit %d, stderr %r" % (res.returncode, res.stderr))

    pg.start()
    r = Receiver(args, root, port)
    wait_for("the device snapshot in the spool", lambda: os.path.exists(spool_snapshot(root)), 20)
    r.stop()
    pg.stop()
    r = Receiver(args, root, port)
    log = run_log(root)
    check("running with the 2 devices and 2 NE zones kept in %s/%s/device-snapshot.sqlite, read from the database at "
          % (root, SPOOL) in log, "devices from the spool:\n" + log[-3000:])
    check("running with the alarm configuration kept in %s/%s/alarm-config.sqlite (2 alarm groups)" % (root, SPOOL)
          in log, "alarm configuration from the spool:\n" + log[-3000:])
    first, n = 200000, 2000
    watch(r, trapgen(args, port, n, 2000, first))
    # Alarm 1001 has a name in the alarm configuration: it comes from the spool's copy.
    snmptrap(port, "", T + ".0.1", T + ".1.1", "i", "1001", T + ".1.2", "s", "NE=7/Board=3")
    c = poll(r, lambda c: c["accepted"] == n + 1, 30)
    check(c["dispatched"] == n + 1 and c["stored"] == 0, "with the database down: %r" % c)
    pg.start()
    poll(r, lambda c: c["waiting"] == 0, 60)
    wait_for("the devices read again", lambda: "the devices are read from the alarm database again" in run_log(root), 20)
    # The configuration's line comes once the refresh is swapped in, a moment after the devices' one.
    wait_for("the alarm configuration read again",
             lambda: "the alarm configuration is read from the alarm database again" in run_log(root), 20)
    r.stop()
    log = run_log(root)
    check(log.count("the devices cannot be read from the alarm database") == 1, "outage not logged once:\n" + log[-3000:])
    check(log.count("the alarm configuration is read from the alarm database again (2 alarm groups)") == 1,
          "the alarm configuration not read again:\n" + log[-3000:])
    counts = pg_counts(pg)
    check(counts.pop(1001, 0) == 1, "alarm 1001 stored %r" % pg_counts(pg).get(1001))
    exactly_once(counts, range(first, first + n))
    names = pg.psql("select AlarmName, OccurNeTime - OccurUtc from tbl_alarm where AlarmID = 1001")
    check(names == [["Link down", str(480 * 60)]], "alarm 1001 stored as %r" % names)


# ---- a reload with the database hung ----

def reload_with_pg_hung_during_storm(args):
    """SIGHUP while a storm runs and PostgreSQL is frozen: the receiver keeps receiving while the
    reload waits for the server, logs the reload as failed once the wait is over, and every
    alarm is stored once the server is thawed; the next reload completes."""
    pg = PgServer()
    root, port = pg_root(args, pg)
    set_keys(root, DEVICE_REFRESH_S="0")
    r = Receiver(args, root, port)
    first, n = 300000, 16000
    gen = trapgen(args, port, n, 2000, first)
    time.sleep(1)
    pg.freeze()
    hup = time.time()
    r.proc.send_signal(signal.SIGHUP)
    reads = watch(r, gen)  # the counters answer within 2 s all along
    check(reads >= 10, "only %d reads of the counters" % reads)
    c = read_counters(r)
    check(c["received"] == n and c["accepted"] == n, "received while the reload waited: %r" % c)
    wait_for("the reload's end", lambda: "reload done" in run_log(root), 30)
    log = run_log(root)
    m = re.search(r"reload failed: the devices: ([^;]*); the alarm configuration: not asked, the database did not answer",
                  log)
    check(m is not None and "within 5000 ms" in m.group(1), "no failed reload logged:\n" + log[-3000:])
    check(time.time() - hup < 30, "the reload took %.0f s" % (time.time() - hup))
    pg.thaw()
    c = poll(r, lambda c: c["waiting"] == 0, 60)
    check(c["stored"] == n and c["dispatched"] == n and c["unmatched"] == 0 and c["dropped"] == 0, "counters: %r" % c)
    r.proc.send_signal(signal.SIGHUP)
    wait_for("the second reload", lambda: run_log(root).count("reload done") == 2, 30)
    check(run_log(root).count("reload failed") == 1, "the second reload failed:\n" + run_log(root)[-2000:])
    r.stop()
    exactly_once(pg_counts(pg), range(first, first + n))


# ---- resources ----

def process_figures(pid, files_only):
    """Mappings (with `files_only`, of files only), open files, RSS (kB) and mappings of deleted
    files, once two looks 0.1 s apart agree on the first two (the journal and the delivery open
    and close files as they go)."""
    def look():
        maps = open("/proc/%d/maps" % pid).read().splitlines()
        counted = [m for m in maps if not files_only or " /" in m]
        fds = len(os.listdir("/proc/%d/fd" % pid))
        rss = int(re.search(r"VmRSS:\s+(\d+) kB", open("/proc/%d/status" % pid).read()).group(1))
        return len(counted), fds, rss, [m for m in maps if "(deleted)" in m]
    last = look()
    for _ in range(30):
        time.sleep(0.1)
        now = look()
        if now[:2] == last[:2]:
            return now
        last = now
    return last


def thousand_reloads_under_traffic(args):
    """1,000 reloads while traps arrive at two receive workers: the plug-in copies are unloaded
    for real (mappings, open files and memory stay flat) and every alarm is stored once."""
    port = free_port()
    root = make_root(args, port)
    # Two workers: each swap holds a receive thread that is not the one that swaps.
    set_keys(root, DEVICE_REFRESH_S="0", ALARM_LOG_LEVEL="0", RECEIVE_WORKERS="2")
    # glibc moves its threshold for mapping large blocks on its own after the first ones are
    # freed, and the heap then grows once by megabytes: fixed, the memory figure is the
    # receiver's own.
    r = Receiver(args, root, port, env=dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072"))
    log_path = os.path.join(root, RUN_LOG)
    done_pattern = b"reload done"
    state = {"offset": 0, "done": 0}

    def reloads_done():
        with open(log_path, "rb") as f:
            f.seek(state["offset"])
            chunk = f.read()
        cut = chunk.rfind(b"\n") + 1
        state["offset"] += cut
        state["done"] += chunk[:cut].count(done_pattern)
        return state["done"]

    def reload_once(i):
        r.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 30
        while reloads_done() < i:
            check(time.time() < deadline and r.proc.poll() is None, "reload %d did not end" % i)
            time.sleep(0.002)

    # A sanitizer's allocator maps memory of its own as it goes (AddressSanitizer's quarantine of
    # freed blocks, ThreadSanitizer's shadow): there only mappings of files (a plug-in copy is
    # one) are compared, and no RSS.
    sanitized = args.sanitize in ("address", "thread")
    first, sent, gens = 400000, 4000, []
    # Traffic first, from 16 source ports (the kernel spreads them over both workers' sockets):
    # each receive thread's batch buffers and the databases' caches grow to what they take
    # before anything is measured.
    senders = ["--sources", "16"]
    check(trapgen(args, port, sent, 4000, first, senders).wait(timeout=60) == 0, "trapgen failed")
    poll(r, lambda c: c["stored"] == sent, 60)
    deadline = time.time() + 400
    total, warm = 1000, 50
    before = None
    for i in range(1, total + 1):
        if i % 50 == 1:
            gens.append(trapgen(args, port, 200, 2000, first + sent, senders))
            sent += 200
        reload_once(i)
        if i == warm:
            before = process_figures(r.proc.pid, sanitized)
        check(time.time() < deadline, "%d reloads took over 400 s" % i)
    for g in gens:
        check(g.wait(timeout=60) == 0, "trapgen failed")
    after = process_figures(r.proc.pid, sanitized)
    c = poll(r, lambda c: c["received"] == sent and c["waiting"] == 0, 60)
    check(c["stored"] == sent and c["dispatched"] == sent, "counters: %r" % c)
    maps0, fds0, rss0, _ = before
    maps1, fds1, rss1, deleted = after
    print("after %d and %d reloads: mappings %d, %d; open files %d, %d; RSS %d kB, %d kB"
          % (warm, total, maps0, maps1, fds0, fds1, rss0, rss1))
    check(not [m for m in deleted if "plugins-" in m], "plug-in copies still mapped: %r" % deleted[:5])
    check(maps1 - maps0 <= 2, "%smappings %d after %d reloads, %d after %d"
          % ("file " if sanitized else "", maps0, warm, maps1, total))
    check(fds1 - fds0 <= 2, "open files %d after %d reloads, %d after %d" % (fds0, warm, fds1, total))
    if sanitized:
        print("RSS not checked under the %s sanitizer, whose allocator keeps memory of its own (%d kB -> %d kB)"
              % (args.sanitize, rss0, rss1))
    else:
        check(rss1 - rss0 <= 4096, "RSS %d kB after %d reloads, %d kB after %d" % (rss0, warm, rss1, total))
    text = run_log(root)
    check("cannot be unloaded" not in text and "stays mapped" not in text, "a plug-in stayed:\n" + text[-2000:])
    r.stop()
    exactly_once(sqlite_counts(os.path.join(root, "var/db/fm.sqlite")), range(first, first + sent))


def idle_http_clients(args):
    """1,000 clients that connect to /metrics and send half a request each: a scrape is still
    served at once, and the idle connections are closed after the idle time-out."""
    clients = 1000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = clients + 256
    if hard != resource.RLIM_INFINITY and hard < need:
        print("skipped: %d descriptors allowed (hard limit), %d needed" % (hard, need))
        sys.exit(77)
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
    port = free_port()
    root = make_root(args, port)
    set_keys(root, METRICS_LISTEN="127.0.0.1:0")
    r = Receiver(args, root, port)
    m = re.search(r"metrics on port (\d+)", r.text())
    check(m is not None, "no metrics port:\n" + r.text())
    metrics_port = int(m.group(1))
    idle = []
    for i in range(clients):
        try:
            s = socket.create_connection(("127.0.0.1", metrics_port), timeout=5)
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # never ended
        except OSError as e:
            raise AssertionError("idle client %d cannot connect: %s" % (i + 1, e))
        idle.append(s)
    start = time.time()
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics_port, timeout=5) as resp:
            body = resp.read().decode()
            check(resp.status == 200, "scrape status %d" % resp.status)
    except OSError as e:
        raise AssertionError("no scrape beside %d idle clients: %s" % (clients, e))
    took = time.time() - start
    check("fm_trapreceiver_traps_received_total 0" in body and "exposer_scrapes_total" in body,
          "scrape body:\n" + body[:2000])
    check(took < 3, "the scrape took %.1f s beside %d idle clients" % (took, clients))
    # Closed by the server once idle for its time-out (10 s): each socket then reads its end.
    deadline = time.time() + 40
    open_ones = list(idle)
    while open_ones and time.time() < deadline:
        ready, _, _ = select.select(open_ones[:500], [], [], 1)
        for s in ready:
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                open_ones.remove(s)
                s.close()
    check(not open_ones, "%d of %d idle clients still connected after %.0f s" % (len(open_ones), clients, 40))
    for s in idle:
        s.close()
    r.stop()


def file_modes(args):
    """The files that hold alarms, identities and logs are not readable by others, whatever the
    umask the receiver is started with; the spool's snapshots are its owner's only."""
    port = free_port()
    root = make_root(args, port)
    old = os.umask(0o002)
    try:
        r = Receiver(args, root, port)
    finally:
        os.umask(old)
    snmptrap(port, "", T + ".0.1", T + ".1.1", "i", "1001", T + ".1.2", "s", "NE=7/Board=3")
    r.counters(expect_received=1, until={"stored": 1})
    r.proc.send_signal(signal.SIGHUP)
    wait_for("the reload", lambda: "reload done" in run_log(root), 20)
    spool = os.path.join(root, SPOOL)
    files = {os.path.join(spool, n): None for n in ("journal.sqlite", "journal.sqlite-wal", "journal.sqlite-shm",
                                                     "receiver-id", "engine-id", "engine-boots")}
    files[os.path.join(spool, "device-snapshot.sqlite")] = 0o600
    files[os.path.join(spool, "alarm-config.sqlite")] = 0o600
    files[os.path.join(root, RUN_LOG)] = None
    bad = []
    for path, exact in sorted(files.items()):
        if not os.path.exists(path):
            bad.append("%s missing" % os.path.relpath(path, root))
            continue
        mode = stat.S_IMODE(os.stat(path).st_mode)
        if mode & 0o007 or (exact is not None and mode != exact):
            bad.append("%s %04o" % (os.path.relpath(path, root), mode))
    r.stop()
    check(not bad, "readable by others (or not owner-only): %s" % ", ".join(bad))


CASES = [device_not_cached_pg_hung, device_not_cached_pg_hung_killed, device_not_cached_pg_hung_sigterm,
         start_with_database_down, reload_with_pg_hung_during_storm, thousand_reloads_under_traffic, idle_http_clients,
         file_modes]

if __name__ == "__main__":
    run_case(CASES)
