#!/usr/bin/env python3
"""End-to-end tests of inform answers: an inform is answered only once everything it made is in
the journal. With the journal full (SPOOL_MAX_BYTES, database stopped) or its disk full, informs
and their retransmissions (snmpinform's own retries) stay unanswered until what they make can be
kept, and then each is stored once; across repeated kill -9 of the receiver, an inform kept but
not yet answered is answered after the restart, not stored again. Every alarm counted by its id.

    informs_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
Exit code 77: the case cannot run here (said why).
"""
import atexit
import os
import random
import subprocess
import sys
import tempfile
import time

from e2e_support import T, Receiver, check, free_port, make_root, run_case, trapgen
from journal_e2e import exactly_once, fill_disk, pg_counts, pg_root, poll, read_counters, sqlite_counts, watch
from pg_server import PgServer

SKIP = 77
INFORMS = 20


def informs(port, first, count=INFORMS, retries=40, source=None):
    """`count` snmpinform processes (alarm ids first..), each retransmitting every second; from
    `source` (an address that is no device: they then make trap records only)."""
    origin = ["--clientaddr=" + source] if source else []
    return [subprocess.Popen(["snmpinform", "-v", "2c", "-c", "public", "-r", str(retries), "-t", "1"] + origin +
                             ["127.0.0.1:%d" % port, "", T + ".0.1", T + ".1.1", "i", str(first + i),
                              T + ".1.2", "s", "NE=7/Board=%d" % i, T + ".1.3", "i", "2"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for i in range(count)]


def answered(procs):
    return sum(1 for p in procs if p.poll() == 0)


def wait_all(procs, timeout):
    deadline = time.time() + timeout
    for p in procs:
        p.wait(timeout=max(1, deadline - time.time()))
    return [p.returncode for p in procs]


def set_settings(root, lines):
    with open(os.path.join(root, "etc/conf/trapreceiver.cfg"), "a") as f:
        f.write("".join(l + "\n" for l in lines))


def while_refused(r, procs, seconds):
    """Informs whose alarms are refused: not one answered for `seconds`, while their
    retransmissions keep coming and are refused again."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        check(answered(procs) == 0, "%d informs answered while their alarms were refused" % answered(procs))
        time.sleep(0.2)
    c = read_counters(r)
    check(c["informsanswered"] == 0 and c["informs"] >= 2 * len(procs), "counters: %r" % c)
    return c


def not_kept_counted(c):
    """Each inform and each retransmission refused is counted."""
    check(c.get("informsnotkept", 0) >= 2 * INFORMS, "informsnotkept: %r" % c)


def informs_journal_full(args):
    pg = PgServer()
    root, port = pg_root(args, pg)
    set_settings(root, ["SPOOL_MAX_BYTES=1048576"])
    r = Receiver(args, root, port)
    watch(r, trapgen(args, port, 1, 0, 100000))  # the device is known from here on
    poll(r, lambda c: c["stored"] == 1, 30)
    pg.stop()
    watch(r, trapgen(args, port, 10000, 5000, 100001))
    poll(r, lambda c: c["received"] == 10001 and c["spoolfull"] > 0, 30)
    procs = informs(port, 900000)
    while_refused(r, procs, 4)
    pg.start()
    codes = wait_all(procs, 90)
    check(codes == [0] * INFORMS, "exit codes once the journal had room: %r" % codes)
    c = poll(r, lambda c: c["waiting"] == 0, 60)
    check(c["informsanswered"] >= INFORMS, "counters: %r" % c)
    not_kept_counted(c)
    r.stop()
    counts = pg_counts(pg)
    exactly_once({i: n for i, n in counts.items() if i >= 900000}, range(900000, 900000 + INFORMS))
    check(all(n == 1 for n in counts.values()), "an alarm stored twice")
    check(c["stored"] == len(counts), "stored %d, rows %d" % (c["stored"], len(counts)))


def informs_trap_records_journal_full(args):
    """Informs from no device make a trap record each and no alarm: with the journal full their
    records are refused and they stay unanswered, retransmissions too, until the journal has
    room; then each is answered and its record stored once."""
    pg = PgServer()
    root, port = pg_root(args, pg)
    set_settings(root, ["SPOOL_MAX_BYTES=1048576"])
    r = Receiver(args, root, port)
    pg.stop()
    watch(r, trapgen(args, port, 10000, 5000, 100000))
    poll(r, lambda c: c["received"] == 10000 and c["spoolfull"] > 0, 30)
    procs = informs(port, 900000, source="127.0.0.2")
    while_refused(r, procs, 4)
    c = read_counters(r)
    check(c["traprecordsspoolfull"] >= 2 * INFORMS, "counters: %r" % c)
    pg.start()
    codes = wait_all(procs, 90)
    check(codes == [0] * INFORMS, "exit codes once the journal had room: %r" % codes)
    c = poll(r, lambda c: c["waiting"] == 0 and c["traprecordswaiting"] == 0, 60)
    not_kept_counted(c)
    r.stop()
    ids = {}
    for (binds,) in pg.psql("select replace(Varbinds, chr(10), ' ') from tbl_trap where Reason = 'unknown_device'"):
        i = int(binds.split("INTEGER: ")[1].split()[0])
        ids[i] = ids.get(i, 0) + 1
    exactly_once(ids, range(900000, 900000 + INFORMS))


def informs_spool_disk_full(args):
    port = free_port()
    root = make_root(args, port)
    spool = os.path.join(root, "var/spool/fm_trapreceiver")
    os.makedirs(spool, exist_ok=True)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", spool], stderr=subprocess.DEVNULL).returncode:
        print("skipped: mount -t tmpfs is not allowed here, so no small disk can be filled")
        sys.exit(SKIP)
    atexit.register(lambda: subprocess.run(["umount", "-l", spool]))
    r = Receiver(args, root, port)
    watch(r, trapgen(args, port, 1, 0, 100000))
    poll(r, lambda c: c["stored"] == 1, 30)
    filler = os.path.join(spool, "filler")
    fill_disk(filler)
    procs = informs(port, 900000)
    c = while_refused(r, procs, 4)
    check(c["spoolerror"] > 0, "the journal never failed: %r" % c)
    os.unlink(filler)
    codes = wait_all(procs, 90)
    check(codes == [0] * INFORMS, "exit codes once the disk had room: %r" % codes)
    c = poll(r, lambda c: c["waiting"] == 0, 60)
    r.stop()
    exactly_once(sqlite_counts(os.path.join(root, "var/db/fm.sqlite")), [100000] + list(range(900000, 900000 + INFORMS)))
    not_kept_counted(c)


def informs_across_kill9(args):
    pg = PgServer()
    root, port = pg_root(args, pg)
    r = Receiver(args, root, port)
    # Four senders, each with up to 32 informs unanswered, for as long as the kills go on (about
    # 15 s): most kills find informs whose alarms are committed and whose answers are not sent yet.
    senders, each, first = 4, 4000, 500000
    total = senders * each
    gens = [trapgen(args, port, each, 300, first + k * each,
                    extra=["--inform", "--window", "32", "--timeout-ms", "300", "--retries", "200"])
            for k in range(senders)]
    rng = random.Random(25)
    for _ in range(15):
        time.sleep(rng.uniform(0.3, 0.8))
        r.proc.kill()
        r.proc.wait()
        r = Receiver(args, root, port)
    check(all(g.wait(timeout=150) == 0 for g in gens), "not every inform was answered")
    c = poll(r, lambda c: c["waiting"] == 0, 60)
    r.stop()
    exactly_once(pg_counts(pg), range(first, first + total))
    check(c["waiting"] == 0, "counters: %r" % c)


def ber(tag, body):
    n = len(body)
    head = bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + head + body


def ber_int(tag, v):
    out = v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big", signed=True)
    return ber(tag, out)


def ber_oid(text):
    arcs = [int(a) for a in text.split(".")]
    out = bytearray([40 * arcs[0] + arcs[1]])
    for a in arcs[2:]:
        chunk = [a & 0x7F]
        a >>= 7
        while a:
            chunk.insert(0, 0x80 | (a & 0x7F))
            a >>= 7
        out += bytes(chunk)
    return ber(0x06, bytes(out))


def v2c_inform(request_id, alarm_id):
    """An SNMPv2c InformRequest of the sample enterprise, with the request-id chosen."""
    binds = [(ber_oid("1.3.6.1.2.1.1.3.0"), ber_int(0x43, 100)),
             (ber_oid("1.3.6.1.6.3.1.1.4.1.0"), ber_oid(T + ".0.1")),
             (ber_oid(T + ".1.1"), ber_int(0x02, alarm_id)),
             (ber_oid(T + ".1.2"), ber(0x04, b"NE=7/Board=1")),
             (ber_oid(T + ".1.3"), ber_int(0x02, 2))]
    vbl = ber(0x30, b"".join(ber(0x30, o + v) for o, v in binds))
    pdu = ber(0xA6, ber_int(0x02, request_id) + ber_int(0x02, 0) + ber_int(0x02, 0) + vbl)
    return ber(0x30, ber_int(0x02, 1) + ber(0x04, b"public") + pdu)


def informs_one_request_id_two_senders(args):
    """Two senders behind one address (two sockets of this host) whose informs carry the same
    request-id: two informs, each dispatched, stored and answered; a resend of each is answered
    again and not stored again."""
    import socket
    port = free_port()
    root = make_root(args, port)
    r = Receiver(args, root, port)
    senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    for k, s in enumerate(senders):
        s.settimeout(5)
        s.sendto(v2c_inform(4711, 910000 + k), ("127.0.0.1", port))
        check(s.recvfrom(2048)[0][0] == 0x30, "no answer to sender %d" % k)
    for k, s in enumerate(senders):
        s.sendto(v2c_inform(4711, 910000 + k), ("127.0.0.1", port))  # a retransmission
        s.recvfrom(2048)
    c = poll(r, lambda c: c["waiting"] == 0 and c["informsanswered"] == 4, 30)
    check(c["informs"] == 2 and c["informretransmitted"] == 2, "counters: %r" % c)
    r.stop()
    exactly_once(sqlite_counts(os.path.join(root, "var/db/fm.sqlite")), [910000, 910001])


if __name__ == "__main__":
    run_case([informs_journal_full, informs_trap_records_journal_full, informs_spool_disk_full, informs_across_kill9,
              informs_one_request_id_two_senders])
