#!/usr/bin/env python3
"""End-to-end tests of trap records: every accepted trap that makes no alarm leaves a row in
tbl_trap with what came (sender, listener, version, community's place, trap OID, uptime,
varbinds) and why no alarm was made, stored once like an alarm; TRAP_LOG=all keeps one of every
trap, linked to its alarms; fmtool traps lists them, with OID names from MIBDIRS/MIBS. Every
trap counted by an id in its varbinds.

    trap_records_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
"""
import os
import re
import sqlite3
import subprocess
import time

from e2e_support import T, Receiver, check, free_port, make_root, run_case, snmptrap, trapgen
from journal_e2e import exactly_once, pg_counts, pg_root, poll, watch
from pg_server import PgServer

def mib_env(args):
    return dict(os.environ, MIBDIRS=os.path.join(args.source, "tests/fixtures/mibs"), MIBS="FM-SAMPLE-MIB")


def fmtool(args, root, *argv, env=None):
    return subprocess.run([os.path.join(args.build, "apps/fmtool/fmtool"), "traps"] + list(argv),
                          env=dict(env or os.environ, OVIX_ROOT=root), capture_output=True, text=True)


def run_log(root):
    with open(os.path.join(root, "var/logs/fm_trapreceiver.log"), errors="replace") as f:
        return f.read()


def sqlite_rows(root, sql):
    db = sqlite3.connect(os.path.join(root, "var/db/fm.sqlite"))
    rows = db.execute(sql).fetchall()
    db.close()
    return rows


