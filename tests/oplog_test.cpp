// Operator identity and the operation log over the security tables, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "test_database.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/asn_messages.h"
#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"
#include "fm_trapfaultapi/platform/security_log.h"

namespace {

using fmtest::DbBackend;

// The labels carry their own colon, so "Total:" followed by 3 gives "Total:3". Lines above the
// bracketed one belong to the default domain, OperateObject to the named one.
const char kResources[] =
    "TOTAL=Total:\nSUCCESS=Succeeded:\nFAILED=Failed:\nLOG_SERIAL_NUMBER=Serial:\nPROBABLE_CAUSE=Cause:\n"
    "UNKNOW=Unknown\nERROR=Error\n[Fault Management System]\nOperateObject=Alarm\n";

// The change from n to x marks byte 511: a name cut there has no x, and one kept whole ends in 89
// of them.
const std::string kLongName = std::string(511, 'n') + std::string(89, 'x');  // 600 bytes

// One row of tbl_sec_oplog, read back with plain SQL.
struct OpRow {
  long logTime = 0;
  long logType = 0;
  // Addresses up to 4294967295 are expected here, more than a 32-bit signed integer holds.
  long hostIP = 0;
  long logCategory = 0;
  long cmdCode = 0;
  std::string objectName;
  std::string detail;
  long errorCode = 0;
  long sourceModule = 0;
  long resultFlag = 0;
};

// Reads over a connection of its own, so it sees what the code under test has really stored.
// LogTime counts whole seconds, so rows of the same second come in no fixed order.
std::vector<OpRow> storedRows(const fmtest::TestDatabase& db) {
  auto conn = db.connect();
  SACommand cmd(conn.get(),
                "select LogTime, LogType, HostIP, LogCategory, CmdCode, ObjectName, Detail, ErrorCode, SourceModule,"
                " ResultFlag from " + db.prefix() + "tbl_sec_oplog order by LogTime");
  cmd.Execute();
  std::vector<OpRow> rows;
  while (cmd.FetchNext()) {
    OpRow r;
    r.logTime = cmd.Field("LogTime").asLong();
    r.logType = cmd.Field("LogType").asLong();
    r.hostIP = cmd.Field("HostIP").asLong();
    r.logCategory = cmd.Field("LogCategory").asLong();
    r.cmdCode = cmd.Field("CmdCode").asLong();
    r.objectName = cmd.Field("ObjectName").asString();
    r.detail = cmd.Field("Detail").asString();
    r.errorCode = cmd.Field("ErrorCode").asLong();
    r.sourceModule = cmd.Field("SourceModule").asLong();
    r.resultFlag = cmd.Field("ResultFlag").asLong();
    rows.push_back(r);
  }
  return rows;
}

std::unique_ptr<CmdMSG> request(uint32_t clientIP, uint32_t cmdCode) {
  // The 0u is an additional argument to operator new, not to the constructor.
  std::unique_ptr<CmdMSG> msg(new (0u) OvixCmdMSG);
  msg->clientIP = clientIP;
  msg->cmdCode = cmdCode;
  return msg;
}

// (level, text) of the tools-log lines of the identity operations.
std::vector<std::pair<int, std::string>> identityLines(const fmtest::LogCapture& log) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& c : log.calls()) {
    // The lines are later compared as a whole list, so other messages caught in the same capture
    // have to be filtered out.
    if (c.text.rfind("GetCorrectUser", 0) == 0 || c.text.rfind("GetUserNameAndID", 0) == 0) {
      out.emplace_back(c.level, c.text);
    }
  }
  return out;
}

