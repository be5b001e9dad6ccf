// Ovixfmdb: the process's pool (CDBMaintain), transactions, the thread-limit guard, error reports.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace {

// Heap-allocated and not freed, so destructors of static objects can still log through it while
// the process ends.
exam::CDebugKit& dbLog() {
  static auto* kit = new exam::CDebugKit("", "", "");  // logs until the very end of the process
  return *kit;
}

constexpr int kValueMax = 4095;  // longest setting kept; a longer one is refused, never cut

enum class Key { Missing, Found, TooLong };

// Leaves `value` untouched unless the result is Found, so a caller can preset a default and let a
// missing key keep it.
Key readKey(const std::string& file, const char* key, std::string& value) {
  // The buffer has room beyond the limit, so a length of 4096 can show up in `len` and be reported
  // as TooLong, not taken for a valid value.
  char buf[kValueMax + 2] = {0};
  int len = sizeof buf;
  if (OvixGetRegString(key, buf, len, file.c_str()) == 0) return Key::Missing;
  if (len > kValueMax) return Key::TooLong;
  value.assign(buf, static_cast<std::size_t>(len));
  return Key::Found;
}

int readInt(const std::string& file, const char* key, int fallback) {
  std::string v;
  if (readKey(file, key, v) != Key::Found || v.empty()) return fallback;
  // atoi stops at the first non-digit: "250ms" gives 250, while "abc", "0" and "-3" give the
  // fallback.
  const int n = std::atoi(v.c_str());
  return n > 0 ? n : fallback;
}

struct Maintain {
  std::mutex lock;
  std::unique_ptr<SAConnectionPool> pool;
  Ovixfmdb::DBSettings settings;
  bool configured = false;
};

Maintain& maintain() {
  static auto* m = new Maintain;  // outlives every static user of the database
  return *m;
}

// ---- the thread limit ----

struct Limit {
  std::mutex lock;
  std::condition_variable freed;
  // Holds until setLimit is called, which a successful CDBMaintain::Init does.
  int limit = 5;
  int active = 0;
  // One "file:line" text per active guard; guards created on the same source line appear as equal
  // entries.
  std::vector<std::string> holders;
};

Limit& threadLimit() {
  static auto* l = new Limit;
  return *l;
}

}  // namespace

// ---- DBSettings ----

std::string Ovixfmdb::DBSettings::configFile() {
  std::string conf;
  // An empty result stands for no usable root or a path over the length limit; load() turns it
  // into an error.
  if (VokGetConfPath(conf) == 0) return std::string();
  return conf + "/fmdb.cfg";
}

bool Ovixfmdb::DBSettings::load(const std::string& file, DBSettings& out, std::string& why) {
  // Everything is read into a local copy, so `out` changes only when the whole file has been
  // accepted.
  DBSettings s;
  if (file.empty()) {
    why = "no install root (OVIX_ROOT) for fmdb.cfg";
    return false;
  }
  for (const auto& text : {std::make_pair("DB_URL", &s.url), std::make_pair("TABLE_PREFIX", &s.tablePrefix),
                           std::make_pair("DB_PASSFILE", &s.passFile)}) {
    // Only an overlong text fails here. A missing key keeps the member's default, and of the three
    // only DB_URL is then required to be non-empty.
    if (readKey(file, text.first, *text.second) == Key::TooLong) {
      why = std::string(text.first) + " in " + file + " is longer than " + std::to_string(kValueMax) + " bytes";
      return false;
    }
  }
  if (s.url.empty()) {
    why = "no DB_URL in " + file;
    return false;
  }
  if (!ovix_sql::isSafeIdentifierPrefix(s.tablePrefix)) {
    why = "TABLE_PREFIX in " + file + " may hold only letters, digits, '_' and '.'";
    return false;
  }
  s.timeoutMs = readInt(file, "POOL_TIMEOUT_MS", FMDB_DEFAULT_TIMEOUT_MS);
  s.fetchRows = readInt(file, "FETCH_ROWS", 10000);
  // 0 stands for "not set"; Init then uses the pool size as the thread limit.
  s.maxUsers = readInt(file, "MAX_DB_USERS", 0);
  out = s;
  return true;
}

