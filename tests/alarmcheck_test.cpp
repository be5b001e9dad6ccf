// Alarm record validation (order, messages, cuts) and occurrence times from the NE's zone.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <thread>

#include "test_database.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapfaultapi/platform/ne_time.h"

namespace {

using Record = Ovixfm::AlmRecord_t;
using RecordPtr = Ovixfm::FMSmartPoint<Record, Ovixfm::FMSmartPointPoolLockStrategy<10>>;

// Builds a record that passes the whole validation, so a test can spoil one field and know which
// check answers. The fields depend on each other: NEFDN "NE=7" has to stay a parent of FDN
// "NE=7/Board=2/Port=3". Callers take a fresh record per case because CheckAlmValid may shorten
// strings in the record it is given.
RecordPtr validRecord() {
  RecordPtr p(new Record);
  p->setCategory(1);
  p->setAlarmType(4);
  p->setLevel(2);
  p->setDevCsn(17);
  p->setAlarmId(1001);
  p->setNEType(12);
  p->setNEFDN("NE=7");
  p->setFDN("NE=7/Board=2/Port=3");
  p->setExtendInfo("extend");
  p->setLinkFDN("");
  p->setLinkType(0);
  p->setSpecialAlmStatus(0);
  return p;
}

TEST(CheckAlmValid, FirstFailedCheckIsTheOnlyLine) {
  struct Case {
    const char* name;
    // Applied to a fresh validRecord() in the loop below, so one case's damage cannot leak into
    // the next.
    std::function<void(Record&)> spoil;
    const char* line;  // nullptr: the record passes
  };
  const Case kCases[] = {
      {"valid", [](Record&) {}, nullptr},
      {"category", [](Record& r) { r.setCategory(9); }, "DalvTools::CheckAlmValid, invalid category:9"},
      {"FDN", [](Record& r) { r.setFDN("bad fdn"); }, "DalvTools::CheckAlmValid, invalid FDN:bad fdn"},
      {"NE type", [](Record& r) { r.setNEType(0); }, "DalvTools::CheckAlmValid, invalid NEType:0"},
      {"NEFDN", [](Record& r) { r.setNEFDN("NE"); }, "DalvTools::CheckAlmValid, invalid NEFDN:NE"},
      {"not parent", [](Record& r) { r.setNEFDN("NE=70"); },
       "DalvTools::CheckAlmValid, NEFDN[NE=70] is not parent of FDN[NE=7/Board=2/Port=3]!"},
      {"DevCsn", [](Record& r) { r.setDevCsn(-1); }, "DalvTools::CheckAlmValid, invalid DevCsn:-1"},
      {"level", [](Record& r) { r.setLevel(0); }, "DalvTools::CheckAlmValid, invalid Level:0"},
      {"alarm type", [](Record& r) { r.setAlarmType(11); }, "DalvTools::CheckAlmValid, invalid AlarmType:11"},
      {"AlarmId", [](Record& r) { r.setAlarmId(0); }, "DalvTools::CheckAlmValid, invalid AlarmId:0"},
      {"LinkFDN", [](Record& r) { r.setLinkFDN("=x"); }, "DalvTools::CheckAlmValid, invalid LinkFDN:=x"},
      {"LinkType", [](Record& r) { r.setLinkType(7); }, "DalvTools::CheckAlmValid, invalid LinkType:7"},
      {"special status", [](Record& r) { r.setSpecialAlmStatus(9); },
       "DalvTools::CheckAlmValid, invalid specialAlarmStatus:9"},
      {"two failures: only the first is logged",
       [](Record& r) {
         // Level is spoiled before category, yet the expected line names category: what is logged
         // follows the order of the checks, not the order in which the fields were set.
         r.setLevel(0);
         r.setCategory(0);
       },
       "DalvTools::CheckAlmValid, invalid category:0"},
      {"FDN equal to NEFDN is its own parent", [](Record& r) { r.setFDN("NE=7"); }, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordPtr p = validRecord();
    c.spoil(*p);
    // The capture starts after the record is built and spoiled, just before the call, so the lines
    // compared below belong to CheckAlmValid.
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::CheckAlmValid(p), c.line == nullptr);
    if (c.line == nullptr) {
      EXPECT_TRUE(log.texts().empty());
    } else {
      // Comparing the whole list, not searching it, makes a second logged failure break the test.
      EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
      EXPECT_EQ(log.calls()[0].level, 3);
    }
  }
}

TEST(CheckAlmValid, EmptyPointer) {
  fmtest::LogCapture log;
  EXPECT_FALSE(DalvTools::CheckAlmValid(RecordPtr()));
  // The text is matched at level 3 and the total number of calls is checked next, so an extra line
  // at another level would also fail.
  EXPECT_EQ(log.texts(3), std::vector<std::string>{"DalvTools::CheckAlmValid, oAlmRecordPtr is NULL!"});
  EXPECT_EQ(log.calls().size(), 1u);
}

TEST(CheckAlmValid, ExtendInfoIsCutAt250WithANote) {
  // 250 is the last length left alone and 251 the first one cut. An overlong ExtendInfo is not a
  // failure: the call still returns true, keeps the first 250 characters and logs one note.
  for (std::size_t length : {250u, 251u, 600u}) {
    SCOPED_TRACE(length);
    RecordPtr p = validRecord();
    p->setExtendInfo(std::string(length, 'e'));
    fmtest::LogCapture log;
    EXPECT_TRUE(DalvTools::CheckAlmValid(p));
    EXPECT_EQ(p->getExtendInfo(), std::string(length > 250 ? 250 : length, 'e'));
    if (length > 250) {
      EXPECT_EQ(log.texts(3), std::vector<std::string>{"DalvTools::CheckAlmValid, ExtendInfo length is greater than 250"});
      EXPECT_EQ(log.calls().size(), 1u);
    } else {
      EXPECT_TRUE(log.texts().empty());
    }
  }
}

// Validation changes the record as it goes, and a later failure does not undo cuts already made.
// What a rejected record holds therefore depends on where checking stopped: parent check, then the
// AgentId, RootId, HostIP and MOType cuts, AlarmId, the ExtendInfo and AppendInfo cuts, LinkFDN.
// Moving a check or a cut across one of these points breaks a block here.
TEST(CheckAlmValid, CutsHappenInOrder) {
  // Failing at the parent check: nothing has been cut yet.
  RecordPtr p = validRecord();
  p->setNEFDN("NE=70");
  p->setAgentId(std::string(100, 'a'));
  p->setExtendInfo(std::string(300, 'e'));
  EXPECT_FALSE(DalvTools::CheckAlmValid(p));
  EXPECT_EQ(p->getAgentId().size(), 100u);
  EXPECT_EQ(p->getExtendInfo().size(), 300u);

  // Failing at AlarmId: the four cuts before it are made, ExtendInfo and AppendInfo not.
  p = validRecord();
  p->setAlarmId(0);
  p->setAgentId(std::string(100, 'a'));
  p->setRootId(std::string(100, 'r'));
  p->setHostIP(std::string(100, 'h'));
  p->setMOType(std::string(100, 'm'));
  p->setExtendInfo(std::string(300, 'e'));
  p->setAppendInfo(std::string(2000, 'p'));
  EXPECT_FALSE(DalvTools::CheckAlmValid(p));
  // The limits are taken from AlmRecordRules, so the test follows a changed limit as long as the
  // inputs of 100 characters above stay longer than it.
  EXPECT_EQ(p->getAgentId().size(), Ovixfm::AlmRecordRules::kAgentIdLength);
  EXPECT_EQ(p->getRootId().size(), Ovixfm::AlmRecordRules::kRootIdLength);
  EXPECT_EQ(p->getHostIP().size(), Ovixfm::AlmRecordRules::kHostIpLength);
  EXPECT_EQ(p->getMOType().size(), Ovixfm::AlmRecordRules::kMoTypeLength);
  EXPECT_EQ(p->getExtendInfo().size(), 300u);
  EXPECT_EQ(p->getAppendInfo().size(), 2000u);

  // Failing at LinkFDN: ExtendInfo and AppendInfo are cut too.
  p = validRecord();
  p->setLinkFDN("x");
  p->setExtendInfo(std::string(300, 'e'));
  p->setAppendInfo(std::string(2000, 'p'));
  EXPECT_FALSE(DalvTools::CheckAlmValid(p));
  EXPECT_EQ(p->getExtendInfo().size(), 250u);
  EXPECT_EQ(p->getAppendInfo().size(), Ovixfm::AlmRecordRules::kAppendInfoLength);
}

TEST(CAlmValidCheck, FdnForms) {
  // Parts have the form name=value. The value may be empty ("NE=") but the name may not ("=1"),
  // and a separator may not lead, trail or be doubled. A control character such as the newline is
  // refused too.
  const struct {
    const char* fdn;
    bool valid;
  } kCases[] = {
      {"NE=1", true}, {"NE=1/Board=2", true}, {"NE=", true},   {"", false},        {"NE", false},
      {"=1", false},  {"NE=1/", false},       {"/NE=1", false}, {"NE=1\n", false}, {"NE=1//B=2", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fdn);
    EXPECT_EQ(Ovixfm::CAlmValidCheck::isFDNValid(c.fdn), c.valid);
  }
  // The form is fine here; the 1103 characters are what gets it refused.
  EXPECT_FALSE(Ovixfm::CAlmValidCheck::isFDNValid("NE=" + std::string(1100, 'x')));
  EXPECT_TRUE(Ovixfm::CAlmValidCheck::isFdnParent("NE=1", "NE=1/B=2", true));
  EXPECT_FALSE(Ovixfm::CAlmValidCheck::isFdnParent("NE=1", "NE=1", false));
  // "NE=1" is a textual prefix of "NE=12" but not its parent: the match has to end where a
  // separator begins, so a plain prefix comparison would be wrong.
  EXPECT_FALSE(Ovixfm::CAlmValidCheck::isFdnParent("NE=1", "NE=12", true));
}

// Each character of NE_DN_SEPARATOR separates parts on its own, in FDNs and for isFdnParent.
TEST(CAlmValidCheck, FdnFormsWithSeparatorsOfSeveralCharacters) {
  // With ";" alone, "NE=1/B" is one part whose value is "1/B". With "=/" the '=' itself separates,
  // so "NE=1" falls into "NE" and "1", and neither is name=value. A second '=' inside a part is
  // allowed. The literal "NE=1\xC3" "B=2" is split in two because a hex escape would otherwise
  // swallow the following B.
  const struct {
    const char* separators;
    const char* fdn;
    bool valid;
  } kCases[] = {
      {"/;", "NE=1;B=2/P=3", true},   {"/;", "NE=1;;B=2", false},    {"/;", "NE=1;", false},
      {"/;", "NE=1;=2", false},       {"/;", "NE=1;B=2=3", true},   {";", "NE=1/B=2", true},  // '/' is no separator
      {";", "NE=1/B", true},          {";", "NE;B=2", false},       {",.", "NE=1.B=2,C=3", true},
      {",.", "NE=1.B=2,C", false},    {"=/", "NE=1", false},        {"\xC3", "NE=1\xC3" "B=2", true},
      {"\xC3", "NE=1\xC3", false},    {"/;", "NE=\x7F", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.separators) + " " + c.fdn);
    // Each case gets its own install root and settings file, so the separators must be picked up
    // anew and not kept from the previous case.
    fmtest::InstallRoot root;
    root.write("etc/conf/settings.cfg", std::string("NE_DN_SEPARATOR=") + c.separators + "\n");
    // Confirms that the setting took effect before the FDN result is judged; otherwise a wrong
    // result could come from stale separators.
    EXPECT_EQ(Ovixfm::neDnSeparatorSetting(), c.separators);
    EXPECT_EQ(Ovixfm::CAlmValidCheck::isFDNValid(c.fdn), c.valid);
  }
  fmtest::InstallRoot root;
  root.write("etc/conf/settings.cfg", "NE_DN_SEPARATOR=/;\n");
  EXPECT_TRUE(Ovixfm::CAlmValidCheck::isFdnParent("NE=1", "NE=1;B=2", false));
  EXPECT_TRUE(Ovixfm::CAlmValidCheck::isFdnParent("NE=1", "NE=1/B=2", false));
  EXPECT_FALSE(Ovixfm::CAlmValidCheck::isFdnParent("NE=1", "NE=1,B=2", false));
}

