// Alarm static configuration: the position-info parser and the database loader (both backends).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <thread>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "test_database.h"
#include "test_support.h"

namespace {

using CfgMap = std::map<unsigned int, std::map<unsigned int, AlmStaticConStrc>>;

std::vector<std::string> items(const std::list<std::string>& l) { return {l.begin(), l.end()}; }
std::vector<int> numbers(const std::list<unsigned char>& l) { return {l.begin(), l.end()}; }

// ---- VokBreakStringIntoList ----

TEST(VokBreakStringIntoList, SplitsOnCommasAndDropsEmptyItems) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } kCases[] = {
      {"plain", "a,b,c", {"a", "b", "c"}},
      {"spaces belong to items, empty items dropped", ",a,,b ,c,", {"a", "b ", "c"}},
      {"one item", "abc", {"abc"}},
      {"leading commas", ",,,x", {"x"}},
      {"commas only empty the list", ",,,", {}},
      {"hash stays inside an item", "b#c", {"b#c"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::list<std::string> out = {"old"};
    EXPECT_EQ(DalvTools::VokBreakStringIntoList(c.text, out), 1);
    EXPECT_EQ(items(out), c.want);
  }
}

TEST(VokBreakStringIntoList, EmptyTextLeavesTheListAsItWas) {
  std::list<std::string> out = {"keep", "me"};
  EXPECT_EQ(DalvTools::VokBreakStringIntoList("", out), 1);
  EXPECT_EQ(items(out), (std::vector<std::string>{"keep", "me"}));
}

// ---- VokParsePosInfo ----

TEST(VokParsePosInfo, ParsesTheThreeParts) {
  const struct {
    const char* name;
    std::string text;
    std::vector<int> res;
    std::vector<std::string> nonRes, detail;
  } kCases[] = {
      {"all three parts", "1,2#a,b#x", {1, 2}, {"a", "b"}, {"x"}},
      {"resources only", "3#", {3}, {}, {}},
      {"no resources", "#abc", {}, {"abc"}, {}},
      {"third hash stays in the detail part", "1#a#b#c", {1}, {"a"}, {"b#c"}},
      {"low 8 bits; no digits give 0", "300,x,7y#", {44, 0, 7}, {}, {}},
      {"sixteen resources are accepted", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16#",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {}, {}},
      {"empty resource items dropped", ",5,,6,#,n,", {5, 6}, {"n"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::LogCapture log;
    std::list<unsigned char> res = {9};
    std::list<std::string> nonRes = {"old"}, detail = {"old"};
    EXPECT_EQ(DalvTools::VokParsePosInfo(5, 7, c.text, res, nonRes, detail), 1);
    EXPECT_EQ(numbers(res), c.res);
    EXPECT_EQ(items(nonRes), c.nonRes);
    EXPECT_EQ(items(detail), c.detail);
    EXPECT_TRUE(log.texts().empty());
  }
}

TEST(VokParsePosInfo, ErrorCases) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> nonRes, detail;
    std::string logLine;
  } kCases[] = {
      // The first "#" is required.
      {"no hash", "1,2,3", {}, {}, "VokParsePosInfo Error: position no #,AlmID[12],DevType[34],Posinfo[1,2,3]"},
      {"empty text", "", {}, {}, "VokParsePosInfo Error: position no #,AlmID[12],DevType[34],Posinfo[]"},
      // More than 16 positions: resources emptied, the item lists keep what they got.
      {"seventeen resources", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17#a#d", {"a"}, {"d"},
       "VokParsePosInfo Error:Alarm trap static configuration info Posinfo error, Almid[12],Devtype[34]."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::LogCapture log;
    std::list<unsigned char> res = {9};
    std::list<std::string> nonRes = {"old"}, detail = {"old"};
    EXPECT_EQ(DalvTools::VokParsePosInfo(12, 34, c.text, res, nonRes, detail), 0);
    EXPECT_TRUE(res.empty());
    EXPECT_EQ(items(nonRes), c.nonRes);
    EXPECT_EQ(items(detail), c.detail);
    ASSERT_EQ(log.calls().size(), 1u);
    EXPECT_EQ(log.calls()[0].level, 1);
    EXPECT_EQ(log.calls()[0].text, c.logLine);
  }
}

// ---- VokModifySevAndFunc ----

TEST(VokModifySevAndFunc, EmptyHighHalfTakesTheLowHalf) {
  const struct {
    unsigned char in, out;
  } kCases[] = {{0x03, 0x33}, {0x21, 0x21}, {0x00, 0x00}, {0xF0, 0xF0}, {0x0F, 0xFF}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.in));
    unsigned char v = c.in;
    DalvDBTools::VokModifySevAndFunc(v);
    EXPECT_EQ(v, c.out);
  }
}

// ---- GetAlarmStaticCfg ----

constexpr int kNull = INT_MIN;

struct Row {
  long group, alarm;
  int level, define;
  const char* exp;  // nullptr: NULL
  int clear;
  const char* name;  // nullptr: NULL
};

void insertRows(const fmtest::TestDatabase& db, const std::vector<Row>& rows) {
  auto conn = db.connect();
  SACommand cmd(conn.get(), "insert into " + db.prefix() +
                                "tbl_alm_exp_info (GroupID, AlarmID, AlarmLevel, DefineField, ExpFormat, "
                                "ClearStrategy, AlarmName) values (?, ?, ?, ?, ?, ?, ?)");
  for (const Row& r : rows) {
    cmd.bind(1, static_cast<long long>(r.group)).bind(2, static_cast<long long>(r.alarm));
    r.level == kNull ? cmd.bindNull(3) : cmd.bind(3, r.level);
    r.define == kNull ? cmd.bindNull(4) : cmd.bind(4, r.define);
    cmd.bind(5, r.exp);
    r.clear == kNull ? cmd.bindNull(6) : cmd.bind(6, r.clear);
    cmd.bind(7, r.name);
    cmd.Execute();
  }
}

// One line per record: "group/alarm key | members" with every member the loader fills or keeps.
std::vector<std::string> describe(const CfgMap& cfg) {
  std::vector<std::string> out;
  for (const auto& g : cfg) {
    for (const auto& a : g.second) {
      const AlmStaticConStrc& r = a.second;
      out.push_back(std::to_string(g.first) + "/" + std::to_string(a.first) + " | " + std::to_string(r.GroupID) + " " +
                    std::to_string(r.AlarmID) + " lvl=" + std::to_string(r.AlarmLevel) +
                    " def=" + std::to_string(r.DefineField) + " pos=" + std::to_string(r.PosFieldNum) +
                    " clr=" + std::to_string(r.ClearStrategy) + " name=" + r.AlarmName + " exp=" + r.ExpFormat +
                    " r7=" + std::to_string(r.Reserved7) + (r.Reserved5.empty() && r.Reserved1 == 0 ? "" : " dirty"));
    }
  }
  return out;
}

class GetAlarmStaticCfg : public ::testing::TestWithParam<fmtest::DbBackend> {
protected:
  void SetUp() override {
    FM_REQUIRE_BACKEND(GetParam());
    Ovixcommon::TraceClient::instance()->setTraceLevel(5);
  }
  void TearDown() override {
    Ovixcommon::TraceClient::instance()->setTraceLevel(0);
    ovix_sql::setFetchHook(nullptr);
  }
  // The pool is whole: every connection is back and idle.
  static void expectPoolWhole() {
    SAConnectionPool* pool = Ovixfmdb::CDBMaintain::instance()->GetDBPool();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->idleCount(), pool->size());
    EXPECT_EQ(pool->size(), 5);
    EXPECT_EQ(Ovixfmdb::CFMThreadLimitSingle::activeCount(), 0);
  }
  fmtest::InstallRoot root;
};

