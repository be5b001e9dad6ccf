// The alarm service's own connection to the alarm database: the lock that makes one fm_alarmd
// the active one, the stored alarms of every receiver read in one final order, and each batch of
// changes written in one transaction with the cursor, so that a crash at any moment applies every
// stored alarm exactly once.
//
// Order: SQLite takes one writer at a time, so AlarmSeq (the rowid) order is commit order.
// PostgreSQL hands AlarmSeq out at insert time, so a row may commit after rows with higher
// numbers: rows are read in (TxId, AlarmSeq) order and only those whose storing transaction is
// older than every transaction still running (db/alarmd_upgrade.postgresql.sql).
//
// Lock: PostgreSQL, a session advisory lock on this very connection (the changes are written on
// it too, so no other connection can write once this one is gone); SQLite, an exclusive flock on
// "<database file>-alarmd.lock" beside the database. Both end with the process.
#pragma once

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "alarm_life.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/sqlclient.h"

namespace fmalarm {

struct Cursor {
  long long txId = 0;      // PostgreSQL transaction id of the last applied alarm (0 on SQLite)
  long long alarmSeq = 0;  // its AlarmSeq
  long long changeSeq = 0;  // the last ChangeSeq written
};

class LifeStore {
public:
  LifeStore(Ovixfmdb::DBSettings settings, std::shared_ptr<SACancelToken> cancel);
  ~LifeStore();
  LifeStore(const LifeStore&) = delete;
  LifeStore& operator=(const LifeStore&) = delete;

  // Opens the connection (again) when it is not open; throws SAException.
  void connect();
  void disconnect();
  bool connected() const;
  bool postgres() const { return m_postgres; }

  // Takes the service's lock without waiting: true when this process holds it now. A lost
  // PostgreSQL connection loses the lock with it (connect() again and ask again). Throws
  // SAException; false with `why` when the SQLite lock file cannot be opened.
  bool tryLock(std::string& why);
  bool locked() const { return m_locked; }
  void unlock();

  // The cursor (made at the first start); throws SAException.
  Cursor loadCursor();
  // Every current alarm; throws SAException.
  std::vector<AlarmRow> loadCurrent();
  // Up to `limit` stored alarms after `from`, in the final order. Throws SAException.
  void readStored(const Cursor& from, int limit, std::vector<StoredAlarm>& out);
  // Writes `changes` (numbered from cursor.changeSeq + 1 on; `next` says where that ends) and
  // the cursor `next` in one transaction, and drops change-log rows older than the newest
  // `changesKept`, none above `pruneLimit`. Throws SAException; nothing of it is stored then.
  void commit(const std::vector<Change>& changes, const Cursor& next, long long now, long long changesKept,
              long long pruneLimit = LLONG_MAX);
  // The newest AlarmSeq stored (0 for none). Throws SAException.
  long long newestStoredSeq();

private:
  void prepareSession();
  std::string table(const char* name) const { return m_settings.tablePrefix + name; }

  Ovixfmdb::DBSettings m_settings;
  std::shared_ptr<SACancelToken> m_cancel;
  std::unique_ptr<SAConnection> m_conn;
  bool m_postgres = false;
  bool m_locked = false;
  int m_lockFd = -1;
  std::string m_lockPath;
  long long m_lastPrune = 0;  // ChangeSeq up to which old change rows were last dropped
  int m_pauseMs = 0;          // FM_ALARMD_COMMIT_PAUSE_MS
};

// The file of a sqlite: URL (relative ones under the install root); "" for another URL.
std::string sqliteFile(const std::string& url);

}  // namespace fmalarm
