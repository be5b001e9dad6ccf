// SQLite backend of the SQL client: one sqlite3 handle per connection.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"

namespace {

SAErrorClass classOf(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_INTERRUPT:
      return SA_Err_Timeout;
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_AUTH:
      return SA_Err_Connect;
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
      return SA_Err_Lost;
    default:
      return SA_Err_SQL;
  }
}

// What a failed step says of its row: the values for certain (a constraint, a type, a size),
// perhaps (RAISE in a trigger, a generic error while the statement ran: the row alone tells), or
// not at all (busy, locked, read-only, full, I/O, corrupt, out of memory, interrupted).
enum class RowFault { None, Certain, Maybe };

RowFault rowFaultOf(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      return rc == SQLITE_CONSTRAINT_TRIGGER ? RowFault::Maybe : RowFault::Certain;
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
      return RowFault::Certain;
    case SQLITE_ERROR:
    case SQLITE_RANGE:
      return RowFault::Maybe;
    default:
      return RowFault::None;
  }
}

// The values were refused, the database is fine (read-only, full, I/O errors are not this).
bool refusesData(int rc) { return rowFaultOf(rc) == RowFault::Certain; }

// Nothing here reads SQLite's memory statistics, and keeping them takes a process-wide mutex on
// every allocation: off, from the loading of this library on, which comes before the first use
// of SQLite in the process (the receiver's journal opens its file before any connection here).
// When SQLite is in use already the setting cannot change (SQLITE_MISUSE) and SQLite stays as it
// is.
[[maybe_unused]] const bool kMemoryStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

// A statement that can fail half-way (a multi-row insert whose rows the database may refuse)
// keeps the pages it changes in a statement journal until it ends. SQLite's default moves that
// journal to a temporary file past 64 KiB, four pages of a 16 KiB-page database, so every
// multi-row insert of a bulk load went through the file system: in memory up to 1 MiB instead.
// Set at the same time and under the same condition as the statistics above.
[[maybe_unused]] const bool kStatementJournalsInMemory =
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 1 << 20) == SQLITE_OK;

[[noreturn]] void fail(sqlite3* db, int rc) {
  SAException e(classOf(rc), rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  e.setDataRefused(refusesData(rc));
  throw e;
}

// Binds `params` to positions `first`.. of `stmt`; texts copied or not as `textMode` says (not:
// `params` must then stay unchanged while the statement runs).
void bindAll(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SAParam>& params, int first,
             sqlite3_destructor_type textMode) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int pos = static_cast<int>(i) + first;
    const SAParam& p = params[i];
    int rc = SQLITE_OK;
    switch (p.kind()) {
      case SAParam::Null: rc = sqlite3_bind_null(stmt, pos); break;
      case SAParam::Integer: rc = sqlite3_bind_int64(stmt, pos, p.integer()); break;
      case SAParam::Real: rc = sqlite3_bind_double(stmt, pos, p.real()); break;
      case SAParam::Text:
        rc = sqlite3_bind_text(stmt, pos, p.text().data(), static_cast<int>(p.text().size()), textMode);
        break;
    }
    if (rc != SQLITE_OK) fail(db, rc);
  }
}

// Prepared statements of a connection, kept for the next Execute of the same text: a command
// run per row (an insert, a lookup) is compiled once.
class StatementCache {
public:
  static constexpr std::size_t kMaxIdle = 32;

  ~StatementCache() { clear(); }

  sqlite3_stmt* take(const std::string& sql) {
    auto it = m_idle.find(sql);
    if (it == m_idle.end() || it->second.empty()) return nullptr;
    sqlite3_stmt* stmt = it->second.back();
    it->second.pop_back();
    --m_count;
    return stmt;
  }

  void give(const std::string& sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (m_count >= kMaxIdle) {
      sqlite3_finalize(stmt);
      return;
    }
    m_idle[sql].push_back(stmt);
    ++m_count;
  }

  // Before the database handle closes.
  void clear() {
    for (auto& entry : m_idle) {
      for (sqlite3_stmt* stmt : entry.second) sqlite3_finalize(stmt);
    }
    m_idle.clear();
    m_count = 0;
  }

private:
  std::map<std::string, std::vector<sqlite3_stmt*>> m_idle;
  std::size_t m_count = 0;
};

