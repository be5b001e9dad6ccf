// The SQL client's connection, command, parameter and field types; the backend factory.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/eventfd.h>
#include <unistd.h>

#include "backend.h"
#include "fm_trapfaultapi/platform/msgutil.h"

namespace {

// Gives callers one SQL interface over SQLite and PostgreSQL. The URL's scheme picks a backend, a
// connection owns it, and a command prepares its text there, executes it with its parameters and
// reads rows through fields that look into the current statement. Connections keep a list of their
// commands, so that closing the link first drops each command's statement and marks the command
// closed. Fields are thus usable only while their command is open. A process-wide fetch hook,
// shared under a lock, runs before each row is fetched.
std::mutex g_hookLock;
ovix_sql::FetchHook g_hook;
std::atomic<bool> g_hookSet{false};

void runFetchHook(SAConnection& conn, long rows) {
  // Spares fetches the lock while no hook is set.
  if (!g_hookSet.load(std::memory_order_acquire)) return;
  ovix_sql::FetchHook hook;
  {
    std::lock_guard<std::mutex> g(g_hookLock);
    // The hook is copied under the lock and called outside it, so a hook may itself call
    // setFetchHook without deadlock.
    hook = g_hook;
  }
  // The hook may have been removed between the flag check and the copy, hence the second test.
  if (hook) hook(conn, rows);
}

// ASCII case-insensitive equality of column names (PostgreSQL folds them to lower case).
bool sameNameIgnoringCase(const std::string& a, const char* b, std::size_t length) {
  if (a.size() != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && (x | 0x20) != (y | 0x20)) return false;
    // Setting bit 0x20 also makes pairs such as '[' and '{' equal, so characters that differ must
    // be letters to count as the same.
    if (x != y && !((x | 0x20) >= 'a' && (x | 0x20) <= 'z')) return false;
  }
  return true;
}

// A string shorter than the prefix compares unequal, so no length check is needed.
bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

bool isSqliteUrl(const std::string& url) { return startsWith(url, "sqlite:"); }

[[noreturn]] void unknownScheme() {
  throw SAException(SA_Err_Usage, 0, "unknown database URL scheme (expected sqlite: or postgresql://)");
}

// The database file of a sqlite: URL, relative ones under the install root (so always absolute).
std::string sqlitePath(const std::string& url) {
  // Seven is the length of "sqlite:", so "sqlite:/var/a.db" gives "/var/a.db".
  std::string path = url.substr(7);
  if (path.empty()) throw SAException(SA_Err_Usage, 0, "sqlite URL names no file");
  if (path[0] != '/') {
    std::string root;
    if (VokGetRootPath(root) == 0) throw SAException(SA_Err_Usage, 0, "relative sqlite path without OVIX_ROOT: " + path);
    path = root + path;
  }
  return path;
}

// The one place where a URL picks its backend.
std::unique_ptr<ovix_sql::Backend> makeBackend(const std::string& url, const SAConnectOptions& options) {
  if (isSqliteUrl(url)) return ovix_sql::makeSqliteBackend(sqlitePath(url), options);
  if (ovix_sql::isPostgresUrl(url)) return ovix_sql::makePostgresBackend(url, options);
  unknownScheme();
}

}  // namespace

// ---- SAException ----

SAException::SAException(SAErrorClass errClass, int nativeCode, std::string text)
    : m_class(errClass), m_native(nativeCode), m_text(std::move(text)) {}

// ---- SACancelToken ----

SACancelToken::SACancelToken() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SACancelToken::~SACancelToken() {
  if (m_fd >= 0) ::close(m_fd);
}

void SACancelToken::cancel() {
  // The flag is set before the descriptor becomes readable, so a waiter woken by it finds the flag
  // already set.
  m_cancelled.store(true, std::memory_order_release);
  if (m_fd >= 0) {
    const std::uint64_t one = 1;
    // Never read: the counter stays non-zero, the descriptor readable for every later poll.
    if (::write(m_fd, &one, sizeof one) < 0) {
      // Full counter or no descriptor: the flag alone still ends waits at their next check.
    }
  }
}

// ---- SAConnection ----

