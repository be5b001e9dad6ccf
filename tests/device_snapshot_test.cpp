// The receiver's device snapshot: read whole from the database, kept in the spool directory and
// read back from there, the NE zones given to the time conversions, and a receiver whose traps
// never ask the database, that starts from the spool when the database cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "device_snapshot.h"
#include "fm_trapfaultapi/platform/commdb.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/ne_time.h"
#include "receiver.h"
#include "snapshot_spool.h"
#include "snmp_packets.h"
#include "test_database.h"
#include "test_support.h"

namespace {

using fmrecv::AlarmConfigMap;
using fmrecv::DeviceEntry;
using fmrecv::DeviceSnapshot;
using fmrecv::SnapshotSpool;

// Gives the permission bits with setuid, setgid and sticky included. A failed stat gives 0, so a
// missing file fails a comparison with 0600 instead of passing unnoticed.
unsigned mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

// The fixed content that is saved, loaded and compared. Device 9 has no NE zone, and readAt is a
// constant so that a load can be checked for the exact time. sameContent() leaves readAt out: a
// copy with a later time still counts as the same.
DeviceSnapshot knownSnapshot() {
  DeviceSnapshot s;
  s.addDevice("10.0.0.1", DeviceEntry{1, 12, "NE=1"});
  s.addDevice("2001:db8::7", DeviceEntry{7, 14, "NE=7"});
  // The explicit length 5 counts N, E, = and the two raw bytes. They must come back byte for byte,
  // so the spool may neither reject nor convert text that is not UTF-8.
  s.addDevice("10.0.0.9", DeviceEntry{9, 12, std::string("NE=\xff\xfe", 5)});  // bytes that are no UTF-8
  auto zones = std::make_shared<Ovixfm::NEZoneTable>();
  zones->emplace("NE=1", Ovixfm::NEZone{480, 0});
  zones->emplace("NE=7", Ovixfm::NEZone{-300, 60});
  s.zones = zones;
  s.readAt = 1700000000;
  return s;
}

// Keyed by group ID, then by alarm ID, and each entry repeats both keys in its own fields. Every
// call builds a new map, so a test can change its copy and still compare it with an unchanged one.
AlarmConfigMap knownAlarmConfig() {
  AlarmConfigMap m;
  AlmStaticConStrc& a = m[12][1001];
  a.GroupID = 12;
  a.AlarmID = 1001;
  a.AlarmLevel = 2;
  a.DefineField = 3;
  a.PosFieldNum = 3;
  a.ClearStrategy = 1;
  a.Reserved1 = 4;
  // All 32 bits set: passing through a signed 32-bit integer would turn this into -1, so the round
  // trip shows whether the full unsigned range is kept.
  a.Reserved7 = 0xFFFFFFFFu;
  a.AlarmName = "Link down";
  a.ExpFormat = "1,2#board,port#";
  // Three bytes: 1, 0 and 'z', which is no hex digit and so ends the escape. Without the length
  // the string would stop at the zero byte, and the test could not show that text after it
  // survives.
  a.Reserved12 = std::string("\x01\x00z", 3);
  AlmStaticConStrc& b = m[14][2001];
  b.GroupID = 14;
  b.AlarmID = 2001;
  b.AlarmName = "Fan failure";
  return m;
}

// The spool directory is not made here beforehand, so saving has to work in a temporary directory
// that starts without it.
TEST(SnapshotSpool, DevicesAndAlarmConfigurationComeBackAsSaved) {
  fmtest::TempDir dir;
  SnapshotSpool spool(dir.path() + "/spool");
  std::string why;
  const DeviceSnapshot saved = knownSnapshot();
  ASSERT_TRUE(spool.saveDevices(saved, why)) << why;
  ASSERT_TRUE(spool.saveAlarmConfig(knownAlarmConfig(), 1700000123, why)) << why;
  EXPECT_EQ(spool.devicesFile(), dir.path() + "/spool/device-snapshot.sqlite");
  EXPECT_EQ(mode(spool.devicesFile()), 0600u);
  EXPECT_EQ(mode(spool.alarmConfigFile()), 0600u);

  DeviceSnapshot loaded;
  bool exists = false;
  ASSERT_TRUE(spool.loadDevices(loaded, exists, why)) << why;
  EXPECT_TRUE(exists);
  EXPECT_TRUE(loaded.sameContent(saved));
  EXPECT_EQ(loaded.readAt, 1700000000);
  // Asserted, not expected: the next line dereferences the result, and find() gives null for an
  // address it does not hold.
  ASSERT_NE(loaded.find("10.0.0.9"), nullptr);
  EXPECT_EQ(loaded.find("10.0.0.9")->neFdn, std::string("NE=\xff\xfe", 5));
  EXPECT_EQ(loaded.find("10.0.0.2"), nullptr);

  AlarmConfigMap config;
  std::int64_t readAt = 0;
  ASSERT_TRUE(spool.loadAlarmConfig(config, readAt, exists, why)) << why;
  EXPECT_EQ(readAt, 1700000123);
  EXPECT_TRUE(fmrecv::sameAlarmConfig(config, knownAlarmConfig()));
  AlarmConfigMap other = knownAlarmConfig();
  // One changed field deep in one entry must be enough to make the configurations differ.
  // Otherwise the equality checked above would prove little about the reserved fields.
  other[12][1001].Reserved12 = "changed";
  EXPECT_FALSE(fmrecv::sameAlarmConfig(other, knownAlarmConfig()));

  // The database confirmed the same devices later: only the time moves.
  ASSERT_TRUE(spool.touchDevices(1700009999, why)) << why;
  // Loads into the object that already holds the first load. The content must still equal what was
  // saved, so a load replaces the old entries and does not add to them.
  ASSERT_TRUE(spool.loadDevices(loaded, exists, why)) << why;
  EXPECT_EQ(loaded.readAt, 1700009999);
  EXPECT_TRUE(loaded.sameContent(saved));
  EXPECT_EQ(mode(spool.devicesFile()), 0600u);
}

// The steps build on one another at a single path: no file, a file of junk, a valid file of the
// wrong kind, then a good file whose replacement fails.
TEST(SnapshotSpool, FilesThatCannotBeUsed) {
  fmtest::TempDir dir;
  const std::string d = dir.path() + "/spool";
  SnapshotSpool spool(d);
  DeviceSnapshot s;
  // Starts as true so that the false expected after the first load must have been written by
  // loadDevices().
  bool exists = true;
  std::string why;
  EXPECT_FALSE(spool.loadDevices(s, exists, why));
  EXPECT_FALSE(exists);
  EXPECT_EQ(why, "none is kept in " + d + "/device-snapshot.sqlite");

  dir.write("spool/device-snapshot.sqlite", "not a database at all, but long enough to look like a file header...\n");
  EXPECT_FALSE(spool.loadDevices(s, exists, why));
  // The load fails as it did before, but exists is now true: this is how a caller tells an
  // unusable file from one that was never kept.
  EXPECT_TRUE(exists);
  EXPECT_EQ(why, d + "/device-snapshot.sqlite: file is not a database");

  // An alarm configuration file where the devices are looked for.
  ASSERT_TRUE(spool.saveAlarmConfig(knownAlarmConfig(), 1, why)) << why;
  // The rename replaces the junk file. The format number matches here, so it is the kind alone
  // that makes the devices load refuse the file.
  ASSERT_EQ(std::rename(spool.alarmConfigFile().c_str(), spool.devicesFile().c_str()), 0);
  EXPECT_FALSE(spool.loadDevices(s, exists, why));
  EXPECT_EQ(why, d + "/device-snapshot.sqlite: not a devices file of format 1 (format \"1\", kind \"alarm-config\")");

  // A save that cannot be made keeps the old file whole.
  ASSERT_TRUE(spool.saveDevices(knownSnapshot(), why)) << why;
  // A directory already at the .new path stops the new file from being created. Because saving
  // goes through that second path, the file in place is not touched before the new one is ready.
  ASSERT_EQ(::mkdir((spool.devicesFile() + ".new").c_str(), 0700), 0);  // where the new file would go
  DeviceSnapshot bigger = knownSnapshot();
  // A fourth device makes the failed save visible: had it reached the kept file, the last
  // comparison with the three known devices would fail.
  bigger.addDevice("10.0.0.3", DeviceEntry{3, 12, "NE=3"});
  EXPECT_FALSE(spool.saveDevices(bigger, why));
  EXPECT_EQ(why.rfind("cannot create " + spool.devicesFile() + ".new: ", 0), 0u) << why;
  ASSERT_TRUE(spool.loadDevices(s, exists, why)) << why;
  EXPECT_TRUE(s.sameContent(knownSnapshot()));
}

// Ages are rounded down. 3599 s is 59 min and a rest, shown as "59 min"; 90000 s is 86400 + 3600,
// so "1 day 1 h"; 172859 s is two days and 59 s, and the seconds are dropped.
TEST(AgeText, Units) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } kCases[] = {{0, "0 s"},         {59, "59 s"},          {60, "1 min"},           {3599, "59 min"},
                {3600, "1 h"},      {3660, "1 h 1 min"},   {86399, "23 h 59 min"},  {86400, "1 day"},
                {90000, "1 day 1 h"}, {2 * 86400 + 59, "2 days"}, {-5, "0 s"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The first time is when the data was read, the second is the present. With -5 the present
    // lies before the reading, as after a clock set back, and the age is "0 s", not a negative
    // number.
    EXPECT_EQ(fmrecv::ageText(1000000, 1000000 + c.seconds), c.text);
  }
}

