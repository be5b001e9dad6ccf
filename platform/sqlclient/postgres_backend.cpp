// PostgreSQL backend of the SQL client over libpq. Every wait for the server is bounded by the
// connection's time-out (poll on the socket), so a stopped server cannot hang the caller; a
// query's rows come through a server-side cursor in batches, so a link lost in the middle of a
// result is seen at the next batch.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <strings.h>

#include "backend.h"

namespace {

std::string trimmedMessage(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// Owner-only regular file, as libpq itself demands of ~/.pgpass.
void ovix_sql::checkPassFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw SAException(SA_Err_Connect, 0, "password file " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    throw SAException(SA_Err_Connect, 0,
                      "password file " + path + " must be a regular file owned by this user and readable only by it");
  }
}

namespace {

// What a failure's SQLSTATE says of the row it happened on.
enum class RowFault {
  None,     // the database, the session or the statement: no row passes (connection, read-only,
            // full disk, locks, time-outs, a missing table or column, privileges, internal)
  Certain,  // the values: class 22 (data exception), 23 (integrity constraint violation)
  Maybe,    // anything else (a trigger's RAISE, P0001; an error inside a routine): the row alone tells
};

RowFault rowFaultOf(const std::string& state) {
  if (state.size() != 5) return RowFault::None;
  const std::string c = state.substr(0, 2);
  if (c == "22" || c == "23") return RowFault::Certain;
  // 08 connection, 0A feature, 25 transaction state (read-only), 28 authorization, 3D/3F catalog
  // and schema, 40 rollback (deadlock, serialization), 53 resources (disk full, memory), 55
  // object state (lock not available), 57 operator intervention (statement time-out, shutdown),
  // 58 system (I/O), 72 snapshot, F0 configuration, XX internal.
  static const char* const kNone[] = {"08", "0A", "25", "28", "3D", "3F", "40", "53",
                                      "55", "57", "58", "72", "F0", "XX"};
  for (const char* n : kNone) {
    if (c == n) return RowFault::None;
  }
  return RowFault::Maybe;
}

// The URL's options as libpq reads them; throws SA_Err_Usage for a URL it cannot read.
std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> parseUrl(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (opts == nullptr) {
    const std::string text = trimmedMessage(err);
    PQfreemem(err);
    throw SAException(SA_Err_Usage, 0, "bad postgresql URL: " + text);
  }
  return {opts, &PQconninfoFree};
}

bool hasPassword(const PQconninfoOption* opts) {
  for (const PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0') return true;
  }
  return false;
}

// A password inside the URL would end up in configuration files and logs: refused.
void refusePasswordInUrl(const std::string& url) {
  if (hasPassword(parseUrl(url).get())) {
    throw SAException(SA_Err_Usage, 0, "a password in the database URL is refused; use PGPASSWORD or a password file");
  }
}

bool isQuery(const std::string& sql) {
  std::size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  return sql.size() - i >= 6 && strncasecmp(sql.c_str() + i, "select", 6) == 0 &&
         (sql.size() - i == 6 || !std::isalnum(static_cast<unsigned char>(sql[i + 6])));
}

// The value as libpq sends it (text; null for NULL), kept in `buf` while needed.
const char* paramText(const SAParam& p, std::string& buf) {
  switch (p.kind()) {
    case SAParam::Null: return nullptr;
    case SAParam::Integer: buf = std::to_string(p.integer()); break;
    case SAParam::Real: {
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", p.real());
      buf = text;
      break;
    }
    case SAParam::Text:
      if (!p.textIsView()) return p.text().data();  // a std::string's own bytes, NUL-terminated
      buf.assign(p.text());
      break;
  }
  return buf.c_str();
}

class PgBackend;

class PgStatement : public ovix_sql::Statement {
public:
  PgStatement(PgBackend& backend, std::string sql) : m_backend(backend), m_sql(std::move(sql)) {}
  ~PgStatement() override;