const char kEnter[] = "enter into DalvDBTools::GetAlarmStaticCfg ";
const char kException[] = "DalvDBTools::GetAlarmStaticCfg try to connect to database exception occur!";

TEST_P(GetAlarmStaticCfg, LoadsRowsWithTheirAdjustments) {
  fmtest::TestDatabase db(GetParam(), root);
  insertRows(db, {
                     {20, 5, 1, 7, "1,2#a", 2, "clear strategy sets DefineField 1"},
                     {20, 3, 2, 25, "1,2,3#a", 0, "above 20 becomes 20"},
                     {20, 4, 3, 20, "#x#y", 0, "20 unchanged"},
                     {10, 9, 4, 300, "300,x#", 0, "low 8 bits of 300"},
                     {10, 8, kNull, kNull, "1#", kNull, nullptr},  // NULL columns read as defaults
                     {10, 7, 1, 1, "no hash", 0, "not read"},
                     {10, 6, 1, 1, nullptr, 0, "NULL ExpFormat not read"},
                     {10, 1, 2, 2, "1#", 0, "the caller's entry under this key stays"},
                 });
  CfgMap cfg;
  AlmStaticConStrc kept;
  kept.AlarmName = "kept";
  cfg[10][1] = kept;  // entries of the caller stay
  std::vector<std::string> holders;
  ovix_sql::setFetchHook([&](SAConnection&, long) { holders = Ovixfmdb::CFMThreadLimitSingle::holders(); });
  fmtest::LogCapture log;
  fmtest::TraceCapture trace;

  EXPECT_TRUE(DalvDBTools::GetAlarmStaticCfg(cfg));

  EXPECT_EQ(describe(cfg), (std::vector<std::string>{
                               "10/1 | 0 0 lvl=0 def=0 pos=0 clr=0 name=kept exp= r7=4294967295",
                               "10/8 | 10 8 lvl=0 def=0 pos=2 clr=0 name= exp=1# r7=4294967295",
                               "10/9 | 10 9 lvl=4 def=20 pos=3 clr=0 name=low 8 bits of 300 exp=300,x# r7=4294967295",
                               "20/3 | 20 3 lvl=2 def=20 pos=4 clr=0 name=above 20 becomes 20 exp=1,2,3#a r7=4294967295",
                               "20/4 | 20 4 lvl=3 def=20 pos=1 clr=0 name=20 unchanged exp=#x#y r7=4294967295",
                               "20/5 | 20 5 lvl=1 def=1 pos=3 clr=2 name=clear strategy sets DefineField 1 exp=1,2#a "
                               "r7=4294967295",
                           }));
  EXPECT_EQ(holders, std::vector<std::string>{"dalv_database_api:47"});
  EXPECT_EQ(log.texts(1), std::vector<std::string>{});
  ASSERT_FALSE(log.calls().empty());
  EXPECT_EQ(log.calls()[0].text, kEnter);
  EXPECT_EQ(log.calls()[0].level, 3);
  EXPECT_TRUE(trace.calls().empty());
  expectPoolWhole();
}

