// SQL client: one connection type over two real backends, SQLite and PostgreSQL (libpq), chosen
// from the connection URL in one place (SAConnection::Connect). Family code never knows which.
//
// URLs:
//   sqlite:<path>                  a path relative to the install root (OVIX_ROOT) or absolute
//   postgresql://user@host:port/db libpq URI; a password in the URL is refused: it comes from
//                                  PGPASSWORD or a password file readable only by its owner
//
// Values are ALWAYS bound, never spliced into the SQL text. Placeholders are "?" (numbered in
// order of appearance from 1) or "?N" (explicit position N; do not mix the two forms in one
// statement); the PostgreSQL backend rewrites them to $N outside quoted text and comments. A table prefix or other identifier cannot be bound; it must come
// from configuration and pass isSafeIdentifierPrefix.
//
//   std::unique_ptr<SAConnection> conn = SAConnection::Connect("sqlite:var/db/fm.sqlite", opts);
//   SACommand cmd(conn.get(), "select name from " + prefix + "tbl_user where id = ? and kind = ?");
//   cmd.Param(1).setAsLong(42);
//   cmd.Param(2).setAsString(kind);          // or: cmd.bind(1, 42L).bind(2, kind);
//   cmd.Execute();
//   while (cmd.isResultSet() && cmd.FetchNext()) use(cmd.Field("name").asString());
//
// Errors: every failure of the database (cannot open, locked past the time-out, SQL error,
// connection lost, server not answering within the time-out) throws SAException carrying the
// database's own error text; nothing else is thrown except std::bad_alloc. A connection whose
// link broke reports isConnected() == false afterwards and throws on further use.
//
// Threads: a connection and its commands are used by one thread at a time; SAConnectionPool hands
// connections to threads:
//
//   SAConnectionPool pool(url, opts, 5);                  // five real connections, or throws
//   SAPooledConnection conn = pool.getConnection(5000);   // waits at most 5 s, or throws
//   SACommand cmd(conn.connection(), "...");             // back to the pool when `conn` dies
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fm_trapfaultapi/platform/export.h"

// Kind of a database failure.
enum SAErrorClass {
  SA_Err_SQL = 1,         // the database rejected the statement (syntax, constraint, unknown column)
  SA_Err_Connect = 2,     // could not open or authenticate
  SA_Err_Lost = 3,        // the link broke or the connection was closed during use
  SA_Err_Timeout = 4,     // no answer within the time-out (locked database, hung server)
  SA_Err_Usage = 5,       // misuse of the client (no result set, unknown field, bad URL)
};

class OVIX_API SAException : public std::exception {
public:
  SAException(SAErrorClass errClass, int nativeCode, std::string text);
  // The database's own error text (sqlite3_errmsg, PQerrorMessage), or the client's for usage.
  const std::string& ErrText() const { return m_text; }
  // The backend's own error code (SQLite result code; 0 for PostgreSQL, see ErrSQLState).
  int ErrNativeCode() const { return m_native; }
  SAErrorClass ErrClass() const { return m_class; }
  // PostgreSQL SQLSTATE when the server gave one, else "".
  const std::string& ErrSQLState() const { return m_sqlState; }
  void setSQLState(std::string state) { m_sqlState = std::move(state); }
  // True when the database refused the values of the statement (a text longer than its column,
  // a number out of range, a constraint) while the connection stays usable: writing the same
  // values again fails again, other values may well succeed. False for an unusable database
  // (cannot connect, link lost, time-out, read-only, disk full) and for faults of the statement.
  bool ErrIsDataRefused() const { return m_dataRefused; }
  void setDataRefused(bool refused) { m_dataRefused = refused; }
  // True when the failure may lie in the statement's values or may not, and only writing them
  // alone tells: an exception raised by a trigger or a routine, an error of a kind that names
  // no culprit (PostgreSQL SQLSTATEs outside classes 22 and 23 and outside the classes of an
  // unusable database or session; SQLite's generic errors and RAISE in a trigger). False for
  // certain refusals (ErrIsDataRefused) and for failures no row can pass.
  bool ErrMayBeRowFault() const { return m_rowSuspect; }
  void setMayBeRowFault(bool suspect) { m_rowSuspect = suspect; }
  const char* what() const noexcept override { return m_text.c_str(); }

private:
  SAErrorClass m_class;
  int m_native;
  std::string m_text;
  std::string m_sqlState;
  bool m_dataRefused = false;
  bool m_rowSuspect = false;
};