class SecurityDb : public ::testing::TestWithParam<DbBackend> {
protected:
  void SetUp() override {
    FM_REQUIRE_BACKEND(GetParam());
    db = std::make_unique<fmtest::TestDatabase>(GetParam(), root);
    db->execFile("db/security_schema.sql");
    root.write("etc/conf/settings.cfg", "AUTO_OPERATOR_NAME=sysop\n");
    root.write("etc/res/strings.res", kResources);
    auto conn = db->connect();
    // One prepared insert is bound anew for each user, which also avoids quoting the names.
    SACommand add(conn.get(), "insert into " + db->prefix() + "tbl_sec_user (UserID, UserName) values (?, ?)");
    // User 9 is stored under the first 511 bytes of kLongName, the part by which the 600-byte name
    // is later looked up.
    for (const auto& user : {std::make_pair(7, std::string("alice")), std::make_pair(8, std::string("bob")),
                             std::make_pair(9, kLongName.substr(0, 511))}) {
      add.bind(1, user.first).bind(2, user.second);
      add.Execute();
    }
  }
  void clearLog() { db->exec("delete from tbl_sec_oplog"); }
  // Empties the log, writes one entry for a request from `clientIP` and reads the table back.
  std::vector<OpRow> writeAndRead(int logType, int result, const std::string& detail, int flag,
                                  uint32_t clientIP = 1, uint32_t cmdCode = 1) {
    // Starting from an empty table, the rows returned can only come from the one call below.
    clearLog();
    auto msg = request(clientIP, cmdCode);
    DalvTools::WriteOperLog(msg.get(), logType, result, detail, flag);
    return storedRows(*db);
  }
  // Declared before db, which is constructed with it, so the root is destroyed after the database.
  fmtest::InstallRoot root;
  std::unique_ptr<fmtest::TestDatabase> db;
};

// ---- Operator identity ----

TEST_P(SecurityDb, GetUserNameAndIDIdentifierFirstThenNameThenSystem) {
  using Lines = std::vector<std::pair<int, std::string>>;
  // Level 3 marks a step that failed and level 1 the one that settled the user. When the name is
  // found after a failed identifier, both lines appear in this order.
  const Lines idError = {{3, "GetCorrectUser,user id error."}};
  const Lines system = {{3, "GetCorrectUser,user id error."},
                        {3, "GetCorrectUser,user name error."},
                        {3, "GetCorrectUser,use system id and name."}};
  const struct {
    const char* name;
    bool hasName;
    std::string userName;
    bool hasId;
    int id;
    int idOut;
    std::string infoName;
    // In the fallback the two identifiers differ: idOut becomes 1, while info.userID is -1.
    long infoId;
    Lines lines;
  } kCases[] = {
      {"both null", false, "", false, 0, 1, "sysop", -1, system},
      {"known id, unknown name: the name is not looked at", true, "nobody", true, 7, 7, "alice", 7,
       {{1, "GetCorrectUser id ok,use id[7] and name[alice]."}}},
      {"unknown id, known name", true, "bob", true, 99, 8, "bob", 8,
       {idError[0], {1, "GetCorrectUser name ok,use id[8] and name[bob]."}}},
      {"no id, known name", true, "bob", false, 0, 8, "bob", 8,
       {idError[0], {1, "GetCorrectUser name ok,use id[8] and name[bob]."}}},
      {"600-byte name found by its first 511 bytes, kept whole", true, kLongName, false, 0, 9, kLongName, 9,
       {idError[0], {1, "GetCorrectUser name ok,use id[9] and name[" + kLongName.substr(0, 511) + "]."}}},
      {"names match exactly", true, "Bob", true, 99, 1, "sysop", -1, system},
      {"name is bound, not spliced", true, "x' or '1'='1", false, 0, 1, "sysop", -1, system},
      {"name read up to an embedded zero", true, std::string("bob\0mallory", 11), false, 0, 8, "bob", 8,
       {idError[0], {1, "GetCorrectUser name ok,use id[8] and name[bob]."}}},
      {"unknown id and name", true, "nobody", true, 99, 1, "sysop", -1, system},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built with an explicit length, so the case with an embedded zero hands over all 11 bytes;
    // the lookup then uses just "bob".
    AsnOcts name(c.userName.data(), c.userName.size());
    AsnInt id(c.id);
    Ovixfm::ClientOPInfo_t info;
    // Stale values in both outputs prove that each case overwrites them, also when it ends at the
    // system operator.
    info.userName = "stale";
    info.userID = 42;
    int idOut = -7;
    fmtest::LogCapture log;
    // 1 is returned even for an unknown user; callers must look at the outputs to recognise the
    // system operator.
    EXPECT_EQ(DalvTools::GetUserNameAndID(c.hasName ? &name : nullptr, c.hasId ? &id : nullptr, info, idOut), 1);
    EXPECT_EQ(idOut, c.idOut);
    EXPECT_EQ(info.userName, c.infoName);
    EXPECT_EQ(info.userID, c.infoId);
    EXPECT_EQ(identityLines(log), c.lines);
  }
}

