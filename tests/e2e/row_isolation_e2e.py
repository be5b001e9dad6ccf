#!/usr/bin/env python3
"""End-to-end tests of the writer's row isolation on PostgreSQL: a trigger that raises for some
alarms of a storm (those are dead-lettered with its message, every other one stored, nothing
left waiting) and a column dropped from tbl_alarm (an outage: nothing dead-lettered, everything
stored once the column is back). Every alarm counted by its id.

    row_isolation_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
"""
import time

from e2e_support import Receiver, check, run_case, trapgen
from journal_e2e import exactly_once, once_each, pg_counts, pg_root, poll, watch
from pg_server import PgServer


def dead_letters(pg):
    """Alarm id -> reason of each row of tbl_alarm_deadletter (the id read from AlarmHex)."""
    out = {}
    for hexed, reason in pg.psql("select AlarmHex, Reason from tbl_alarm_deadletter"):
        raw = bytes.fromhex(hexed).decode("utf-8", "replace")
        fields = []
        while raw:
            length, rest = raw.split(":", 1)
            fields.append(rest[:int(length)])
            raw = rest[int(length) + 1:]
        out[int(fields[2])] = reason
    return out


def pg_trigger_refuses_some(args):
    pg = PgServer()
    root, port = pg_root(args, pg)
    pg.psql("create function refuse_some() returns trigger language plpgsql as $$ begin "
            "if new.AlarmID % 100 = 7 then raise exception 'refused alarm %', new.AlarmID; end if; "
            "return new; end $$; "
            "create trigger refuse_some before insert on tbl_alarm for each row execute function refuse_some()")
    r = Receiver(args, root, port)
    total, first = 20000, 700000
    watch(r, trapgen(args, port, total, 5000, first))
    c = poll(r, lambda c: c["received"] == total and c["waiting"] == 0, 90)
    bad = [i for i in range(first, first + total) if i % 100 == 7]
    check(c["accepted"] == total and c["stored"] == total - len(bad) and c["deadletter"] == len(bad),
          "counters: %r" % c)
    out = r.stop()
    check("alarm database unavailable" not in out, "taken for an outage:\n" + out[-3000:])
    exactly_once(pg_counts(pg), [i for i in range(first, first + total) if i % 100 != 7])
    dead = dead_letters(pg)
    check(sorted(dead) == bad, "%d dead letters, %d refused" % (len(dead), len(bad)))
    wrong = {i: why for i, why in dead.items() if why != "ERROR:  refused alarm %d" % i}
    check(not wrong, "dead-lettered with another reason: %r" % list(wrong.items())[:3])


def pg_dropped_column(args):
    pg = PgServer()
    root, port = pg_root(args, pg)
    r = Receiver(args, root, port)
    first = 800000
    watch(r, trapgen(args, port, 1000, 2000, first))
    poll(r, lambda c: c["stored"] == 1000, 30)
    pg.psql("alter table tbl_alarm drop column ExtendInfo")
    watch(r, trapgen(args, port, 2000, 2000, first + 1000))
    c = poll(r, lambda c: c["accepted"] == 3000, 30)
    time.sleep(2)  # several attempts of the writer
    c = poll(r, lambda c: True, 5)
    check(c["stored"] == 1000 and c["waiting"] == 2000 and c["deadletter"] == 0, "column dropped: %r" % c)
    pg.psql("alter table tbl_alarm add column ExtendInfo varchar(1024) not null default ''")
    c = poll(r, lambda c: c["waiting"] == 0, 60)
    check(c["stored"] == 3000 and c["deadletter"] == 0, "column back: %r" % c)
    out = r.stop()
    once_each(out, "alarm database unavailable")
    once_each(out, "alarm database available again")
    exactly_once(pg_counts(pg), range(first, first + 3000))
    check(pg.psql("select count(*) from tbl_alarm_deadletter") == [["0"]], "dead letters written")


if __name__ == "__main__":
    run_case([pg_trigger_refuses_some, pg_dropped_column])
