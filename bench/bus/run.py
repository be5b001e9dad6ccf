#!/usr/bin/env python3
"""Messages between two processes: the task manager over a nats-server against a bare libnats
publish/subscribe loop of the same payload size, measured in the same run.

    run.py BUILD_DIR OUT_JSON   (environment: BUS_MESSAGES=200000, BUS_BYTES=128, BUS_PAIRS=5,
                                 BUS_LATENCY_RATE=20000, BUS_LATENCY_MESSAGES=40000)

One nats-server of its own (loopback, a free port, its own folder). "ours": one process sends with
DalvTools::SendMsgNBC (second form: one instance of the destination, core NATS), the other takes
them from its OvixMailbox; "bare": a libnats publish loop and a subscription callback, on the same
wire bytes: the same payload with NATS headers of the same lengths as the envelope's (version,
sender, message id), which the callback reads. The rate is counted at the receiver from the first message to the last of
BUS_MESSAGES sent as fast as the sender can; latency (p50, p99: send time to the receiver's hands)
of BUS_LATENCY_MESSAGES sent at BUS_LATENCY_RATE per second, so that it is not the length of a
queue. They run BUS_PAIRS times in turns; each comparison takes the pair with the median ratio.
Entries: bus_messages_rate (goal: at least 0.8 x the bare rate), bus_latency_p50 and
bus_latency_p99 (no goal), and bus_messages_rate_headerless: ours against the bare loop of the
payload alone without NATS headers (no goal: what carrying the envelope in headers costs with
libnats, whose messages with headers go through its message and header objects).

Hook for further comparisons on the same server (northbound alarms into JetStream, ...): a module
bench/bus/northbound.py, when present, has run(ctx) return a list of entries in the format of
results.json; ctx gives build (the build directory), server (a NatsServer with JetStream),
folder (a scratch folder), pairs (BUS_PAIRS) and median_pair(pairs) (the pair with the median
ratio of (ours_ns, baseline_ns) tuples).
"""
import importlib.machinery
import json
import os
import re
import subprocess
import sys
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests/e2e"))
from nats_server import NatsServer, temp_dir, track  # noqa: E402