TEST_P(SecurityDb, GetUserNameAndIDReadsAWideIdentifierByItsLow32Bits) {
  // Peers that write identifiers unsigned send five bytes for values from 2147483648 up.
  const struct {
    const char* name;
    // The length is given explicitly because the octets contain zeros. 01 00 00 00 07 is
    // 4294967303, whose low 32 bits are 7, so alice is found although the name given is bob.
    std::string ber;  // the INTEGER's content octets
    int idOut;
    std::string infoName;
  } kCases[] = {
      {"4294967295 unsigned is -1: unknown, the name decides", std::string("\x00\xFF\xFF\xFF\xFF", 5), 8, "bob"},
      {"low 32 bits are 7", std::string("\x01\x00\x00\x00\x07", 5), 7, "alice"},
      {"nine bytes, low 32 bits are 8", std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x08", 9), 8, "bob"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AsnInt id(c.ber.data(), c.ber.size(), false);
    AsnOcts name("bob", 3);
    Ovixfm::ClientOPInfo_t info;
    int idOut = -7;
    // -1 is no expected result, so a call that throws before the assignment also fails the next
    // check.
    int ret = -1;
    EXPECT_NO_THROW(ret = DalvTools::GetUserNameAndID(&name, &id, info, idOut));
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(idOut, c.idOut);
    EXPECT_EQ(info.userName, c.infoName);
  }
}

TEST_P(SecurityDb, GetCorrectUserByIdentifier) {
  const struct {
    int id;
    int idOut;
    std::string name;
    // A found user logs nothing here, unlike in GetUserNameAndID, which reports success as well.
    const char* line;  // level 1, or null for none
  } kCases[] = {
      {7, 7, "alice", nullptr},
      {9, 9, kLongName.substr(0, 511), nullptr},
      {99, 1, "sysop", "GetCorrectUser,UserID[99] not exist! Set SystemID! Ret[-1]"},
      {-1, 1, "sysop", "GetCorrectUser,UserID[-1] not exist! Set SystemID! Ret[-1]"},
      {0, 1, "sysop", "GetCorrectUser,UserID[0] not exist! Set SystemID! Ret[-1]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    int idOut = -7;
    std::string name = "stale";
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::GetCorrectUser(c.id, idOut, name), 1);
    EXPECT_EQ(idOut, c.idOut);
    EXPECT_EQ(name, c.name);
    using Lines = std::vector<std::pair<int, std::string>>;
    // With no expected line the list must be empty, so an unexpected message fails the case too.
    EXPECT_EQ(identityLines(log), (c.line ? Lines{{1, c.line}} : Lines{}));
  }
}

// An unknown name leads to a second lookup with identifier 0, and only when that fails as well to
// the system operator. That is why "nobody" logs two lines, one for each failed lookup.
TEST_P(SecurityDb, GetCorrectUserByNameFallsBackByIdentifierZero) {
  const struct {
    std::string given;
    int idOut;
    std::string name;
    std::vector<std::pair<int, std::string>> lines;
  } kCases[] = {
      {"bob", 8, "bob", {}},
      {kLongName, 9, kLongName, {}},  // looked up by 511 bytes, given back whole
      {"nobody",
       1,
       "sysop",
       {{1, "GetCorrectUser,UserName[nobody] not exist! GetCorrectUser by ID! Ret[-1]"},
        {1, "GetCorrectUser,UserID[0] not exist! Set SystemID! Ret[-1]"}}},
  };
  for (const auto& c : kCases) {
    // Only the first 20 bytes go into the trace, to keep the 600-byte name out of failure
    // messages.
    SCOPED_TRACE(c.given.substr(0, 20));
    int idOut = -7;
    std::string name = "stale";
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::GetCorrectUser(c.given, idOut, name), 1);
    EXPECT_EQ(idOut, c.idOut);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(identityLines(log), c.lines);
  }
  // With a user 0 the fallback by identifier 0 finds that user.
  db->exec("insert into tbl_sec_user (UserID, UserName) values (0, 'root0')");
  int idOut = -7;
  std::string name;
  // The same name gave user 1 in the table above; the inserted row alone changes the answer.
  EXPECT_EQ(DalvTools::GetCorrectUser(std::string("nobody"), idOut, name), 1);
  EXPECT_EQ(idOut, 0);
  EXPECT_EQ(name, "root0");
}

