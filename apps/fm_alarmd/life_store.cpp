// The alarm service's connection: lock, ordered reads of the stored alarms, batch commits.
#include "life_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "alarm_sql.h"
#include "fm_apps/database.h"
#include "fm_trapfaultapi/platform/msgutil.h"

namespace fmalarm {

namespace {

constexpr const char* kCursorName = kServiceCursor;
constexpr const char* kStage = "alarmd_stage";  // a temporary table of the session

std::string columnList() { return selectList(View::Current); }


// Reads the leading decimal digits and stops at the first other character, so an empty text or one
// with a sign in front gives 0. The value is not checked for overflow.
long long textNumber(const std::string& s) {
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Gives the file path of a "sqlite:" URL, and "" for other URLs or when the root path cannot be
// had. A relative path is appended to the root as it stands, with no separator added: root
// "/srv/fm/" and "sqlite:db/a.db" give "/srv/fm/db/a.db".
std::string sqliteFile(const std::string& url) {
  if (url.compare(0, 7, "sqlite:") != 0) return "";
  std::string path = url.substr(7);
  if (!path.empty() && path[0] != '/') {
    std::string root;
    if (VokGetRootPath(root) == 0) return "";
    path = root + path;
  }
  return path;
}

LifeStore::LifeStore(Ovixfmdb::DBSettings settings, std::shared_ptr<SACancelToken> cancel)
    : m_settings(std::move(settings)), m_cancel(std::move(cancel)) {
  // Every URL without the "sqlite:" prefix is taken as PostgreSQL, which decides the lock, the
  // read order and the way the stage is emptied.
  m_postgres = m_settings.url.compare(0, 7, "sqlite:") != 0;
  // Fault-test seam: a pause inside every commit, so that a kill from outside lands in the middle
  // of one rather than by luck.
  if (const char* pause = std::getenv("FM_ALARMD_COMMIT_PAUSE_MS")) m_pauseMs = std::min(1000, std::max(0, std::atoi(pause)));
  if (!m_postgres) m_lockPath = sqliteFile(m_settings.url) + "-alarmd.lock";
}

LifeStore::~LifeStore() {
  disconnect();
  if (m_lockFd >= 0) ::close(m_lockFd);
}

bool LifeStore::connected() const { return m_conn && m_conn->isConnected(); }

// Does nothing on a live connection, so the methods that read or write call it first and a dropped
// session is replaced at the next call. After a reconnect on PostgreSQL the caller must win
// tryLock() again; the SQLite lock hangs on m_lockFd and outlives the connection.
void LifeStore::connect() {
  if (connected()) return;
  m_conn.reset();
  // A PostgreSQL lock was the old session's; it went with it.
  if (m_postgres) m_locked = false;
  m_conn = fmapp::connectOwn(m_settings, m_cancel);
  prepareSession();
}

void LifeStore::disconnect() {
  if (m_conn) m_conn->Disconnect();
  m_conn.reset();
  if (m_postgres) m_locked = false;
}

// Must run for each new connection, since a temporary table ends with its session. "where 1 = 0"
// takes over the column types without any rows, and the unique index keeps the merge in commit()
// to one source row per alarm.
void LifeStore::prepareSession() {
  // The stage of the alarms a batch changed: their changing columns copied in at the backend's
  // best speed, then set by one statement.
  std::string columns = "AlarmRef";
  for (const std::string& c : changingColumns()) columns += ", " + c;
  m_conn->ExecuteScript(std::string("create temp table if not exists ") + kStage + " as select " + columns + " from " +
                        table("tbl_alarmd_alarm") + " where 1 = 0");
  m_conn->ExecuteScript(std::string("create unique index if not exists ") + kStage + "_ref on " + kStage + " (AlarmRef)");
}

// Never waits: false with `why` untouched means the lock is held elsewhere, while `why` is filled
// only when the lock file cannot be opened.
bool LifeStore::tryLock(std::string& why) {
  if (m_locked) return true;
  if (m_postgres) {
    connect();
    // One lock per table prefix: deployments in other schemas of the database do not meet.
    SACommand cmd(m_conn.get(), "select case when pg_try_advisory_lock(hashtextextended(?, 0)) then 1 else 0 end");
    // unlock() must bind exactly this text, because the hash of it is the lock's key.
    cmd.bind(1, "fm_alarmd " + m_settings.tablePrefix);
    cmd.Execute();
    m_locked = cmd.FetchNext() && cmd.Field(1).asLong() == 1;
    return m_locked;
  }
  if (m_lockFd < 0) {
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and with it the
    // lock; O_NOFOLLOW refuses a symbolic link as the last path component. The descriptor stays
    // open after a lost flock, so the next try repeats only the flock.
    m_lockFd = ::open(m_lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0) {
      why = "cannot open the lock file " + m_lockPath + ": " + std::strerror(errno);
      return false;
    }
  }
  m_locked = ::flock(m_lockFd, LOCK_EX | LOCK_NB) == 0;
  return m_locked;
}

void LifeStore::unlock() {
  if (!m_locked) return;
  m_locked = false;
  if (m_postgres) {
    try {
      SACommand cmd(m_conn.get(), "select pg_advisory_unlock(hashtextextended(?, 0))");
      cmd.bind(1, "fm_alarmd " + m_settings.tablePrefix);
      cmd.Execute();
    } catch (const SAException&) {
      disconnect();  // the lock ends with the session
    }
  } else if (m_lockFd >= 0) {
    ::flock(m_lockFd, LOCK_UN);
  }
}

// Creates the row with zeros when there is none, which commit() depends on: it only updates the
// row and fails if it is missing.
Cursor LifeStore::loadCursor() {
  connect();
  Cursor c;
  SACommand cmd(m_conn.get(), "select LastTxId, LastAlarmSeq, LastChangeSeq from " + table("tbl_alarmd_cursor") +
                                  " where CursorName = ?");
  cmd.bind(1, kCursorName);
  cmd.Execute();
  if (cmd.FetchNext()) {
    c.txId = cmd.Field(1).asLong();
    c.alarmSeq = cmd.Field(2).asLong();
    c.changeSeq = cmd.Field(3).asLong();
    return c;
  }
  cmd.Close();
  SACommand make(m_conn.get(), "insert into " + table("tbl_alarmd_cursor") +
                                   " (CursorName, LastTxId, LastAlarmSeq, LastChangeSeq, UpdatedUtc) values (?, 0, 0, 0, 0)");
  make.bind(1, kCursorName);
  make.Execute();
  return c;
}

// Active, acknowledged and cleared alarms, by ascending AlarmRef; history (4) and events (6) are
// left out.
std::vector<AlarmRow> LifeStore::loadCurrent() {
  connect();
  std::vector<AlarmRow> rows;
  SACommand cmd(m_conn.get(), "select " + columnList() + " from " + table("tbl_alarmd_alarm") +
                                  " where Status in (1, 2, 3) order by AlarmRef");
  cmd.Execute();
  while (cmd.FetchNext()) rows.push_back(readAlarm(cmd));
  return rows;
}

// Replaces `out` with at most `limit` alarms after `from`, and leaves it empty when there is
// nothing new. The stored cursor does not move here but in commit(), so a batch that was read and
// not committed is read again.
void LifeStore::readStored(const Cursor& from, int limit, std::vector<StoredAlarm>& out) {
  connect();
  out.clear();
  // The stored view's columns, then the storing transaction after them.
  SACommand cmd(m_conn.get());
  const std::string select = "select " + selectList(View::Stored) + ", ";
  // Transactions may commit in another order than they began, so only rows below the oldest
  // transaction still running are taken. With 101 running and 102 committed, the rows of 102 wait;
  // once 101 ends, both are read, 101 first. Otherwise the cursor could pass 102 and miss 101.
  if (m_postgres) {
    // The text of TxId under a name of its own: "order by TxId" would otherwise sort by that
    // output column (as text, 1000 before 999) rather than by the column itself.
    cmd.setCommandText(select + "TxId::text as TxIdText from " + table("tbl_alarm") +
                       " where (TxId, AlarmSeq) > (?::text::xid8, ?) and TxId < pg_snapshot_xmin(pg_current_snapshot())"
                       " order by TxId, AlarmSeq limit ?");
    cmd.bind(1, std::to_string(from.txId)).bind(2, from.alarmSeq).bind(3, limit);
  } else {
    // SQLite has one writer at a time, so AlarmSeq alone gives the order, and the constant fills
    // the transaction column with 0.
    cmd.setCommandText(select + "'0' from " + table("tbl_alarm") + " where AlarmSeq > ? order by AlarmSeq limit ?");
    cmd.bind(1, from.alarmSeq).bind(2, limit);
  }
  cmd.Execute();
  const int txColumn = static_cast<int>(alarmColumns().size()) + 1;
  while (cmd.FetchNext()) {
    StoredAlarm a;
    a.alarm = readAlarm(cmd);
    a.txId = textNumber(cmd.Field(txColumn).asString());
    out.push_back(std::move(a));
  }
}

// Alarms, change log and cursor go into one transaction, so a crash keeps the whole batch or
// nothing of it. `next.changeSeq` must already count these changes. An empty `changes` still moves
// the cursor.
void LifeStore::commit(const std::vector<Change>& changes, const Cursor& next, long long now, long long changesKept,
                       long long pruneLimit) {
  connect();
  // Each alarm's state after its last change in the batch: a new row for an alarm the batch
  // raised (or an event it made), the columns a change sets for one stored before.
  std::unordered_map<long long, std::size_t> last;
  std::unordered_set<long long> fresh;
  // For raise 50, repeat 50, ack 40, `last` becomes {50: 1, 40: 2} and `fresh` {50}: alarm 50 is
  // inserted once, as the repeat left it, and 40 is updated.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    last[changes[i].alarm.ref] = i;
    if (changes[i].kind == ChangeKind::Raise || changes[i].kind == ChangeKind::Event) fresh.insert(changes[i].alarm.ref);
  }
  std::vector<const AlarmRow*> inserts, updates;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const AlarmRow& a = changes[i].alarm;
    if (last[a.ref] == i) (fresh.count(a.ref) != 0 ? inserts : updates).push_back(&a);
  }