def every_trap_leaves_a_trace(args):
    """One trap of each way a trap makes no alarm, each kept once with what came and why; a trap
    that made an alarm is not; the run log names the reason and the sender; fmtool traps lists
    and filters them, naming the OIDs from the MIB files MIBDIRS and MIBS name."""
    port = free_port()
    root = make_root(args, port)
    db = sqlite3.connect(os.path.join(root, "var/db/fm.sqlite"))
    db.execute("insert into tbl_comm_device (DevID, DevType, FDN, SourceIP) values (9, 99, 'NE=9', '127.0.0.3')")
    db.commit()
    db.close()
    # Level 3: the library's own CheckAlmValid line too, beside the receiver's (level 2).
    with open(os.path.join(root, "etc/conf/settings.cfg"), "w") as f:
        f.write("RUNLOG_LEVEL=3\n")
    r = Receiver(args, root, port, env=mib_env(args))
    alarm = [T + ".0.1", T + ".1.1", "i"]
    snmptrap(port, "", *alarm, "1001", T + ".1.2", "s", "NE=7/Board=1")                       # an alarm
    snmptrap(port, "", *alarm, "5001", T + ".1.2", "s", "NE=7/Board=1", source="127.0.0.2")   # no device
    snmptrap(port, "", *alarm, "5002", T + ".1.2", "s", "NE=9/Board=1", source="127.0.0.3")   # no plug-in
    snmptrap(port, "", "1.3.6.1.4.1.8072.2.3.0.1", T + ".1.7", "x", "C328",                   # no alarm made
             "1.3.6.1.2.1.1.1.0", "s", 'say "5003"')
    snmptrap(port, "", *alarm, "5004", T + ".1.2", "s", "NE=8/Board=1")                       # refused
    snmptrap(port, T, "127.0.0.9", "0", "0", "", v1=True)                                     # SNMPv1 coldStart
    inform = subprocess.run(["snmpinform", "-v", "2c", "-c", "public", "--clientaddr=127.0.0.2",
                             "127.0.0.1:%d" % port, "", T + ".0.1", T + ".1.1", "i", "5006"], capture_output=True)
    check(inform.returncode == 0, "the inform was not answered")
    c = poll_until(r, lambda c: c["traprecordsstored"] == 6, 30)
    check((c["unknowndevice"], c["noplugin"], c["noalarm"], c["recordrefused"], c["traprecords"], c["stored"]) ==
          (2, 1, 2, 1, 6, 1), "counters: %r" % c)
    r.stop()

    rows = sqlite_rows(root, "select SourceIP, Listener, Version, PduType, Principal, TrapOID, AgentAddress, DevID, "
                             "DevType, Reason, Detail, AlarmCount, Varbinds, JournalSeq from tbl_trap order by TrapSeq")
    listener = "udp:127.0.0.1:%d" % port
    want = [
        ("127.0.0.2", listener, 2, "trap", "community #1", T + ".0.1", "", 0, 0, "unknown_device", "", 0,
         T + '.1.1 = INTEGER: 5001\n' + T + '.1.2 = STRING: "NE=7/Board=1"'),
        ("127.0.0.3", listener, 2, "trap", "community #1", T + ".0.1", "", 9, 99, "no_plugin", "", 0,
         T + '.1.1 = INTEGER: 5002\n' + T + '.1.2 = STRING: "NE=9/Board=1"'),
        ("127.0.0.1", listener, 2, "trap", "community #1", "1.3.6.1.4.1.8072.2.3.0.1", "", 7, 12, "no_alarm", "", 0,
         T + '.1.7 = Hex-STRING: C3 28\n1.3.6.1.2.1.1.1.0 = STRING: "say \\"5003\\""'),
        ("127.0.0.1", listener, 2, "trap", "community #1", T + ".0.1", "", 7, 12, "record_refused",
         "alarm 5004: NEFDN[NE=7] is not parent of FDN[NE=8/Board=1]!", 0,
         T + '.1.1 = INTEGER: 5004\n' + T + '.1.2 = STRING: "NE=8/Board=1"'),
        ("127.0.0.1", listener, 1, "trap", "community #1", "1.3.6.1.6.3.1.1.5.1", "127.0.0.9", 7, 12, "no_alarm", "",
         0, ""),
        ("127.0.0.2", listener, 2, "inform", "community #1", T + ".0.1", "", 0, 0, "unknown_device", "", 0,
         T + '.1.1 = INTEGER: 5006'),
    ]
    check([row[:13] for row in rows] == want, "tbl_trap:\n%s" % "\n".join(map(repr, rows)))
    seqs = [row[13] for row in rows] + [s for (s,) in sqlite_rows(root, "select JournalSeq from tbl_alarm")]
    check(len(set(seqs)) == 7, "JournalSeq shared between alarms and trap records: %r" % seqs)

    log = run_log(root)
    for line in ["trap 1.3.6.1.4.1.99999.0.1 (FM-SAMPLE-MIB::fmSampleAlarm) from 127.0.0.2: no device has this address",
                 "trap 1.3.6.1.4.1.99999.0.1 (FM-SAMPLE-MIB::fmSampleAlarm) from 127.0.0.3 (device 9, type 99): "
                 "no plug-in takes it",
                 "trap 1.3.6.1.4.1.8072.2.3.0.1 from 127.0.0.1 (device 7, type 12): the plug-ins made no alarm of it",
                 "DalvTools::CheckAlmValid, NEFDN[NE=7] is not parent of FDN[NE=8/Board=1]!",
                 "trap 1.3.6.1.4.1.99999.0.1 (FM-SAMPLE-MIB::fmSampleAlarm) from 127.0.0.1 (device 7, type 12): "
                 "alarm 5004 refused: NEFDN[NE=7] is not parent of FDN[NE=8/Board=1]!"]:
        check(line in log, "no line %r in the run log" % line)
    check("device type 4294967295" not in log, "an unknown sender logged with a device type")

    out = fmtool(args, root)
    check(out.returncode == 0 and out.stdout.endswith("6 trap record(s)\n"), out.stdout + out.stderr)
    check('         1.3.6.1.2.1.1.1.0 = STRING: "say \\"5003\\""\n' in out.stdout, out.stdout)
    check("unknown_device -" in out.stdout and "no_plugin      9/99" in out.stdout, out.stdout)
    named = fmtool(args, root, "--reason", "record_refused", env=mib_env(args))
    check(named.returncode == 0 and named.stdout.endswith("1 trap record(s)\n"), named.stdout + named.stderr)
    for part in ["1.3.6.1.4.1.99999.0.1 (FM-SAMPLE-MIB::fmSampleAlarm)",
                 '1.3.6.1.4.1.99999.1.2 (FM-SAMPLE-MIB::fmObjectFdn) = STRING: "NE=8/Board=1"',
                 "alarm 5004: NEFDN[NE=7] is not parent of FDN[NE=8/Board=1]!"]:
        check(part in named.stdout, "%r not in:\n%s" % (part, named.stdout))
    counted = {
        ("--from", "127.0.0.2"): 2, ("--from", "::ffff:127.0.0.3"): 1, ("--reason", "no_alarm"): 2,
        ("--limit", "2"): 2, ("--since", "1h"): 6, ("--since", "2100-01-01"): 0,
    }
    for argv, n in counted.items():
        out = fmtool(args, root, *argv)
        check(out.returncode == 0 and out.stdout.endswith("%d trap record(s)\n" % n), "%r: %s%s" % (argv, out.stdout, out.stderr))
    last2 = fmtool(args, root, "--limit", "2").stdout
    check(last2.index("v1   trap") < last2.index("inform"), "not the newest two, oldest first:\n" + last2)
    for argv in [("--reason", "bogus"), ("--from", "not-an-address"), ("--limit", "0"), ("--since", "yesterday"),
                 ("--color",), ("--limit",)]:
        out = fmtool(args, root, *argv)
        check(out.returncode == 2 and out.stderr.startswith("fmtool: traps"), "%r: %d %s" % (argv, out.returncode, out.stderr))