TEST_P(SecurityDb, UnreadableUserTableAnswersTheSystemOperator) {
  // Dropping the table makes the query itself fail, in contrast to a user that is simply not
  // there.
  db->exec("drop table tbl_sec_user");
  int idOut = -7;
  std::string name;
  fmtest::LogCapture log;
  EXPECT_EQ(DalvTools::GetCorrectUser(7, idOut, name), 1);
  EXPECT_EQ(idOut, 1);
  EXPECT_EQ(name, "sysop");
  // Ret[-2] stands for the failed query; a user not found gives Ret[-1]. The caller gets the same
  // operator and the same return value in both cases.
  EXPECT_TRUE(log.contains("GetCorrectUser,UserID[7] not exist! Set SystemID! Ret[-2]"));
  bool dbError = false;
  // Only the beginning of the message is compared, as the error text after the bracket comes from
  // the database and differs between backends.
  for (const auto& t : log.texts(1)) dbError |= t.rfind("OvixCommonDBUtility::OvixGetUserName SAException[", 0) == 0;
  EXPECT_TRUE(dbError);
}

// g_UserMaintain is a process-wide pointer; each test runs in its own process, and it is
// restored at the end anyway.
TEST(GetCorrectUser, NoUserServiceGivesZero) {
  // The destructor puts the pointer back on every way out of the test, including an early return.
  struct Restore {
    Ovixfm::CUserIDMaintain* saved = g_UserMaintain;
    ~Restore() { g_UserMaintain = saved; }
  } restore;
  g_UserMaintain = nullptr;
  fmtest::LogCapture log;

  AsnInt id(7);
  Ovixfm::ClientOPInfo_t info;
  info.userName = "stale";
  int idOut = -7;
  // Without the service the result is 0, and neither idOut nor the user name in info is touched.
  EXPECT_EQ(DalvTools::GetUserNameAndID(nullptr, &id, info, idOut), 0);
  EXPECT_EQ(idOut, -7);
  EXPECT_EQ(info.userName, "stale");
  EXPECT_EQ(info.userID, -1);

  std::string name = "stale";
  EXPECT_EQ(DalvTools::GetCorrectUser(7, idOut, name), 0);
  EXPECT_EQ(idOut, 7);  // set before the test for the service
  EXPECT_EQ(name, "stale");
  EXPECT_EQ(DalvTools::GetCorrectUser(std::string("bob"), idOut, name), 0);
  // The name overload, too, hands back what it was given before it looks for the service.
  EXPECT_EQ(name, "bob");
  // One line per call: the first from GetUserNameAndID, the other two from the overloads of
  // GetCorrectUser.
  EXPECT_EQ(identityLines(log), (std::vector<std::pair<int, std::string>>{
                                    {3, "GetUserNameAndID,g_UserMaintain is null."},
                                    {3, "GetCorrectUser,g_UserMaintain is null."},
                                    {3, "GetCorrectUser,g_UserMaintain is null."}}));
}

// The file is rewritten between calls and the answers follow, so the setting is not fixed at the
// first read. A missing file and an empty value both give "system"; blanks around the value are
// dropped, the one inside stays.
TEST(GetAutoOperatorName, FromTheSettingsFile) {
  fmtest::InstallRoot root;
  EXPECT_EQ(g_UserMaintain->GetAutoOperatorName(), "system");  // no settings file
  root.write("etc/conf/settings.cfg", "AUTO_OPERATOR_NAME=\n");
  EXPECT_EQ(g_UserMaintain->GetAutoOperatorName(), "system");
  root.write("etc/conf/settings.cfg", "# operator\nAUTO_OPERATOR_NAME = night shift \n");
  EXPECT_EQ(g_UserMaintain->GetAutoOperatorName(), "night shift");
}

// ---- Operation log ----