class SqliteStatement : public ovix_sql::Statement {
public:
  // Statements go before their connection's handle closes (SAConnection::detachAll), so the
  // cache is still there when this one is given back.
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache, std::string sql)
      : m_db(db), m_stmt(stmt), m_cache(cache), m_sql(std::move(sql)) {}
  ~SqliteStatement() override {
    if (m_cache != nullptr) {
      m_cache->give(m_sql, m_stmt);
    } else {
      sqlite3_finalize(m_stmt);
    }
  }

  void execute(const std::vector<SAParam>& params) override {
    const int wanted = sqlite3_bind_parameter_count(m_stmt);
    if (static_cast<int>(params.size()) > wanted) {
      throw SAException(SA_Err_Usage, 0, "more parameters bound than the statement has");
    }
    bindAll(m_db, m_stmt, params, 1, SQLITE_TRANSIENT);
    step();
    m_pending = m_lastRc == SQLITE_ROW;
    m_changes = sqlite3_changes(m_db);
  }

  bool isResultSet() const override { return sqlite3_column_count(m_stmt) > 0; }

  bool fetchNext() override {
    if (m_pending) {
      m_pending = false;
      return true;
    }
    if (m_lastRc != SQLITE_ROW) return false;
    step();
    return m_lastRc == SQLITE_ROW;
  }

  int columnCount() const override { return sqlite3_column_count(m_stmt); }
  std::string columnName(int index) const override {
    const char* n = sqlite3_column_name(m_stmt, index);
    return n != nullptr ? n : "";
  }
  bool isNull(int index) const override { return sqlite3_column_type(m_stmt, index) == SQLITE_NULL; }
  // SQLite reads a text value by its leading digits, as the client does everywhere.
  long long asInteger(int index) const override { return sqlite3_column_int64(m_stmt, index); }
  double asReal(int index) const override { return sqlite3_column_double(m_stmt, index); }
  std::string asText(int index) const override {
    const unsigned char* t = sqlite3_column_text(m_stmt, index);
    if (t == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, index)));
  }
  long rowsAffected() const override { return m_changes; }

private:
  void step() {
    m_lastRc = sqlite3_step(m_stmt);
    if (m_lastRc != SQLITE_ROW && m_lastRc != SQLITE_DONE) fail(m_db, m_lastRc);
  }

  sqlite3* m_db;
  sqlite3_stmt* m_stmt;
  StatementCache* m_cache;
  std::string m_sql;
  int m_lastRc = SQLITE_DONE;
  bool m_pending = false;
  long m_changes = 0;
};

class SqliteBackend : public ovix_sql::Backend {
public:
  SqliteBackend(std::string path, SAConnectOptions options) : m_path(std::move(path)), m_options(std::move(options)) {}
  ~SqliteBackend() override { close(); }

  const char* name() const override { return "sqlite"; }

  void open() override {
    close();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (m_options.createIfMissing ? SQLITE_OPEN_CREATE : 0);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(m_path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      const std::string text = std::string(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + ": " + m_path;
      sqlite3_close_v2(db);
      throw SAException(SA_Err_Connect, rc, text);
    }
    m_db = db;
    sqlite3_extended_result_codes(m_db, 1);
    installWaitBounds();
    // A file that is not a database only shows on first read: check now, not mid-load.
    char* err = nullptr;
    const int check = sqlite3_exec(m_db, "select count(*) from sqlite_master", nullptr, nullptr, &err);
    if (check != SQLITE_OK) {
      const std::string text = std::string(err != nullptr ? err : sqlite3_errstr(check)) + ": " + m_path;
      sqlite3_free(err);
      close();
      throw SAException(classOf(check) == SA_Err_Timeout ? SA_Err_Timeout : SA_Err_Connect, check, text);
    }
  }

  void close() override {
    m_cache.clear();
    if (m_db != nullptr) {
      sqlite3_close_v2(m_db);
      m_db = nullptr;
    }
  }

  bool connected() const override { return m_db != nullptr; }
  bool inTransaction() const override { return m_db != nullptr && sqlite3_get_autocommit(m_db) == 0; }

  void exec(const std::string& script) override {
    char* err = nullptr;
    const int rc = sqlite3_exec(m_db, script.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      const std::string text = err != nullptr ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      throw SAException(classOf(rc), rc, text);
    }
  }

  std::unique_ptr<ovix_sql::Statement> prepare(const std::string& sql) override {
    if (sqlite3_stmt* cached = m_cache.take(sql)) {
      return std::unique_ptr<ovix_sql::Statement>(new SqliteStatement(m_db, cached, &m_cache, sql));
    }
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) fail(m_db, rc);
    if (stmt == nullptr) throw SAException(SA_Err_Usage, 0, "empty statement");
    return std::unique_ptr<ovix_sql::Statement>(new SqliteStatement(m_db, stmt, &m_cache, sql));
  }

