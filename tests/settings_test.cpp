// The receiver's settings table: defaults, how each kind reads a value, the README's copy of the
// table, and the check of a whole root that the start and --check-config share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "readme_table.h"
#include "settings.h"
#include "test_support.h"

namespace {

// Exercises the receiver's settings from a single value up to a whole configuration. The first
// tests work on the key table alone: a value goes in through applySetting and is read back as text
// through settingText, and takeReloadable merges one settings object into another. The fixture
// tests write configuration files under a temporary root, run checkConfiguration over them with
// optional command-line overrides, and compare the complete list of errors. The expected messages
// are exact, so rewording one in the receiver means changing it here as well.
TEST(ReceiverSettings, DefaultsAreTheTablesOwn) {
  const fmrecv::ReceiverSettings defaults;
  for (const fmrecv::SettingKey& k : fmrecv::settingKeys()) {
    SCOPED_TRACE(k.name);
    // A default is held twice, in the key table and in the member's initial value; this fails when
    // only one of them is changed.
    EXPECT_EQ(fmrecv::settingText(k, defaults), k.defaultValue);
    // The default's text must also pass the key's own check, or a file spelling out the default
    // would be refused.
    fmrecv::ReceiverSettings again;
    std::string why;
    EXPECT_TRUE(fmrecv::applySetting(k, k.defaultValue, again, why)) << why;
  }
  // The port has no key in the table, so the loop does not reach it.
  EXPECT_EQ(defaults.port, 0);
}

// Each row applies one value to fresh settings. For ENGINE_ID, 0x8000000001 is five bytes and just
// long enough, while 0x80000000 is four and refused with the count in the message.
TEST(ApplySetting, EachKindReadsAndRefuses) {
  const struct {
    const char* key;
    const char* value;
    const char* stored;  // as settingText shows it afterwards; null: refused
    const char* why;
  } kCases[] = {
      // a choice in any letter case is kept as the table spells it
      {"MIN_SECURITY_LEVEL", "authpriv", "authPriv", ""},
      {"JOURNAL", "OFF", "off", ""},
      {"V1_DEVICE_ADDRESS", "agent|source", nullptr, "not one of source|agent"},
      {"V1_DEVICE_ADDRESS", "", nullptr, "not one of source|agent"},
      {"METRICS_LISTEN", "", "", ""},  // off
      {"METRICS_LISTEN", "[::1]:9163", "[::1]:9163", ""},
      {"METRICS_LISTEN", "::1:9163", nullptr, "no IPv4 address (an IPv6 address goes in brackets) (for example "
                                              "127.0.0.1:9163 or [::1]:9163)"},
      {"ENGINE_ID", "", "", ""},
      {"ENGINE_ID", "0x8000000001", "0x8000000001", ""},
      {"ENGINE_ID", "0x80000000", nullptr, "an engine id has 5 to 32 bytes, not 4"},
      {"RECEIVER_ID", "site-1.a_b", "site-1.a_b", ""},
      {"RECEIVER_ID", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", nullptr,
       "not 1 to 64 letters, digits, '.', '_' or '-'"},
      {"LISTEN", "udp6:[::1]:162,udp:162", "udp6:[::1]:162,udp:162", ""},
      {"LISTEN", "udp6::::162", nullptr,
       "LISTEN entry \"udp6::::162\": an IPv6 address with a port goes in brackets: udp6:[::]:162"},
      {"BIND_ADDRESS", "::", "::", ""},
      {"SPOOL_MAX_BYTES", "1048576", "1048576", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    const fmrecv::SettingKey* k = fmrecv::findSettingKey(c.key);
    ASSERT_NE(k, nullptr);
    fmrecv::ReceiverSettings s;
    // Taken before the call because a refused value must leave the setting as it was, not empty or
    // half changed.
    const std::string before = fmrecv::settingText(*k, s);
    std::string why;
    EXPECT_EQ(fmrecv::applySetting(*k, c.value, s, why), c.stored != nullptr);
    EXPECT_EQ(fmrecv::settingText(*k, s), c.stored != nullptr ? c.stored : before);
    EXPECT_EQ(why, c.why);
  }
}

// The first argument is the newly read settings, the second those in use, which are updated in
// place. The returned names are keys whose values differ but take effect only at a restart.
TEST(TakeReloadable, KeysThatApplyAreTakenTheOthersNamed) {
  fmrecv::ReceiverSettings running;
  running.port = 16200;
  fmrecv::ReceiverSettings fresh;
  fresh.communities = "public,site2";
  fresh.minSecurityLevel = "authPriv";
  fresh.v1DeviceAddress = "agent";
  fresh.receiveBufferBytes = 8192;
  fresh.listen = "udp:127.0.0.1:1162";
  fresh.receiveWorkers = 4;
  fresh.port = 1;  // no key: never taken
  const std::vector<std::string> restart{"LISTEN", "RECEIVE_WORKERS"};
  EXPECT_EQ(fmrecv::takeReloadable(fresh, running), restart);
  EXPECT_EQ(running.communities, "public,site2");
  EXPECT_EQ(running.minSecurityLevel, "authPriv");
  EXPECT_EQ(running.v1DeviceAddress, "agent");
  EXPECT_EQ(running.receiveBufferBytes, 8192);
  // The keys named for restart keep their running values, here the defaults, so the running
  // settings go on describing what the process really uses.
  EXPECT_EQ(running.listen, "");
  EXPECT_EQ(running.receiveWorkers, 1);
  EXPECT_EQ(running.port, 16200);
  // still different, still named; what applied is the same now
  EXPECT_EQ(fmrecv::takeReloadable(fresh, running), restart);
}

// The README shows the table as --settings-table prints it.
TEST(SettingsTable, ReadmeShowsTheTable) {
  fmtest::expectReadmeTable(FM_README, "<!-- settings table: printed by fm_trapreceiver --settings-table -->",
                            "<!-- end of the settings table -->", fmrecv::settingsTableMarkdown());
}

// A root of the receiver, with every file a start reads.
class CheckConfiguration : public ::testing::Test {
protected:
  // A complete root that checks without errors, so that an error in a test comes from the one
  // thing the test changed.
  void SetUp() override {
    root.write("etc/conf/vok.cfg", "NMReceiveTrapPort=16262\n");
    root.write("etc/conf/fmdb.cfg", "DB_URL=sqlite:var/db/fm.sqlite\n");
    root.write("var/db/fm.sqlite", "");
    root.write("etc/conf/trapreceiver.cfg", "COMMUNITIES=public\n");
  }
  // Settings start from the defaults on each call, so a port found by an earlier check cannot hide
  // that the next one finds none. The member keeps the result for the test to inspect after the
  // call.
  std::vector<std::string> errors(const fmrecv::SettingOverrides& overrides = {}) {
    fmrecv::SettingsReport report;
    settings = fmrecv::ReceiverSettings();
    fmrecv::checkConfiguration(overrides, settings, report);
    return report.errors;
  }
  fmtest::InstallRoot root;
  fmrecv::ReceiverSettings settings;
};

TEST_F(CheckConfiguration, TrapPortOnlyWhenAListenerNeedsIt) {
  EXPECT_EQ(errors(), std::vector<std::string>{});
  EXPECT_EQ(settings.port, 16262);
  // Replaces the file's content, so the port line is gone while the file itself still exists.
  root.write("etc/conf/vok.cfg", "NMRunStyle=1\n");
  const std::string vok = root.root() + "etc/conf/vok.cfg";
  EXPECT_EQ(errors(), std::vector<std::string>{vok + ": no NMReceiveTrapPort line (the trap port; or pass --port)"});
  // A port from the command line stands in for the missing line.
  fmrecv::SettingOverrides port;
  port.port = 16300;
  EXPECT_EQ(errors(port), std::vector<std::string>{});
  EXPECT_EQ(settings.port, 16300);
  // Both entries carry their own port, so the missing line no longer matters.
  root.write("etc/conf/trapreceiver.cfg", "LISTEN=udp:127.0.0.1:16301,udp6:[::1]:16302\n");
  EXPECT_EQ(errors(), std::vector<std::string>{});
  // One entry without a port, udp6:[::1], is enough to need the general port again.
  root.write("etc/conf/trapreceiver.cfg", "LISTEN=udp:127.0.0.1:16301,udp6:[::1]\n");
  EXPECT_EQ(errors(), std::vector<std::string>{vok + ": no NMReceiveTrapPort line (the trap port; or pass --port)"});
}

TEST_F(CheckConfiguration, CommandLineCheckedAsTheFileIs) {
  fmrecv::SettingOverrides o;
  o.bindAddress = "::1";
  // An empty listen and an interval of 0 are values given on purpose, and both must be accepted
  // rather than reported.
  o.listen = "";
  o.statsIntervalSeconds = 0;
  EXPECT_EQ(errors(o), std::vector<std::string>{});
  EXPECT_EQ(settings.bindAddress, "::1");
  EXPECT_EQ(settings.statsIntervalSeconds, 0);
  // Both bad values are reported from one check, each under its option's name instead of a file's
  // path. The listen entry fails because udp takes an IPv4 address and ::1 is IPv6.
  o.bindAddress = "host.example";
  o.listen = "udp:[::1]:1";
  EXPECT_EQ(errors(o), (std::vector<std::string>{
                           "--bind host.example: not a numeric IPv4 or IPv6 address",
                           "--listen udp:[::1]:1: LISTEN entry \"udp:[::1]:1\": \"::1\" is no numeric IPv4 address"}));
}

TEST_F(CheckConfiguration, UsersFileOfTheEffectiveUser) {
  const std::string users = root.write("etc/conf/snmpusers.cfg", "createUser alice SHA alice-pass-1\n");
  // The mode is set explicitly so that the result does not depend on the umask of whoever runs the
  // tests.
  ASSERT_EQ(::chmod(users.c_str(), 0600), 0);
  EXPECT_EQ(errors(), std::vector<std::string>{});
  // The accepted case above has already run for every user; only the change of owner needs root.
  // The skip also makes the "uid 0" in the expected message hold.
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file away takes root";
  ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
  EXPECT_EQ(errors(), std::vector<std::string>{users + " belongs to uid 65534, not to the receiver's user (uid 0)"});
}

}  // namespace