TEST(StringResize, NeverSplitsAUtf8Character) {
  std::string s = "ab\xE4\xB8\xAD";  // "ab" and one three-byte character
  // Four bytes would end two bytes into the three-byte character, so the cut moves back to the
  // character's start and leaves 2 bytes. The second half shows that a limit above the current
  // size does not pad the string, unlike std::string::resize.
  Ovixfm::StringResize(s, 4);
  EXPECT_EQ(s, "ab");
  s = "abc";
  Ovixfm::StringResize(s, 5);
  EXPECT_EQ(s, "abc");
}

class ConvertAlmTime : public ::testing::TestWithParam<fmtest::DbBackend> {};

TEST_P(ConvertAlmTime, SetsTheThreeTimesFromTheNeZone) {
  FM_REQUIRE_BACKEND(GetParam());
  fmtest::InstallRoot root;
  fmtest::TestDatabase db(GetParam(), root);
  db.execFile("db/commdb_schema.sql");
  // The offsets are in minutes. NE=7 gets 330 * 60 = 19800 seconds added; NE=8 gets (-300 + 60) *
  // 60 = -14400, its daylight minutes being counted in although the instant is in January.
  db.exec("insert into tbl_ne_timezone (NEFDN, ZoneMinutes, DstMinutes) values ('NE=7', 330, 0), ('NE=8', -300, 60)");
  const int utc = 1767225600;  // 2026-01-01 00:00:00 UTC
  const struct {
    const char* ne;
    long neTime;
    long dst;
  } kCases[] = {
      {"NE=7", utc + 330 * 60, 0},
      {"NE=8", utc + (-300 + 60) * 60, 60},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ne);
    Record r;
    // The zone is looked up by NEFDN, so it must be set before the conversion.
    r.setNEFDN(c.ne);
    DalvTools::ConvertAlmTime(utc, &r);
    EXPECT_EQ(r.getOccurUtcTime(), utc);
    EXPECT_EQ(r.getOccurNeTime(), c.neTime);
    EXPECT_EQ(r.getOccurDst(), c.dst);
  }
  // An element without a zone record keeps the server's clock.
  Record r;
  r.setNEFDN("NE=unknown");
  DalvTools::ConvertAlmTime(utc, &r);
  const time_t t = utc;
  struct tm local {};
  localtime_r(&t, &local);
  // tm_gmtoff is in seconds east of UTC and already includes daylight saving, so nothing is added
  // for it here.
  EXPECT_EQ(r.getOccurNeTime(), utc + local.tm_gmtoff);
  EXPECT_EQ(r.getOccurDst(), Ovixfm::KtFMTimeUtil::GetSvrCurrentDstOffset(utc));
  DalvTools::ConvertAlmTime(utc, nullptr);  // ignored
}