  void setTimeout(int timeoutMs) override {
    m_options.timeoutMs = timeoutMs;
    if (m_db != nullptr) installWaitBounds();
  }

  // Rows go kRowsPerInsert at a time through one multi-row insert (SQLite's cost is mostly per
  // statement run, not per row), the rest through the one-row insert. A multi-row insert that
  // fails on one row's values is undone as a whole by SQLite (the statement, not the
  // transaction); its rows are then inserted one by one, so that only the refused row is left
  // out and the others go on.
  SABulkResult bulkInsert(const SABulkInsert& bulk, std::size_t rows, const SABulkFill& fill) override {
    const std::size_t columns = bulk.columns.size();
    const std::size_t perInsert = rowsPerInsert(columns);
    const InsertTexts& texts = insertTexts(bulk, perInsert);
    // One set of values per row of a multi-row insert: bound without copying, each must stay
    // put until that insert has run. Kept for the next batch, strings and all.
    std::vector<std::vector<SAParam>>& sets = m_rowValues;
    if (sets.size() < std::min(perInsert, rows)) sets.resize(std::min(perInsert, rows));
    for (std::vector<SAParam>& set : sets) set.resize(columns);
    SABulkResult result;
    std::size_t row = 0;
    if (rows >= perInsert && perInsert > 1) {
      CachedInsert multi(*this, texts.multiRow);
      for (; row + perInsert <= rows; row += perInsert) {
        for (std::size_t i = 0; i < perInsert; ++i) {
          fill(row + i, sets[i]);
          bindAll(m_db, multi.stmt, sets[i], static_cast<int>(i * columns) + 1, SQLITE_STATIC);
        }
        const int rc = sqlite3_step(multi.stmt);
        const auto stored = static_cast<std::size_t>(sqlite3_changes(m_db));
        sqlite3_reset(multi.stmt);
        if (rc == SQLITE_DONE) {
          result.inserted += stored;
          result.duplicates += perInsert - stored;
          continue;
        }
        if (rowFaultOf(rc) == RowFault::None || transactionGone()) failTransaction(rc);
        statementUsable(texts.oneRow, rc);
        CachedInsert one(*this, texts.oneRow);
        for (std::size_t i = 0; i < perInsert; ++i) insertOne(one.stmt, row + i, sets[i], result);
        // Where the database's rule for the refused row is FAIL, the rows before it stay stored
        // and the one-by-one pass has counted them as duplicates.
        result.inserted += stored;
        result.duplicates -= stored;
      }
    }
    if (row < rows) {
      CachedInsert one(*this, texts.oneRow);
      for (; row < rows; ++row) {
        fill(row, sets[0]);
        insertOne(one.stmt, row, sets[0], result);
      }
    }
    return result;
  }

private:
  static constexpr std::size_t kRowsPerInsert = 128;

  // Rows of one multi-row insert of `columns` columns, within the host parameters this SQLite
  // allows.
  std::size_t rowsPerInsert(std::size_t columns) const {
    const auto maxParams = static_cast<std::size_t>(sqlite3_limit(m_db, SQLITE_LIMIT_VARIABLE_NUMBER, -1));
    return std::max<std::size_t>(1, std::min(kRowsPerInsert, maxParams / columns));
  }

  // The insert texts of the last bulk insert, made again only for another table or columns.
  struct InsertTexts {
    SABulkInsert bulk;
    std::size_t rowsPerInsert = 0;
    std::string oneRow, multiRow;
  };

  const InsertTexts& insertTexts(const SABulkInsert& bulk, std::size_t rowsPerInsert) {
    InsertTexts& t = m_insertTexts;
    if (t.rowsPerInsert != rowsPerInsert || t.bulk.table != bulk.table || t.bulk.columns != bulk.columns ||
        t.bulk.keyColumns != bulk.keyColumns) {
      t.bulk = bulk;
      t.rowsPerInsert = rowsPerInsert;
      t.oneRow = ovix_sql::bulkInsertSql(bulk, false);
      t.multiRow = ovix_sql::bulkInsertSql(bulk, false, rowsPerInsert);
    }
    return t;
  }

