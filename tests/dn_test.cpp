// FDN operations and the common database engine behind them, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "test_database.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/asn_messages.h"
#include "fm_trapfaultapi/platform/commdb.h"

namespace {

using fmtest::DbBackend;

CVokCommDBEngine* engine() { return CVokCommDBEngine::Instance(CVokCommDBEngine::GetModuleName()); }

class CommDb : public ::testing::TestWithParam<DbBackend> {
protected:
  void SetUp() override {
    FM_REQUIRE_BACKEND(GetParam());
    db = std::make_unique<fmtest::TestDatabase>(GetParam(), root);
    db->execFile("db/commdb_schema.sql");
    db->exec(
        "insert into tbl_comm_device (DevID, DevType, FDN, SourceIP) values "
        "(7, 12, 'NE=7', '10.0.0.7'), (8, 14, 'NE=7/Shelf=1', '10.0.0.8'), (9, 3, 'NE=70', '::1');"
        "insert into tbl_comm_nodepath (FDN, NodePath) values "
        "('NE=7/Board=2/Port=3', '1/2/3'), ('a', '1//3'), ('b', '/1'), ('c', '1/'), ('d', ''), ('e', '1/2;3');"
        "insert into tbl_comm_devtype (ConfigType, RealType, MainType) values (1012, 12, 4), (70000, 65535, 1);");
  }
  fmtest::InstallRoot root;
  std::unique_ptr<fmtest::TestDatabase> db;
};

TEST_P(CommDb, FdnToDeviceTakesTheLongestPrefixAtASeparator) {
  const struct {
    const char* fdn;
    int result;
    unsigned int devId;
  } kCases[] = {
      {"NE=7", 0, 7},
      {"NE=7/Board=2/Port=3", 0, 7},
      {"NE=7/Shelf=1/Slot=4", 0, 8},  // the longer device FDN wins
      {"NE=7/Shelf=10", 0, 7},        // "NE=7/Shelf=1" is no prefix at a boundary here
      {"NE=70/Board=1", 0, 9},        // and neither is "NE=7" of "NE=70"
      {"NE=8", -1, 12345},
      {"", -1, 12345},
      {"x' or '1'='1", -1, 12345},    // bound, never spliced
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fdn);
    unsigned int devId = 12345;
    EXPECT_EQ(engine()->AdpFDN2DevID(c.fdn, devId), c.result);
    EXPECT_EQ(devId, c.devId);
  }
}

TEST_P(CommDb, DeviceTypeAndAddressLookups) {
  std::string fdn = "untouched";
  EXPECT_EQ(engine()->AdpDevID2FDN(8, fdn), 0);
  EXPECT_EQ(fdn, "NE=7/Shelf=1");
  EXPECT_EQ(engine()->AdpDevID2FDN(99, fdn), -1);
  EXPECT_EQ(fdn, "NE=7/Shelf=1");

  unsigned int id = 0, type = 0;
  EXPECT_EQ(engine()->AdpIP2DevID("10.0.0.8", id, type), 0);
  EXPECT_EQ(id, 8u);
  EXPECT_EQ(type, 14u);
  EXPECT_EQ(engine()->AdpIP2DevID("10.0.0.9", id, type), -1);

  EXPECT_EQ(VokGetRealDevType(1012), 12);
  EXPECT_EQ(VokGetRealDevType(70000), 65535);
  EXPECT_EQ(VokGetRealDevType(5), 0);  // not in the table: unsplit gives 0
}

// A database that cannot answer is told apart from a device it does not know, so that a caller
// can keep what it knew instead of treating the sender as unknown.
TEST_P(CommDb, AddressLookupsTellAFailedDatabaseFromAnUnknownDevice) {
  db->exec("drop table tbl_comm_device");
  unsigned int id = 41, type = 42;
  EXPECT_EQ(engine()->AdpIP2DevID("10.0.0.8", id, type), -2);
  EXPECT_EQ(id, 41u);
  EXPECT_EQ(type, 42u);
  std::string fdn = "untouched";
  EXPECT_EQ(engine()->AdpDevID2FDN(8, fdn), -2);
  EXPECT_EQ(fdn, "untouched");
}

TEST_P(CommDb, NeFdnOfAnObject) {
  std::string ne = "stale";
  DalvTools::VokGetNeFdnByFdn("NE=7/Shelf=1/Port=2", ne);
  EXPECT_EQ(ne, "NE=7/Shelf=1");
  DalvTools::VokGetNeFdnByFdn("NE=99/Port=2", ne);  // unknown: device 0 is asked for, which has no FDN
  EXPECT_EQ(ne, "");

  const unsigned long before = engine()->callCount();
  ne = "stale";
  DalvTools::VokGetNeFdnByFdn("", ne);
  EXPECT_EQ(ne, "");
  EXPECT_EQ(engine()->callCount(), before);  // an empty FDN never reaches the engine

  unsigned int id = 4;
  DalvTools::VokGetDevIDByFdn("NE=70", id);
  EXPECT_EQ(id, 9u);
  std::string fdn;
  DalvTools::VokGetNeFdnByDevID(7, fdn);
  EXPECT_EQ(fdn, "NE=7");
}