TEST_P(SecurityDb, CreateOperateLogTextsAsStored) {
  // Type 1 names a single object by its serial number and counts from two objects on; type 0
  // counts even one. 33000 goes with all succeeded, 33001 with some failed and 33002 with all
  // failed, and this result decides which counts are printed. The total is the size of the list,
  // not the sum of the two counts.
  const struct {
    const char* name;
    std::list<long> ids;
    int type, succeeded, failed, result;
    std::string detail;
    // For a result outside the three known ones the line carries the leftover: 2 objects, 1
    // succeeded, 0 failed, so noprocess=1.
    const char* line;  // level-3 line, or null
  } kCases[] = {
      {"counts, some failed", {1, 2, 3}, 1, 2, 1, 33001, "Total:3, Succeeded:2, Failed:1", nullptr},
      {"type 0 counts even for one object", {5}, 0, 1, 0, 33000, "Total:1, Succeeded:1", nullptr},
      {"all succeeded", {1, 2}, 0, 2, 0, 33000, "Total:2, Succeeded:2", nullptr},
      {"all failed", {1, 2}, 1, 0, 2, 33002, "Total:2, Failed:2", nullptr},
      {"other result", {1, 2}, 0, 1, 0, 5, "Total:2, ",
       "CreateOperateLog,error result=5,total size=2,succeed=1,failed=0,noprocess=1."},
      {"single object, succeeded", {77}, 1, 1, 0, 33000, "Serial:77", nullptr},
      {"single object, partial", {77}, 1, 0, 0, 33001, "Serial:77", nullptr},
      {"single object failed, no description", {77}, 1, 0, 1, 33002, "Serial:77, Cause:Unknown(Error=33002)", nullptr},
      {"no object, failed", {}, 1, 0, 0, 33002, "Cause:Unknown(Error=33002)", nullptr},
      {"single object, other result", {77}, 1, 0, 0, 4, "Serial:77", nullptr},
      {"type 2", {77}, 2, 1, 0, 33000, "", "DalvTools::CreateOperateLog, error type:2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string detail = "stale";
    fmtest::LogCapture log;
    // 1 is returned for the unsupported type as well; there the stale text is replaced by an empty
    // one.
    EXPECT_EQ(DalvTools::CreateOperateLog(c.ids, c.type, c.succeeded, c.failed, c.result, detail), 1);
    EXPECT_EQ(detail, c.detail);
    std::vector<std::string> lines;
    for (const auto& t : log.texts(3)) {
      if (t.find("CreateOperateLog") != std::string::npos) lines.push_back(t);
    }
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    // The text is then stored and read back unchanged. The type 2 case still yields a row with its
    // empty detail, because its result is 33000; with 33001 or 33002 an empty detail is not
    // written.
    const auto rows = writeAndRead(0, c.result, detail, -1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].detail, c.detail);
  }
}

// The description for the result code comes from fm_errors.res. Keys may be decimal or
// hexadecimal, blanks around the text are dropped, and a description that is empty after that
// counts as missing, which gives the Unknown form with the number.
TEST_P(SecurityDb, CreateOperateLogCauseFromTheErrorDescriptions) {
  const struct {
    const char* file;
    std::string detail;
  } kCases[] = {
      {"33002=全部失败\n", "Serial:77, Cause:全部失败"},
      {"0x80EA = all failed \n", "Serial:77, Cause:all failed"},  // 0x80EA = 33002
      {"33002= \n33003=other\n", "Serial:77, Cause:Unknown(Error=33002)"},
      {"33002=\n", "Serial:77, Cause:Unknown(Error=33002)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    // The file is replaced in every round, so this also depends on the descriptions being read
    // again after a change.
    root.write("etc/res/fm_errors.res", std::string("# descriptions\n") + c.file);
    std::string detail;
    DalvTools::CreateOperateLog({77}, 1, 0, 1, 33002, detail);
    EXPECT_EQ(detail, c.detail);
    const auto rows = writeAndRead(0, 33002, detail, -1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].detail, c.detail);
  }
}