TEST_P(GetAlarmStaticCfg, FirstRowOfAPairWins) {
  fmtest::TestDatabase db(GetParam(), root);
  insertRows(db, {{1, 1, 1, 1, "1#", 0, "one"}, {1, 1, 2, 2, "1#", 0, "two"}, {1, 1, 3, 3, "1#", 0, "three"}});
  // Which duplicate comes first is the database's choice: ask it in the loader's own order.
  auto conn = db.connect();
  SACommand first(conn.get(), "select AlarmName from " + db.prefix() + "tbl_alm_exp_info order by GroupID, AlarmID");
  first.Execute();
  ASSERT_TRUE(first.FetchNext());
  const std::string firstName = first.Field("AlarmName").asString();
  first.Close();

  CfgMap cfg;
  EXPECT_TRUE(DalvDBTools::GetAlarmStaticCfg(cfg));
  ASSERT_EQ(cfg.size(), 1u);
  ASSERT_EQ(cfg[1].size(), 1u);
  EXPECT_EQ(cfg[1][1].AlarmName, firstName);
}

TEST_P(GetAlarmStaticCfg, EmptyTableGivesTrueAndAnUnchangedMap) {
  fmtest::TestDatabase db(GetParam(), root);
  CfgMap cfg;
  cfg[3][4].AlarmName = "x";
  EXPECT_TRUE(DalvDBTools::GetAlarmStaticCfg(cfg));
  EXPECT_EQ(describe(cfg), std::vector<std::string>{"3/4 | 0 0 lvl=0 def=0 pos=0 clr=0 name=x exp= r7=4294967295"});
  expectPoolWhole();
}