class ReadDeviceSnapshot : public ::testing::TestWithParam<fmtest::DbBackend> {};

TEST_P(ReadDeviceSnapshot, WholeTablesInOneRead) {
  FM_REQUIRE_BACKEND(GetParam());
  fmtest::InstallRoot root;
  fmtest::TestDatabase db(GetParam(), root);
  db.execFile("db/commdb_schema.sql");
  // Device 9 goes in before device 3 on the same address, so taking the first row inserted would
  // give the wrong one. The four rows hold three distinct SourceIP values, counting the empty one
  // of device 5, in line with the three entries expected below.
  db.exec("insert into " + db.prefix() +
          "tbl_comm_device (DevID, DevType, FDN, SourceIP) values "
          "(9, 14, 'NE=9', '10.0.0.1'), (3, 12, 'NE=3', '10.0.0.1'), (4, 12, 'NE=4', '2001:db8::4'), (5, 1, 'NE=5', '')");
  db.exec("insert into " + db.prefix() +
          "tbl_ne_timezone (NEFDN, ZoneMinutes, DstMinutes) values ('NE=3', 330, 0), ('NE=4', -300, 60)");
  fmtest::LogCapture log;
  DeviceSnapshot s;
  std::string why;
  ASSERT_TRUE(fmrecv::readDeviceSnapshot(s, why)) << why;
  EXPECT_EQ(s.bySource.size(), 3u);
  ASSERT_NE(s.find("10.0.0.1"), nullptr);
  EXPECT_EQ(*s.find("10.0.0.1"), (DeviceEntry{3, 12, "NE=3"})) << "of two devices on one address the lowest DevID";
  EXPECT_EQ(*s.find("2001:db8::4"), (DeviceEntry{4, 12, "NE=4"}));
  EXPECT_EQ(s.zones->size(), 2u);
  EXPECT_EQ(s.zones->at("NE=3"), (Ovixfm::NEZone{330, 0}));
  EXPECT_EQ(s.zones->at("NE=4"), (Ovixfm::NEZone{-300, 60}));
  EXPECT_GT(s.readAt, 0);

  // A table that cannot be read: the reason comes back, the run log stays quiet.
  db.exec("drop table " + db.prefix() + "tbl_ne_timezone");
  // The device table is still there, yet the whole read fails: a snapshot is not made from devices
  // without their zones.
  EXPECT_FALSE(fmrecv::readDeviceSnapshot(s, why));
  EXPECT_NE(why.find("tbl_ne_timezone"), std::string::npos) << why;
  // The capture began before the first read, so this covers the successful read as well as the
  // failed one.
  EXPECT_TRUE(log.texts(1).empty());
}

