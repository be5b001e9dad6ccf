// Operating the receiver: the per-reason limit of repeated lines, the settings table and its
// checks, net-snmp's messages in the run log, plug-ins loaded from private copies and reload.
#include <gtest/gtest.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "log_limit.h"
#include "plugin_copies.h"
#include "receiver.h"
#include "settings.h"
#include "snmp_log.h"
#include "test_support.h"

namespace {

using fmrecv::LogLimit;
using fmrecv::LogReason;
using std::chrono::milliseconds;

// Relative to the install root, with a trailing slash so that a file name can be appended
// directly. The private copies keep this same path below their own directory, so the constant
// serves for originals and copies alike.
const std::string kTrapDll = "common/trapreceiver/plugins/trapdll/";
// Key under which a set loaded with MARKER_A has its registration, in the map of type 0xFFFFFFFF.
// MARKER_B is looked up under type 12 and "_-_-_" instead.
const std::string kMarkerKey = "1.3.6.1.4.1.99999.0.2-_-_";

// True for a directory as well as a file; every failure of stat counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Plain substring match that keeps order and repeats, so callers can take size() as the number of
// times a line was written.
std::vector<std::string> linesContaining(const fmtest::LogCapture& log, const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& t : log.texts()) {
    if (t.find(part) != std::string::npos) out.push_back(t);
  }
  return out;
}

// ---- LogLimit ----

TEST(LogLimit, BudgetPerWindowAndReason) {
  fmtest::LogCapture log;
  LogLimit limit(3, std::chrono::seconds(1));
  // Times are handed to admit() explicitly, so the windows are stepped through without sleeping
  // and the result does not depend on the machine's speed.
  const auto t0 = LogLimit::Clock::time_point(std::chrono::hours(1));
  // All rows run against the same limit, so their order matters. With a budget of 3, the calls at
  // 0, 1 and 2 ms pass and those at 3 and 999 ms are refused. The call at 1000 ms opens the next
  // window and first writes the count of 2. The one at 2500 ms finds a count of zero and writes
  // nothing.
  const struct {
    const char* name;
    LogReason reason;
    milliseconds at;
    bool admitted;
    const char* reported;  // the suppression line written by this call, if any
  } kSteps[] = {
      {"first", LogReason::UnknownCommunity, milliseconds(0), true, nullptr},
      {"second", LogReason::UnknownCommunity, milliseconds(1), true, nullptr},
      {"third", LogReason::UnknownCommunity, milliseconds(2), true, nullptr},
      {"over budget", LogReason::UnknownCommunity, milliseconds(3), false, nullptr},
      {"other reason has its own", LogReason::NoPlugin, milliseconds(4), true, nullptr},
      {"still in the window", LogReason::UnknownCommunity, milliseconds(999), false, nullptr},
      {"next window reports first", LogReason::UnknownCommunity, milliseconds(1000), true,
       "fm_trapreceiver: 2 similar lines suppressed (unknown community)"},
      {"nothing left to report", LogReason::UnknownCommunity, milliseconds(2500), true, nullptr},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    // Leaves only what this step's admit() writes, so a report from an earlier row cannot satisfy
    // a later one.
    log.clear();
    EXPECT_EQ(limit.admit(step.reason, t0 + step.at), step.admitted);
    if (step.reported == nullptr) {
      EXPECT_TRUE(log.texts().empty());
    } else {
      EXPECT_EQ(log.texts(), std::vector<std::string>{step.reported});
      EXPECT_EQ(log.calls()[0].level, 2);
    }
  }
}