TEST_P(GetAlarmStaticCfg, BadPositionTextStopsTheLoadKeepingTheRowsBefore) {
  fmtest::TestDatabase db(GetParam(), root);
  insertRows(db, {{1, 1, 1, 1, "1#", 0, "a"},
                  {1, 2, 1, 1, "1,2#", 0, "b"},
                  {1, 3, 1, 1, "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17#", 0, "c"},
                  {1, 4, 1, 1, "1#", 0, "d"}});
  CfgMap cfg;
  fmtest::LogCapture log;
  EXPECT_FALSE(DalvDBTools::GetAlarmStaticCfg(cfg));
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(cfg[1].size(), 2u);
  EXPECT_EQ(cfg[1][2].PosFieldNum, 3);
  EXPECT_EQ(log.texts(1), std::vector<std::string>{
                              "VokParsePosInfo Error:Alarm trap static configuration info Posinfo error, "
                              "Almid[3],Devtype[1]."});
  expectPoolWhole();
}

// The failing row leaves nothing behind: no entry, no group made for it, and the caller's own
// entries (an empty group, a record under the same pair) as they were.
TEST_P(GetAlarmStaticCfg, BadPositionTextLeavesNoTraceOfItsRow) {
  const char kBad[] = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17#";
  const struct {
    const char* name;
    std::vector<Row> rows;
    bool callerEmptyGroup2;  // the caller's map holds an empty group 2 beforehand
    bool callerPair11;       // the caller's map holds 1/1 beforehand
    std::vector<unsigned int> groups;
    std::vector<std::string> records;
    int badGroup;  // Devtype of the logged failure
  } kCases[] = {
      {"first row of a new group", {{1, 1, 1, 1, "1#", 0, "a"}, {2, 1, 1, 1, kBad, 0, "b"}}, false, false, {1},
       {"1/1 | 1 1 lvl=1 def=1 pos=2 clr=0 name=a exp=1# r7=4294967295"}, 2},
      {"caller's empty group", {{2, 1, 1, 1, kBad, 0, "b"}}, true, false, {2}, {}, 2},
      {"pair the caller holds", {{1, 1, 1, 1, kBad, 0, "b"}, {1, 2, 1, 1, "1#", 0, "c"}}, false, true, {1},
       {"1/1 | 0 0 lvl=0 def=0 pos=0 clr=0 name=kept exp= r7=4294967295"}, 1},
  };
  fmtest::TestDatabase db(GetParam(), root);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    db.exec("delete from " + db.prefix() + "tbl_alm_exp_info");
    insertRows(db, c.rows);
    CfgMap cfg;
    if (c.callerEmptyGroup2) cfg[2];
    if (c.callerPair11) cfg[1][1].AlarmName = "kept";
    fmtest::LogCapture log;
    EXPECT_FALSE(DalvDBTools::GetAlarmStaticCfg(cfg));
    std::vector<unsigned int> groups;
    for (const auto& g : cfg) groups.push_back(g.first);
    EXPECT_EQ(groups, c.groups);
    EXPECT_EQ(describe(cfg), c.records);
    EXPECT_EQ(log.texts(1), std::vector<std::string>{
                                "VokParsePosInfo Error:Alarm trap static configuration info Posinfo error, "
                                "Almid[1],Devtype[" + std::to_string(c.badGroup) + "]."});
    expectPoolWhole();
  }
}