// Ends the waits of connections from another thread, for a stop that must not hang. Every
// connection opened with it (SAConnectOptions::cancel) throws SAException from a wait for the
// database (answer, lock, connect) soon after cancel(), and a PostgreSQL link is closed then.
// Once cancelled it stays cancelled. Thread-safe.
class OVIX_API SACancelToken {
public:
  SACancelToken();
  ~SACancelToken();
  SACancelToken(const SACancelToken&) = delete;
  SACancelToken& operator=(const SACancelToken&) = delete;

  void cancel();
  bool cancelled() const { return m_cancelled.load(std::memory_order_acquire); }
  // Readable once cancelled (for poll beside a socket); -1 when the system gave none.
  int pollFd() const { return m_fd; }

private:
  std::atomic<bool> m_cancelled{false};
  int m_fd = -1;
};

// How to open a connection.
struct OVIX_API SAConnectOptions {
  int timeoutMs = 5000;     // bound of opening and of each wait for the database (lock, answer)
  bool createIfMissing = false;  // SQLite: create the file (tools and tests; the server never does)
  std::string passFile;     // PostgreSQL: .pgpass-style file; must be owned by us, mode 0600 or less
  int fetchRows = 10000;    // PostgreSQL: rows per round trip of a query (server-side cursor)
  std::shared_ptr<SACancelToken> cancel;  // optional: see SACancelToken
};

class SAParam;

// What SAConnection::BulkInsert writes: rows into `columns` of `table`, skipping a row whose
// `keyColumns` (a unique key of the table) are already stored. Names are spliced into SQL
// text: letters, digits, "_" and "." only.
struct OVIX_API SABulkInsert {
  std::string table;  // with its prefix
  std::vector<std::string> columns;
  std::vector<std::string> keyColumns;
};

// Gives the values of row `row` (0-based, asked in order, each once or more) in the order of
// the columns; `values` has one entry per column and keeps its strings between calls, so a
// filler that assigns them allocates nothing once warm.
using SABulkFill = std::function<void(std::size_t row, std::vector<SAParam>& values)>;

struct OVIX_API SABulkResult {
  std::size_t inserted = 0;    // rows new in the table
  std::size_t duplicates = 0;  // rows whose key was already there
  // Rows the database refused on their own, in row order, with the database's error: written
  // alone, each failed (ErrIsDataRefused, or ErrMayBeRowFault) while the others went on. Not
  // stored; the transaction goes on without them. Whether a row that may be at fault is (when
  // every row failed alike, the database more likely is) is the caller's to judge.
  std::vector<std::pair<std::size_t, SAException>> refused;
};

// The command line of a backend's own client (sqlite3, psql) that runs a script file against the
// database of a URL, connected exactly as SAConnection::Connect connects: same file, same libpq
// URL (every option kept: TLS, several hosts, socket directories), same password file.
struct OVIX_API SAClientCommand {
  std::vector<std::string> args;  // program first, looked up in PATH
  std::string input;              // the file that becomes the client's standard input
  std::vector<std::string> env;   // NAME=VALUE added to the caller's environment (never a password)
  bool passwordDropped = false;   // the URL held a password, left out of the command line
};

class SACommand;
namespace ovix_sql {
class Backend;
class Statement;
}

// One real database connection.
class OVIX_API SAConnection {
public:
  // Opens the database named by `url`; throws SAException (SA_Err_Connect, SA_Err_Timeout,
  // SA_Err_Usage for a URL that names no known backend or carries a password).
  static std::unique_ptr<SAConnection> Connect(const std::string& url, const SAConnectOptions& options);
  // The client command that runs `script` on the database of `url` (stopping at its first
  // error); throws SAException (SA_Err_Usage for a URL Connect would refuse, SA_Err_Connect for a
  // password file that is not owner-only), except that a password in the URL is dropped.
  static SAClientCommand ClientCommand(const std::string& url, const SAConnectOptions& options,
                                       const std::string& script);
  ~SAConnection();
  SAConnection(const SAConnection&) = delete;
  SAConnection& operator=(const SAConnection&) = delete;

  // False once closed or once the link broke.
  bool isConnected() const;
  // Closes the link; commands made on it throw SA_Err_Lost from then on.
  void Disconnect();
  // Closes and opens again with the same URL and options (a pool mends broken slots this way).
  void Reconnect();
  // "sqlite" or "postgresql".
  const char* backendName() const;