// ---- CDBMaintain ----

Ovixfmdb::CDBMaintain* Ovixfmdb::CDBMaintain::instance() {
  static CDBMaintain* one = new CDBMaintain;
  return one;
}

// The pool stays owned by the shared state: the result is null before a successful Init and after
// Shutdown, and a pointer obtained earlier must not be used once Shutdown has run.
SAConnectionPool* Ovixfmdb::CDBMaintain::GetDBPool() {
  std::lock_guard<std::mutex> g(maintain().lock);
  return maintain().pool.get();
}

int Ovixfmdb::CDBMaintain::Init(int n) {
  std::string why;
  const int rc = Init(n, why);
  if (rc != FMDB_SUCCESS) dbLog().RunLog(1, "CDBMaintain::Init, %s", why.c_str());
  return rc;
}

int Ovixfmdb::CDBMaintain::Init(int n, std::string& why) {
  Maintain& m = maintain();
  // Held while the connections are opened, so a concurrent Init waits, then finds the pool and
  // succeeds without opening a second one; its own `n` is ignored.
  std::lock_guard<std::mutex> g(m.lock);
  if (m.pool) return FMDB_SUCCESS;
  const std::string file = DBSettings::configFile();
  DBSettings s;
  if (!DBSettings::load(file, s, why)) {
    why = "bad database configuration: " + why;
    return FMDB_FAILURE;
  }
  m.settings = s;
  m.configured = true;
  SAConnectOptions opts;
  opts.timeoutMs = s.timeoutMs;
  opts.passFile = s.passFile;
  opts.fetchRows = s.fetchRows;
  const int size = n < 1 ? 1 : n;
  try {
    m.pool.reset(new SAConnectionPool(s.url, opts, size));
  } catch (const SAException& e) {
    // The URL carries no password (the client refuses one), so it may be logged.
    why = "cannot open " + std::to_string(size) + " connections to " + s.url + ": " + e.ErrText();
    return FMDB_FAILURE;
  }
  // Takes the limit's lock while the Maintain lock is held, so code holding the limit's lock must
  // not call into CDBMaintain. With n = 0 and no MAX_DB_USERS the limit is 1; with n = 4 and
  // MAX_DB_USERS = 8 it is 8.
  CFMThreadLimitSingle::setLimit(s.maxUsers > 0 ? s.maxUsers : size);
  dbLog().RunLog(3, "CDBMaintain::Init, %d connections to %s", size, s.url.c_str());
  return FMDB_SUCCESS;
}

std::string Ovixfmdb::CDBMaintain::getFullTblNamePre() {
  Maintain& m = maintain();
  std::lock_guard<std::mutex> g(m.lock);
  if (!m.configured) {
    std::string why;
    DBSettings s;
    // Before Init the file is read on each call and nothing is kept. A load that fails for any
    // reason, even a missing DB_URL, gives an empty prefix.
    if (!DBSettings::load(DBSettings::configFile(), s, why)) return std::string();
    return s.tablePrefix;
  }
  return m.settings.tablePrefix;
}

int Ovixfmdb::CDBMaintain::getConnPoolTimeOut() {
  Maintain& m = maintain();
  std::lock_guard<std::mutex> g(m.lock);
  return m.configured ? m.settings.timeoutMs : FMDB_DEFAULT_TIMEOUT_MS;
}

void Ovixfmdb::CDBMaintain::Shutdown() {
  Maintain& m = maintain();
  // Declared outside the locked block so that the pool is destroyed after the lock is released,
  // and closing connections does not hold up other callers.
  std::unique_ptr<SAConnectionPool> old;
  {
    std::lock_guard<std::mutex> g(m.lock);
    old = std::move(m.pool);
    m.configured = false;
  }
}

// ---- FMAutoTransaction ----