TEST_P(GetAlarmStaticCfg, PoolInitFailureGivesOneTraceLineAndNoQuery) {
  fmtest::TestDatabase db(GetParam(), root);
  const std::string loosePassFile = root.write("etc/conf/loose.pgpass", "*:*:*:*:pw\n");
  ASSERT_EQ(::chmod(loosePassFile.c_str(), 0644), 0);
  const std::string closedPort = std::to_string(fmtest::closedTcpPort());
  const struct {
    const char* name;
    std::string config;
    std::string initLog;  // the pool's own line, or its start when the database words the rest
  } kCases[] = {
      {"database file missing", "DB_URL=sqlite:var/db/missing.sqlite\n",
       "CDBMaintain::Init, cannot open 5 connections to sqlite:var/db/missing.sqlite: unable to open database file: " +
           root.root() + "var/db/missing.sqlite"},
      {"no DB_URL", "TABLE_PREFIX=\n",
       "CDBMaintain::Init, bad database configuration: no DB_URL in " + root.root() + "etc/conf/fmdb.cfg"},
      // The prefix is spliced before the table name: it may not carry SQL.
      {"unsafe table prefix", "DB_URL=" + db.url() + "\nTABLE_PREFIX=x; drop table y; --\n",
       "CDBMaintain::Init, bad database configuration: TABLE_PREFIX in " + root.root() +
           "etc/conf/fmdb.cfg may hold only letters, digits, '_' and '.'"},
      {"password in the URL", "DB_URL=postgresql://fmtest:secret@127.0.0.1:1/x\n",
       "CDBMaintain::Init, cannot open 5 connections to postgresql://fmtest:secret@127.0.0.1:1/x: a password in the "
       "database URL is refused; use PGPASSWORD or a password file"},
      {"password file readable by others", "DB_URL=postgresql://fmtest@127.0.0.1:1/x\nDB_PASSFILE=" + loosePassFile + "\n",
       "CDBMaintain::Init, cannot open 5 connections to postgresql://fmtest@127.0.0.1:1/x: password file " +
           loosePassFile + " must be a regular file owned by this user and readable only by it"},
      {"server unreachable", "DB_URL=postgresql://fmtest@127.0.0.1:" + closedPort + "/x\n",
       "CDBMaintain::Init, cannot open 5 connections to postgresql://fmtest@127.0.0.1:" + closedPort +
           "/x: connection to server at \"127.0.0.1\", port " + closedPort +
           " failed: Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ovixfmdb::CDBMaintain::instance()->Shutdown();
    root.write("etc/conf/fmdb.cfg", c.config);
    fmtest::LogCapture log;
    fmtest::TraceCapture trace;
    CfgMap cfg;
    EXPECT_FALSE(DalvDBTools::GetAlarmStaticCfg(cfg));
    EXPECT_TRUE(cfg.empty());
    ASSERT_EQ(trace.calls().size(), 1u);
    EXPECT_EQ(trace.calls()[0].level, 5);
    EXPECT_EQ(trace.calls()[0].module, 16);
    EXPECT_EQ(trace.calls()[0].body,
              "DalvDBTools::GetAlarmStaticCfg:FMDB_CONNECTION_GUARD_WITH_LOGERR get database connection fail!");
    // The entry line and the pool's failure, nothing of a query.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{kEnter, c.initLog}));
    EXPECT_EQ(Ovixfmdb::CDBMaintain::instance()->GetDBPool(), nullptr);
  }
}

TEST_P(GetAlarmStaticCfg, NoFreeConnectionWithinTheTimeOut) {
  fmtest::TestDatabase db(GetParam(), root, "POOL_TIMEOUT_MS=200\n");
  ASSERT_EQ(Ovixfmdb::CDBMaintain::instance()->Init(5), Ovixfmdb::FMDB_SUCCESS);
  SAConnectionPool* pool = Ovixfmdb::CDBMaintain::instance()->GetDBPool();
  std::vector<SAPooledConnection> held;
  for (int i = 0; i < 5; ++i) held.push_back(pool->getConnection(200));
  fmtest::LogCapture log;
  fmtest::TraceCapture trace;
  CfgMap cfg;
  EXPECT_FALSE(DalvDBTools::GetAlarmStaticCfg(cfg));
  ASSERT_EQ(trace.calls().size(), 1u);
  EXPECT_EQ(trace.calls()[0].body, "DalvDBTools::GetAlarmStaticCfg: get database throw SAException!");
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             kEnter, "FMDB_CONNECTION_GUARD_WITH_LOGERR SAException[4,0,]: no free database connection "
                                     "within 200 ms"}));
  held.clear();
  expectPoolWhole();
}

