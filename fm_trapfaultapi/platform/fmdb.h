// Fault-management database library (namespace Ovixfmdb): the process's pool of connections to
// the alarm database, the transaction and thread-limit guards, and the error report.
//
// Configuration: <root>etc/conf/fmdb.cfg, KEY=VALUE lines:
//   DB_URL=sqlite:var/db/fm.sqlite        or postgresql://fm@127.0.0.1:5432/fm (no password)
//   TABLE_PREFIX=                          text put before every table name ("" or "schema.")
//   POOL_TIMEOUT_MS=5000                   wait for a connection and for each answer
//   DB_PASSFILE=<path>                     PostgreSQL password file (owner-only); else PGPASSWORD
//   FETCH_ROWS=10000                       PostgreSQL rows per round trip
//   MAX_DB_USERS=<n>                       bound of CFMThreadLimitSingle (default: the pool size)
//
// Typical use (every way out releases the connection and rolls back an uncommitted transaction):
//
//   Ovixfmdb::CFMThreadLimitSingle limit(__FILE__, __LINE__);
//   Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
//   if (db->GetDBPool() == nullptr && db->Init(5) != Ovixfmdb::FMDB_SUCCESS) return false;
//   try {
//     Ovixfmdb::FMAutoTransaction tx(db->GetDBPool(), db->getConnPoolTimeOut());
//     SACommand cmd(tx.getConn()->connection(),
//                   "insert into " + Ovixfmdb::CDBMaintain::getFullTblNamePre() + "tbl_x (a, b) values (?, ?)");
//     cmd.bind(1, 7).bind(2, text);
//     cmd.Execute();
//     tx.commit();
//   } catch (const SAException& e) {
//     Ovixfmdb::CFMDBTools::showDBErrMsg(e, "MyOperation");
//   }
#pragma once

#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/export.h"
#include "fm_trapfaultapi/platform/result_codes.h"
#include "fm_trapfaultapi/platform/sqlclient.h"

namespace Ovixfmdb {

constexpr int FMDB_SUCCESS = ovix_result::kDone;
constexpr int FMDB_FAILURE = ovix_result::kFailed;
constexpr int FMDB_DEFAULT_TIMEOUT_MS = 5000;

// What fmdb.cfg says.
struct OVIX_API DBSettings {
  std::string url;
  std::string tablePrefix;
  int timeoutMs = FMDB_DEFAULT_TIMEOUT_MS;
  std::string passFile;
  int fetchRows = 10000;
  int maxUsers = 0;  // 0: the pool size

  // <root>etc/conf/fmdb.cfg; "" when OVIX_ROOT is unset.
  static std::string configFile();
  // Reads `file`; false with `why` set for a missing file or DB_URL, or an unsafe table prefix.
  static bool load(const std::string& file, DBSettings& out, std::string& why);
};

// The process's database: one pool, made by Init.
class OVIX_API CDBMaintain {
public:
  static CDBMaintain* instance();
  // The pool, or null until Init succeeded.
  SAConnectionPool* GetDBPool();
  // Reads fmdb.cfg and opens a pool of `n` connections (n < 1 counts as 1). FMDB_SUCCESS (33000),
  // also when a pool already exists; FMDB_FAILURE (33002) with a run-log line otherwise.
  int Init(int n);
  // As Init(n), but without the run-log line: the reason of a failure goes to `why` (for a
  // caller that retries and reports an outage once).
  int Init(int n, std::string& why);
  // The table-name prefix of the configuration ("" when none or not configured).
  static std::string getFullTblNamePre();
  // Milliseconds to wait for a connection and for each answer of the database.
  int getConnPoolTimeOut();
  // Closes the pool (at the end of the process; tests between cases). Leases still out stay
  // valid until they are returned.
  void Shutdown();

private:
  CDBMaintain() = default;
};

// A leased connection with an open transaction, rolled back at destruction unless committed.
class OVIX_API FMAutoTransaction {
public:
  // Leases from `pool` (waiting at most `timeoutMs`) and begins a transaction; a connection
  // whose link broke while idle is reopened once. Throws SAException. A null pool gives no
  // connection (getConn() is null).
  FMAutoTransaction(SAConnectionPool* pool, int timeoutMs);
  ~FMAutoTransaction();
  FMAutoTransaction(const FMAutoTransaction&) = delete;
  FMAutoTransaction& operator=(const FMAutoTransaction&) = delete;

  // The leased connection, or null.
  SAPooledConnection* getConn() { return m_conn ? &m_conn : nullptr; }
  // Commits; throws SAException. Afterwards the destructor only returns the connection.
  void commit();

private:
  SAPooledConnection m_conn;
  bool m_open = false;
};

// Counting guard: at most limit() holders at once in the process; a constructor waits for a
// free slot; released by the destructor on every way out.
class OVIX_API CFMThreadLimitSingle {
public:
  CFMThreadLimitSingle(const char* file, int line);
  ~CFMThreadLimitSingle();
  CFMThreadLimitSingle(const CFMThreadLimitSingle&) = delete;
  CFMThreadLimitSingle& operator=(const CFMThreadLimitSingle&) = delete;

  // Default 5; CDBMaintain::Init sets it from MAX_DB_USERS or the pool size.
  static void setLimit(int n);
  static int limit();
  static int activeCount();
  // "<file>:<line>" of every current holder, oldest first (diagnostics).
  static std::vector<std::string> holders();

private:
  std::string m_where;
};

class OVIX_API CFMDBTools {
public:
  // Logs the database error at level 1: "<context> SAException[<class>,<code>,<sqlstate>]: <text>".
  static void showDBErrMsg(const SAException& e, const std::string& context);
};

}  // namespace Ovixfmdb
