-- PostgreSQL part of fm_alarmd's reading order, applied by scripts/fmdb-init after
-- db/alarm_upgrade.postgresql.sql (in the TABLE_PREFIX schema). Safe to run again.
--
-- AlarmSeq is handed out when a row is inserted, not when it commits: with several receivers a
-- row with a lower AlarmSeq may commit after one with a higher. TxId is the id of the
-- transaction that stored the row. fm_alarmd reads only rows whose TxId is below the oldest
-- transaction still running (pg_snapshot_xmin of the current snapshot), in (TxId, AlarmSeq)
-- order: no row can appear later before that point, so the order it reads is final and covers
-- every receiver. The writers need no change: the column has a default. Rows stored before the
-- column existed all get the id of the transaction that adds it.
alter table tbl_alarm add column if not exists TxId xid8 default pg_current_xact_id();
create index if not exists idx_alarm_txid on tbl_alarm (TxId, AlarmSeq);

-- Room in each page of the alarm table for a repeat's new row version beside the old one, so
-- that PostgreSQL updates it in place (a heap-only update, no new index entries).
alter table tbl_alarmd_alarm set (fillfactor = 70);
