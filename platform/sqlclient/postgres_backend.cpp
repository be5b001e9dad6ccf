// PostgreSQL backend of the SQL client over libpq. Every wait for the server is bounded by the
// connection's time-out (poll on the socket), so a stopped server cannot hang the caller; a
// query's rows come through a server-side cursor in batches, so a link lost in the middle of a
// result is seen at the next batch.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <strings.h>

#include "backend.h"

namespace {

std::string trimmedMessage(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Owner-only regular file, as libpq itself demands of ~/.pgpass.
void checkPassFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw SAException(SA_Err_Connect, 0, "password file " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    throw SAException(SA_Err_Connect, 0,
                      "password file " + path + " must be a regular file owned by this user and readable only by it");
  }
}

// A password inside the URL would end up in configuration files and logs: refused.
void refusePasswordInUrl(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (opts == nullptr) {
    const std::string text = trimmedMessage(err);
    PQfreemem(err);
    throw SAException(SA_Err_Usage, 0, "bad postgresql URL: " + text);
  }
  bool hasPassword = false;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0') hasPassword = true;
  }
  PQconninfoFree(opts);
  if (hasPassword) {
    throw SAException(SA_Err_Usage, 0, "a password in the database URL is refused; use PGPASSWORD or a password file");
  }
}

bool isQuery(const std::string& sql) {
  std::size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  return sql.size() - i >= 6 && strncasecmp(sql.c_str() + i, "select", 6) == 0 &&
         (sql.size() - i == 6 || !std::isalnum(static_cast<unsigned char>(sql[i + 6])));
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
    if (!m_options.passFile.empty()) checkPassFile(m_options.passFile);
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
      if (!waitSocket(conn, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
        PQfinish(conn);
        throw SAException(SA_Err_Timeout, 0,
                          "no answer from the database server within " + std::to_string(m_options.timeoutMs) + " ms");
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
    int sent;
    if (params == nullptr) {
      sent = PQsendQuery(m_conn, sql);
    } else {
      std::vector<std::string> texts(params->size());
      std::vector<const char*> values(params->size(), nullptr);
      for (std::size_t i = 0; i < params->size(); ++i) {
        const SAParam& p = (*params)[i];
        switch (p.kind()) {
          case SAParam::Null: continue;
          case SAParam::Integer: texts[i] = std::to_string(p.integer()); break;
          case SAParam::Real: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", p.real());
            texts[i] = buf;
            break;
          }
          case SAParam::Text: texts[i] = p.text(); break;
        }
        values[i] = texts[i].c_str();
      }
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
        if (!waitSocket(m_conn, POLLIN, deadline)) {
          if (last != nullptr) PQclear(last);
          if (error != nullptr) PQclear(error);
          // A stopped server would not answer a cancel either: give the link up.
          close();
          throw SAException(SA_Err_Timeout, 0,
                            "no answer from the database server within " + std::to_string(m_options.timeoutMs) + " ms");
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
  // Waits until the socket is ready for `events`; false at the deadline.
  static bool waitSocket(PGconn* conn, short events, std::chrono::steady_clock::time_point deadline) {
    const int fd = PQsocket(conn);
    if (fd < 0) return true;  // libpq reports the failure itself on the next call
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) return true;
      if (rc == 0) return false;
      if (errno != EINTR) return true;
    }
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

  [[noreturn]] void brokenOrError(PGresult* error) {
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
    // Classes 22 (data exception) and 23 (integrity constraint violation) name the values.
    e.setDataRefused(!lost && (state.compare(0, 2, "22") == 0 || state.compare(0, 2, "23") == 0));
    e.setSQLState(state);
    throw e;
  }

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