  // A prepared insert taken from the connection's cache (or compiled) and given back after use.
  struct CachedInsert {
    CachedInsert(SqliteBackend& b, const std::string& text) : backend(b), sql(text), stmt(b.m_cache.take(sql)) {
      if (stmt == nullptr) {
        const int rc = sqlite3_prepare_v3(b.m_db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                          &stmt, nullptr);
        if (rc != SQLITE_OK) fail(b.m_db, rc);
      }
    }
    ~CachedInsert() { backend.m_cache.give(sql, stmt); }
    CachedInsert(const CachedInsert&) = delete;
    CachedInsert& operator=(const CachedInsert&) = delete;

    SqliteBackend& backend;
    const std::string& sql;
    sqlite3_stmt* stmt = nullptr;
  };

  // Inserts one row of `values` (bound without copying); a row whose values SQLite refuses is
  // recorded in `result`, any other failure throws.
  void insertOne(sqlite3_stmt* stmt, std::size_t row, const std::vector<SAParam>& values, SABulkResult& result) {
    bindAll(m_db, stmt, values, 1, SQLITE_STATIC);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) {
      ++(sqlite3_changes(m_db) > 0 ? result.inserted : result.duplicates);
      sqlite3_reset(stmt);
      return;
    }
    sqlite3_reset(stmt);
    const RowFault fault = rowFaultOf(rc);
    if (fault == RowFault::None || transactionGone()) failTransaction(rc);
    if (fault == RowFault::Maybe) statementUsable(m_insertTexts.oneRow, rc);
    SAException e(classOf(rc), rc, sqlite3_errmsg(m_db));
    e.setDataRefused(fault == RowFault::Certain);
    e.setMayBeRowFault(fault == RowFault::Maybe);
    result.refused.emplace_back(row, std::move(e));
  }

  // A generic error of a running insert may be the statement's own: a schema changed since it
  // was prepared (a dropped column) is found when SQLite prepares it again as it runs. Such a
  // statement no longer prepares at all, and then no row is to blame: the batch fails.
  void statementUsable(const std::string& sql, int rc) {
    if ((rc & 0xff) != SQLITE_ERROR) return;
    const std::string runError = sqlite3_errmsg(m_db);
    sqlite3_stmt* probe = nullptr;
    const int prc = sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &probe, nullptr);
    sqlite3_finalize(probe);
    if (prc != SQLITE_OK) throw SAException(classOf(prc), prc, runError);
  }

  // A refused row costs only its own statement, unless the database's rule for it is ROLLBACK:
  // then the whole transaction is undone, and rows after it would commit one by one.
  bool transactionGone() const { return sqlite3_get_autocommit(m_db) != 0; }

  // The batch cannot go on (the caller rolls back); not the values' fault, even for a refused
  // row that took the transaction with it.
  [[noreturn]] void failTransaction(int rc) { throw SAException(classOf(rc), rc, sqlite3_errmsg(m_db)); }

  // Lock waits end at the time-out or at a cancel, whichever comes first; a cancel also stops a
  // statement that is running.
  void installWaitBounds() {
    if (!m_options.cancel) {
      sqlite3_busy_timeout(m_db, m_options.timeoutMs);
      return;
    }
    sqlite3_busy_handler(m_db, &SqliteBackend::onBusy, this);
    sqlite3_progress_handler(
        m_db, 1000, [](void* self) { return static_cast<SqliteBackend*>(self)->m_options.cancel->cancelled() ? 1 : 0; },
        this);
  }

  static int onBusy(void* self, int attempt) {
    auto* b = static_cast<SqliteBackend*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0) b->m_busySince = now;
    if (b->m_options.cancel->cancelled() || now - b->m_busySince >= std::chrono::milliseconds(b->m_options.timeoutMs)) {
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 1 : 5));
    return 1;
  }

  std::chrono::steady_clock::time_point m_busySince;
  std::string m_path;
  SAConnectOptions m_options;
  sqlite3* m_db = nullptr;
  StatementCache m_cache;
  InsertTexts m_insertTexts;
  std::vector<std::vector<SAParam>> m_rowValues;
};

}  // namespace

std::unique_ptr<ovix_sql::Backend> ovix_sql::makeSqliteBackend(const std::string& path, const SAConnectOptions& options) {
  return std::unique_ptr<Backend>(new SqliteBackend(path, options));
}