TEST_P(SecurityDb, WriteOperLogStoresTheWholeRecord) {
  const struct {
    const char* name;
    int logType, result;
    std::string detail;
    int flag;
    uint32_t clientIP;
    // When false, the remaining expectations are not looked at: there is no row to compare.
    bool stored;
    std::string storedDetail;
    // The address as an unsigned number: 0x0A000001 is 167772161. A request without an address is
    // stored as 0x7F000001, which is 2130706433.
    long hostIP;
  } kCases[] = {
      {"empty detail, all failed: no entry", 0, 33002, "", -1, 1, false, "", 0},
      {"empty detail, partial: no entry", 0, 33001, "", -1, 1, false, "", 0},
      {"empty detail, succeeded: an entry", 0, 33000, "", -1, 0x0A000001, true, "", 167772161},
      {"line ends become semicolons", 1, 0, "a\nb\n\nc", -1, 0x0A000001, true, "a;b;;c", 167772161},
      {"client address 0 is logged from 127.0.0.1", 0, 33000, "x", -1, 0, true, "x", 2130706433},
      {"highest address", 0, 33000, "x", -1, 0xFFFFFFFF, true, "x", 4294967295},
      {"operator's text is stored exactly", 0, 33000, "x'); delete from tbl_sec_oplog; --\r", -1, 1, true,
       "x'); delete from tbl_sec_oplog; --\r", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The entry takes its time from the clock during the call, so it is checked against a reading
    // before and one after, not against a fixed value.
    const long before = static_cast<long>(std::time(nullptr));
    const auto rows = writeAndRead(c.logType, c.result, c.detail, c.flag, c.clientIP, 0x8FFFFFC);
    const long after = static_cast<long>(std::time(nullptr));
    ASSERT_EQ(rows.size(), c.stored ? 1u : 0u);
    if (!c.stored) continue;
    const OpRow& r = rows[0];
    EXPECT_GE(r.logTime, before);
    EXPECT_LE(r.logTime, after);
    EXPECT_EQ(r.logType, c.logType);
    EXPECT_EQ(r.hostIP, c.hostIP);
    EXPECT_EQ(r.logCategory, 5);
    // The request's code is stored as it came, although getFMMsgOperLogErrCode would turn this one
    // into 0x8FFFFF1.
    EXPECT_EQ(r.cmdCode, 0x8FFFFFC);
    EXPECT_EQ(r.objectName, "Alarm");
    EXPECT_EQ(r.detail, c.storedDetail);
    EXPECT_EQ(r.errorCode, c.result);
    EXPECT_EQ(r.sourceModule, 201);
  }
  clearLog();
  DalvTools::WriteOperLog(nullptr, 0, 33000, "x", -1);  // no request: nothing
  EXPECT_TRUE(storedRows(*db).empty());
}

// First a flag is settled: -1 gives 0 for result 0 and 2 for any other result, 0 and 1 stay, the
// rest become 2. Log type 1 then maps 0 and 1 to 1, and 2 to 0. So {1, 5, -1} goes from -1 to 2
// and is stored as 0.
TEST_P(SecurityDb, WriteOperLogResultFlag) {
  const struct {
    int logType, result, flag, stored;
  } kCases[] = {
      {0, 0, -1, 0},     {0, 5, -1, 2},  {0, 33000, -1, 2},  // -1: derived, 0 only for result 0
      {0, 5, 0, 0},      {0, 0, 1, 1},   {0, 0, 2, 2},
      {0, 0, 7, 2},      {0, 0, -2, 2},                       // any other flag is a failure
      {1, 0, -1, 1},     {1, 5, -1, 0},                       // log type 1 turns them round
      {1, 5, 0, 1},      {1, 5, 1, 1},   {1, 0, 2, 0},  {1, 0, 9, 0},
      {2, 5, -1, 2},     {2, 0, 1, 1},                        // other log types as type 0
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.logType << " " << c.result << " " << c.flag);
    // The detail is not empty, so an entry is written whatever the result is.
    const auto rows = writeAndRead(c.logType, c.result, "d", c.flag);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].resultFlag, c.stored);
  }
}