// A TEST_P runs only once its suite is instantiated; this gives one run of the test for each
// backend in the list.
INSTANTIATE_TEST_SUITE_P(Backends, ReadDeviceSnapshot, fmtest::kAllBackends, fmtest::BackendName());

TEST(NEZonesGiven, AnsweredWithoutTheDatabase) {
  fmtest::InstallRoot root;  // no fmdb.cfg: the database cannot be asked
  auto zones = std::make_shared<Ovixfm::NEZoneTable>();
  zones->emplace("NE=1", Ovixfm::NEZone{480, 0});
  zones->emplace("NE=2", Ovixfm::NEZone{-300, 60});
  Ovixfm::KtFMTimeCondMgr* mgr = Ovixfm::KtFMTimeCondMgr::instance();
  // The manager is one object for the whole process and keeps the table until reload(), so the
  // reload() below also keeps these zones from leaking into later tests.
  mgr->useZoneTable(zones);
  fmtest::LogCapture log;
  Ovixfm::CMOTimeInfo info;
  EXPECT_EQ(mgr->GetNECurrentTime("NE=1", 1000, info), 0);
  EXPECT_EQ(info.neTime, 1000 + 480 * 60);
  EXPECT_EQ(mgr->GetNECurrentTime("NE=2", 1000, info), 0);
  // The zone and daylight offsets add up: -300 + 60 = -240 minutes, so 1000 - 14400 = -13400. NE=1
  // above gets 1000 + 28800 = 29800.
  EXPECT_EQ(info.neTime, 1000 - 240 * 60);
  EXPECT_EQ(info.dstOffset, 60);
  // An NE missing from the given table is a failure at once; there is no fallback to the database,
  // as the quiet log confirms.
  EXPECT_EQ(mgr->GetNECurrentTime("NE=3", 1000, info), -1);
  EXPECT_TRUE(log.texts(1).empty()) << "no database was asked";
  mgr->reload();  // back to reading the database: which cannot be
  EXPECT_EQ(mgr->GetNECurrentTime("NE=1", 1000, info), -1);
  // The same question that was answered above now fails and logs, which shows that the earlier
  // answers came from the given table.
  EXPECT_FALSE(log.texts(1).empty());
}

