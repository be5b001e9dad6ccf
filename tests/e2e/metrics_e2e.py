#!/usr/bin/env python3
"""End-to-end tests of the receiver's metrics: a real Prometheus server scraping /metrics during
a trap storm, promtool checking a scrape, and the counters answered at once while the database
is locked.

    metrics_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
CASE: prometheus_counts_a_storm | counters_answer_while_database_is_locked |
      counters_answer_during_an_overload
"""
import argparse
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import urllib.request

import e2e_support
from e2e_support import Receiver, check, free_port, make_root, sqlite_alarms, trapgen, run_case


def free_tcp_port():
    return free_port(socket.SOCK_STREAM)


def metrics_receiver(args):
    """A receiver on a demo root serving /metrics on a free loopback port; (receiver, root, port)."""
    return metrics_receiver_with(args, {})


def metrics_receiver_with(args, settings):
    """metrics_receiver with further keys of trapreceiver.cfg, in place of those of the demo root."""
    port = free_port()
    root = make_root(args, port)
    path = os.path.join(root, "etc/conf/trapreceiver.cfg")
    lines = [l for l in open(path).read().splitlines() if l.split("=", 1)[0] not in settings]
    lines += ["METRICS_LISTEN=127.0.0.1:0"] + ["%s=%s" % kv for kv in settings.items()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    r = Receiver(args, root, port)
    m = re.search(r"metrics on port (\d+)", r.text())
    check(m is not None, "no metrics port in:\n" + r.text())
    return r, root, int(m.group(1))


def scrape(metrics_port, timeout=5):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics_port, timeout=timeout) as resp:
        check(resp.status == 200, "scrape status %d" % resp.status)
        return resp.read().decode()


def sample(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split(" ")[1])
    raise AssertionError("no sample %s in:\n%s" % (name, text))


class Prometheus:
    """Debian's Prometheus server, scraping one target every second; stopped and removed at exit."""

    def __init__(self, target_port):
        self.dir = tempfile.mkdtemp(prefix="fm-prom.")
        e2e_support._roots.append(self.dir)
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: fm_trapreceiver\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % target_port)
        self.port = free_tcp_port()
        self.log = open(os.path.join(self.dir, "prometheus.log"), "w")
        self.proc = subprocess.Popen(
            ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT)
        e2e_support._receivers.append(self)  # killed at exit like a receiver
        deadline = time.time() + 30
        while True:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % self.port, timeout=1) as resp:
                    if resp.status == 200:
                        return
            except OSError:
                pass
            check(self.proc.poll() is None, "prometheus exited:\n" + open(self.log.name).read())
            check(time.time() < deadline, "prometheus not ready:\n" + open(self.log.name).read())
            time.sleep(0.2)

    def query(self, expr):
        """The values of an instant query, {label text: value}."""
        url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (self.port, urllib.request.quote(expr))
        with urllib.request.urlopen(url, timeout=5) as resp:
            body = json.load(resp)
        check(body["status"] == "success", "query %s: %r" % (expr, body))
        return {json.dumps(r["metric"], sort_keys=True): r["value"][1] for r in body["data"]["result"]}

    def wait_for(self, expr, want, timeout=20):
        deadline = time.time() + timeout
        while True:
            got = list(self.query(expr).values())
            if got == [want] or time.time() > deadline:
                return got
            time.sleep(0.25)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