// The zone table is read once: a changed row shows after a reload, on every thread.
TEST_P(ConvertAlmTime, ZoneChangesShowAfterAReloadOnEveryThread) {
  FM_REQUIRE_BACKEND(GetParam());
  fmtest::InstallRoot root;
  fmtest::TestDatabase db(GetParam(), root);
  db.execFile("db/commdb_schema.sql");
  db.exec("insert into tbl_ne_timezone (NEFDN, ZoneMinutes, DstMinutes) values ('NE=7', 330, 0)");
  const int utc = 1767225600;
  // A new record per call means the result reflects the zone data in use at that moment, not a
  // value left in a record.
  auto neTime = [&] {
    Record r;
    r.setNEFDN("NE=7");
    DalvTools::ConvertAlmTime(utc, &r);
    return r.getOccurNeTime();
  };
  auto onOtherThread = [&] {
    long seen = 0;
    // The join comes before the return, so the write to the captured local is finished when it is
    // read. Each call starts a new thread.
    std::thread([&] { seen = neTime(); }).join();
    return seen;
  };
  // Drops whatever zone data earlier tests left in the shared manager, so the row just inserted is
  // the one read.
  Ovixfm::KtFMTimeCondMgr::instance()->reload();
  EXPECT_EQ(neTime(), utc + 330 * 60);
  EXPECT_EQ(onOtherThread(), utc + 330 * 60);
  db.exec("update tbl_ne_timezone set ZoneMinutes = 60 where NEFDN = 'NE=7'");
  EXPECT_EQ(neTime(), utc + 330 * 60) << "read again before a reload";
  // Called on this thread, yet the other thread is asked first: the reload must reach threads
  // other than the caller's. This thread then has to give up the 330 minutes it has already used.
  Ovixfm::KtFMTimeCondMgr::instance()->reload();
  EXPECT_EQ(onOtherThread(), utc + 60 * 60);
  EXPECT_EQ(neTime(), utc + 60 * 60);
}

