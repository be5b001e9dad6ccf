"""Northbound alarms per second into JetStream: fm_alarmd feeding its JetStream plug-in against a
bare js_Publish loop with message ids, of the same messages, in the same run and on the same
nats-server (bench/bus/run.py calls run(ctx)).

The changes are made once on the real road: trapgen's traps (raises of critical and minor alarms,
repeats, clearing notices, events; BUS_NB_TRAPS per round, default 5000: about 3.8 times as many
changes) through fm_trapreceiver into SQLite and fm_alarmd, which has no plug-in then. Then, in
turns (BUS_PAIRS):

- ours: the JetStream plug-in's cursor set back to 0 and its stream removed; fm_alarmd started
  with the plug-in (default settings: NOTIFY_BATCH 1000), which reads the changes from the database
  batch by batch, builds each record and its JSON, publishes each change and waits for the
  stream's answer, and moves its cursor in the database after each batch, until the cursor
  stands at the newest change;
- bare: nb_bench_peer takes the messages ours stored, makes the stream again with the same
  configuration and publishes them again in a js_Publish loop, each with its Nats-Msg-Id and
  answered before the next: with the plug-in's other headers (js_PublishMsg: the same bytes on
  the wire), and with the payload alone.

Both sides are timed by the stream itself: from the first message stored to the last, so that
neither side's start is counted. Every run must leave each change in the stream exactly once.

Entries: northbound_alarms_rate (goal 1.25: at least 0.8 x the bare rate; the plug-in's own work
per message is the same publish-and-wait as the bare loop's, and what fm_alarmd adds, a database
read and a cursor commit per batch and a record built per change, is small beside one JetStream
round trip per message) and northbound_alarms_rate_payload_only (no goal: against the bare loop
without the plug-in's Fm-* and Content-Type headers, what carrying them costs).
"""
import os
import shutil
import sqlite3
import subprocess
import types

from alarmd_support import Alarmd, wait_for
from e2e_support import Receiver, free_port, trapgen

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PLUGIN = "libfm_northbound_jetstream.so"
STREAM = "fm_northbound"


def run(ctx):
    per_round = int(os.environ.get("BUS_NB_TRAPS", 5000))
    peer = os.path.join(ctx.build, "bench/bus/nb_bench_peer")
    args = types.SimpleNamespace(build=ctx.build, source=SOURCE)
    port = free_port()
    root = os.path.join(ctx.folder, "northbound-root")
    subprocess.run([os.path.join(SOURCE, "scripts/make-demo-root.sh"), root, ctx.build, str(port)], check=True,
                   stdout=subprocess.DEVNULL)
    write(root, "etc/conf/alarmd.cfg", "POLL_MS=20\n")
    write(root, "etc/conf/northbound.cfg", "BUS_URL=%s\nNB_STREAM=%s\n" % (ctx.server.url, STREAM))
    db_file = os.path.join(root, "var/db/fm.sqlite")

    # The changes, on the real road, without a plug-in.
    receiver = Receiver(args, root, port)
    service = Alarmd(args, root, name="alarmd-make")
    sent = 0
    for fdn, level, category, share in (("NE=7/Board=1", 1, None, 1), ("NE=7/Board=2", 3, None, 1),
                                        ("NE=7/Board=1", 1, None, 1), ("NE=7/Board=1", 1, 2, 2),
                                        ("NE=7/Board=3", 4, 3, 3)):
        count = per_round // share
        extra = ["--fdn", fdn, "--level", str(level)] + (["--category", str(category)] if category else [])
        if trapgen(args, port, count, 10000, 1, extra).wait(timeout=300) != 0:
            raise RuntimeError("trapgen failed")
        sent += count
    stored = receiver.counters(sent, key="stored", timeout=120).get("stored")
    if stored != sent:
        raise RuntimeError("the receiver stored %r of the %d traps sent" % (stored, sent))
    newest_alarm = int(query(db_file, "select max(AlarmSeq) from tbl_alarm")[0][0])
    wait_for(lambda: (service.status() or {}).get("cursor", {}).get("alarmSeq") == newest_alarm, 120,
             "fm_alarmd to apply the stored alarms")
    service.stop()
    receiver.stop()
    changes = int(query(db_file, "select LastChangeSeq from tbl_alarmd_cursor")[0][0])
    shutil.copy(os.path.join(ctx.build, "apps/fm_alarmd/plugins", PLUGIN),
                os.path.join(root, "common/alarm/plugins/fm/remotenotifydll"))

    def stream(*what):
        r = subprocess.run([peer] + list(what), capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            raise RuntimeError("nb_bench_peer %s: %s" % (" ".join(what), r.stderr))
        for line in r.stdout.splitlines():
            if line.startswith("result "):
                return {k: float(v) for k, v in (kv.split("=") for kv in line[7:].split())}
        return None

    def checked(result, side):
        if int(result["count"]) != changes or result["rate"] <= 0:
            raise RuntimeError("%s: the stream holds %d messages of %d changes" % (side, result["count"], changes))
        return 1e9 / result["rate"]

    def ours():
        stream("delete", ctx.server.url, STREAM)
        run_sql(db_file, "delete from tbl_alarmd_notify; insert into tbl_alarmd_notify (PlugIn, RegCondition, Ordinal, "
                         "LastChangeSeq, UpdatedUtc) values ('%s', '', 1, 0, 0)" % PLUGIN)
        service = Alarmd(args, root, name="alarmd-ours")
        wait_for(lambda: int(query(db_file, "select LastChangeSeq from tbl_alarmd_notify")[0][0]) == changes, 300,
                 "the plug-in's cursor at change %d" % changes)
        service.stop()
        return checked(stream("state", ctx.server.url, STREAM), "ours")

    def bare(headers):
        return checked(stream("bare", ctx.server.url, STREAM, "--headers", str(headers)), "bare")

    same, payload_only = [], []
    for i in range(ctx.pairs):
        o = ours()
        b = bare(1)
        p = bare(0)
        same.append((o, b))
        payload_only.append((o, p))
        print("northbound pair %d: %d changes; fm_alarmd and its plug-in %.0f/s, bare js_PublishMsg %.0f/s, bare "
              "js_Publish of the payload %.0f/s" % (i + 1, changes, 1e9 / o, 1e9 / b, 1e9 / p))
    stream("delete", ctx.server.url, STREAM)
    r, q = ctx.median_pair(same), ctx.median_pair(payload_only)
    ours_text = "fm_alarmd feeding the JetStream plug-in from the change log in SQLite, %d changes" % changes
    return [
        {"name": "northbound_alarms_rate", "ours": ours_text,
         "baseline": "bare js_PublishMsg loop of the same messages, ids and headers, each answered before the next",
         "ours_ns": r[0], "baseline_ns": r[1], "ratio": r[0] / r[1], "goal": 1.25},
        {"name": "northbound_alarms_rate_payload_only", "ours": ours_text,
         "baseline": "bare js_Publish loop of the same payloads with their message ids, no other headers",
         "ours_ns": q[0], "baseline_ns": q[1], "ratio": q[0] / q[1], "goal": None},
    ]


def write(root, name, text):
    with open(os.path.join(root, name), "w") as f:
        f.write(text)


def query(path, sql):
    db = sqlite3.connect(path, timeout=30)
    try:
        return db.execute(sql).fetchall()
    finally:
        db.close()


def run_sql(path, sql):
    db = sqlite3.connect(path, timeout=30)
    try:
        db.executescript(sql)
    finally:
        db.close()