def prometheus_counts_a_storm(args):
    r, root, metrics_port = metrics_receiver(args)
    prom = Prometheus(metrics_port)
    total, first = 20000, 700000
    try:
        check(prom.wait_for('up{job="fm_trapreceiver"}', "1") == ["1"], "the target is not up")
        gen = trapgen(args, r.port, total, 8000, first)
        # The endpoint answers while the storm is on, every time.
        during = []
        while gen.poll() is None:
            started = time.time()
            text = scrape(metrics_port, timeout=2)
            during.append((time.time() - started, sample(text, "fm_trapreceiver_traps_received_total")))
            time.sleep(0.1)
        check(gen.returncode == 0, "trapgen failed")
        check(len(during) >= 5, "only %d scrapes during the storm" % len(during))
        check(any(0 < received < total for _, received in during), "no scrape saw the storm going: %r" % during)
        got = prom.wait_for("fm_trapreceiver_traps_received_total", str(total))
        check(got == [str(total)], "Prometheus has traps_received_total %r, %d sent" % (got, total))
        got = prom.wait_for("fm_trapreceiver_alarms_stored_total", str(total))
        check(got == [str(total)], "Prometheus has alarms_stored_total %r, %d sent" % (got, total))
        plugins = prom.query("fm_trapreceiver_plugin_dispatch_total")
        check(list(plugins.values()) == [str(total)] and "libfm_sample_trap.so" in list(plugins)[0],
              "per-plug-in dispatch counts: %r" % plugins)
        dropped = prom.query("sum(fm_trapreceiver_traps_dropped_total) + sum(fm_trapreceiver_alarms_dropped_total)")
        check(list(dropped.values()) == ["0"], "dropped: %r" % dropped)
        check(prom.query("fm_trapreceiver_store_seconds_count > 0") != {}, "no store time observed")

        # The exposition of a scrape passes promtool's checks.
        text = scrape(metrics_port)
        checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
        check(checked.returncode == 0, "promtool check metrics: %s%s" % (checked.stdout, checked.stderr))
    finally:
        prom.stop()
        r.stop()
    ids = [row[0] for row in sqlite_alarms(root, "AlarmID")]
    check(sorted(ids) == list(range(first, first + total)), "alarm ids lost or doubled: %d rows, %d distinct"
          % (len(ids), len(set(ids))))


def counters_answer_while_database_is_locked(args):
    r, root, metrics_port = metrics_receiver(args)
    sent, first = 300, 800000
    # One alarm first: the sender's device is then known without asking the database.
    check(trapgen(args, r.port, 1, 0, first - 1).wait(timeout=10) == 0, "trapgen failed")
    check(r.counters(expect_received=1, until={"stored": 1})["stored"] == 1, "the first alarm is not stored")
    db = sqlite3.connect(os.path.join(root, "var/db/fm.sqlite"), isolation_level=None, timeout=10)
    try:
        # Another writer holds the database (fmdb.cfg's POOL_TIMEOUT_MS is 5000): the store waits.
        db.execute("begin exclusive")
        locked_at = time.time()
        gen = trapgen(args, r.port, sent, 3000, first)
        check(gen.wait(timeout=30) == 0, "trapgen failed")
        asked = time.time()
        c = r.counters(expect_received=sent + 1)
        answered = time.time() - asked
        check(c["received"] == sent + 1 and c["dispatched"] == sent + 1 and c["stored"] == 1,
              "counters while locked: %r" % c)
        check(answered < 1.5, "SIGUSR1 answered after %.1f s with the database locked" % answered)
        text = scrape(metrics_port, timeout=2)
        check(sample(text, "fm_trapreceiver_journal_waiting") == sent and
              sample(text, "fm_trapreceiver_alarms_stored_total") == 1, "metrics while locked:\n" + text)
        # All of it before the store's wait for the lock could have run out.
        check(time.time() - locked_at < 4.5, "too slow to tell: %.1f s under the lock" % (time.time() - locked_at))
        time.sleep(max(0.0, locked_at + 1.5 - time.time()))  # a wait the store's histogram must show
    finally:
        db.execute("rollback")
        db.close()
    try:
        c = r.counters(until={"stored": sent + 1})
        check(c["stored"] == sent + 1 and c["waiting"] == 0 and c["accepted"] == sent + 1, "counters after the lock: %r" % c)
        text = scrape(metrics_port)
        check(sample(text, "fm_trapreceiver_journal_waiting") == 0
              and sample(text, "fm_trapreceiver_alarms_stored_total") == sent + 1, "metrics after the lock:\n" + text)
        # The write that waited for the lock shows in the histogram as a batch of a second or more.
        check(sample(text, 'fm_trapreceiver_store_seconds_bucket{le="1"}')
              < sample(text, "fm_trapreceiver_store_seconds_count"), "store times:\n" + text)
    finally:
        r.stop()
    ids = [row[0] for row in sqlite_alarms(root, "AlarmID")]
    check(sorted(ids) == list(range(first - 1, first + sent)), "alarm ids: %d rows, %d distinct"
          % (len(ids), len(set(ids))))