INSTANTIATE_TEST_SUITE_P(Backends, ConvertAlmTime, fmtest::kAllBackends, fmtest::BackendName());

// The server's zone is the one the library last read (DalvTools::ReSetServerTimeZone), as for
// every other conversion of an alarm's times.
TEST(KtFMTimeUtil, ServerDaylightSavingAtKnownInstants) {
  {
    fmtest::EnvGuard tz("TZ", "America/New_York");
    DalvTools::ReSetServerTimeZone();
    EXPECT_EQ(Ovixfm::KtFMTimeUtil::GetSvrCurrentDstOffset(1767225600), 0);   // January
    EXPECT_EQ(Ovixfm::KtFMTimeUtil::GetSvrCurrentDstOffset(1782864000), 60);  // July 2026
    // Still inside the guard's scope. Changing TZ alone is not enough; the library sees the new
    // zone after the ReSetServerTimeZone that follows.
    setenv("TZ", "Australia/Lord_Howe", 1);  // half an hour of daylight saving
    DalvTools::ReSetServerTimeZone();
    EXPECT_EQ(Ovixfm::KtFMTimeUtil::GetSvrCurrentDstOffset(1767225600), 30);  // southern summer
    EXPECT_EQ(Ovixfm::KtFMTimeUtil::GetSvrCurrentDstOffset(1782864000), 0);
  }
  // Has to come after the block, when the guard on TZ has ended, or later tests would go on with
  // the Lord Howe zone.
  DalvTools::ReSetServerTimeZone();
  EXPECT_EQ(Ovixfm::KtFMTimeUtil::HabuDstOffset(30, 60), 30);
}

}  // namespace

namespace {

// Counts constructions minus destructions: an object never deleted leaves the count above 0, one
// deleted twice drives it below.
struct Counted {
  static int alive;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};
int Counted::alive = 0;

TEST(FMSmartPoint, CopiesShareAndTheLastOneDeletes) {
  using Ptr = Ovixfm::FMSmartPoint<Counted, Ovixfm::FMSmartPointPoolLockStrategy<10>>;
  {
    // One object, three owners in the end. Resetting a and b leaves c as the last owner, so the
    // count stays 1 until the inner scope closes and destroys c.
    Ptr a(new Counted);
    Ptr b = a;
    Ptr c;
    c = b;
    EXPECT_EQ(a.get(), c.get());
    EXPECT_EQ(Counted::alive, 1);
    a = Ptr();
    b = Ptr();
    EXPECT_EQ(Counted::alive, 1);
    EXPECT_TRUE(a.isNull());
  }
  EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