TEST_P(SecurityDb, WriteOperLogCutsLongDetails) {
  const std::string e = "\xC3\xA9";        // a two-byte character
  const std::string euro = "\xE2\x82\xAC";  // a three-byte one, which the byte cut may split
  const struct {
    const char* name;
    std::string detail;
    std::string stored;
  } kCases[] = {
      {"5000 bytes", std::string(5000, 'a'), std::string(4091, 'a') + "..."},
      {"two-byte character across the cut", std::string(4090, 'a') + e + std::string(908, 'b'),
       std::string(4090, 'a') + "..."},
      {"two-byte character ending at the cut", std::string(4089, 'a') + e + std::string(909, 'b'),
       std::string(4089, 'a') + e + "..."},
      {"4095 bytes are not cut", std::string(4095, 'a'), std::string(4095, 'a')},
      {"4096 bytes are", std::string(4096, 'a'), std::string(4091, 'a') + "..."},
      {"line ends replaced before the cut", std::string(4090, 'a') + "\n\n" + std::string(100, 'b'),
       std::string(4090, 'a') + ";..."},
      {"a split character is stored as \"?\" bytes", std::string(4089, 'a') + euro + std::string(900, 'b'),
       std::string(4089, 'a') + "??..."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto rows = writeAndRead(0, 33000, c.detail, -1);
    ASSERT_EQ(rows.size(), 1u);
    // The sizes are compared first, as two numbers are easier to read in a failure than two texts
    // of 4000 bytes.
    EXPECT_EQ(rows[0].detail.size(), c.stored.size());
    EXPECT_EQ(rows[0].detail, c.stored);
  }
}

// The name is looked up in the "Fault Management System" domain and then in the default one. If
// neither has it, the entry is written all the same, with an empty name and a log line.
TEST_P(SecurityDb, WriteOperLogObjectName) {
  const struct {
    const char* name;
    std::string resources;
    std::string stored;
    bool logged;
  } kCases[] = {
      {"256 bytes cut to 255", "[Fault Management System]\nOperateObject=" + std::string(256, 'o') + "\n",
       std::string(255, 'o'), false},
      {"255 bytes kept", "[Fault Management System]\nOperateObject=" + std::string(255, 'o') + "\n",
       std::string(255, 'o'), false},
      {"default domain", "OperateObject=Objects\n", "Objects", false},
      {"no text: empty and logged", "Other=1\n", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    root.write("etc/res/strings.res", c.resources);
    fmtest::LogCapture log;
    const auto rows = writeAndRead(0, 33000, "d", -1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].objectName, c.stored);
    EXPECT_EQ(log.contains("WriteOperLog, no resource text for OperateObject."), c.logged);
  }
}

TEST_P(SecurityDb, WriteOperLogDatabaseFailureIsLoggedNotThrown) {
  db->exec("drop table tbl_sec_oplog");
  fmtest::LogCapture log;
  auto msg = request(1, 1);
  // Must return normally: an exception leaving this call would fail the test before the log is
  // examined.
  DalvTools::WriteOperLog(msg.get(), 0, 33000, "d", -1);
  bool dbError = false;
  for (const auto& t : log.texts(1)) dbError |= t.rfind("OvixCommonDBUtility::OvixWriteLog SAException[", 0) == 0;
  EXPECT_TRUE(dbError);
}

// Writers and lookups on several threads from a closed pool on: every entry lands once.
TEST_P(SecurityDb, ConcurrentWritersAndLookups) {
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  // Atomic because all threads may add to it. They only count here, and the check follows once
  // they have been joined.
  std::atomic<int> wrongUser{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, as the loop goes on changing it while the thread runs. Each thread
    // also builds its own request, so no message is shared.
    threads.emplace_back([t, &wrongUser] {
      for (int i = 0; i < kEach; ++i) {
        auto msg = request(1, 1);
        DalvTools::WriteOperLog(msg.get(), 0, 33000, std::to_string(t) + "-" + std::to_string(i), -1);
        int id = 0;
        std::string name;
        DalvTools::GetCorrectUser(std::string("bob"), id, name);
        if (id != 8) ++wrongUser;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrongUser.load(), 0);
  // Multisets, since the rows of one second have no fixed order, and because an entry stored twice
  // would go unnoticed in a plain set. Expected are 6 × 5 = 30 different texts.
  std::multiset<std::string> details, expected;
  for (const auto& r : storedRows(*db)) details.insert(r.detail);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) expected.insert(std::to_string(t) + "-" + std::to_string(i));
  }
  EXPECT_EQ(details, expected);
}

// Runs every SecurityDb test once for each backend, with the backend's name in the test name.
INSTANTIATE_TEST_SUITE_P(Backends, SecurityDb, fmtest::kAllBackends, fmtest::BackendName());

TEST(WriteOperLog, NoSecurityDatabaseDropsTheEntry) {
  // Closes what is open from before, so that the next Instance() has to start from the new root,
  // which has no database configuration.
  Ovixfmdb::CDBMaintain::instance()->Shutdown();
  fmtest::InstallRoot root;  // no fmdb.cfg
  root.write("etc/res/strings.res", kResources);
  EXPECT_EQ(OvixCommonDBUtility::Instance(), nullptr);
  fmtest::LogCapture log;
  auto msg = request(1, 1);
  // The entry is lost, but the caller notices nothing except the log line.
  DalvTools::WriteOperLog(msg.get(), 0, 33000, "d", -1);
  EXPECT_TRUE(log.contains("exception, OvixCommonDBUtility::Instance() return NULL!"));
}

// Several request codes share one logged code: 0x8FFFFEA, 0x8FFFFEE and 0x8FFFFEF all become
// 0x8FFFFF0. A code that is itself a target maps to itself, so applying the function twice changes
// nothing.
TEST(getFMMsgOperLogErrCode, Table) {
  const struct {
    unsigned int in, out;
  } kCases[] = {
      {0x8FFFF69, 0x8FFFFAE}, {0x8FFFFAE, 0x8FFFFAE}, {0x8FFFFE3, 0x8FFFFE3}, {0x8FFFFEA, 0x8FFFFF0},
      {0x8FFFFEE, 0x8FFFFF0}, {0x8FFFFEF, 0x8FFFFF0}, {0x8FFFFF0, 0x8FFFFF0}, {0x8FFFFFC, 0x8FFFFF1},
      // neighbours and others pass unchanged
      {0x8FFFF6A, 0x8FFFF6A}, {0x8FFFFF1, 0x8FFFFF1}, {0x8FFFFED, 0x8FFFFED}, {0x8FFFFFD, 0x8FFFFFD},
      {0, 0},                 {33000, 33000},         {0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DalvTools::getFMMsgOperLogErrCode(c.in), c.out);
  }
}

TEST(GetResString, KeyIsItsOwnDomain) {
  fmtest::InstallRoot root;
  root.write("etc/res/strings.res", "TOTAL=Total\nSOLO=plain\n[TOTAL]\nTOTAL=Total in its domain\n"
                                    "[Fault Management System]\nOperateObject=Alarm\n");
  // A named variable, because the key is checked after the calls: a failed lookup must leave it as
  // it was.
  std::string key = "TOTAL";
  EXPECT_EQ(DalvTools::GetResString(key), "Total in its domain");
  key = "SOLO";
  EXPECT_EQ(DalvTools::GetResString(key), "plain");  // from the default domain
  key = "MISSING";
  EXPECT_EQ(DalvTools::GetResString(key), "");
  EXPECT_EQ(key, "MISSING");

  // This lookup knows the default domain only. It gives "Total" and not the text from the [TOTAL]
  // section, and finds no OperateObject, which stands in a section.
  ASSERT_NE(DalvTools::VokGetResString1("TOTAL"), nullptr);
  EXPECT_EQ(*DalvTools::VokGetResString1("TOTAL"), "Total");
  EXPECT_EQ(DalvTools::VokGetResString1("OperateObject"), nullptr);
  std::string domain = "Fault Management System";
  // The functions return a pointer, null when there is no text, so an ASSERT has to come before it
  // is dereferenced.
  ASSERT_NE(DalvTools::VokGetResString2("OperateObject", domain), nullptr);
  EXPECT_EQ(*DalvTools::VokGetResString2("OperateObject", domain), "Alarm");
  EXPECT_EQ(DalvTools::VokGetResString2("MISSING", domain), nullptr);
}

TEST(WstringToString, Utf8OfEachWidth) {
  // Null gives an empty string just like L"". The fourth case has one character each of two, three
  // and four bytes, nine in all. A value that is no character becomes a single "?" and its
  // neighbours are kept.
  const struct {
    const wchar_t* in;
    std::string out;
  } kCases[] = {
      {nullptr, ""},
      {L"", ""},
      {L"ok", "ok"},
      {L"\u00e9\u20ac\U0001F600", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {L"a\xD800z", "a?z"},       // a lone surrogate is no character
      {L"a\x110000z", "a?z"},     // beyond Unicode
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Ovixfm::WstringToString(c.in), c.out);
  }
}

TEST(CErrorsMap, DescriptionsFromTheResourceFile) {
  fmtest::InstallRoot root;
  // A code without a description gives an empty text, not an error, even when the file does not
  // exist.
  EXPECT_EQ(Ovixfm::CErrorsMap::Instance()->getErrorString(33002), L"");  // no file
  root.write("etc/res/fm_errors.res",
             "# codes\n33002=全部失败\n33002=second text loses\n0x8FFFFFE = bad kind \nx=1\n-5=neg\n 7 \n");
  // Of two lines with the same code the first one wins.
  EXPECT_EQ(Ovixfm::CErrorsMap::Instance()->getErrorString(33002), L"\u5168\u90e8\u5931\u8d25");
  EXPECT_EQ(Ovixfm::CErrorsMap::Instance()->getErrorString(0x8FFFFFE), L"bad kind");
  // Negative keys are not taken, and neither is a line without "=", such as the 7 checked next.
  EXPECT_EQ(Ovixfm::CErrorsMap::Instance()->getErrorString(-5), L"");
  EXPECT_EQ(Ovixfm::CErrorsMap::Instance()->getErrorString(7), L"");
  root.write("etc/res/fm_errors.res", "33002=changed, with more text\n");  // re-read when it changes
  EXPECT_EQ(Ovixfm::CErrorsMap::Instance()->getErrorString(33002), L"changed, with more text");
  // The separator seen between the parts of a detail text, as in "Total:2, Failed:2".
  EXPECT_EQ(Ovixfm::getSeperator(0), ", ");
}

}  // namespace