TEST_P(CommDb, NodePathParts) {
  const struct {
    const char* fdn;
    std::list<std::string> parts;
  } kCases[] = {
      {"NE=7/Board=2/Port=3", {"1", "2", "3"}},
      {"a", {"1", "", "3"}},
      {"b", {"", "1"}},
      {"c", {"1"}},
      {"d", {}},
      {"no such fdn", {}},
      {"e", {"1", "2;3"}},  // ";" is no separator character here
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fdn);
    std::list<std::string> parts;
    DalvTools::VokGetLstDnByFdn(c.fdn, parts);
    EXPECT_EQ(parts, c.parts);
  }
  std::list<std::string> twice{"kept"};
  DalvTools::VokGetLstDnByFdn("c", twice);
  DalvTools::VokGetLstDnByFdn("c", twice);
  EXPECT_EQ(twice, (std::list<std::string>{"kept", "1", "1"}));
}

TEST_P(CommDb, ParaDn) {
  const struct {
    const char* fdn;
    const char* out;
  } kCases[] = {{"NE=1/Board=2/Port=3", "Board=2/Port=3"}, {"NE=1/", ""}, {"NE=1", ""}, {"/x", "x"}, {"", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fdn);
    std::string out = "stale";
    DalvTools::VokGetParaDnByFdn(c.fdn, out);
    EXPECT_EQ(out, c.out);
  }
}

TEST_P(CommDb, DatabaseGoneGivesFailureNotACrash) {
  db->exec("drop table tbl_comm_device");
  unsigned int id = 5;
  fmtest::LogCapture log;
  EXPECT_EQ(engine()->AdpFDN2DevID("NE=7", id), -1);
  EXPECT_EQ(id, 5u);
  ASSERT_FALSE(log.texts(1).empty());
  EXPECT_NE(log.texts(1).back().find("CVokCommDBEngine"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, CommDb, fmtest::kAllBackends, fmtest::BackendName());

// The separator is filled once per process, so its first fill is watched in a process of its
// own, started afresh (whatever other tests of this binary filled before): the empty text when
// all went as expected, else what differed.
std::string separatorFilledOnceWithTwoCharacters() {
  fmtest::InstallRoot root;
  fmtest::TestDatabase db(DbBackend::SQLite, root);
  db.execFile("db/commdb_schema.sql");
  root.write("etc/conf/settings.cfg", "NE_DN_SEPARATOR=/;\n");
  db.exec("insert into tbl_comm_nodepath (FDN, NodePath) values ('e', '1/2;3')");
  std::vector<std::thread> threads;
  std::vector<std::list<std::string>> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { DalvTools::VokGetLstDnByFdn("e", seen[i]); });
  }
  for (auto& t : threads) t.join();
  for (const auto& parts : seen) {
    if (parts != std::list<std::string>{"1", "2", "3"}) return "parts of 1/2;3: " + ::testing::PrintToString(parts);
  }
  // A later change of the setting is not seen: the separator was fixed by the first fill.
  root.write("etc/conf/settings.cfg", "NE_DN_SEPARATOR=;\n");
  std::string out;
  DalvTools::VokGetParaDnByFdn("NE=1/Board=2;Port=3", out);
  if (out != "Board=2;Port=3") return "text after the separator: " + out;
  return "";
}

TEST(VokGetLstDnByFdn, TwoSeparatorCharactersFilledOnceUnderConcurrency) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of this one
  EXPECT_EXIT(
      {
        const std::string mismatch = separatorFilledOnceWithTwoCharacters();
        std::fprintf(stderr, "%s\n", mismatch.c_str());
        std::_Exit(mismatch.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(VokGetResLabelFromResInform, LabelOrNone) {
  AsnDistinguishedResource resource;
  std::string label = "stale";
  EXPECT_EQ(DalvTools::VokGetResLabelFromResInform(resource, label), 0);
  EXPECT_EQ(label, "");
  resource.resourceLabel = new AsnOcts("Port 3", 6);
  EXPECT_EQ(DalvTools::VokGetResLabelFromResInform(resource, label), 1);
  EXPECT_EQ(label, "Port 3");
  *resource.resourceLabel = AsnOcts("ab\0cd", 5);  // read as a zero-terminated text
  EXPECT_EQ(DalvTools::VokGetResLabelFromResInform(resource, label), 1);
  EXPECT_EQ(label, "ab");
}

}  // namespace