// ---- a receiver ----

std::vector<unsigned char> sampleAlarm(long alarmId, const char* fdn) {
  static const oid kAlarmIdVar[] = {1, 3, 6, 1, 4, 1, 99999, 1, 1};
  return fmtest::buildPacket(SNMP_VERSION_2c, SNMP_MSG_TRAP2, "public", [&](netsnmp_pdu* pdu) {
    // An SNMPv2 trap carries its uptime and trap OID as the first two variables, so the header
    // must be added before the alarm's own.
    fmtest::addV2Header(pdu);
    snmp_pdu_add_variable(pdu, kAlarmIdVar, 9, ASN_INTEGER, &alarmId, sizeof alarmId);
    // strlen leaves out the terminating zero, so the FDN travels as its text alone.
    snmp_pdu_add_variable(pdu, fmtest::kFdnVar, 9, ASN_OCTET_STR, fdn, std::strlen(fdn));
  });
}

// A root of make-demo-root.sh: device 7 (type 12, NE=7, zone +08:00) at 127.0.0.1, the sample
// plug-in, SQLite.
class ReceiverDevices : public ::testing::Test {
protected:
  // The port is picked first because the script and settings() must use the same one. The database
  // is shut down only after OVIX_ROOT points to the new root, so that connections kept from an
  // earlier test are not used for this one.
  void SetUp() override {
    root = dir.path() + "/root/";
    port = fmtest::freeUdpPort();
    const std::string make = std::string(FM_SOURCE_DIR) + "/scripts/make-demo-root.sh " + root + " " + FM_BUILD_DIR +
                             " " + std::to_string(port) + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    env = std::make_unique<fmtest::EnvGuard>("OVIX_ROOT", root.c_str());
    Ovixfmdb::CDBMaintain::instance()->Shutdown();
  }
  // Runs while the root directory and OVIX_ROOT still exist, since members are destroyed only
  // afterwards. The reload() takes the time manager off any zone table a receiver gave it.
  void TearDown() override {
    Ovixfmdb::CDBMaintain::instance()->Shutdown();
    Ovixfm::KtFMTimeCondMgr::instance()->reload();
  }
  fmrecv::ReceiverSettings settings() const {
    fmrecv::ReceiverSettings s;
    s.port = port;
    return s;
  }
  // The database file moved away: it cannot be opened any more.
  void loseDatabase() {
    // Connections must be closed before the rename: an open one would go on reading the file under
    // its new name.
    Ovixfmdb::CDBMaintain::instance()->Shutdown();
    ASSERT_EQ(std::rename((root + "var/db/fm.sqlite").c_str(), (root + "var/db/gone.sqlite").c_str()), 0);
  }