  // Explicit transaction: Begin, then Commit or Rollback. Outside one, every statement commits.
  void Begin();
  void Commit();
  void Rollback();
  bool inTransaction() const;

  // Runs a script of several statements without parameters (schema files, seed files).
  void ExecuteScript(const std::string& sql);

  // Writes `rows` rows inside the current transaction (Begin first; the caller commits), at
  // the backend's best speed: SQLite prepared inserts of many rows each (those beside a refused
  // row then one by one); PostgreSQL COPY, or when a row collides or is refused, prepared
  // inserts in pipeline mode (the wait for the server to store a COPY is the time-out plus
  // 20 us a row). A statement refused for one of its rows, certainly or perhaps, is split until
  // each row that fails, fails alone (SABulkResult::refused). Throws SAException
  // when the database cannot be used (or for bad names): the transaction must then be rolled
  // back, nothing of it is stored.
  SABulkResult BulkInsert(const SABulkInsert& bulk, std::size_t rows, const SABulkFill& fill);

  // Per-statement wait bound in milliseconds (also the SQLite busy time-out).
  void setTimeout(int timeoutMs);
  int timeout() const { return m_options.timeoutMs; }

  // The backend process of a PostgreSQL connection (for diagnostics); 0 for SQLite.
  int serverProcessId() const;

private:
  friend class SACommand;
  SAConnection(std::string url, SAConnectOptions options, std::unique_ptr<ovix_sql::Backend> backend);
  void attach(SACommand* cmd);
  void detach(SACommand* cmd);
  void detachAll();

  std::string m_url;
  SAConnectOptions m_options;
  std::unique_ptr<ovix_sql::Backend> m_backend;
  std::vector<SACommand*> m_commands;
};

// A bound parameter value.
class OVIX_API SAParam {
public:
  void setAsString(const std::string& value);
  // The text bound as it stands, not copied: it must stay unchanged and in place until the
  // statement that binds it has run (for SAConnection::BulkInsert of records the caller holds).
  void setAsStringView(std::string_view value);
  void setAsLong(long long value);
  void setAsDouble(double value);
  void setAsNull();

  enum Kind { Null, Text, Integer, Real };
  Kind kind() const { return m_kind; }
  std::string_view text() const { return m_viewed ? m_view : std::string_view(m_text); }
  bool textIsView() const { return m_viewed; }
  long long integer() const { return m_int; }
  double real() const { return m_real; }

private:
  Kind m_kind = Null;
  std::string m_text;
  std::string_view m_view;
  bool m_viewed = false;
  long long m_int = 0;
  double m_real = 0.0;
};

// One column of the current row. NULL reads as 0 / "".
class OVIX_API SAField {
public:
  long asLong() const;
  short asShort() const;
  double asDouble() const;
  std::string asString() const;
  bool isNull() const;
  const std::string& Name() const { return m_name; }

private:
  friend class SACommand;
  SAField(const SACommand* cmd, int index, std::string name) : m_cmd(cmd), m_index(index), m_name(std::move(name)) {}
  const SACommand* m_cmd;
  int m_index;  // 0-based
  std::string m_name;
};

// One statement on a connection. Set the text and the parameters, Execute, then fetch rows.
class OVIX_API SACommand {
public:
  SACommand();
  explicit SACommand(SAConnection* conn, const std::string& text = std::string());
  ~SACommand();
  SACommand(const SACommand&) = delete;
  SACommand& operator=(const SACommand&) = delete;

  void setConnection(SAConnection* conn);
  // Replaces the text; parameters and any result are dropped.
  void setCommandText(const std::string& text);
  const std::string& CommandText() const { return m_text; }

  // Parameter at 1-based `position`.
  SAParam& Param(int position);
  SACommand& bind(int position, long long value);
  SACommand& bind(int position, int value) { return bind(position, static_cast<long long>(value)); }
  SACommand& bind(int position, const std::string& value);
  SACommand& bind(int position, const char* value);
  SACommand& bindNull(int position);

