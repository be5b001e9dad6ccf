// A throwaway database for one test, on SQLite or on the PostgreSQL test server.
//
//   class MyTest : public ::testing::TestWithParam<fmtest::DbBackend> {};
//   TEST_P(MyTest, Case) {
//     FM_REQUIRE_BACKEND(GetParam());                 // skips PostgreSQL without a server
//     fmtest::InstallRoot root;
//     fmtest::TestDatabase db(GetParam(), root);       // schema applied, fmdb.cfg written
//     auto conn = db.connect();                        // direct connection, not the pool
//     SACommand cmd(conn.get(), "insert into " + db.prefix() + "tbl_alm_exp_info (GroupID) values (?)");
//     cmd.bind(1, 7);
//     cmd.Execute();
//   }
//   INSTANTIATE_TEST_SUITE_P(Backends, MyTest, fmtest::kAllBackends, fmtest::BackendName());
//
// PostgreSQL: `make test` starts a server and exports FM_TEST_PG_URL / FM_TEST_PG_PASSFILE
// (scripts/test-services/postgres.sh); each TestDatabase is a fresh schema there, named in
// TABLE_PREFIX, dropped at the end. SQLite: a fresh file <root>var/db/fm.sqlite.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fm_trapfaultapi/platform/sqlclient.h"
#include "test_support.h"

namespace fmtest {

enum class DbBackend { SQLite, PostgreSQL };

inline const auto kAllBackends = ::testing::Values(DbBackend::SQLite, DbBackend::PostgreSQL);

struct BackendName {
  std::string operator()(const ::testing::TestParamInfo<DbBackend>& info) const {
    return info.param == DbBackend::SQLite ? "SQLite" : "PostgreSQL";
  }
};

// Why the backend cannot be used by this run ("" when it can).
std::string backendUnavailable(DbBackend backend);

#define FM_REQUIRE_BACKEND(backend)                                  \
  do {                                                               \
    const std::string fm_why_ = fmtest::backendUnavailable(backend); \
    if (!fm_why_.empty()) GTEST_SKIP() << fm_why_;                   \
  } while (0)

class TestDatabase {
public:
  // Makes the database (with db/schema.sql unless `applySchema` is false), writes
  // <root>etc/conf/fmdb.cfg naming it with `extraConfig` lines appended, and closes the
  // process's pool so the next Init reads that file.
  TestDatabase(DbBackend backend, const InstallRoot& root, const std::string& extraConfig = "",
               bool applySchema = true);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  DbBackend backend() const { return m_backend; }
  const std::string& url() const { return m_url; }
  // Table prefix of the database ("" for SQLite, "<schema>." for PostgreSQL).
  const std::string& prefix() const { return m_prefix; }
  const std::string& passFile() const { return m_passFile; }
  // The fmdb.cfg lines naming this database.
  std::string configLines() const;
  // Rewrites fmdb.cfg with the database's lines and `extraConfig`.
  void writeConfig(const std::string& extraConfig) const;
  // A new connection of its own (search_path set to the schema on PostgreSQL).
  std::unique_ptr<SAConnection> connect(int timeoutMs = 5000) const;
  // Runs a script without parameters on a connection of its own.
  void exec(const std::string& sql) const;
  // Runs a SQL file of the repository (e.g. "db/commdb_schema.sql") the same way.
  void execFile(const std::string& repositoryPath) const;

private:
  DbBackend m_backend;
  const InstallRoot& m_root;
  std::string m_url;
  std::string m_prefix;
  std::string m_passFile;
};

// A TCP port on 127.0.0.1 where nothing listens (bound, then closed).
int closedTcpPort();
// A socket on 127.0.0.1 that accepts connections into its backlog and never answers, like a
// stopped server; closed at the end.
class SilentServer {
public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return m_port; }

private:
  int m_fd = -1;
  int m_port = 0;
};

// db/schema.sql of the source tree.
std::string schemaSql();
std::string sourceDir();

}  // namespace fmtest