  void execute(const std::vector<SAParam>& params) override;
  bool isResultSet() const override { return m_resultSet; }
  bool fetchNext() override;
  int columnCount() const override { return m_res != nullptr ? PQnfields(m_res) : 0; }
  std::string columnName(int index) const override {
    const char* n = m_res != nullptr ? PQfname(m_res, index) : nullptr;
    return n != nullptr ? n : "";
  }
  bool isNull(int index) const override { return PQgetisnull(m_res, m_row, index) != 0; }
  long long asInteger(int index) const override { return ovix_sql::textToInteger(PQgetvalue(m_res, m_row, index)); }
  double asReal(int index) const override { return std::strtod(PQgetvalue(m_res, m_row, index), nullptr); }
  std::string asText(int index) const override {
    return std::string(PQgetvalue(m_res, m_row, index), static_cast<std::size_t>(PQgetlength(m_res, m_row, index)));
  }
  long rowsAffected() const override { return m_changes; }

private:
  void replaceResult(PGresult* res) {
    if (m_res != nullptr) PQclear(m_res);
    m_res = res;
    m_row = -1;
  }
  friend class PgBackend;
  void fetchBatch();
  void startPrefetch() noexcept;
  void settle() noexcept;
  void finishCursor() noexcept;
  std::string fetchText() const;

  // The next batch is asked for as soon as one arrives, so the server works while the caller
  // reads; it is collected when the caller needs it or the link is used otherwise.
  enum class Next { None, InFlight, Ready, Lost };
  Next m_next = Next::None;
  PGresult* m_nextRes = nullptr;
  std::exception_ptr m_nextError;

  PgBackend& m_backend;
  std::string m_sql;
  PGresult* m_res = nullptr;
  int m_row = -1;
  bool m_resultSet = false;
  bool m_cursorOpen = false;
  bool m_ownTransaction = false;
  bool m_lastBatch = true;
  long m_changes = 0;
  std::string m_cursorName;
};

class PgBackend : public ovix_sql::Backend {
public:
  PgBackend(std::string url, SAConnectOptions options) : m_url(std::move(url)), m_options(std::move(options)) {}
  ~PgBackend() override { close(); }

  const char* name() const override { return "postgresql"; }

  void open() override {
    close();
    refusePasswordInUrl(m_url);
    if (!m_options.passFile.empty()) ovix_sql::checkPassFile(m_options.passFile);
    const char* keys[] = {"dbname", "application_name", "passfile", nullptr};
    const char* values[] = {m_url.c_str(), "fm_trapfaultapi",
                            m_options.passFile.empty() ? nullptr : m_options.passFile.c_str(), nullptr};
    if (m_options.passFile.empty()) keys[2] = nullptr;
    PGconn* conn = PQconnectStartParams(keys, values, 1);
    if (conn == nullptr) throw std::bad_alloc();
    if (PQstatus(conn) == CONNECTION_BAD) {
      const std::string text = trimmedMessage(PQerrorMessage(conn));
      PQfinish(conn);
      throw SAException(SA_Err_Connect, 0, text);
    }
    const auto deadline = ovix_sql::deadlineAfter(m_options.timeoutMs);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) {
        const std::string text = trimmedMessage(PQerrorMessage(conn));
        PQfinish(conn);
        throw SAException(SA_Err_Connect, 0, text);
      }
      const Wait w = waitSocket(conn, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
      if (w != Wait::Ready) {
        PQfinish(conn);
        giveUp(w);
      }
      st = PQconnectPoll(conn);
    }
    m_conn = conn;
    PQsetNoticeProcessor(m_conn, [](void*, const char*) {}, nullptr);  // notices are not errors
    // Queries run through cursors: plan them for all their rows, as a plain query would be.
    exec("SET cursor_tuple_fraction TO 1");
  }

  void close() override {
    if (m_prefetcher != nullptr) {
      PgStatement* owner = m_prefetcher;
      m_prefetcher = nullptr;
      prefetchLost(owner);
    }
    if (m_conn != nullptr) {
      PQfinish(m_conn);
      m_conn = nullptr;
    }
    m_prepared.clear();
  }