std::unique_ptr<SAConnection> SAConnection::Connect(const std::string& url, const SAConnectOptions& options) {
  std::unique_ptr<ovix_sql::Backend> backend = makeBackend(url, options);
  // If open throws, the backend is released here and no connection object comes into being.
  backend->open();
  return std::unique_ptr<SAConnection>(new SAConnection(url, options, std::move(backend)));
}

// Builds the command line, environment and input for running a script with the database's own
// client; nothing is started here. For both backends the client stops at the script's first error,
// through -bail or ON_ERROR_STOP.
SAClientCommand SAConnection::ClientCommand(const std::string& url, const SAConnectOptions& options,
                                            const std::string& script) {
  SAClientCommand command;
  if (isSqliteUrl(url)) {
    // The path is absolute, so it never reads as an option; the script comes on standard input.
    command.args = {"sqlite3", "-batch", "-bail", sqlitePath(url)};
    command.input = script;
    return command;
  }
  if (!ovix_sql::isPostgresUrl(url)) unknownScheme();
  const std::string target = ovix_sql::postgresClientTarget(url, command.passwordDropped);
  if (!options.passFile.empty()) {
    ovix_sql::checkPassFile(options.passFile);
    // libpq reads the password file's path from this variable, which keeps the password itself off
    // the command line.
    command.env.push_back("PGPASSFILE=" + options.passFile);
  }
  // Each value is the argument of its option, so none can be read as an option itself; -w: a
  // missing password fails at once instead of waiting for a prompt.
  command.args = {"psql", "-X", "-q", "-w", "-v", "ON_ERROR_STOP=1", "-d", target, "-f", script};
  // psql gets the script through -f, so its standard input is left empty.
  command.input = "/dev/null";
  return command;
}

SAConnection::SAConnection(std::string url, SAConnectOptions options, std::unique_ptr<ovix_sql::Backend> backend)
    : m_url(std::move(url)), m_options(std::move(options)), m_backend(std::move(backend)) {}

SAConnection::~SAConnection() { Disconnect(); }

bool SAConnection::isConnected() const { return m_backend && m_backend->connected(); }

void SAConnection::detachAll() {
  // Statements hold backend handles: they go before the link does.
  for (SACommand* cmd : m_commands) cmd->connectionGone();
}

void SAConnection::Disconnect() {
  detachAll();
  if (m_backend) m_backend->close();
}

// Commands attached before stay marked as closed: Execute on them throws SA_Err_Lost until
// setConnection is called again.
void SAConnection::Reconnect() {
  Disconnect();
  m_backend->open();
}

const char* SAConnection::backendName() const { return m_backend->name(); }

void SAConnection::Begin() {
  if (!isConnected()) throw SAException(SA_Err_Lost, 0, "connection is closed");
  m_backend->exec("BEGIN");
}

void SAConnection::Commit() {
  if (!isConnected()) throw SAException(SA_Err_Lost, 0, "connection is closed");
  m_backend->exec("COMMIT");
}

void SAConnection::Rollback() {
  if (!isConnected()) throw SAException(SA_Err_Lost, 0, "connection is closed");
  m_backend->exec("ROLLBACK");
}

bool SAConnection::inTransaction() const { return isConnected() && m_backend->inTransaction(); }

void SAConnection::ExecuteScript(const std::string& sql) {
  if (!isConnected()) throw SAException(SA_Err_Lost, 0, "connection is closed");
  m_backend->exec(sql);
}

// Names go into the SQL text as they are, since placeholders cannot stand for identifiers; that is
// why each one is checked first. Misuse is reported even for zero rows, because the empty case
// returns only after the checks.
SABulkResult SAConnection::BulkInsert(const SABulkInsert& bulk, std::size_t rows, const SABulkFill& fill) {
  if (!isConnected()) throw SAException(SA_Err_Lost, 0, "connection is closed");
  // isSafeIdentifierPrefix accepts an empty string, so emptiness is tested separately.
  const auto plainName = [](const std::string& name) { return !name.empty() && ovix_sql::isSafeIdentifierPrefix(name); };
  bool ok = plainName(bulk.table) && !bulk.columns.empty() && !bulk.keyColumns.empty();
  for (const std::string& c : bulk.columns) ok = ok && plainName(c);
  for (const std::string& c : bulk.keyColumns) ok = ok && plainName(c);
  if (!ok) throw SAException(SA_Err_Usage, 0, "bulk insert: a table, columns and key columns of plain names are needed");
  if (!m_backend->inTransaction()) throw SAException(SA_Err_Usage, 0, "bulk insert outside a transaction");
  if (rows == 0) return SABulkResult();
  return m_backend->bulkInsert(bulk, rows, fill);
}