def counters_answer_during_an_overload(args):
    """trapgen as fast as it can sends more than the receiver takes: the socket never runs empty,
    and still every SIGUSR1 and every scrape is answered at once."""
    r, root, metrics_port = metrics_receiver(args)
    sent = 200000
    try:
        gen = trapgen(args, r.port, sent, 0, 1)
        usr1, scrapes = [], []
        while gen.poll() is None:
            started = time.time()
            c = r.counters()
            usr1.append((time.time() - started, c["received"]))
            started = time.time()
            text = scrape(metrics_port, timeout=5)
            scrapes.append((time.time() - started, sample(text, "fm_trapreceiver_traps_received_total")))
            time.sleep(0.1)
        check(gen.returncode == 0, "trapgen failed")
        check(max(t for t, _ in usr1) < 1.5, "SIGUSR1 answered late during the storm: %r" % usr1)
        check(max(t for t, _ in scrapes) < 1.5, "scrapes answered late during the storm: %r" % scrapes)
        check(len(usr1) >= 3, "only %d questions during the storm" % len(usr1))
        # Every datagram sent is received or counted as lost in the full receive buffer. The
        # kernel tells the loss with the next datagram read: one more, once the rest is read.
        last, deadline = -1, time.time() + 60
        while time.time() < deadline:
            received = sample(scrape(metrics_port), "fm_trapreceiver_traps_received_total")
            if received == last:
                break
            last = received
            time.sleep(0.5)
        check(trapgen(args, r.port, 1, 0, sent + 1).wait(timeout=10) == 0, "trapgen failed")
        sent += 1
        while True:
            text = scrape(metrics_port)
            received = sample(text, "fm_trapreceiver_traps_received_total")
            lost = sample(text, 'fm_trapreceiver_traps_dropped_total{reason="receive_buffer"}')
            stored = sample(text, "fm_trapreceiver_alarms_stored_total")
            if (received + lost == sent and stored == received) or time.time() > deadline:
                break
            time.sleep(0.25)
        check(received + lost == sent and stored == received and received > 0,
              "%d sent: %d received, %d lost in the buffer, %d stored" % (sent, received, lost, stored))
        c = r.counters()
        check(c["received"] == received and c["dropped"] == lost and c["stored"] == stored,
              "counters %r against the scrape" % c)
    finally:
        r.stop()
    ids = [row[0] for row in sqlite_alarms(root, "AlarmID")]
    check(len(ids) == stored and len(set(ids)) == len(ids) and set(ids) <= set(range(1, sent + 1)),
          "%d rows, %d distinct, %d stored" % (len(ids), len(set(ids)), stored))


def full_buffer_losses_counted(args):
    """The receiver stopped (SIGSTOP) while traps arrive at a small receive buffer: what the
    kernel could not keep is counted as lost in the buffer, and every trap sent is either
    stored or counted so."""
    r, root, metrics_port = metrics_receiver_with(args, {"RCVBUF_BYTES": 4096})
    sent = 300
    try:
        r.proc.send_signal(signal.SIGSTOP)
        try:
            check(trapgen(args, r.port, sent, 0, 1).wait(timeout=30) == 0, "trapgen failed")
        finally:
            r.proc.send_signal(signal.SIGCONT)
        c = r.counters()
        deadline = time.time() + 30
        while c["received"] + c["dropped"] < sent and time.time() < deadline:
            time.sleep(0.2)
            c = r.counters()
        text = scrape(metrics_port)
        lost = sample(text, 'fm_trapreceiver_traps_dropped_total{reason="receive_buffer"}')
        check(lost > 0 and c["dropped"] == lost and c["received"] + lost == sent,
              "%d sent: counters %r, %d lost in the buffer" % (sent, c, lost))
        c = r.counters(until={"stored": c["received"]})
        check(c["stored"] == c["received"], "counters %r" % c)
    finally:
        r.stop()
    ids = [row[0] for row in sqlite_alarms(root, "AlarmID")]
    check(len(ids) == c["received"] and len(set(ids)) == len(ids), "%d rows for %d received" % (len(ids), c["received"]))


CASES = {f.__name__: f for f in (prometheus_counts_a_storm, counters_answer_while_database_is_locked,
                                 counters_answer_during_an_overload, full_buffer_losses_counted)}

if __name__ == "__main__":
    run_case(list(CASES.values()))
