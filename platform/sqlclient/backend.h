// Internal: the interface each SQL backend implements, and the helpers they share.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/sqlclient.h"

namespace ovix_sql {

// A prepared statement and its current result.
class Statement {
public:
  virtual ~Statement() = default;
  virtual void execute(const std::vector<SAParam>& params) = 0;
  virtual bool isResultSet() const = 0;
  virtual bool fetchNext() = 0;
  virtual int columnCount() const = 0;
  virtual std::string columnName(int index) const = 0;
  // Column `index` (0-based) of the current row.
  virtual bool isNull(int index) const = 0;
  virtual long long asInteger(int index) const = 0;
  virtual double asReal(int index) const = 0;
  virtual std::string asText(int index) const = 0;
  virtual long rowsAffected() const = 0;
};

class Backend {
public:
  virtual ~Backend() = default;
  virtual const char* name() const = 0;
  virtual void open() = 0;   // throws SAException
  virtual void close() = 0;
  virtual bool connected() const = 0;
  virtual bool inTransaction() const = 0;
  virtual void exec(const std::string& script) = 0;
  virtual std::unique_ptr<Statement> prepare(const std::string& sql) = 0;
  virtual void setTimeout(int timeoutMs) = 0;
  virtual int serverProcessId() const { return 0; }
  // See SAConnection::BulkInsert; names are checked already.
  virtual SABulkResult bulkInsert(const SABulkInsert& bulk, std::size_t rows, const SABulkFill& fill) = 0;
};

// "insert into T (a, b) values (?, ?), ... on conflict (k) do nothing" for `bulk` with `rows`
// rows of values, placeholders "$N" when `dollar`.
std::string bulkInsertSql(const SABulkInsert& bulk, bool dollar, std::size_t rows = 1);

std::unique_ptr<Backend> makeSqliteBackend(const std::string& path, const SAConnectOptions& options);
std::unique_ptr<Backend> makePostgresBackend(const std::string& url, const SAConnectOptions& options);
// psql's connection argument for `url`: the URL itself, or, when it holds a password, the same
// connection in libpq's keyword form without it (`passwordDropped` set). Throws SA_Err_Usage for
// a URL libpq cannot read.
std::string postgresClientTarget(const std::string& url, bool& passwordDropped);
// Throws SA_Err_Connect unless `path` is a regular file owned by this user and closed to others.
void checkPassFile(const std::string& path);

// Rewrites "?" / "?N" placeholders outside quoted text and comments to PostgreSQL's "$N".
std::string toDollarPlaceholders(const std::string& sql);

// Text to integer the way the client reads numbers: decimal, leading blanks and sign allowed,
// digits up to the first non-digit, none gives 0.
long long textToInteger(const char* text);

inline std::chrono::steady_clock::time_point deadlineAfter(int timeoutMs) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
}

}  // namespace ovix_sql