  // Runs the statement; throws SAException.
  void Execute();
  // True when the statement returns rows (a query), whether or not any are left.
  bool isResultSet() const;
  // Moves to the next row; false after the last one. Throws SAException when the link breaks.
  bool FetchNext();
  // Column of the current row by name (case-insensitive) or by 1-based position; throws
  // SA_Err_Usage for an unknown column.
  const SAField& Field(const std::string& name) const { return Field(name.c_str(), name.size()); }
  const SAField& Field(const char* name) const;
  const SAField& Field(const char* name, std::size_t length) const;
  const SAField& Field(int position) const;
  int FieldCount() const;
  // Rows changed by the last INSERT/UPDATE/DELETE.
  long RowsAffected() const;
  // Drops the result (also done by the next Execute and by the destructor).
  void Close();

private:
  friend class SAField;
  friend class SAConnection;
  void connectionGone();
  void requireOpen(const char* what) const {
    if (m_closedByConnection || !m_stmt) notOpen(what);
  }
  [[noreturn]] void notOpen(const char* what) const;

  SAConnection* m_conn = nullptr;
  std::string m_text;
  std::vector<SAParam> m_params;
  std::vector<SAField> m_fields;
  std::unique_ptr<ovix_sql::Statement> m_stmt;  // the backend's prepared statement and result
  long m_rows = 0;            // rows fetched since Execute
  mutable std::size_t m_lastField = 0;  // index of the column Field(name) found last
  bool m_resultSet = false;
  bool m_closedByConnection = false;
};

// A connection leased from a pool; it goes back when the lease is destroyed or released.
class OVIX_API SAPooledConnection {
public:
  SAPooledConnection() = default;
  ~SAPooledConnection() { release(); }
  SAPooledConnection(SAPooledConnection&& other) noexcept;
  SAPooledConnection& operator=(SAPooledConnection&& other) noexcept;
  SAPooledConnection(const SAPooledConnection&) = delete;
  SAPooledConnection& operator=(const SAPooledConnection&) = delete;

  bool isConnected() const { return m_conn != nullptr && m_conn->isConnected(); }
  SAConnection* connection() const { return m_conn; }
  SAConnection* operator->() const { return m_conn; }
  explicit operator bool() const { return m_conn != nullptr; }
  void release();

private:
  friend class SAConnectionPool;
  struct State;
  SAPooledConnection(std::shared_ptr<State> pool, SAConnection* conn) : m_pool(std::move(pool)), m_conn(conn) {}
  std::shared_ptr<State> m_pool;
  SAConnection* m_conn = nullptr;
};

// A fixed set of real connections to one database, shared by threads.
class OVIX_API SAConnectionPool {
public:
  // Opens `size` connections to `url`; throws SAException when one cannot be opened.
  SAConnectionPool(const std::string& url, const SAConnectOptions& options, int size);
  ~SAConnectionPool();
  SAConnectionPool(const SAConnectionPool&) = delete;
  SAConnectionPool& operator=(const SAConnectionPool&) = delete;

  // Waits at most `timeoutMs` for a free connection (most recently returned first) and reopens
  // it if its link broke since; each statement on it is then bounded by `timeoutMs` too. Throws
  // SAException (SA_Err_Timeout when none came free, the reopen failure otherwise).
  SAPooledConnection getConnection(int timeoutMs);
  int size() const;
  int idleCount() const;
  const std::string& url() const;

private:
  std::shared_ptr<SAPooledConnection::State> m_state;
};

namespace ovix_sql {

// True when `s` is well-formed UTF-8 (the text encoding of both backends).
OVIX_API bool isUtf8(const std::string& s);

// True when `url` names a PostgreSQL server (postgresql:// or postgres://), a backend that
// takes several writers at once.
OVIX_API bool isPostgresUrl(const std::string& url);

// The text as both backends store it alike: it ends at the first NUL (or after `length` bytes),
// and each byte that begins no well-formed UTF-8 character becomes "?" (so a character cut at a
// size bound cannot make the database refuse the whole row). Well-formed text is returned as it
// is.
OVIX_API std::string storableText(const char* text, std::size_t length);
inline std::string storableText(const std::string& text) { return storableText(text.data(), text.size()); }

// True when `prefix` is empty or only letters, digits, "_" and "." (so it can stand before a
// table name in SQL text).
OVIX_API bool isSafeIdentifierPrefix(const std::string& prefix);

// Test seam: called at the start of every FetchNext, with the command's connection and the rows
// fetched so far by that command (so a test can break the link between two rows). Empty
// function: no hook.
using FetchHook = std::function<void(SAConnection& conn, long rows)>;
OVIX_API void setFetchHook(FetchHook hook);

}  // namespace ovix_sql