TEST_P(GetAlarmStaticCfg, TraceLinesOnlyWhenTraceLevelFiveIsValid) {
  fmtest::TestDatabase db(GetParam(), root);
  root.write("etc/conf/fmdb.cfg", "DB_URL=sqlite:var/db/missing.sqlite\n");
  Ovixcommon::TraceClient::instance()->setTraceLevel(4);
  fmtest::TraceCapture trace;
  CfgMap cfg;
  EXPECT_FALSE(DalvDBTools::GetAlarmStaticCfg(cfg));
  EXPECT_TRUE(trace.calls().empty());
}

TEST_P(GetAlarmStaticCfg, MissingTableIsADatabaseException) {
  fmtest::TestDatabase db(GetParam(), root, "", /*applySchema=*/false);
  fmtest::LogCapture log;
  CfgMap cfg;
  EXPECT_FALSE(DalvDBTools::GetAlarmStaticCfg(cfg));
  const std::vector<std::string> lines = log.texts(1);
  ASSERT_EQ(lines.size(), 2u);
  const std::string dbText = GetParam() == fmtest::DbBackend::SQLite
                                 ? "no such table: tbl_alm_exp_info"
                                 : "relation \"" + db.prefix() + "tbl_alm_exp_info\" does not exist";
  EXPECT_EQ(lines[0].rfind("DalvDBTools::GetAlarmStaticCfg. SAException[1,", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(dbText), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], kException);
  expectPoolWhole();
}

// ---- faults: the call returns false, throws nothing, keeps only complete rows, and the pool is
// whole (and usable) afterwards ----

std::vector<Row> fiveRows() {
  std::vector<Row> rows;
  for (long a = 1; a <= 5; ++a) rows.push_back({1, a, 1, 1, "1#", 0, "r"});
  return rows;
}

// The map holds the first rows of fiveRows(), each complete: 2 when the link broke after the
// second row; on PostgreSQL also 4, because the next batch of 2 is asked for ahead and may have
// arrived before the break.
void expectCompleteFirstRows(const CfgMap& cfg, fmtest::DbBackend backend) {
  ASSERT_EQ(cfg.size(), 1u);
  const auto& rows = cfg.at(1);
  const std::size_t n = rows.size();
  if (backend == fmtest::DbBackend::SQLite) {
    EXPECT_EQ(n, 2u);
  } else {
    EXPECT_TRUE(n == 2u || n == 4u) << n;
  }
  unsigned int alarm = 1;
  for (const auto& r : rows) {
    EXPECT_EQ(r.first, alarm);
    EXPECT_EQ(describe({{1, {r}}}), std::vector<std::string>{"1/" + std::to_string(alarm) + " | 1 " +
                                                              std::to_string(alarm) +
                                                              " lvl=1 def=1 pos=2 clr=0 name=r exp=1# r7=4294967295"});
    ++alarm;
  }
}