  m_conn->Begin();
  try {
    if (!inserts.empty()) {
      SABulkInsert rows{table("tbl_alarmd_alarm"), alarmColumns(), {"AlarmRef"}};
      m_conn->BulkInsert(rows, inserts.size(), [&inserts](std::size_t row, std::vector<SAParam>& values) {
        alarmValues(*inserts[row], values);
      });
    }
    if (!updates.empty()) {
      SABulkInsert stage{kStage, {"AlarmRef"}, {"AlarmRef"}};
      stage.columns.insert(stage.columns.end(), changingColumns().begin(), changingColumns().end());
      m_conn->BulkInsert(stage, updates.size(), [&updates](std::size_t row, std::vector<SAParam>& values) {
        thread_local std::vector<SAParam> changing;
        changingValues(*updates[row], changing);
        values[0].setAsLong(updates[row]->ref);
        std::copy(changing.begin(), changing.end(), values.begin() + 1);
      });
      std::string set;
      for (const std::string& c : changingColumns()) set += (set.empty() ? "" : ", ") + c + " = s." + c;
      SACommand merge(m_conn.get(), "update " + table("tbl_alarmd_alarm") + " as a set " + set + " from " + kStage +
                                        " as s where a.AlarmRef = s.AlarmRef");
      merge.Execute();
      // Fewer rows than staged means the table and the service's alarms disagree; throwing rolls
      // the batch back.
      if (merge.RowsAffected() != static_cast<long>(updates.size())) {
        throw SAException(SA_Err_SQL, 0, "tbl_alarmd_alarm lacks alarms the service holds");
      }
      // Rows left here would be merged again by the next batch or collide with its refs.
      SACommand empty(m_conn.get(), std::string(m_postgres ? "truncate " : "delete from ") + kStage);
      empty.Execute();
    }
    if (m_pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_pauseMs));
    if (!changes.empty()) {
      SABulkInsert log{table("tbl_alarmd_change"), {"ChangeSeq", "ChangeKind", "AlarmRef", "ChangeUtc"}, {"ChangeSeq"}};
      log.columns.insert(log.columns.end(), changingColumns().begin(), changingColumns().end());
      // With next.changeSeq 120 and 5 changes, the log rows are numbered 116 to 120.
      const long long first = next.changeSeq - static_cast<long long>(changes.size()) + 1;
      m_conn->BulkInsert(log, changes.size(), [&](std::size_t row, std::vector<SAParam>& values) {
        thread_local std::vector<SAParam> changing;
        const Change& c = changes[row];
        values[0].setAsLong(first + static_cast<long long>(row));
        values[1].setAsString(changeKindName(c.kind));
        values[2].setAsLong(c.alarm.ref);
        values[3].setAsLong(now);
        // The log takes each change's own state, including those a later change in the batch
        // replaced in the alarm table.
        changingValues(c.alarm, changing);
        std::copy(changing.begin(), changing.end(), values.begin() + 4);
      });
    }
    // The change log keeps its newest rows; dropped in steps, not at every batch.
    const long long pruneTo = std::min(next.changeSeq - changesKept, pruneLimit);
    // With 50000 kept, changeSeq 120000 and a higher pruneLimit, pruneTo is 70000 and the step
    // 5000, so rows are dropped only if the last prune was below 65000. Rows above pruneLimit stay
    // however many there are, and changesKept 0 turns pruning off.
    const bool prune = changesKept > 0 && pruneTo > m_lastPrune + std::max<long long>(1000, changesKept / 10);
    if (prune) {
      SACommand drop(m_conn.get(), "delete from " + table("tbl_alarmd_change") + " where ChangeSeq <= ?");
      drop.bind(1, pruneTo);
      drop.Execute();
    }
    SACommand cursor(m_conn.get(), "update " + table("tbl_alarmd_cursor") +
                                       " set LastTxId = ?, LastAlarmSeq = ?, LastChangeSeq = ?, UpdatedUtc = ? where CursorName = ?");
    cursor.bind(1, next.txId).bind(2, next.alarmSeq).bind(3, next.changeSeq).bind(4, now).bind(5, kCursorName);
    cursor.Execute();
    if (cursor.RowsAffected() != 1) throw SAException(SA_Err_SQL, 0, "the cursor row of tbl_alarmd_cursor is gone");
    m_conn->Commit();
    // Set only after the commit, since a rollback brings the deleted rows back.
    if (prune) m_lastPrune = pruneTo;
  } catch (...) {
    try {
      // If the rollback itself fails, dropping the session discards the transaction, on PostgreSQL
      // along with the lock. The caller gets the first exception either way.
      if (m_conn->inTransaction()) m_conn->Rollback();
    } catch (const SAException&) {
      disconnect();
    }
    throw;
  }
}

// 0 for an empty table. On PostgreSQL this may be ahead of what readStored() returns, as it also
// counts committed rows still held back there.
long long LifeStore::newestStoredSeq() {
  connect();
  SACommand cmd(m_conn.get(), "select coalesce(max(AlarmSeq), 0) from " + table("tbl_alarm"));
  cmd.Execute();
  return cmd.FetchNext() ? cmd.Field(1).asLong() : 0;
}

}  // namespace fmalarm