class Context:
    def __init__(self, build, server, folder, pairs):
        self.build, self.server, self.folder, self.pairs = build, server, folder, pairs

    @staticmethod
    def median_pair(pairs):
        """The (ours_ns, baseline_ns) pair whose ratio is the median of all."""
        ranked = sorted(pairs, key=lambda p: p[0] / p[1])
        return ranked[len(ranked) // 2]


def result_of(text):
    m = re.search(r"^result (.*)$", text, re.M)
    if not m:
        raise RuntimeError("no result:\n" + text)
    return {k: float(v) for k, v in (kv.split("=") for kv in m.group(1).split())}


def root_for(folder, name, url, proc):
    root = os.path.join(folder, name)
    os.makedirs(os.path.join(root, "etc/conf"), exist_ok=True)
    os.makedirs(os.path.join(root, "var/logs"), exist_ok=True)
    with open(os.path.join(root, "etc/conf/settings.cfg"), "w") as f:
        f.write("BUS_URL=%s\nPROC_ID=%d\nDESK_ID=1\nRUNLOG_LEVEL=1\n" % (url, proc))
    return root + "/"


def measure(peer, recv_args, send_args, env_recv, env_send):
    out = os.path.join(os.path.dirname(env_recv.get("OVIX_ROOT", "/tmp/")), "recv.out")
    with open(out, "w") as f:
        recv = track(subprocess.Popen([peer] + recv_args, env=env_recv, stdout=f, stderr=subprocess.STDOUT))
    text = lambda: open(out).read()
    deadline = time.time() + 60
    while "ready" not in text():
        if recv.poll() is not None or time.time() > deadline:
            raise RuntimeError("receiver did not start:\n" + text())
        time.sleep(0.02)
    subprocess.run([peer] + send_args, env=env_send, check=True, timeout=300)
    if recv.wait(timeout=300) != 0:
        raise RuntimeError("receiver failed:\n" + text())
    return result_of(text())


def main():
    build, out_path = sys.argv[1], sys.argv[2]
    messages = int(os.environ.get("BUS_MESSAGES", 200000))
    size = int(os.environ.get("BUS_BYTES", 128))
    pairs_n = int(os.environ.get("BUS_PAIRS", 5))
    lat_rate = int(os.environ.get("BUS_LATENCY_RATE", 20000))
    lat_messages = int(os.environ.get("BUS_LATENCY_MESSAGES", 40000))
    peer = os.path.join(build, "bench/bus/bus_bench_peer")
    folder = temp_dir("fm-bus-bench.")
    srv = NatsServer(folder)
    ours_recv = root_for(folder, "ours-recv", srv.url, 1)
    ours_send = root_for(folder, "ours-send", srv.url, 2)
    env = dict(os.environ)

    def ours(count, rate):
        return measure(peer, ["ours-recv", "--proc", "1", "--count", str(count)],
                       ["ours-send", "--to", "1", "--count", str(count), "--bytes", str(size), "--rate", str(rate)],
                       dict(env, OVIX_ROOT=ours_recv), dict(env, OVIX_ROOT=ours_send))

    def bare(count, rate, headers=1):
        subject = "bench.bare"
        return measure(peer, ["bare-recv", "--url", srv.url, "--subject", subject, "--count", str(count)],
                       ["bare-send", "--url", srv.url, "--subject", subject, "--count", str(count), "--bytes", str(size),
                        "--rate", str(rate), "--headers", str(headers)], dict(env, OVIX_ROOT=folder + "/"), env)

    rates, plain, p50s, p99s = [], [], [], []
    for i in range(pairs_n):
        o, b, n = ours(messages, 0), bare(messages, 0), bare(messages, 0, headers=0)
        rates.append((1e9 / o["rate"], 1e9 / b["rate"]))
        plain.append((1e9 / o["rate"], 1e9 / n["rate"]))
        lo, lb = ours(lat_messages, lat_rate), bare(lat_messages, lat_rate)
        p50s.append((lo["p50_ns"], lb["p50_ns"]))
        p99s.append((lo["p99_ns"], lb["p99_ns"]))
        print("pair %d: ours %.0f msg/s, bare %.0f msg/s (without headers %.0f); at %d/s p50 %.1f vs %.1f us, "
              "p99 %.1f vs %.1f us" % (i + 1, o["rate"], b["rate"], n["rate"], lat_rate, lo["p50_ns"] / 1e3,
                                       lb["p50_ns"] / 1e3, lo["p99_ns"] / 1e3, lb["p99_ns"] / 1e3))
    r, h = Context.median_pair(rates), Context.median_pair(plain)
    l50, l99 = Context.median_pair(p50s), Context.median_pair(p99s)
    entries = [
        {"name": "bus_messages_rate", "ours": "SendMsgNBC to an OvixMailbox of another process, %d-byte payloads" % size,
         "baseline": "bare libnats publish loop to a subscription callback, same payload and header bytes",
         "ours_ns": r[0], "baseline_ns": r[1], "ratio": r[0] / r[1], "goal": 1.25},
        {"name": "bus_messages_rate_headerless", "ours": "SendMsgNBC to an OvixMailbox of another process",
         "baseline": "bare libnats publish loop of the payload alone, no NATS headers", "ours_ns": h[0],
         "baseline_ns": h[1], "ratio": h[0] / h[1], "goal": None},
        {"name": "bus_latency_p50", "ours": "SendMsgNBC to OvixMailbox::Pop at %d/s" % lat_rate,
         "baseline": "bare libnats publish to callback", "ours_ns": l50[0], "baseline_ns": l50[1],
         "ratio": l50[0] / l50[1], "goal": None},
        {"name": "bus_latency_p99", "ours": "SendMsgNBC to OvixMailbox::Pop at %d/s" % lat_rate,
         "baseline": "bare libnats publish to callback", "ours_ns": l99[0], "baseline_ns": l99[1],
         "ratio": l99[0] / l99[1], "goal": None},
    ]
    hook = os.path.join(HERE, "northbound.py")
    if os.path.exists(hook):
        loader = importlib.machinery.SourceFileLoader("northbound", hook)
        module = types.ModuleType(loader.name)
        module.__file__ = hook
        loader.exec_module(module)
        entries += module.run(Context(build, srv, folder, pairs_n))
    for e in entries:
        e["ratio"] = round(e["ratio"], 3)
        e["ours_ns"] = round(e["ours_ns"], 1)
        e["baseline_ns"] = round(e["baseline_ns"], 1)
    with open(out_path, "w") as f:
        json.dump(entries, f, indent=2)


if __name__ == "__main__":
    main()