  fmtest::TempDir dir;
  std::string root;
  int port = 0;
  std::unique_ptr<fmtest::EnvGuard> env;
};

TEST_F(ReceiverDevices, TrapsNeverAskTheDatabase) {
  // On the heap: a mutex of a test's stack frame can take the address of an earlier test's
  // (ThreadSanitizer would take them for one).
  auto owned = std::make_unique<fmrecv::Receiver>(settings());
  fmrecv::Receiver& receiver = *owned;
  std::string why;
  ASSERT_TRUE(receiver.start(why)) << why;
  EXPECT_EQ(receiver.devices().bySource.size(), 2u);
  CVokCommDBEngine* engine = CVokCommDBEngine::Instance(CVokCommDBEngine::GetModuleName());
  // Taken after start(), which may ask the engine; only calls made while handling traps are to
  // count.
  const unsigned long calls = engine->callCount();
  const auto alarm = sampleAlarm(1001, "NE=7/Board=1");
  for (int i = 0; i < 20; ++i) {
    receiver.handleDatagram(alarm.data(), alarm.size(), "127.0.0.1");
    receiver.handleDatagram(alarm.data(), alarm.size(), i % 2 == 0 ? "127.0.0.2" : "10.9.9.9");  // no devices
  }
  EXPECT_EQ(engine->callCount(), calls) << "a trap asked the common database engine";
  EXPECT_EQ(receiver.counters().load(fmrecv::Counter::Dispatched), 20u);
  EXPECT_EQ(receiver.counters().load(fmrecv::Counter::Unmatched), 20u);
  // Both searches land on the same position only when the value after the equals sign is 0; with a
  // count of 3 the first would find nothing.
  EXPECT_EQ(receiver.countersLine().find("devicelookupfailed=0 "), receiver.countersLine().find("devicelookupfailed="));
  ASSERT_TRUE(receiver.makeDurable());
  ASSERT_TRUE(receiver.delivery().waitDelivered(std::chrono::seconds(10)));
}