TEST(LogLimit, ReportWritesEachCountOnceAndAtStopEverything) {
  fmtest::LogCapture log;
  LogLimit limit(1, std::chrono::seconds(1));
  const auto t0 = LogLimit::Clock::time_point(std::chrono::hours(1));
  // With a budget of 1, one of the five passes and four are counted.
  for (int i = 0; i < 5; ++i) limit.admit(LogReason::Malformed, t0);
  // One passes and two are counted. This reason's window opens at 600 ms, with its own first line,
  // and so is still open when the other one ends at 1000 ms.
  for (int i = 0; i < 3; ++i) limit.admit(LogReason::NetSnmp, t0 + milliseconds(600));
  limit.report(t0 + milliseconds(500));
  EXPECT_TRUE(log.texts().empty()) << "no window has ended";
  limit.report(t0 + milliseconds(1000));
  // The count was cleared by the report before, so this call must not write the 4 a second time.
  limit.report(t0 + milliseconds(1100));
  EXPECT_EQ(log.texts(), std::vector<std::string>{"fm_trapreceiver: 4 similar lines suppressed (malformed datagram)"});
  log.clear();
  // The true flag also reports windows that are still open: this one would run until 1600 ms, yet
  // its 2 must come out now, as at a stop.
  limit.report(t0 + milliseconds(1200), true);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"fm_trapreceiver: 2 similar lines suppressed (net-snmp)"});
}

TEST(LogLimit, ZeroLetsEverythingThrough) {
  fmtest::LogCapture log;
  // A budget of 0 switches the limit off; it does not mean that no line is admitted.
  LogLimit limit(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limit.admit(LogReason::NoPlugin));
  // A forced report would bring out any hidden count, so silence here shows that nothing was
  // counted as suppressed.
  limit.report(LogLimit::Clock::now(), true);
  EXPECT_TRUE(log.texts().empty());
}

// ---- settings ----