Ovixfmdb::FMAutoTransaction::FMAutoTransaction(SAConnectionPool* pool, int timeoutMs) {
  // Without a pool the object stays closed: commit() throws a usage error and the destructor does
  // nothing.
  if (pool == nullptr) return;
  m_conn = pool->getConnection(timeoutMs);
  try {
    m_conn->Begin();
  } catch (const SAException& e) {
    // A link that broke while the connection sat idle only shows now; nothing was done on it.
    if (e.ErrClass() != SA_Err_Lost) throw;
    m_conn->Reconnect();
    m_conn->Begin();
  }
  // Set last: if the second Begin throws, the constructor fails and the destructor, with its
  // rollback, does not run.
  m_open = true;
}

Ovixfmdb::FMAutoTransaction::~FMAutoTransaction() {
  if (m_open && m_conn.isConnected()) {
    // An exception leaving a destructor would end the process, so a failed rollback is only
    // logged.
    try {
      m_conn->Rollback();
    } catch (const SAException& e) {
      CFMDBTools::showDBErrMsg(e, "FMAutoTransaction rollback");
    }
  }
}

void Ovixfmdb::FMAutoTransaction::commit() {
  if (!m_open) throw SAException(SA_Err_Usage, 0, "no open transaction");
  // Cleared before the call, so a Commit that throws is not followed by a rollback, and a second
  // commit() is refused.
  m_open = false;
  m_conn->Commit();
}

// ---- CFMThreadLimitSingle ----

Ovixfmdb::CFMThreadLimitSingle::CFMThreadLimitSingle(const char* file, int line) {
  m_where = std::string(file != nullptr ? file : "") + ":" + std::to_string(line);
  Limit& l = threadLimit();
  std::unique_lock<std::mutex> g(l.lock);
  // Waits without a timeout. A thread should not nest guards: at a limit of 1 the inner one would
  // wait for the outer one's release.
  l.freed.wait(g, [&l] { return l.active < l.limit; });
  ++l.active;
  l.holders.push_back(m_where);
}

Ovixfmdb::CFMThreadLimitSingle::~CFMThreadLimitSingle() {
  Limit& l = threadLimit();
  {
    std::lock_guard<std::mutex> g(l.lock);
    --l.active;
    // Equal entries are interchangeable, so removing the first match keeps the list right even
    // when another guard made it.
    auto it = std::find(l.holders.begin(), l.holders.end(), m_where);
    if (it != l.holders.end()) l.holders.erase(it);
  }
  l.freed.notify_all();
}

void Ovixfmdb::CFMThreadLimitSingle::setLimit(int n) {
  Limit& l = threadLimit();
  {
    std::lock_guard<std::mutex> g(l.lock);
    // At least 1, since a limit of 0 would block every new guard. Lowering it evicts nobody: going
    // from 5 to 3 with 5 active, the next guard enters once only 2 remain.
    l.limit = n < 1 ? 1 : n;
  }
  // Needed when the limit rises, as waiting threads recheck their condition only when woken.
  l.freed.notify_all();
}

int Ovixfmdb::CFMThreadLimitSingle::limit() {
  std::lock_guard<std::mutex> g(threadLimit().lock);
  return threadLimit().limit;
}

int Ovixfmdb::CFMThreadLimitSingle::activeCount() {
  std::lock_guard<std::mutex> g(threadLimit().lock);
  return threadLimit().active;
}

// Returns a copy made under the lock, so the caller can walk it while guards come and go.
std::vector<std::string> Ovixfmdb::CFMThreadLimitSingle::holders() {
  std::lock_guard<std::mutex> g(threadLimit().lock);
  return threadLimit().holders;
}

// ---- CFMDBTools ----

void Ovixfmdb::CFMDBTools::showDBErrMsg(const SAException& e, const std::string& context) {
  dbLog().RunLog(1, "%s SAException[%d,%d,%s]: %s", context.c_str(), static_cast<int>(e.ErrClass()),
                 e.ErrNativeCode(), e.ErrSQLState().c_str(), e.ErrText().c_str());
}