bool ovix_sql::isPostgresUrl(const std::string& url) {
  return startsWith(url, "postgresql://") || startsWith(url, "postgres://");
}

// Two rows of columns a and b with key a and dollar set give "values ($1, $2), ($3, $4) on
// conflict (a) do nothing". Needs at least one row and one column to form a valid statement;
// BulkInsert ensures both.
std::string ovix_sql::bulkInsertSql(const SABulkInsert& bulk, bool dollar, std::size_t rows) {
  std::string sql = "insert into " + bulk.table + " (";
  for (std::size_t i = 0; i < bulk.columns.size(); ++i) sql += (i != 0 ? ", " : "") + bulk.columns[i];
  sql += ") values ";
  // Counts on across rows, so each value of the statement has a placeholder number of its own.
  std::size_t position = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r != 0 ? ", (" : "(";
    for (std::size_t i = 0; i < bulk.columns.size(); ++i) {
      if (i != 0) sql += ", ";
      sql += dollar ? "$" + std::to_string(++position) : std::string("?");
    }
    sql += ')';
  }
  sql += " on conflict (";
  for (std::size_t i = 0; i < bulk.keyColumns.size(); ++i) sql += (i != 0 ? ", " : "") + bulk.keyColumns[i];
  return sql + ") do nothing";
}

void SAConnection::setTimeout(int timeoutMs) {
  // Kept in the options as well as handed to the backend, so both hold the same value.
  m_options.timeoutMs = timeoutMs;
  m_backend->setTimeout(timeoutMs);
}

int SAConnection::serverProcessId() const { return isConnected() ? m_backend->serverProcessId() : 0; }

void SAConnection::attach(SACommand* cmd) { m_commands.push_back(cmd); }

void SAConnection::detach(SACommand* cmd) {
  m_commands.erase(std::remove(m_commands.begin(), m_commands.end(), cmd), m_commands.end());
}

// ---- SAParam ----

void SAParam::setAsString(const std::string& value) {
  m_kind = Text;
  m_text = value;
  m_viewed = false;
}
// Stores only the view, not the characters: the caller's text must stay alive and unchanged until
// the command has executed. m_viewed tells which of m_view and m_text holds the value.
void SAParam::setAsStringView(std::string_view value) {
  m_kind = Text;
  m_view = value;
  m_viewed = true;
}
void SAParam::setAsLong(long long value) {
  m_kind = Integer;
  m_int = value;
}
void SAParam::setAsDouble(double value) {
  m_kind = Real;
  m_real = value;
}
void SAParam::setAsNull() { m_kind = Null; }

// ---- SAField ----

bool SAField::isNull() const {
  m_cmd->requireOpen("SAField::isNull");
  return m_cmd->m_stmt->isNull(m_index);
}
long SAField::asLong() const {
  m_cmd->requireOpen("SAField::asLong");
  return static_cast<long>(m_cmd->m_stmt->asInteger(m_index));
}
short SAField::asShort() const {
  m_cmd->requireOpen("SAField::asShort");
  return static_cast<short>(m_cmd->m_stmt->asInteger(m_index));
}
double SAField::asDouble() const {
  m_cmd->requireOpen("SAField::asDouble");
  return m_cmd->m_stmt->asReal(m_index);
}
std::string SAField::asString() const {
  m_cmd->requireOpen("SAField::asString");
  return m_cmd->m_stmt->asText(m_index);
}

// ---- SACommand ----

SACommand::SACommand() = default;

SACommand::SACommand(SAConnection* conn, const std::string& text) : m_text(text) { setConnection(conn); }

SACommand::~SACommand() {
  // The statement is released before the command leaves the connection's list.
  Close();
  if (m_conn != nullptr) m_conn->detach(this);
}