  // One statement at a time may have a FETCH in flight; any other use of the link first
  // collects it for its owner.
  void setPrefetcher(PgStatement* owner) { m_prefetcher = owner; }
  void clearPrefetcher(PgStatement* owner) {
    if (m_prefetcher == owner) m_prefetcher = nullptr;
  }
  void settlePrefetch();
  static void prefetchLost(PgStatement* owner);

  bool connected() const override { return m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK; }

  bool inTransaction() const override {
    if (m_conn == nullptr) return false;
    const PGTransactionStatusType t = PQtransactionStatus(m_conn);
    // A FETCH in flight only ever runs inside a transaction.
    return t == PQTRANS_INTRANS || t == PQTRANS_INERROR || (t == PQTRANS_ACTIVE && m_prefetcher != nullptr);
  }

  void exec(const std::string& script) override { PQclear(roundTrip(script.c_str(), nullptr)); }

  std::unique_ptr<ovix_sql::Statement> prepare(const std::string& sql) override {
    return std::unique_ptr<ovix_sql::Statement>(new PgStatement(*this, ovix_sql::toDollarPlaceholders(sql)));
  }

  void setTimeout(int timeoutMs) override { m_options.timeoutMs = timeoutMs; }
  int serverProcessId() const override { return m_conn != nullptr ? PQbackendPID(m_conn) : 0; }
  int fetchRows() const { return m_options.fetchRows > 0 ? m_options.fetchRows : 10000; }
  std::string nextCursorName() { return "fm_cursor_" + std::to_string(++m_cursors); }

  // Sends one statement (with text parameters when `params` is given) and waits, bounded by the
  // time-out, for its last result. Returns a result of a successful status; throws otherwise.
  PGresult* roundTrip(const char* sql, const std::vector<SAParam>* params) {
    settlePrefetch();
    send(sql, params);
    return collect();
  }