// The first receiver fills the spool and is destroyed at the end of its block, before the database
// goes away and before a second one starts on the same port and root.
TEST_F(ReceiverDevices, StartsFromTheSpoolWithoutTheDatabase) {
  {
    // A reload keeps what it read in the spool.
    auto first = std::make_unique<fmrecv::Receiver>(settings());
    std::string why;
    ASSERT_TRUE(first->start(why)) << why;
    first->reload();
  }
  const std::string spool = root + "var/spool/fm_trapreceiver/";
  ASSERT_EQ(mode(spool + "device-snapshot.sqlite"), 0600u);
  ASSERT_EQ(mode(spool + "alarm-config.sqlite"), 0600u);
  loseDatabase();
  fmtest::LogCapture log;
  // On the heap: a mutex of a test's stack frame can take the address of an earlier test's
  // (ThreadSanitizer would take them for one).
  auto owned = std::make_unique<fmrecv::Receiver>(settings());
  fmrecv::Receiver& receiver = *owned;
  std::string why;
  ASSERT_TRUE(receiver.start(why)) << why;
  EXPECT_EQ(receiver.devices().bySource.size(), 2u);
  ASSERT_NE(receiver.devices().find("127.0.0.1"), nullptr);
  EXPECT_EQ(*receiver.devices().find("127.0.0.1"), (DeviceEntry{7, 12, "NE=7"}));
  bool found = false;
  // The line is matched by its start and by the text after the database's own reason; that reason
  // and the time at the end vary, so they are left unchecked.
  for (const std::string& t : log.texts(1)) {
    found = found || (t.find("fm_trapreceiver: the alarm database of " + root + "etc/conf/fmdb.cfg cannot be read (") == 0 &&
                      t.find("): running with the 2 devices and 2 NE zones kept in " + spool +
                             "device-snapshot.sqlite, read from the database at ") != std::string::npos);
  }
  EXPECT_TRUE(found) << "no start-from-the-spool line";
  found = false;
  for (const std::string& t : log.texts(1)) {
    found = found || t.rfind("fm_trapreceiver: running with the alarm configuration kept in " + spool +
                                 "alarm-config.sqlite (2 alarm groups), read from the database at ",
                             0) == 0;
  }
  EXPECT_TRUE(found) << "no alarm configuration from the spool";

  // A reload without the database: the devices stay, the failure is said once.
  log.clear();
  // The log was cleared just before, so the single failure line counted below belongs to this
  // reload and not to the start.
  receiver.reload();
  EXPECT_EQ(receiver.devices().bySource.size(), 2u);
  std::vector<std::string> failed;
  for (const std::string& t : log.texts(1)) {
    if (t.rfind("fm_trapreceiver: reload failed: the devices: ", 0) == 0) failed.push_back(t);
  }
  ASSERT_EQ(failed.size(), 1u);
  // Once the devices could not be read, the alarm configuration is not even tried, and one line
  // reports both.
  EXPECT_NE(failed[0].find("; the alarm configuration: not asked, the database did not answer (what was not read is "
                           "kept as it was)"),
            std::string::npos)
      << failed[0];

  // The NE zones come from the snapshot: alarm 1001 gets NE=7's time.
  const auto alarm = sampleAlarm(1001, "NE=7/Board=1");
  receiver.handleDatagram(alarm.data(), alarm.size(), "127.0.0.1");
  EXPECT_EQ(receiver.counters().load(fmrecv::Counter::Dispatched), 1u);
  Ovixfm::CMOTimeInfo info;
  // Asked directly with the database still gone: 1000 + 28800 = 29800 can only come from the zones
  // kept in the spool.
  EXPECT_EQ(Ovixfm::KtFMTimeCondMgr::instance()->GetNECurrentTime("NE=7", 1000, info), 0);
  EXPECT_EQ(info.neTime, 1000 + 480 * 60);
}

// Each test has a new root and no receiver has run in this one, so its spool is empty. That is the
// difference from the test above, where the same loss is survived.
TEST_F(ReceiverDevices, NoSnapshotAndNoDatabaseRefusesToStart) {
  loseDatabase();
  // On the heap: a mutex of a test's stack frame can take the address of an earlier test's
  // (ThreadSanitizer would take them for one).
  auto owned = std::make_unique<fmrecv::Receiver>(settings());
  fmrecv::Receiver& receiver = *owned;
  std::string why;
  EXPECT_FALSE(receiver.start(why));
  const std::string want = "cannot open the alarm database of " + root + "etc/conf/fmdb.cfg: cannot open 5 connections to sqlite:var/db/fm.sqlite: ";
  EXPECT_EQ(why.rfind(want, 0), 0u) << why;
  const std::string tail = "; no device snapshot is kept in " + root +
                           "var/spool/fm_trapreceiver/device-snapshot.sqlite to start from";
  // Keeps the subtraction below from wrapping: with a text shorter than the tail, the unsigned
  // difference would be huge and substr would throw.
  ASSERT_GT(why.size(), tail.size());
  EXPECT_EQ(why.substr(why.size() - tail.size()), tail) << why;
}

}  // namespace