def poll_until(r, until, timeout):
    deadline = time.time() + timeout
    while True:
        c = r.counters()
        if until(c):
            return c
        if time.time() > deadline:
            raise AssertionError("timed out: %r" % c)
        time.sleep(0.1)


def alarm_id_of(varbinds):
    m = re.search(re.escape(T) + r"\.1\.1 = INTEGER: (\d+)", varbinds)
    return int(m.group(1)) if m else None


def trap_log_all_links_alarms(args):
    """TRAP_LOG=all: a record of every trap; the record of a trap that made an alarm says so and
    follows it: the alarm is the row of tbl_alarm with the record's JournalSeq - 1."""
    pg = PgServer()
    root, port = pg_root(args, pg)
    with open(os.path.join(root, "etc/conf/trapreceiver.cfg"), "a") as f:
        f.write("TRAP_LOG=all\n")
    r = Receiver(args, root, port)
    total, first = 3000, 100000
    watch(r, trapgen(args, port, total, 3000, first))
    watch(r, trapgen(args, port, 500, 2000, 200000, extra=["--fdn", "NE=8/Board=1"]))  # refused: no alarm
    c = poll(r, lambda c: c["waiting"] == 0 and c["traprecordswaiting"] == 0 and c["traprecordsstored"] == 3500, 60)
    check(c["stored"] == total and c["recordrefused"] == 500, "counters: %r" % c)
    r.stop()
    exactly_once(pg_counts(pg), range(first, first + total))
    records = pg.psql("select JournalSeq, Reason, AlarmCount, replace(Varbinds, chr(10), ' ') from tbl_trap")
    by_id = {}
    for seq, reason, count, binds in records:
        by_id.setdefault(alarm_id_of(binds), []).append((int(seq), reason, int(count)))
    exactly_once({i: len(v) for i, v in by_id.items()}, list(range(first, first + total)) + list(range(200000, 200500)))
    alarms = {int(s): int(a) for s, a in pg.psql("select JournalSeq, AlarmID from tbl_alarm")}
    for i in range(first, first + total):
        seq, reason, count = by_id[i][0]
        check(reason == "alarms" and count == 1 and alarms.get(seq - 1) == i,
              "record of %d: %r, alarm before it %r" % (i, by_id[i], alarms.get(seq - 1)))
    check(all(v[0][1:] == ("record_refused", 0) for i, v in by_id.items() if i >= 200000), "refused records")


def trap_records_survive_outage_and_kill9(args):
    """Trap records through the faults alarms go through: the database stopped mid-storm, then
    the receiver killed -9 with the database hung and started again: each record once."""
    pg = PgServer()
    root, port = pg_root(args, pg)
    r = Receiver(args, root, port)
    total, first = 6000, 300000
    gen = trapgen(args, port, total, 3000, first, extra=["--fdn", "NE=8/Board=1"])
    time.sleep(0.7)
    pg.stop()
    time.sleep(1)
    pg.start()
    watch(r, gen)
    poll(r, lambda c: c["received"] == total, 60)
    pg.freeze()
    watch(r, trapgen(args, port, 2000, 2000, first + total, extra=["--fdn", "NE=8/Board=1"]))
    poll(r, lambda c: c["traprecords"] == total + 2000, 30)
    time.sleep(0.3)
    r.proc.kill()
    r.proc.wait()
    pg.thaw()
    r2 = Receiver(args, root, port)
    poll(r2, lambda c: c["traprecordswaiting"] == 0, 60)
    r2.stop()
    counts = {}
    for (binds,) in pg.psql("select replace(Varbinds, chr(10), ' ') from tbl_trap"):
        i = alarm_id_of(binds)
        counts[i] = counts.get(i, 0) + 1
    exactly_once(counts, range(first, first + total + 2000))


if __name__ == "__main__":
    run_case([every_trap_leaves_a_trace, trap_log_all_links_alarms, trap_records_survive_outage_and_kill9])