  // First half of a round trip: the statement is on its way.
  void send(const char* sql, const std::vector<SAParam>* params) {
    if (!connected()) throw SAException(SA_Err_Lost, 0, lostText());
    if (cancelRequested()) giveUp(Wait::Cancelled);
    int sent;
    if (params == nullptr) {
      sent = PQsendQuery(m_conn, sql);
    } else {
      std::vector<std::string> texts(params->size());
      std::vector<const char*> values(params->size(), nullptr);
      for (std::size_t i = 0; i < params->size(); ++i) values[i] = paramText((*params)[i], texts[i]);
      sent = PQsendQueryParams(m_conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    }
    if (sent == 0) brokenOrError(nullptr);
  }

  // Second half: waits, bounded by the time-out, for the last result of what was sent.
  PGresult* collect() {
    if (!connected()) throw SAException(SA_Err_Lost, 0, lostText());
    const auto deadline = ovix_sql::deadlineAfter(m_options.timeoutMs);
    PGresult* last = nullptr;
    PGresult* error = nullptr;
    for (;;) {
      while (PQisBusy(m_conn)) {
        const Wait w = waitSocket(m_conn, POLLIN, deadline);
        if (w != Wait::Ready) {
          if (last != nullptr) PQclear(last);
          if (error != nullptr) PQclear(error);
          giveUp(w);
        }
        if (PQconsumeInput(m_conn) == 0) break;
      }
      PGresult* r = PQgetResult(m_conn);
      if (r == nullptr) break;
      const ExecStatusType s = PQresultStatus(r);
      if (s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE || s == PGRES_NONFATAL_ERROR) {
        if (error == nullptr) {
          error = r;
        } else {
          PQclear(r);
        }
      } else {
        if (last != nullptr) PQclear(last);
        last = r;
      }
      if (PQstatus(m_conn) == CONNECTION_BAD) break;
    }
    if (error != nullptr || PQstatus(m_conn) == CONNECTION_BAD) {
      if (last != nullptr) PQclear(last);
      brokenOrError(error);
    }
    if (last == nullptr) last = PQmakeEmptyPGresult(m_conn, PGRES_COMMAND_OK);
    return last;
  }

private:
  enum class Wait { Ready, Deadline, Cancelled };

  // Waits until the socket is ready for `events` (what it is ready for in `revents`), the
  // deadline passes or the connection's cancel token fires.
  Wait waitSocket(PGconn* conn, short events, std::chrono::steady_clock::time_point deadline,
                  short* revents = nullptr) const {
    const int fd = PQsocket(conn);
    if (fd < 0) return Wait::Ready;  // libpq reports the failure itself on the next call
    const int cancelFd = m_options.cancel ? m_options.cancel->pollFd() : -1;
    for (;;) {
      if (cancelRequested()) return Wait::Cancelled;
      // Rounded up: a wait never ends before its deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Wait::Deadline;
      // Without a descriptor to wake us, a cancel is seen within 50 ms.
      if (m_options.cancel && cancelFd < 0 && left.count() > 50) left = std::chrono::milliseconds(50);
      pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
      const int rc = ::poll(p, cancelFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (rc > 0 && p[0].revents != 0) {
        if (revents != nullptr) *revents = p[0].revents;
        return Wait::Ready;
      }
      if (rc < 0 && errno != EINTR) return Wait::Ready;
    }
  }

  bool cancelRequested() const { return m_options.cancel && m_options.cancel->cancelled(); }

  // The link is given up: a server that does not answer would not answer a cancel request
  // either, and the caller must not wait for it.
  [[noreturn]] void giveUp(Wait why) {
    close();
    if (why == Wait::Cancelled) throw SAException(SA_Err_Lost, 0, "interrupted: the connection was closed");
    throw SAException(SA_Err_Timeout, 0,
                      "no answer from the database server within " + std::to_string(m_options.timeoutMs) + " ms");
  }

  std::string lostText() const {
    return m_conn != nullptr ? trimmedMessage(PQerrorMessage(m_conn)) : std::string("connection is closed");
  }

  // The server's own words: severity, message and detail, without the statement position (which
  // would show the cursor this backend wraps queries in).
  static std::string serverText(const PGresult* error) {
    const char* severity = PQresultErrorField(error, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(error, PG_DIAG_MESSAGE_PRIMARY);
    if (primary == nullptr) return trimmedMessage(PQresultErrorMessage(error));
    std::string text = std::string(severity != nullptr ? severity : "ERROR") + ":  " + primary;
    const char* detail = PQresultErrorField(error, PG_DIAG_MESSAGE_DETAIL);
    if (detail != nullptr) text += std::string("\nDETAIL:  ") + detail;
    return text;
  }

  // The failure `error` reports (freed here), or the link's when null.
  SAException errorOf(PGresult* error) {
    std::string text = error != nullptr ? serverText(error) : lostText();
    if (text.empty()) text = lostText();
    std::string state;
    if (error != nullptr) {
      const char* s = PQresultErrorField(error, PG_DIAG_SQLSTATE);
      if (s != nullptr) state = s;
      PQclear(error);
    }
    const bool lost = m_conn == nullptr || PQstatus(m_conn) == CONNECTION_BAD;
    SAException e(lost ? SA_Err_Lost : SA_Err_SQL, 0, text);
    const RowFault fault = lost ? RowFault::None : rowFaultOf(state);
    e.setDataRefused(fault == RowFault::Certain);
    e.setMayBeRowFault(fault == RowFault::Maybe);
    e.setSQLState(state);
    return e;
  }

  // A failure before any row was read (the statement's own): no row is to blame.
  [[noreturn]] void statementError(PGresult* error) {
    SAException e = errorOf(error);
    e.setDataRefused(false);
    e.setMayBeRowFault(false);
    throw e;
  }

  static bool rowMayBeAtFault(const SAException& e) { return e.ErrIsDataRefused() || e.ErrMayBeRowFault(); }

  [[noreturn]] void brokenOrError(PGresult* error) { throw errorOf(error); }

  // ---- bulk insert ----

  // Nonblocking mode for the time of a bulk write, so that no send can hang on a server that
  // stopped reading; back to blocking (with everything sent) at the end, or the link is closed.
  class NonBlocking {
  public:
    explicit NonBlocking(PgBackend& b) : m_b(b) {
      if (PQsetnonblocking(m_b.m_conn, 1) != 0) m_b.brokenOrError(nullptr);
    }
    ~NonBlocking() {
      if (m_b.m_conn != nullptr && (!m_done || PQsetnonblocking(m_b.m_conn, 0) != 0)) m_b.close();
    }
    void done() { m_done = true; }

  private:
    PgBackend& m_b;
    bool m_done = false;
  };

  // Sends what libpq holds, reading what the server sends meanwhile (so neither side blocks on
  // a full buffer); each wait bounded by the time-out.
  void flushAll() {
    for (;;) {
      const int rc = PQflush(m_conn);
      if (rc == 0) return;
      if (rc < 0) brokenOrError(nullptr);
      short revents = 0;
      const Wait w = waitSocket(m_conn, POLLOUT | POLLIN, ovix_sql::deadlineAfter(m_options.timeoutMs), &revents);
      if (w != Wait::Ready) giveUp(w);
      if ((revents & POLLIN) != 0 && PQconsumeInput(m_conn) == 0) brokenOrError(nullptr);
    }
  }

  // The next result of what was sent (null between the results of two statements).
  PGresult* nextResult() {
    while (PQisBusy(m_conn)) {
      const Wait w = waitSocket(m_conn, POLLIN, ovix_sql::deadlineAfter(m_options.timeoutMs));
      if (w != Wait::Ready) giveUp(w);
      if (PQconsumeInput(m_conn) == 0) brokenOrError(nullptr);
    }
    return PQgetResult(m_conn);
  }

  static void appendCopyValue(std::string& line, const SAParam& p) {
    switch (p.kind()) {
      case SAParam::Null: line += "\\N"; return;
      case SAParam::Integer:
      case SAParam::Real: {
        std::string buf;
        line += paramText(p, buf);
        return;
      }
      case SAParam::Text: {
        // A bound text ends at its first NUL on this backend, here as in every statement. The
        // runs between the bytes COPY escapes go in whole.
        const std::string_view t = p.text();
        std::size_t from = 0;
        for (std::size_t i = 0; i < t.size(); ++i) {
          const char c = t[i];
          if (c != '\0' && c != '\\' && c != '\n' && c != '\r' && c != '\t') continue;
          line.append(t.data() + from, i - from);
          if (c == '\0') return;
          line += '\\';
          line += c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
          from = i + 1;
        }
        line.append(t.data() + from, t.size() - from);
        return;
      }
    }
  }

  void putCopyData(const std::string& data) {
    for (;;) {
      const int rc = PQputCopyData(m_conn, data.data(), static_cast<int>(data.size()));
      if (rc == 1) break;
      if (rc < 0) brokenOrError(nullptr);
      flushAll();
    }
    flushAll();
  }

  // COPY of every row straight into the table: all or nothing.
  void copyRows(const SABulkInsert& bulk, std::size_t rows, const SABulkFill& fill, std::vector<SAParam>& values) {
    std::string sql = "COPY " + bulk.table + " (";
    for (std::size_t i = 0; i < bulk.columns.size(); ++i) sql += (i != 0 ? ", " : "") + bulk.columns[i];
    sql += ") FROM STDIN";
    send(sql.c_str(), nullptr);
    PGresult* start = nextResult();
    if (start == nullptr || PQresultStatus(start) != PGRES_COPY_IN) {
      // Refused at once (no such table, a read-only transaction): the statement's own error. The
      // connection may go while the rest is read (a server stopping): `start` is freed then too.
      std::unique_ptr<PGresult, decltype(&PQclear)> held(start, &PQclear);
      while (PGresult* more = nextResult()) PQclear(more);
      if (start == nullptr || PQresultStatus(start) == PGRES_COMMAND_OK) {
        throw SAException(SA_Err_Lost, 0, "COPY did not start: " + lostText());
      }
      statementError(held.release());
    }
    PQclear(start);
    {
      NonBlocking nb(*this);
      std::string chunk;
      chunk.reserve(1 << 17);
      for (std::size_t row = 0; row < rows; ++row) {
        fill(row, values);
        for (std::size_t i = 0; i < values.size(); ++i) {
          if (i != 0) chunk += '\t';
          appendCopyValue(chunk, values[i]);
        }
        chunk += '\n';
        if (chunk.size() >= (1 << 16)) {
          putCopyData(chunk);
          chunk.clear();
        }
      }
      if (!chunk.empty()) putCopyData(chunk);
      for (;;) {
        const int rc = PQputCopyEnd(m_conn, nullptr);
        if (rc == 1) break;
        if (rc < 0) brokenOrError(nullptr);
        flushAll();
      }
      flushAll();
      nb.done();
    }
    // The server answers once it has stored every row: the wait grows with the batch (20 us a
    // row on top of the time-out), so that a large batch on a slow server is not taken for a
    // hung one and written again for ever.
    const int timeoutMs = m_options.timeoutMs;
    m_options.timeoutMs = timeoutMs + static_cast<int>(std::min<std::size_t>(rows / 50, 600000));
    try {
      PQclear(collect());
    } catch (...) {
      m_options.timeoutMs = timeoutMs;
      throw;
    }
    m_options.timeoutMs = timeoutMs;
  }

  const std::string& preparedInsert(const SABulkInsert& bulk) {
    const std::string sql = ovix_sql::bulkInsertSql(bulk, true);
    auto it = m_prepared.find(sql);
    if (it != m_prepared.end()) return it->second;
    const std::string name = "fm_bulk_" + std::to_string(m_prepared.size() + 1);
    settlePrefetch();
    if (PQsendPrepare(m_conn, name.c_str(), sql.c_str(), static_cast<int>(bulk.columns.size()), nullptr) == 0) {
      brokenOrError(nullptr);
    }
    try {
      PQclear(collect());
    } catch (SAException& e) {
      e.setDataRefused(false);
      e.setMayBeRowFault(false);
      throw;
    }
    return m_prepared.emplace(sql, name).first->second;
  }

  struct Segment {
    std::size_t inserted = 0, duplicates = 0;
    std::size_t failedAt = 0;
    bool failed = false;
    SAException error{SA_Err_SQL, 0, ""};
  };

  // Rows [from, to) as prepared inserts in one pipeline, inside a savepoint: all stored, or
  // (at the first row that fails) none, with that row and its error.
  Segment trySegment(const std::string& stmt, std::size_t from, std::size_t to, const SABulkFill& fill,
                     std::vector<SAParam>& values) {
    exec("SAVEPOINT fm_bulk_part");
    Segment seg;
    {
      NonBlocking nb(*this);
      if (PQenterPipelineMode(m_conn) == 0) brokenOrError(nullptr);
      std::vector<std::string> texts(values.size());
      std::vector<const char*> ptrs(values.size());
      for (std::size_t row = from; row < to; ++row) {
        fill(row, values);
        for (std::size_t i = 0; i < values.size(); ++i) ptrs[i] = paramText(values[i], texts[i]);
        if (PQsendQueryPrepared(m_conn, stmt.c_str(), static_cast<int>(ptrs.size()), ptrs.data(), nullptr, nullptr, 0) == 0) {
          brokenOrError(nullptr);
        }
        if ((row - from) % 256 == 255) flushAll();
      }
      if (PQpipelineSync(m_conn) == 0) brokenOrError(nullptr);
      flushAll();
      for (std::size_t row = from; row < to; ++row) {
        PGresult* r = nextResult();
        if (r == nullptr) brokenOrError(nullptr);
        const ExecStatusType st = PQresultStatus(r);
        if (st == PGRES_COMMAND_OK) {
          ++(std::atol(PQcmdTuples(r)) > 0 ? seg.inserted : seg.duplicates);
          PQclear(r);
        } else if (st == PGRES_PIPELINE_ABORTED) {
          PQclear(r);
        } else if (!seg.failed) {
          seg.failed = true;
          seg.failedAt = row;
          seg.error = errorOf(r);
        } else {
          PQclear(r);
        }
        PGresult* end = nextResult();  // null: the end of this statement's results
        if (end != nullptr) {
          PQclear(end);
          throw SAException(SA_Err_Lost, 0, "unexpected result in a pipeline");
        }
      }
      PGresult* sync = nextResult();
      const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
      if (sync != nullptr) PQclear(sync);
      if (!synced || PQexitPipelineMode(m_conn) == 0) throw SAException(SA_Err_Lost, 0, "pipeline did not end: " + lostText());
      nb.done();
    }
    if (seg.failed) {
      if (seg.error.ErrClass() == SA_Err_Lost) throw seg.error;
      exec("ROLLBACK TO SAVEPOINT fm_bulk_part");
    }
    exec("RELEASE SAVEPOINT fm_bulk_part");
    return seg;
  }

  // Rows [from, to) in pipelines of up to kWindow rows. After a row fails, the next pipelines
  // start with one row and double while they pass: a batch of which every row fails costs a
  // pipeline per row, not one per row of all that follow it.
  void insertRange(const std::string& stmt, std::size_t from, std::size_t to, const SABulkFill& fill,
                   std::vector<SAParam>& values, SABulkResult& result) {
    constexpr std::size_t kWindow = 1024;
    std::size_t window = kWindow;
    while (from < to) {
      const std::size_t end = std::min(to, from + window);
      Segment seg = trySegment(stmt, from, end, fill, values);
      if (!seg.failed) {
        result.inserted += seg.inserted;
        result.duplicates += seg.duplicates;
        from = end;
        window = std::min(kWindow, window * 2);
        continue;
      }
      if (!rowMayBeAtFault(seg.error)) throw seg.error;
      // The rows before the refused one went in before it failed: they go in again.
      if (seg.failedAt > from) insertRange(stmt, from, seg.failedAt, fill, values, result);
      result.refused.emplace_back(seg.failedAt, std::move(seg.error));
      from = seg.failedAt + 1;
      window = 1;
    }
  }

public:
  SABulkResult bulkInsert(const SABulkInsert& bulk, std::size_t rows, const SABulkFill& fill) override {
    settlePrefetch();
    if (!connected()) throw SAException(SA_Err_Lost, 0, lostText());
    std::vector<SAParam> values(bulk.columns.size());
    SABulkResult result;
    exec("SAVEPOINT fm_bulk");
    try {
      copyRows(bulk, rows, fill, values);
      exec("RELEASE SAVEPOINT fm_bulk");
      result.inserted = rows;
      return result;
    } catch (const SAException& e) {
      if (!rowMayBeAtFault(e) || !connected()) throw;
    }
    // A row collided with one already stored or was refused: row by row, skipping those.
    exec("ROLLBACK TO SAVEPOINT fm_bulk");
    exec("RELEASE SAVEPOINT fm_bulk");
    const std::string stmt = preparedInsert(bulk);
    insertRange(stmt, 0, rows, fill, values, result);
    return result;
  }

private:
  std::map<std::string, std::string> m_prepared;  // bulk insert text -> its prepared statement
  std::string m_url;
  SAConnectOptions m_options;
  PGconn* m_conn = nullptr;
  long m_cursors = 0;
  PgStatement* m_prefetcher = nullptr;
};

std::string PgStatement::fetchText() const {
  return "FETCH FORWARD " + std::to_string(m_backend.fetchRows()) + " FROM " + m_cursorName;
}

void PgBackend::settlePrefetch() {
  if (m_prefetcher != nullptr) m_prefetcher->settle();
}

void PgBackend::prefetchLost(PgStatement* owner) { owner->m_next = PgStatement::Next::Lost; }

PgStatement::~PgStatement() {
  finishCursor();
  settle();
  if (m_nextRes != nullptr) PQclear(m_nextRes);
  replaceResult(nullptr);
}

void PgStatement::startPrefetch() noexcept {
  try {
    m_backend.send(fetchText().c_str(), nullptr);
    m_backend.setPrefetcher(this);
    m_next = Next::InFlight;
  } catch (...) {
    m_nextError = std::current_exception();
    m_next = Next::Ready;
  }
}

void PgStatement::settle() noexcept {
  if (m_next != Next::InFlight) return;
  m_backend.clearPrefetcher(this);
  m_next = Next::Ready;
  try {
    m_nextRes = m_backend.collect();
  } catch (...) {
    m_nextError = std::current_exception();
  }
}

void PgStatement::execute(const std::vector<SAParam>& params) {
  replaceResult(nullptr);
  if (!isQuery(m_sql)) {
    PGresult* r = m_backend.roundTrip(m_sql.c_str(), &params);
    m_resultSet = PQresultStatus(r) == PGRES_TUPLES_OK;
    m_changes = std::atol(PQcmdTuples(r));
    replaceResult(r);
    m_lastBatch = true;
    return;
  }
  // A cursor lives in a transaction: open one of our own when the caller has none.
  m_ownTransaction = !m_backend.inTransaction();
  if (m_ownTransaction) m_backend.exec("BEGIN");
  m_cursorName = m_backend.nextCursorName();
  const std::string declare = "DECLARE " + m_cursorName + " NO SCROLL CURSOR FOR " + m_sql;
  try {
    PQclear(m_backend.roundTrip(declare.c_str(), &params));
  } catch (...) {
    if (m_ownTransaction && m_backend.connected()) {
      try {
        m_backend.exec("ROLLBACK");
      } catch (const SAException&) {
      }
    }
    m_ownTransaction = false;
    throw;
  }
  m_cursorOpen = true;
  m_resultSet = true;
  fetchBatch();
}

void PgStatement::fetchBatch() {
  PGresult* batch = nullptr;
  if (m_next == Next::None) {
    batch = m_backend.roundTrip(fetchText().c_str(), nullptr);
  } else {
    settle();
    const Next was = m_next;
    m_next = Next::None;
    if (was == Next::Lost) throw SAException(SA_Err_Lost, 0, "connection is closed");
    if (m_nextError) {
      std::exception_ptr e = m_nextError;
      m_nextError = nullptr;
      std::rethrow_exception(e);
    }
    batch = m_nextRes;
    m_nextRes = nullptr;
  }
  replaceResult(batch);
  m_lastBatch = PQntuples(m_res) < m_backend.fetchRows();
  if (m_lastBatch) {
    finishCursor();
  } else {
    startPrefetch();
  }
}

bool PgStatement::fetchNext() {
  if (m_res == nullptr) return false;
  if (m_row + 1 < PQntuples(m_res)) {
    ++m_row;
    return true;
  }
  if (m_lastBatch) return false;
  fetchBatch();
  if (PQntuples(m_res) == 0) return false;
  m_row = 0;
  return true;
}

void PgStatement::finishCursor() noexcept {
  if (!m_cursorOpen) return;
  m_cursorOpen = false;
  settle();
  if (!m_backend.connected()) return;
  try {
    m_backend.exec(m_ownTransaction ? std::string("COMMIT") : "CLOSE " + m_cursorName);
  } catch (const SAException&) {
    // The statement is being dropped: a failure here shows on the connection's next use.
  }
  m_ownTransaction = false;
}

}  // namespace

std::unique_ptr<ovix_sql::Backend> ovix_sql::makePostgresBackend(const std::string& url, const SAConnectOptions& options) {
  return std::unique_ptr<Backend>(new PgBackend(url, options));
}

std::string ovix_sql::postgresClientTarget(const std::string& url, bool& passwordDropped) {
  const auto opts = parseUrl(url);
  passwordDropped = hasPassword(opts.get());
  if (!passwordDropped) return url;
  // keyword='value' pairs, quoted as libpq reads them, for every option the URL set.
  std::string conninfo;
  for (const PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr || std::strcmp(o->keyword, "password") == 0) continue;
    std::string value;
    for (const char* c = o->val; *c != '\0'; ++c) {
      if (*c == '\'' || *c == '\\') value += '\\';
      value += *c;
    }
    if (!conninfo.empty()) conninfo += ' ';
    conninfo += std::string(o->keyword) + "='" + value + "'";
  }
  return conninfo;
}
