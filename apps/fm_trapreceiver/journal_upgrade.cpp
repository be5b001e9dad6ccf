// The earlier form of the journal, one row per entry in `entry (seq, alarm)`, taken over into
// chunk rows (journal_format.h) at the first open.
#include <sqlite3.h>

#include "fm_apps/run_log.h"
#include "journal.h"
#include "journal_format.h"

namespace fmrecv {

using fmapp::runLog;

// A journal written by an earlier version keeps one row per entry in `entry (seq, alarm)`; its
// entries move into rows of the present form in one transaction, so none is lost or doubled if
// the move is cut short.
bool Journal::upgradeEntryTable(std::string& error) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(m_db, "select 1 from sqlite_master where type = 'table' and name = 'entry'", -1, &s,
                         nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(m_db);
    return false;
  }
  const bool old = sqlite3_step(s) == SQLITE_ROW;
  sqlite3_finalize(s);
  if (!old) return true;
  if (!exec(m_db, "begin immediate", error)) return false;
  sqlite3_stmt* insert = nullptr;
  bool ok = sqlite3_prepare_v2(m_db, "select seq, alarm from entry order by seq", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(m_db, "insert into chunk (first_seq, last_seq, entries, records) values (?, ?, ?, ?)",
                               -1, &insert, nullptr) == SQLITE_OK;
  std::string records;
  std::uint64_t first = 0, last = 0, moved = 0;
  std::size_t count = 0;
  auto flush = [&] {
    if (count == 0) return true;
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(first));
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(last));
    sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(count));
    sqlite3_bind_blob(insert, 4, records.data(), static_cast<int>(records.size()), SQLITE_STATIC);
    const bool done = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    moved += count;
    records.clear();
    count = 0;
    return done;
  };
  int rc = SQLITE_DONE;
  while (ok && (rc = sqlite3_step(s)) == SQLITE_ROW) {
    const auto seq = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 1));
    const auto size = static_cast<std::uint32_t>(sqlite3_column_bytes(s, 1));
    // A row holds consecutive entries only.
    if (count > 0 && (seq != last + 1 || count == kChunkEntries || records.size() + size > kChunkBytes)) ok = flush();
    if (count == 0) first = seq;
    char length[4];
    journal_format::putLe(length, size, 4);
    records.append(length, 4);
    if (size > 0) records.append(p, size);
    last = seq;
    ++count;
  }
  ok = ok && rc == SQLITE_DONE && flush();
  if (!ok) error = sqlite3_errmsg(m_db);
  sqlite3_finalize(s);
  sqlite3_finalize(insert);
  ok = ok && exec(m_db, "drop table entry", error) && exec(m_db, "commit", error);
  std::string ignored;
  if (!ok && !sqlite3_get_autocommit(m_db)) exec(m_db, "rollback", ignored);
  if (ok && moved > 0) {
    runLog().RunLog(1, "fm_trapreceiver: journal %s: %llu entries of an earlier version taken over", m_path.c_str(),
                        static_cast<unsigned long long>(moved));
  }
  return ok;
}

}  // namespace fmrecv