// Waits until the server no longer lists backend `pid`.
void waitBackendGone(const fmtest::TestDatabase& db, int pid) {
  auto admin = db.connect();
  for (int i = 0; i < 500; ++i) {
    SACommand q(admin.get(), "select count(*) as n from pg_stat_activity where pid = ?");
    q.bind(1, pid);
    q.Execute();
    q.FetchNext();
    if (q.Field("n").asLong() == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "backend " << pid << " did not end";
}

TEST_P(GetAlarmStaticCfg, ConnectionLostMidLoad) {
  // Two rows per round trip on PostgreSQL, so the third row needs the server again.
  fmtest::TestDatabase db(GetParam(), root, "FETCH_ROWS=2\n");
  insertRows(db, fiveRows());
  ovix_sql::setFetchHook([&](SAConnection& conn, long rows) {
    if (rows != 2) return;
    if (GetParam() == fmtest::DbBackend::SQLite) {
      conn.Disconnect();
      return;
    }
    const int pid = conn.serverProcessId();
    auto admin = db.connect();
    SACommand kill(admin.get(), "select pg_terminate_backend(?)");
    kill.bind(1, pid);
    kill.Execute();
    waitBackendGone(db, pid);
  });
  fmtest::LogCapture log;
  CfgMap cfg;
  EXPECT_FALSE(DalvDBTools::GetAlarmStaticCfg(cfg));
  ovix_sql::setFetchHook(nullptr);
  expectCompleteFirstRows(cfg, GetParam());
  const std::vector<std::string> lines = log.texts(1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("DalvDBTools::GetAlarmStaticCfg. SAException[3,", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], kException);
  expectPoolWhole();

  CfgMap again;
  EXPECT_TRUE(DalvDBTools::GetAlarmStaticCfg(again));
  EXPECT_EQ(again[1].size(), 5u);
}

TEST_P(GetAlarmStaticCfg, LockedTableTimesOut) {
  fmtest::TestDatabase db(GetParam(), root, "POOL_TIMEOUT_MS=800\n");
  insertRows(db, fiveRows());
  ASSERT_EQ(Ovixfmdb::CDBMaintain::instance()->Init(5), Ovixfmdb::FMDB_SUCCESS);
  auto locker = db.connect();
  if (GetParam() == fmtest::DbBackend::SQLite) {
    locker->ExecuteScript("BEGIN EXCLUSIVE");  // keeps readers out too
  } else {
    locker->Begin();
    locker->ExecuteScript("LOCK TABLE " + db.prefix() + "tbl_alm_exp_info IN ACCESS EXCLUSIVE MODE");
  }
  fmtest::LogCapture log;
  CfgMap cfg;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(DalvDBTools::GetAlarmStaticCfg(cfg));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(800 + 1500));
  EXPECT_TRUE(cfg.empty());
  const std::vector<std::string> lines = log.texts(1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], GetParam() == fmtest::DbBackend::SQLite
                          ? "DalvDBTools::GetAlarmStaticCfg. SAException[4,5,]: database is locked"
                          : "DalvDBTools::GetAlarmStaticCfg. SAException[4,0,]: no answer from the database server "
                            "within 800 ms");
  EXPECT_EQ(lines[1], kException);
  locker->Rollback();
  locker.reset();
  expectPoolWhole();

  CfgMap again;
  EXPECT_TRUE(DalvDBTools::GetAlarmStaticCfg(again));
  EXPECT_EQ(again[1].size(), 5u);
}

// A server process that is stopped, not dead: only PostgreSQL has one.
class GetAlarmStaticCfgServer : public GetAlarmStaticCfg {};

TEST_P(GetAlarmStaticCfgServer, HungServerReturnsWithinThePoolTimeOut) {
  fmtest::TestDatabase db(GetParam(), root, "FETCH_ROWS=2\nPOOL_TIMEOUT_MS=1000\n");
  insertRows(db, fiveRows());
  int stopped = 0;
  ovix_sql::setFetchHook([&](SAConnection& conn, long rows) {
    if (rows != 2) return;
    stopped = conn.serverProcessId();
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  });
  fmtest::LogCapture log;
  CfgMap cfg;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = DalvDBTools::GetAlarmStaticCfg(cfg);
  const auto took = std::chrono::steady_clock::now() - start;
  ovix_sql::setFetchHook(nullptr);
  if (stopped != 0) ::kill(stopped, SIGCONT);
  ASSERT_NE(stopped, 0);
  EXPECT_FALSE(ok);
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(1000 + 1500));
  expectCompleteFirstRows(cfg, GetParam());
  const std::vector<std::string> lines = log.texts(1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "DalvDBTools::GetAlarmStaticCfg. SAException[4,0,]: no answer from the database server within "
                      "1000 ms");
  EXPECT_EQ(lines[1], kException);
  expectPoolWhole();

  CfgMap again;
  EXPECT_TRUE(DalvDBTools::GetAlarmStaticCfg(again));
  EXPECT_EQ(again[1].size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Backends, GetAlarmStaticCfg, fmtest::kAllBackends, fmtest::BackendName());
INSTANTIATE_TEST_SUITE_P(Backends, GetAlarmStaticCfgServer, ::testing::Values(fmtest::DbBackend::PostgreSQL),
                         fmtest::BackendName());

}  // namespace