// Also clears the closed mark, which makes a command usable again after its connection was closed
// and reopened.
void SACommand::setConnection(SAConnection* conn) {
  Close();
  if (m_conn != nullptr) m_conn->detach(this);
  m_conn = conn;
  m_closedByConnection = false;
  if (m_conn != nullptr) m_conn->attach(this);
}

void SACommand::setCommandText(const std::string& text) {
  Close();
  m_text = text;
  // New text starts without parameters, whereas Execute keeps them, so the same text can run again
  // with only some values bound anew.
  m_params.clear();
}

// Positions count from 1 and the list grows on demand: Param(3) on an empty list creates three
// entries. Growth can move the entries, so a reference from an earlier call must not be kept
// across a call with a higher position.
SAParam& SACommand::Param(int position) {
  if (position < 1) throw SAException(SA_Err_Usage, 0, "parameter positions start at 1");
  if (static_cast<std::size_t>(position) > m_params.size()) m_params.resize(static_cast<std::size_t>(position));
  return m_params[static_cast<std::size_t>(position) - 1];
}

SACommand& SACommand::bind(int position, long long value) {
  Param(position).setAsLong(value);
  return *this;
}
SACommand& SACommand::bind(int position, const std::string& value) {
  Param(position).setAsString(value);
  return *this;
}
SACommand& SACommand::bind(int position, const char* value) {
  // A null pointer binds SQL NULL; building a std::string from it would be undefined.
  if (value == nullptr) return bindNull(position);
  Param(position).setAsString(value);
  return *this;
}
SACommand& SACommand::bindNull(int position) {
  Param(position).setAsNull();
  return *this;
}

// Drops the previous result, then prepares and runs the text afresh. Field references taken from
// an earlier execution are invalid from here on.
void SACommand::Execute() {
  Close();
  if (m_conn == nullptr) throw SAException(SA_Err_Usage, 0, "command has no connection");
  if (m_closedByConnection || !m_conn->isConnected()) throw SAException(SA_Err_Lost, 0, "connection is closed");
  m_stmt = m_conn->m_backend->prepare(m_text);
  m_stmt->execute(m_params);
  m_resultSet = m_stmt->isResultSet();
  m_rows = 0;
  // The largest value wraps to 0 when Field adds 1, so the first lookup starts at the first
  // column.
  m_lastField = static_cast<std::size_t>(-1);
  if (m_resultSet) {
    const int n = m_stmt->columnCount();
    m_fields.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) m_fields.push_back(SAField(this, i, m_stmt->columnName(i)));
  }
}

bool SACommand::isResultSet() const { return m_resultSet && !m_closedByConnection; }

// Tells a lost connection from a command that was never executed or already closed, so callers can
// treat the first as a link failure and the second as misuse.
void SACommand::notOpen(const char* what) const {
  if (m_closedByConnection) throw SAException(SA_Err_Lost, 0, std::string(what) + ": connection is closed");
  throw SAException(SA_Err_Usage, 0, std::string(what) + ": command was not executed");
}

bool SACommand::FetchNext() {
  requireOpen("SACommand::FetchNext");
  if (!m_resultSet) throw SAException(SA_Err_Usage, 0, "SACommand::FetchNext: statement returns no rows");
  // The hook gets the number of rows fetched so far: 0 before the first row, and it also runs
  // before the fetch that finds the end.
  runFetchHook(*m_conn, m_rows);
  requireOpen("SACommand::FetchNext");  // the hook may have closed the connection
  if (!m_stmt->fetchNext()) return false;
  ++m_rows;
  return true;
}

const SAField& SACommand::Field(const char* name) const { return Field(name, std::strlen(name)); }

const SAField& SACommand::Field(const char* name, std::size_t length) const {
  requireOpen("SACommand::Field");
  // Rows are usually read column after column: start after the column found last.
  const std::size_t n = m_fields.size();
  // With three columns and the second found last, the search visits the third, the first, then the
  // second. Reading in select order thus matches at the first try. When two columns share a name,
  // which one is found depends on the previous lookup; the overload by position is exact.
  std::size_t i = m_lastField + 1 < n ? m_lastField + 1 : 0;
  for (std::size_t k = 0; k < n; ++k) {
    const SAField& f = m_fields[i];
    if (sameNameIgnoringCase(f.m_name, name, length)) {
      m_lastField = i;
      return f;
    }
    if (++i == n) i = 0;
  }
  throw SAException(SA_Err_Usage, 0, "no column named " + std::string(name, length));
}