TEST(LoadSettingsFile, ValuesAndTheirErrors) {
  fmtest::TempDir dir;
  // A refused value leaves the default in place, which is why 16 MiB and "public" recur in the
  // rows with errors. Key names are case-sensitive: rcvbuf_bytes is an unknown key and only a
  // warning. A list of nothing but a comma has no item and is an error.
  const struct {
    const char* name;
    const char* content;
    std::vector<std::string> errors;    // without the "<file>: " prefix
    std::vector<std::string> warnings;  // likewise
    int rcvbuf;
    // Blanks are stripped at the ends of the value only; "a, b" keeps the one after its comma.
    std::string communities;
  } kCases[] = {
      {"blanks around key and value", " RCVBUF_BYTES = 65536 \nCOMMUNITIES = a, b\n", {}, {}, 65536, "a, b"},
      {"comments and blank lines", "# RCVBUF_BYTES=1\n\n  # x=y\nRCVBUF_BYTES=4096\n", {}, {}, 4096, "public"},
      {"upper bound", "RCVBUF_BYTES=1073741824\n", {}, {}, 1073741824, "public"},
      {"negative", "RCVBUF_BYTES=-1\n", {"RCVBUF_BYTES=-1: out of range (expected 4096..1073741824)"}, {},
       16 * 1024 * 1024, "public"},
      // beyond long long: refused, not wrapped
      {"overflow", "RCVBUF_BYTES=99999999999999999999\n",
       {"RCVBUF_BYTES=99999999999999999999: not a number (expected 4096..1073741824)"}, {}, 16 * 1024 * 1024, "public"},
      {"hexadecimal", "RCVBUF_BYTES=0x1000\n", {"RCVBUF_BYTES=0x1000: not a number (expected 4096..1073741824)"}, {},
       16 * 1024 * 1024, "public"},
      {"empty number", "RCVBUF_BYTES=\n", {"RCVBUF_BYTES=: not a number (expected 4096..1073741824)"}, {},
       16 * 1024 * 1024, "public"},
      {"the first line of a key counts", "COMMUNITIES=x\nCOMMUNITIES=\n", {},
       {"COMMUNITIES repeated on line 2, line 1 is used"}, 16 * 1024 * 1024, "x"},
      {"no KEY=VALUE", "RCVBUF_BYTES 4096\n", {}, {"line 1 is no KEY=VALUE line, ignored: RCVBUF_BYTES 4096"},
       16 * 1024 * 1024, "public"},
      {"unknown key and a bad one together", "rcvbuf_bytes=1\nCOMMUNITIES=,\n",
       {"COMMUNITIES=,: empty (at least one item is needed)"}, {"unknown key rcvbuf_bytes on line 1, ignored"},
       16 * 1024 * 1024, "public"},
      {"IPv6 bind address", "BIND_ADDRESS=::1\n", {}, {}, 16 * 1024 * 1024, "public"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.write("trapreceiver.cfg", c.content);
    // Fresh settings for each case, so that the defaults show wherever the file did not set a
    // value.
    fmrecv::ReceiverSettings s;
    fmrecv::SettingsReport report;
    fmrecv::loadSettingsFile(file, s, report);
    std::vector<std::string> errors, warnings;
    for (const auto& e : c.errors) errors.push_back(file + ": " + e);
    for (const auto& w : c.warnings) warnings.push_back(file + ": " + w);
    EXPECT_EQ(report.errors, errors);
    EXPECT_EQ(report.warnings, warnings);
    // Warnings alone do not make a report fail: a repeated key or a line without "=" still leaves
    // ok() true.
    EXPECT_EQ(report.ok(), c.errors.empty());
    EXPECT_EQ(s.receiveBufferBytes, c.rcvbuf);
    EXPECT_EQ(s.communities, c.communities);
  }
}

TEST(LoadSettingsFile, EveryKeyOfTheTable) {
  fmtest::TempDir dir;
  const std::string file = dir.write("trapreceiver.cfg",
                                     "BIND_ADDRESS=10.1.2.3\nRCVBUF_BYTES=8192\nSTATS_INTERVAL_S=0\nCOMMUNITIES=ops\n"
                                     "RELOAD_SCRIPT=\nALARM_LOG_LEVEL=1\nLOG_LINES_PER_S=0\n");
  fmrecv::ReceiverSettings s;
  fmrecv::SettingsReport report;
  fmrecv::loadSettingsFile(file, s, report);
  // ok() would not do here, since a key missing from the table gives only a warning.
  EXPECT_TRUE(report.errors.empty() && report.warnings.empty());
  EXPECT_EQ(s.bindAddress, "10.1.2.3");
  EXPECT_EQ(s.receiveBufferBytes, 8192);
  EXPECT_EQ(s.statsIntervalSeconds, 0);
  EXPECT_EQ(s.communities, "ops");
  // An empty text is accepted for this key, whereas an empty number is an error.
  EXPECT_EQ(s.reloadScript, "");
  EXPECT_EQ(s.alarmLogLevel, 1);
  EXPECT_EQ(s.logLinesPerSecond, 0);
}

TEST(LoadSettingsFile, MissingFileKeepsDefaults) {
  fmtest::TempDir dir;
  fmrecv::ReceiverSettings s;
  fmrecv::SettingsReport report;
  // The file is never written. Its absence is neither an error nor a warning.
  fmrecv::loadSettingsFile(dir.file("none.cfg"), s, report);
  EXPECT_TRUE(report.ok());
  EXPECT_TRUE(report.warnings.empty());
  EXPECT_EQ(s.communities, "public");
}

// A default outside its own key's range would make a file that states it refused.
TEST(SettingKeys, DefaultsPassTheirOwnChecks) {
  const fmrecv::ReceiverSettings defaults;
  for (const fmrecv::SettingKey& k : fmrecv::settingKeys()) {
    SCOPED_TRACE(k.name);
    if (k.kind == fmrecv::SettingKind::Number) {
      // Has to stop the test: the next lines read the setting through this pointer to member,
      // which is undefined when it is null.
      ASSERT_NE(k.number, nullptr);
      EXPECT_GE(defaults.*k.number, k.low);
      EXPECT_LE(defaults.*k.number, k.high);
    } else if (k.kind == fmrecv::SettingKind::Bytes) {
      ASSERT_NE(k.bytes, nullptr);
      // The limits are cast so that both sides are compared as unsigned. A negative lower limit
      // would turn into a huge number and fail here.
      EXPECT_GE(defaults.*k.bytes, static_cast<std::uint64_t>(k.low));
      EXPECT_LE(defaults.*k.bytes, static_cast<std::uint64_t>(k.high));
    } else if (k.kind == fmrecv::SettingKind::Choice) {
      ASSERT_NE(k.text, nullptr);
      ASSERT_NE(k.choices, nullptr);
      // The bars on both sides make only a whole choice match: with choices "a|bc", a default of
      // "b" looks for "|b|" in "|a|bc|" and is not found.
      EXPECT_NE(("|" + std::string(k.choices) + "|").find("|" + defaults.*k.text + "|"), std::string::npos);
    } else {
      ASSERT_NE(k.text, nullptr);
    }
  }
}

TEST(WithoutPassword, HidesOnlyThePassword) {
  // A colon alone does not mark a password: the one before 5432 starts a port and the one after
  // sqlite ends the scheme, so those addresses come back unchanged.
  const struct {
    const char* url;
    const char* shown;
  } kCases[] = {
      {"postgresql://fm:secret@db:5432/fm", "postgresql://fm:***@db:5432/fm"},
      {"postgresql://fm@db:5432/fm", "postgresql://fm@db:5432/fm"},
      {"postgresql://db:5432/fm", "postgresql://db:5432/fm"},
      {"sqlite:var/db/fm.sqlite", "sqlite:var/db/fm.sqlite"},
      {"postgresql://fm:p@ss@db/fm", "postgresql://fm:***@ss@db/fm"},
  };
  for (const auto& c : kCases) EXPECT_EQ(fmrecv::withoutPassword(c.url), c.shown) << c.url;
}

// ---- net-snmp's messages ----

TEST(RouteNetSnmpLog, MessagesBecomeRunLogLinesWithinTheLimit) {
  fmrecv::routeNetSnmpLog();
  fmrecv::logLimit().setPerWindow(10);
  // The limit is shared by the whole process. Counts left by earlier tests are flushed before the
  // capture starts, or they would appear among the lines compared below.
  fmrecv::logLimit().report(LogLimit::Clock::now(), true);
  fmtest::LogCapture log;
  snmp_log(LOG_ERR, "disk on fire\n");
  snmp_log(LOG_INFO, "just saying\n");
  std::vector<std::pair<char, std::string>> got;
  for (const auto& c : log.calls()) got.emplace_back(c.level, c.text);
  // The trailing newline of each message is gone, as a log line brings its own ending, and the
  // net-snmp priorities arrive as levels 1 and 3.
  const std::vector<std::pair<char, std::string>> want = {{1, "net-snmp: disk on fire"}, {3, "net-snmp: just saying"}};
  ASSERT_EQ(got, want);

  log.clear();
  // This runs on the real clock, so the loop may cross into a new window and be granted another
  // ten lines. The checks below are therefore bounds and a sum, not exact counts.
  for (int i = 0; i < 200; ++i) snmp_log(LOG_WARNING, "flood\n");
  fmrecv::logLimit().report(LogLimit::Clock::now(), true);
  const std::size_t written = linesContaining(log, "net-snmp: flood").size();
  // A crossed window boundary writes a suppression line of its own, so there may be several to add
  // up.
  unsigned long long suppressed = 0;
  for (const std::string& t : linesContaining(log, "similar lines suppressed (net-snmp)")) {
    // Reads the number straight after the prefix; stoull stops at the blank that follows it.
    suppressed += std::stoull(t.substr(std::string("fm_trapreceiver: ").size()));
  }
  EXPECT_GE(written, 8u);  // the two lines above may have used two of this window's ten
  EXPECT_LT(written, 200u);
  // Holds whatever the timing: each message is either written or counted, none is lost or counted
  // twice.
  EXPECT_EQ(written + suppressed, 200u);
}

// ---- plug-ins from private copies ----

class PluginCopies : public ::testing::Test {
protected:
  // Byte-for-byte copy that creates or replaces the file. The directory must be there already,
  // since ofstream does not make one.
  void copyIn(const char* from, const std::string& name) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(root.root() + kTrapDll + name, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  // Rewrites the file in place (same inode), as cp onto an existing file does.
  void overwriteInPlace(const char* from, const std::string& name) {
    std::ifstream in(from, std::ios::binary);
    // Opening for both reading and writing neither truncates nor creates, so a missing file shows
    // up in the check below instead of being made anew.
    std::fstream out(root.root() + kTrapDll + name, std::ios::binary | std::ios::in | std::ios::out);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(out.good());
    ::truncate((root.root() + kTrapDll + name).c_str(), 0);
    out << in.rdbuf();
  }
  // Runs the first registration under `type`/`key` on a trap and returns the alarm's name.
  static std::string dispatchName(const fmrecv::PluginSet& set, unsigned int type, const std::string& key) {
    // Keeps copies of the alarms, so they can be inspected after the plug-in's function has
    // returned.
    struct Sink : fmrecv::AlarmSink {
      std::vector<fmrecv::StoredAlarm> got;
      void emit(const fmrecv::StoredAlarm& a) override { got.push_back(a); }
    } sink;
    fmrecv::Trap trap;
    fmrecv::Varbind id, fdn;
    id.oid = "1.3.6.1.4.1.99999.1.1";
    id.type = fmrecv::Varbind::Integer;
    // Comes back as the alarm's id, which gives the "/77" at the end of the expected results.
    id.number = 77;
    fdn.oid = "1.3.6.1.4.1.99999.1.2";
    fdn.type = fmrecv::Varbind::OctetString;
    fdn.text = "NE=7/Board=1";
    trap.varbinds = {id, fdn};
    fmrecv::TrapContext ctx;
    ctx.trap = &trap;
    ctx.sink = &sink;
    auto t = set.dispatch.find(type);
    // A lookup that fails returns a readable text, which then appears in the caller's failed
    // comparison.
    if (t == set.dispatch.end()) return "<no type>";
    auto k = t->second.find(key);
    if (k == t->second.end() || k->second.empty()) return "<no key>";
    // The stored pointer has to be cast back to its real signature before the call. The code lives
    // in the set's loaded library, so the set must still be alive.
    reinterpret_cast<fmrecv::TrapProcFunc>(k->second.front().procFunc)(ctx);
    // Exactly one alarm is required; two would give "<no alarm>" just as none does.
    return sink.got.size() == 1 ? sink.got[0].alarmName + "/" + std::to_string(sink.got[0].alarmId) : "<no alarm>";
  }

  // The fixture is built anew for each test, so each has an install root of its own. Sets and
  // receivers local to a test body are destroyed before it.
  fmtest::InstallRoot root;
};

TEST_F(PluginCopies, LoadedFromTheCopyThatAnOverwriteDoesNotTouch) {
  root.dir().mkdir(kTrapDll);
  copyIn(MARKER_A, "libmarker.so");
  fmrecv::PluginSet first;
  std::string why;
  ASSERT_TRUE(first.load(root.root(), 1, nullptr, why)) << why;
  // The process id and the generation passed to load() make the name, so neither two processes nor
  // two generations in one process share a directory.
  const std::string dir = root.root() + "var/run/fm_trapreceiver/plugins-" + std::to_string(::getpid()) + ".1/";
  EXPECT_EQ(first.directory, dir);
  EXPECT_EQ(first.names, std::list<std::string>{dir + kTrapDll + "libmarker.so"});
  EXPECT_EQ(first.sources, std::list<std::string>{root.root() + kTrapDll + "libmarker.so"});
  EXPECT_EQ(first.registrations, 1);
  ASSERT_EQ(first.dispatch.count(0xFFFFFFFFu), 1u);
  // Registrations and message tables are filed under the path of the copy, not of the original;
  // only sources names the latter.
  EXPECT_EQ(first.dispatch.at(0xFFFFFFFFu).at(kMarkerKey).front().dllName, dir + kTrapDll + "libmarker.so");
  EXPECT_EQ(first.appMsg.count(dir + kTrapDll + "libmarker.so"), 1u);
  EXPECT_EQ(dispatchName(first, 0xFFFFFFFFu, kMarkerKey), "mark-A/77");

  // Changes the contents under the same inode, which would reach a library mapped from that very
  // file. The set runs from another file, so it must still answer mark-A.
  overwriteInPlace(MARKER_B, "libmarker.so");
  EXPECT_EQ(dispatchName(first, 0xFFFFFFFFu, kMarkerKey), "mark-A/77");

  {
    // The inner scope ends this set's life before the checks that follow: its directory must go
    // with it, while the first set's stays.
    fmrecv::PluginSet second;
    ASSERT_TRUE(second.load(root.root(), 2, nullptr, why)) << why;
    // MARKER_B brings two registrations and MARKER_A one, so the totals tell which libraries were
    // loaded.
    EXPECT_EQ(second.registrations, 2);
    EXPECT_EQ(dispatchName(second, 12, "_-_-_"), "mark-B/77");
    EXPECT_EQ(dispatchName(first, 0xFFFFFFFFu, kMarkerKey), "mark-A/77") << "the generations are apart";
  }
  EXPECT_FALSE(exists(root.root() + "var/run/fm_trapreceiver/plugins-" + std::to_string(::getpid()) + ".2"));
  EXPECT_TRUE(exists(dir + kTrapDll + "libmarker.so"));
}

TEST_F(PluginCopies, EntriesThatAreNoLibraries) {
  fmtest::LogCapture log;
  root.dir().mkdir(kTrapDll + "subdir");
  root.write(kTrapDll + "readme.txt", "not a library\n");
  copyIn(MARKER_A, "libmarker.so");
  fmrecv::PluginSet set;
  std::string why;
  ASSERT_TRUE(set.load(root.root(), 1, nullptr, why)) << why;
  EXPECT_EQ(set.registrations, 1);
  EXPECT_EQ(set.plugins.size(), 2u) << "readme.txt is tried, the directory is not";
  EXPECT_TRUE(log.contains("fm_trapreceiver: " + root.root() + kTrapDll + "subdir is no plug-in file, not loaded"));
  // Only the text up to the colon is compared, as the loader's reason follows it. The size check
  // also makes sure the line is written once.
  EXPECT_EQ(linesContaining(log, "fm_trapreceiver: trap plug-in " + root.root() + kTrapDll + "readme.txt cannot be loaded: ").size(),
            1u);
}

TEST_F(PluginCopies, NoPrivateDirectoryLoadsNothing) {
  copyIn(MARKER_A, "libmarker.so");
  // A plain file in the directory's place makes the creation fail even for root, whom permission
  // bits would not stop.
  root.write("var/run/fm_trapreceiver", "a file where the directory should be\n");
  fmrecv::PluginSet set;
  std::string why;
  EXPECT_FALSE(set.load(root.root(), 1, nullptr, why));
  // rfind with position 0 tests for a prefix; the process id and the reason after it are left
  // open.
  EXPECT_EQ(why.rfind("cannot make " + root.root() + "var/run/fm_trapreceiver/plugins-", 0), 0u) << why;
  EXPECT_TRUE(set.plugins.empty());
  EXPECT_TRUE(set.dispatch.empty());
}

TEST_F(PluginCopies, RemoveStaleKeepsRunningReceivers) {
  const std::string run = root.root() + "var/run/fm_trapreceiver/";
  root.write("var/run/fm_trapreceiver/plugins-999999999.4/x.so", "x");       // no such process
  root.write("var/run/fm_trapreceiver/plugins-1.2/x.so", "x");                // init runs
  root.write("var/run/fm_trapreceiver/plugins-" + std::to_string(::getpid()) + ".1/x.so", "x");  // an earlier run of this pid
  root.write("var/run/fm_trapreceiver/other/x", "x");
  fmrecv::PluginSet::removeStale(root.root());
  EXPECT_FALSE(exists(run + "plugins-999999999.4"));
  EXPECT_TRUE(exists(run + "plugins-1.2/x.so"));
  // Removed although this process is running: ids are reused, so the directory can stem from an
  // earlier process. Nothing has been loaded yet when this test calls removeStale.
  EXPECT_FALSE(exists(run + "plugins-" + std::to_string(::getpid()) + ".1"));
  EXPECT_TRUE(exists(run + "other/x"));
}

// ---- reload without a database ----

TEST_F(PluginCopies, ReloadSwapsPluginsSettingsAndRunsItsSteps) {
  copyIn(MARKER_A, "libmarker.so");
  const std::string cfg = root.write("etc/conf/trapreceiver.cfg", "COMMUNITIES=a,b\nALARM_LOG_LEVEL=1\n");
  fmrecv::Receiver receiver(fmrecv::ReceiverSettings{});
  std::vector<std::string> order;
  // Fails on purpose; the order checked below shows that the step after it runs all the same.
  receiver.addReloadStep("SNMPv3 users", [&order](std::string& why) {
    order.push_back("users");
    why = "no users file";
    return false;
  });
  receiver.addReloadStep("second", [&order](std::string&) {
    order.push_back("second");
    return true;
  });
  fmtest::LogCapture log;
  receiver.reload();
  EXPECT_EQ(order, (std::vector<std::string>{"users", "second"}));
  EXPECT_TRUE(log.contains("fm_trapreceiver: reload of SNMPv3 users failed: no users file"));
  // a step that failed (and the devices, without a database) make the reload a failed one
  EXPECT_EQ(receiver.reloads(), 0u);
  // The count is per reload, not per failed part: the users step and the devices both failed, yet
  // it rises by one.
  EXPECT_EQ(receiver.reloadFailures(), 1u);
  // A failed reload is not rolled back: the settings and plug-ins that could be read are in force.
  EXPECT_EQ(receiver.settings().communities, "a,b");
  EXPECT_EQ(receiver.settings().alarmLogLevel, 1);
  EXPECT_EQ(receiver.plugins().registrations, 1);
  // Kept as a copy, because the next reload replaces the set it is read from.
  const std::string firstDir = receiver.plugins().directory;

  // a bad file keeps the settings; the plug-ins are loaded again all the same
  root.write("etc/conf/trapreceiver.cfg", "COMMUNITIES=c\nRCVBUF_BYTES=lots\n");
  copyIn(MARKER_B, "libmarker2.so");
  log.clear();
  receiver.reload();
  // The file is taken whole or not at all: its valid COMMUNITIES=c is dropped because of the bad
  // number on the next line.
  EXPECT_EQ(receiver.settings().communities, "a,b");
  EXPECT_TRUE(log.contains("fm_trapreceiver: " + cfg + ": RCVBUF_BYTES=lots: not a number (expected 4096..1073741824)"));
  EXPECT_TRUE(log.contains("fm_trapreceiver: reload: " + cfg + " has errors, the settings are kept as they were"));
  // One registration from libmarker.so and two from libmarker2.so.
  EXPECT_EQ(receiver.plugins().registrations, 3);
  EXPECT_NE(receiver.plugins().directory, firstDir);
  EXPECT_FALSE(exists(firstDir)) << "the previous copies are removed";

  // a loaded plug-in's file caught half written: the running set stays whole
  const std::string secondDir = receiver.plugins().directory;
  // An empty file cannot be opened as a library. As a copy of libmarker2.so is in use, the whole
  // new set is refused, even though libmarker.so would still load.
  root.write(kTrapDll + "libmarker2.so", "");
  log.clear();
  receiver.reload();
  EXPECT_EQ(receiver.plugins().directory, secondDir);
  EXPECT_EQ(receiver.plugins().registrations, 3);
  EXPECT_TRUE(log.contains("fm_trapreceiver: reload: the plug-ins are kept as they were: " + root.root() + kTrapDll +
                           "libmarker2.so does not open, the running copy of it is kept"));
  // Three calls of reload() so far, each counted as failed.
  EXPECT_EQ(receiver.reloadFailures(), 3u);
  // a plug-in that never opened does not hold the others back
  root.write(kTrapDll + "libmarker3.so", "");
  ::unlink((root.root() + kTrapDll + "libmarker2.so").c_str());
  receiver.reload();
  EXPECT_NE(receiver.plugins().directory, secondDir) << "libmarker2.so removed, libmarker3.so new and broken";
  // Only libmarker.so still registers. A removed file counts as a wanted change, unlike one that
  // is present but does not open, so the new set is accepted.
  EXPECT_EQ(receiver.plugins().registrations, 1);
  EXPECT_FALSE(exists(secondDir));
}

}  // namespace
