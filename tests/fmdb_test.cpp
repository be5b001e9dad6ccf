// The SQL client, the connection pool and the fault-management database library, on both backends.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "test_database.h"
#include "test_support.h"

namespace {

class SqlClient : public ::testing::TestWithParam<fmtest::DbBackend> {
protected:
  void SetUp() override { FM_REQUIRE_BACKEND(GetParam()); }
  fmtest::InstallRoot root;
};

TEST_P(SqlClient, BoundValuesRoundTripAndNeverBecomeSql) {
  fmtest::TestDatabase db(GetParam(), root);
  db.exec("create table t (id bigint, txt varchar(200), r double precision)");
  auto conn = db.connect();
  const struct {
    const char* name;
    long long id;
    const char* text;  // nullptr: NULL
  } kCases[] = {
      {"quote and statement in a value", 1, "x'); drop table t; --"},
      {"placeholder character in a value", 2, "what?"},
      {"NULL", 3, nullptr},
      {"empty text", 4, ""},
      {"large number", 5000000000LL, "big"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SACommand ins(conn.get(), "insert into t (id, txt, r) values (?, ?, ?)");
    ins.bind(1, c.id).bind(2, c.text);
    ins.Param(3).setAsDouble(0.5);
    ins.Execute();
    EXPECT_EQ(ins.RowsAffected(), 1);
    // "?N" numbers a parameter explicitly; a "?" inside quotes is text.
    SACommand sel(conn.get(), "select '?' as q, txt, id, r from t where id = ?1 and ?1 = id");
    sel.bind(1, c.id);
    sel.Execute();
    ASSERT_TRUE(sel.isResultSet());
    ASSERT_TRUE(sel.FetchNext());
    EXPECT_EQ(sel.Field("Q").asString(), "?");
    EXPECT_EQ(sel.Field("txt").isNull(), c.text == nullptr);
    EXPECT_EQ(sel.Field("TXT").asString(), c.text != nullptr ? c.text : "");
    EXPECT_EQ(sel.Field(3).asLong(), static_cast<long>(c.id));
    EXPECT_EQ(sel.Field("r").asDouble(), 0.5);
    EXPECT_FALSE(sel.FetchNext());
    EXPECT_FALSE(sel.FetchNext());
  }
  SACommand count(conn.get(), "select count(*) as n from t");
  count.Execute();
  ASSERT_TRUE(count.FetchNext());
  EXPECT_EQ(count.Field("n").asShort(), 5);
}

TEST_P(SqlClient, ErrorsCarryTheDatabaseText) {
  fmtest::TestDatabase db(GetParam(), root);
  auto conn = db.connect();
  const bool lite = GetParam() == fmtest::DbBackend::SQLite;
  const struct {
    const char* name;
    std::string sql;
    SAErrorClass cls;
    std::string text;
    std::string sqlState;
  } kCases[] = {
      {"unknown table", "select * from nope", SA_Err_SQL,
       lite ? "no such table: nope" : "ERROR:  relation \"nope\" does not exist",
       lite ? "" : "42P01"},
      {"syntax", "selec 1", SA_Err_SQL,
       lite ? "near \"selec\": syntax error" : "ERROR:  syntax error at or near \"selec\"",
       lite ? "" : "42601"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SACommand cmd(conn.get(), c.sql);
    try {
      cmd.Execute();
      ADD_FAILURE() << "no exception";
    } catch (const SAException& e) {
      EXPECT_EQ(e.ErrClass(), c.cls);
      EXPECT_EQ(e.ErrText(), c.text);
      EXPECT_EQ(e.ErrSQLState(), c.sqlState);
    }
  }
  // Usage errors of the client itself.
  SACommand cmd(conn.get(), "select 1 as one");
  cmd.Execute();
  ASSERT_TRUE(cmd.FetchNext());
  try {
    cmd.Field("two");
    ADD_FAILURE() << "no exception";
  } catch (const SAException& e) {
    EXPECT_EQ(e.ErrClass(), SA_Err_Usage);
    EXPECT_EQ(e.ErrText(), "no column named two");
  }
}

TEST_P(SqlClient, ClosedConnectionFailsItsCommands) {
  fmtest::TestDatabase db(GetParam(), root);
  auto conn = db.connect();
  SACommand cmd(conn.get(), "select 1 as one");
  cmd.Execute();
  conn->Disconnect();
  EXPECT_FALSE(conn->isConnected());
  EXPECT_FALSE(cmd.isResultSet());
  try {
    cmd.FetchNext();
    ADD_FAILURE() << "no exception";
  } catch (const SAException& e) {
    EXPECT_EQ(e.ErrClass(), SA_Err_Lost);
    EXPECT_EQ(e.ErrText(), "SACommand::FetchNext: connection is closed");
  }
  conn->Reconnect();
  EXPECT_TRUE(conn->isConnected());
}

// A text value read as a number: blanks and a sign, then digits up to the first other
// character, saturating beyond the 64-bit range.
TEST_P(SqlClient, TextReadsAsANumberByItsLeadingDigits) {
  fmtest::TestDatabase db(GetParam(), root);
  auto conn = db.connect();
  const struct {
    const char* text;
    long value;
  } kCases[] = {
      {"42", 42},
      {"  -12abc", -12},
      {"+7", 7},
      {"", 0},
      {"x1", 0},
      {"123456789012345678", 123456789012345678L},
      {"1234567890123456789", 1234567890123456789L},
      {"9223372036854775807", LONG_MAX},
      {"9223372036854775808", LONG_MAX},
      {"-9223372036854775808", LONG_MIN},
      {"-99999999999999999999", LONG_MIN},
      {"000000000000000000000042", 42},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    SACommand sel(conn.get(), "select ? as v");
    sel.bind(1, c.text);
    sel.Execute();
    ASSERT_TRUE(sel.FetchNext());
    EXPECT_EQ(sel.Field("v").asLong(), c.value);
  }
}

TEST_P(SqlClient, TransactionsCommitAndRollBack) {
  fmtest::TestDatabase db(GetParam(), root);
  db.exec("create table t (id bigint)");
  ASSERT_EQ(Ovixfmdb::CDBMaintain::instance()->Init(2), Ovixfmdb::FMDB_SUCCESS);
  SAConnectionPool* pool = Ovixfmdb::CDBMaintain::instance()->GetDBPool();
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    Ovixfmdb::FMAutoTransaction tx(pool, 1000);
    SACommand ins(tx.getConn()->connection(), "insert into " + db.prefix() + "t (id) values (?)");
    ins.bind(1, commit ? 1 : 2);
    ins.Execute();
    if (commit) tx.commit();
  }
  auto conn = db.connect();
  SACommand sel(conn.get(), "select id from t order by id");
  sel.Execute();
  ASSERT_TRUE(sel.FetchNext());
  EXPECT_EQ(sel.Field("id").asLong(), 1);
  EXPECT_FALSE(sel.FetchNext());
  EXPECT_EQ(pool->idleCount(), 2);
}

TEST_P(SqlClient, PoolWaitIsBoundedByItsTimeOut) {
  fmtest::TestDatabase db(GetParam(), root);
  SAConnectOptions opts;
  opts.passFile = db.passFile();
  opts.createIfMissing = false;
  SAConnectionPool pool(db.url(), opts, 2);
  SAPooledConnection a = pool.getConnection(100);
  SAPooledConnection b = pool.getConnection(100);
  EXPECT_TRUE(a.isConnected());
  EXPECT_NE(a.connection(), b.connection());
  EXPECT_EQ(pool.idleCount(), 0);
  const auto start = std::chrono::steady_clock::now();
  try {
    pool.getConnection(200);
    ADD_FAILURE() << "no exception";
  } catch (const SAException& e) {
    EXPECT_EQ(e.ErrClass(), SA_Err_Timeout);
    EXPECT_EQ(e.ErrText(), "no free database connection within 200 ms");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  SAConnection* first = a.connection();
  a.release();
  SAPooledConnection c = pool.getConnection(100);  // the one just returned
  EXPECT_EQ(c.connection(), first);
}

TEST_P(SqlClient, FmdbInitCreatesALoadableDatabase) {
  fmtest::TestDatabase db(GetParam(), root, "", /*applySchema=*/false);
  if (GetParam() == fmtest::DbBackend::SQLite) {
    ASSERT_EQ(std::remove((root.root() + "var/db/fm.sqlite").c_str()), 0);  // the tool makes it
  }
  const std::string cmd = fmtest::sourceDir() + "/scripts/fmdb-init --root " + root.root() + " --seed " +
                          fmtest::sourceDir() + "/db/seed_demo.sql > " + root.root() + "init.log 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << fmtest::readFile(root.root() + "init.log");
  std::map<unsigned int, std::map<unsigned int, AlmStaticConStrc>> cfg;
  EXPECT_TRUE(DalvDBTools::GetAlarmStaticCfg(cfg));
  ASSERT_EQ(cfg.size(), 2u);
  EXPECT_EQ(cfg[1001].size(), 3u);
  EXPECT_EQ(cfg[1001][2].DefineField, 20);
  EXPECT_EQ(cfg[2002][11].AlarmName, "Power supply degraded");
}

INSTANTIATE_TEST_SUITE_P(Backends, SqlClient, fmtest::kAllBackends, fmtest::BackendName());

// ---- PostgreSQL only: where the password comes from, a server that does not answer ----

class PostgresLogin : public ::testing::Test {
protected:
  void SetUp() override { FM_REQUIRE_BACKEND(fmtest::DbBackend::PostgreSQL); }
  fmtest::InstallRoot root;
};

TEST_F(PostgresLogin, PasswordFromTheEnvironment) {
  fmtest::TestDatabase db(fmtest::DbBackend::PostgreSQL, root);
  // The test server's pass file holds "host:port:*:user:password".
  std::string line = fmtest::readFile(db.passFile());
  line = line.substr(0, line.find('\n'));
  const std::string password = line.substr(line.rfind(':') + 1);
  root.write("etc/conf/fmdb.cfg", "DB_URL=" + db.url() + "\nTABLE_PREFIX=" + db.prefix() + "\n");
  {
    fmtest::EnvGuard noFile("PGPASSFILE", "/nonexistent");
    fmtest::EnvGuard env("PGPASSWORD", password.c_str());
    EXPECT_EQ(Ovixfmdb::CDBMaintain::instance()->Init(1), Ovixfmdb::FMDB_SUCCESS);
    Ovixfmdb::CDBMaintain::instance()->Shutdown();
  }
  fmtest::EnvGuard noFile("PGPASSFILE", "/nonexistent");
  fmtest::EnvGuard env("PGPASSWORD", "wrong");
  fmtest::LogCapture log;
  EXPECT_EQ(Ovixfmdb::CDBMaintain::instance()->Init(1), Ovixfmdb::FMDB_FAILURE);
  ASSERT_EQ(log.texts(1).size(), 1u);
  EXPECT_NE(log.texts(1)[0].find("password authentication failed for user \"fmtest\""), std::string::npos);
  EXPECT_EQ(log.texts(1)[0].find("wrong"), std::string::npos);
}

TEST(CDBMaintainInit, SilentServerFailsWithinTheTimeOut) {
  fmtest::InstallRoot root;
  fmtest::SilentServer silent;
  root.write("etc/conf/fmdb.cfg", "DB_URL=postgresql://fmtest@127.0.0.1:" + std::to_string(silent.port()) +
                                      "/x\nPOOL_TIMEOUT_MS=500\n");
  Ovixfmdb::CDBMaintain::instance()->Shutdown();
  fmtest::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ovixfmdb::CDBMaintain::instance()->Init(3), Ovixfmdb::FMDB_FAILURE);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(log.texts(1), std::vector<std::string>{"CDBMaintain::Init, cannot open 3 connections to "
                                                   "postgresql://fmtest@127.0.0.1:" +
                                                   std::to_string(silent.port()) +
                                                   "/x: no answer from the database server within 500 ms"});
  EXPECT_EQ(Ovixfmdb::CDBMaintain::instance()->getConnPoolTimeOut(), 500);
  Ovixfmdb::CDBMaintain::instance()->Shutdown();
}

TEST(CDBMaintainInit, SettingsAndDefaults) {
  fmtest::InstallRoot root;
  Ovixfmdb::CDBMaintain::instance()->Shutdown();  // settings of an earlier Init would answer
  root.write("etc/conf/fmdb.cfg", "DB_URL=sqlite:x\n");
  Ovixfmdb::DBSettings s;
  std::string why;
  ASSERT_TRUE(Ovixfmdb::DBSettings::load(Ovixfmdb::DBSettings::configFile(), s, why));
  EXPECT_EQ(s.url, "sqlite:x");
  EXPECT_EQ(s.tablePrefix, "");
  EXPECT_EQ(s.timeoutMs, 5000);
  EXPECT_EQ(Ovixfmdb::CDBMaintain::getFullTblNamePre(), "");
  root.write("etc/conf/fmdb.cfg", "DB_URL=sqlite:x\nTABLE_PREFIX=fm.\nPOOL_TIMEOUT_MS=1200\n");
  EXPECT_EQ(Ovixfmdb::CDBMaintain::getFullTblNamePre(), "fm.");
}

}  // namespace