const SAField& SACommand::Field(int position) const {
  requireOpen("SACommand::Field");
  if (position < 1 || static_cast<std::size_t>(position) > m_fields.size()) {
    throw SAException(SA_Err_Usage, 0, "no column at position " + std::to_string(position));
  }
  return m_fields[static_cast<std::size_t>(position) - 1];
}

// Gives 0 for a closed command, as Close empties the fields.
int SACommand::FieldCount() const { return static_cast<int>(m_fields.size()); }

long SACommand::RowsAffected() const {
  requireOpen("SACommand::RowsAffected");
  return m_stmt->rowsAffected();
}

// May be called repeatedly; text, parameters and connection are kept, so Execute can follow.
void SACommand::Close() {
  m_fields.clear();
  m_resultSet = false;
  m_stmt.reset();  // a backend closes its cursor here; it never throws
}

void SACommand::connectionGone() {
  // Close comes while the backend link is still up, because Disconnect closes the backend only
  // after all commands were told.
  Close();
  m_closedByConnection = true;
}

// ---- helpers ----

bool ovix_sql::isSafeIdentifierPrefix(const std::string& prefix) {
  for (char c : prefix) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void ovix_sql::setFetchHook(FetchHook hook) {
  std::lock_guard<std::mutex> g(g_hookLock);
  g_hook = std::move(hook);
  // Set under the lock together with the hook; an empty hook clears the flag and turns the hook
  // off.
  g_hookSet.store(static_cast<bool>(g_hook), std::memory_order_release);
}

// Null gives 0, " -12ab" gives -12, and values out of range are held at the nearest limit.
long long ovix_sql::textToInteger(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  unsigned long long v = 0;
  constexpr unsigned long long kMax = 9223372036854775807ULL;
  // Eighteen digits cannot pass kMax: only longer numbers pay for the overflow check.
  for (int safe = 0; safe < 18 && *p >= '0' && *p <= '9'; ++safe, ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    // Tests before multiplying, so v never overflows. With v at 922337203685477580, a next digit
    // of 7 still fits; 8 fits only for a negative number, whose limit is one higher, and otherwise
    // returns the maximum.
    if (v > (kMax + (negative ? 1 : 0) - digit) / 10) return negative ? (-static_cast<long long>(kMax) - 1) : static_cast<long long>(kMax);
    v = v * 10 + digit;
  }
  // Saturates like strtoll; the cast of kMax + 1 for the most negative value is done in two steps.
  return negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
}

// "a = ? and b = ?" becomes "a = $1 and b = $2", and "?2" becomes "$2". Quoted text and comments
// are copied unchanged, so a question mark inside them is not counted.
std::string ovix_sql::toDollarPlaceholders(const std::string& sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  int next = 1;
  const std::size_t n = sql.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {  // quoted text or identifier; a doubled quote stays inside
      // A doubled quote needs no special case: 'it''s' is copied as two quoted texts side by side.
      // Without a closing quote, the rest of the text is copied.
      const std::size_t end = sql.find(c, i + 1);
      const std::size_t stop = end == std::string::npos ? n : end + 1;
      out.append(sql, i, stop - i);
      // One short of the end, since the loop's own increment moves to the next character.
      i = stop - 1;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      const std::size_t end = sql.find('\n', i);
      const std::size_t stop = end == std::string::npos ? n : end;
      out.append(sql, i, stop - i);
      i = stop - 1;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const std::size_t end = sql.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? n : end + 2;
      out.append(sql, i, stop - i);
      i = stop - 1;
    } else if (c == '?') {
      std::size_t j = i + 1;
      while (j < n && sql[j] >= '0' && sql[j] <= '9') ++j;
      out += '$';
      // Digits after the mark are taken over as they are; only a bare mark uses up the next
      // number.
      if (j > i + 1) {
        out.append(sql, i + 1, j - i - 1);
      } else {
        out += std::to_string(next++);
      }
      i = j - 1;
    } else {
      out += c;
    }
  }
  return out;
}
