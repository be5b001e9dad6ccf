// Host utilities: address texts, floating address, run mode, directory rights, dump names and the
// system and database commands.
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fm_trapfaultapi/dalv_tools.h"
#include "test_database.h"
#include "test_support.h"

namespace {

constexpr int kBadInput = 0x8FFFFC2;
constexpr int kNoRight = 0x8FFFFC1;
constexpr int kWrongForm = 0x8FFFFE3;
const std::string kTestFile = "AlarmManualDump20080331145312-1000(20080331122920-20080331122920).html";

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// ---- IP addresses ----

TEST(IsIPV4, RecognisesEachFamilyOnly) {
  const std::string allBytes = [] {
    std::string s;
    for (int c = 1; c < 256; ++c) s += static_cast<char>(c);
    return s;
  }();
  const struct {
    const char* name;
    std::string text;
    int v4, v6;
  } kCases[] = {
      {"dotted", "127.0.0.1", 1, 0},
      {"all ones", "255.255.255.255", 1, 0},
      {"ipv6 short", "::1", 0, 1},
      {"ipv6 full", "0:0:0:0:0:0:0:1", 0, 1},
      {"ipv6 with ipv4 tail", "::ffff:10.1.2.3", 0, 1},
      {"part over 255", "256.1.1.1", 0, 0},
      {"three parts", "1.2.3", 0, 0},
      {"empty", "", 0, 0},
      {"trailing blank", "1.2.3.4 ", 0, 0},
      {"embedded NUL after an address", std::string("1.2.3.4\0.9", 10), 0, 0},
      {"embedded NUL after an ipv6 address", std::string("::1\0zz", 6), 0, 0},
      {"zone index", "fe80::1%eth0", 0, 0},
      {"host name is not resolved", "localhost", 0, 0},
      {"two double colons", "1::2::3", 0, 0},
      {"every byte value", allBytes, 0, 0},
      {"very long", std::string(100000, '1'), 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DalvTools::IsIPV4(c.text), c.v4);
    EXPECT_EQ(DalvTools::IsIPV6(c.text), c.v6);
  }
}

TEST(BIPEquals, SameAddressOfSameFamily) {
  const struct {
    const char* a;
    const char* b;
    int equal;
  } kCases[] = {
      {"10.0.0.1", "10.0.0.1", 1},
      {"10.0.0.1", "10.0.0.2", 0},
      {"::1", "0:0:0:0:0:0:0:1", 1},               // short and full form of the loopback address
      {"2001:db8::1", "2001:DB8:0:0:0:0:0:1", 1},  // hex digits in either case
      {"2001:db8::1", "2001:db8::2", 0},
      {"::ffff:1.2.3.4", "1.2.3.4", 0},            // mapped address is another family
      {"abc", "abc", 0},                           // equal texts that are no addresses
      {"", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(DalvTools::BIPEquals(c.a, c.b), c.equal);
    EXPECT_EQ(DalvTools::BIPEquals(c.b, c.a), c.equal);
  }
}

TEST(ipLess, OrdersPairs) {
  const struct {
    const char* a;
    const char* b;
    bool less;
  } kCases[] = {
      {"10.0.0.9", "10.0.0.10", true},  // numeric order, although the strings order the other way
      {"10.0.0.10", "10.0.0.9", false},
      {"10.0.0.9", "10.0.0.9", false},
      {"::1", "0:0:0:0:0:0:0:1", false},  // two forms of one address are equivalent
      {"0:0:0:0:0:0:0:1", "::1", false},
      {"::2", "::1:0", true},             // bytes from the first, not the text
      {"ff00::", "::ffff", false},
      {"10.0.0.1", "::1", true},          // IPv4 before IPv6
      {"3.3.3.3", "2001:db8::1", true},   // even where string order says otherwise
      {"2001:db8::1", "3.3.3.3", false},
      {"255.255.255.255", "abc", true},   // addresses before other texts
      {"::1", "", true},
      {"abc", "abd", true},               // other texts by string order
      {"abd", "abc", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(ipLess(c.a, c.b), c.less);
  }
}

// The texts below broke transitivity when texts of different kinds were compared as strings
// (10.0.0.9 < 10.0.0.10 < 10.0.0.1x < 10.0.0.9).
TEST(ipLess, IsStrictWeakOrderingForSet) {
  const std::vector<std::string> kTexts = {
      "10.0.0.9", "10.0.0.10", "10.0.0.1x", "9.255.255.255", "::1", "0:0:0:0:0:0:0:1", "0:z", "2001:db8::1",
      "3.3.3.3", "", "abc", "::", "0.0.0.0", "fe80::1", "FE80:0:0:0:0:0:0:1", "1.2.3", "10.0.0.9 "};
  for (const auto& a : kTexts) {
    EXPECT_FALSE(ipLess(a, a)) << a;
    for (const auto& b : kTexts) {
      if (ipLess(a, b)) {
        EXPECT_FALSE(ipLess(b, a)) << a << " / " << b;
      }
      for (const auto& c : kTexts) {
        if (ipLess(a, b) && ipLess(b, c)) {
          EXPECT_TRUE(ipLess(a, c)) << a << " < " << b << " < " << c;
        }
        const bool abEq = !ipLess(a, b) && !ipLess(b, a);
        const bool bcEq = !ipLess(b, c) && !ipLess(c, b);
        if (abEq && bcEq) {
          EXPECT_TRUE(!ipLess(a, c) && !ipLess(c, a)) << a << " ~ " << b << " ~ " << c;
        }
      }
    }
  }
  // Every insertion order gives the same set; the two forms of ::1 and of fe80::1 collapse.
  const std::vector<std::string> kExpected = {"0.0.0.0", "3.3.3.3", "9.255.255.255", "10.0.0.9", "10.0.0.10",
                                              "::", "::1", "2001:db8::1", "fe80::1", "", "0:z", "1.2.3",
                                              "10.0.0.1x", "10.0.0.9 ", "abc"};
  std::vector<std::string> order = kTexts;
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    std::set<std::string, bool (*)(const std::string&, const std::string&)> set(ipLess);
    for (const auto& t : order) set.insert(t);
    std::vector<std::string> got(set.begin(), set.end());
    ASSERT_EQ(got.size(), kExpected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(!ipLess(got[i], kExpected[i]) && !ipLess(kExpected[i], got[i])) << i << ": " << got[i];
    }
  }
}

TEST(ConvertIp_nToA, FormatsBitsInOrder) {
  const struct {
    unsigned int address;
    const char* text;
  } kCases[] = {
      {0u, "0.0.0.0"},
      {0xFFFFFFFFu, "255.255.255.255"},
      {0x7F000001u, "127.0.0.1"},
      {0x0A00000Au, "10.0.0.10"},
      {0x80FF0102u, "128.255.1.2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(DalvTools::ConvertIp_nToA(c.address), c.text);
  }
  // One shared buffer: the second call overwrites the first result.
  char* first = DalvTools::ConvertIp_nToA(1);
  EXPECT_EQ(DalvTools::ConvertIp_nToA(2), first);
  EXPECT_STREQ(first, "0.0.0.2");
}

TEST(VokGetHostName, GivesTheSystemNodeName) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  const std::string expected = u.nodename[0] != '\0' ? u.nodename : "localhost";
  EXPECT_EQ(DalvTools::VokGetHostName(), expected);
}

TEST(VokGetFlowIP, ReadsTheFloatingAddressFile) {
  const std::string longIp(300, '1');
  const struct {
    const char* name;
    const char* content;  // null: no file
    int result;
    std::string address;  // "untouched" when result is 0
    std::vector<std::string> logs;
  } kCases[] = {
      {"no file", nullptr, 0, "untouched", {}},
      {"switched off", "ENABLE_FLOAT_IP=0\nFLOAT_IP=10.1.2.3\n", 0, "untouched", {}},
      {"switch missing", "FLOAT_IP=10.1.2.3\n", 0, "untouched", {}},
      {"no address", "ENABLE_FLOAT_IP=1\n", 0, "untouched", {}},
      {"six characters", "ENABLE_FLOAT_IP=1\nFLOAT_IP=1.1.1.\n", 0, "untouched", {"float ip invalid, ip length < 7"}},
      {"shortest address", "ENABLE_FLOAT_IP=1\nFLOAT_IP=1.1.1.1\n", 1, "1.1.1.1", {"Use Float ip:1.1.1.1"}},
      {"address", "# pair address\nENABLE_FLOAT_IP = 1\nFLOAT_IP = 10.1.2.3\n", 1, "10.1.2.3",
       {"Use Float ip:10.1.2.3"}},
      // A value longer than the buffer is cut to its 127 bytes, nothing beyond is written.
      {"value longer than the buffer", nullptr, 1, std::string(127, '1'), {"Use Float ip:" + std::string(127, '1')}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::InstallRoot root;
    if (c.content != nullptr) root.write("etc/conf/vokfloatip.cfg", c.content);
    if (c.result == 1 && c.content == nullptr) root.write("etc/conf/vokfloatip.cfg", "ENABLE_FLOAT_IP=1\nFLOAT_IP=" + longIp + "\n");
    fmtest::LogCapture log;
    std::string address = "untouched";
    EXPECT_EQ(DalvTools::VokGetFlowIP(address), c.result);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(log.texts(), c.logs);
  }
}

TEST(VokGetFlowIP, NoInstallRoot) {
  fmtest::EnvGuard env("OVIX_ROOT", nullptr);
  fmtest::LogCapture log;
  std::string address = "untouched";
  EXPECT_EQ(DalvTools::VokGetFlowIP(address), 0);
  EXPECT_EQ(address, "untouched");
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Get $OVIX fail!"});
}

// ---- Run mode ----

TEST(VokGetNMRunMode, ReadsStyleAndPort) {
  const std::string kStyleFail = "DalvTools::VokGetNMRunMode: OvixGetRegString-NMRunStyle, fail.";
  const std::string kPortFail = "DalvTools::VokGetNMRunMode: OvixGetRegString-NMReceiveTrapPort, fail.";
  const struct {
    const char* name;
    std::string content;  // "" : no file
    int result;
    int style, port;  // 7 and 9 are the values before the call
    std::vector<std::string> logs;
  } kCases[] = {
      {"both keys", "NMRunStyle=2\nNMReceiveTrapPort=162\n", 1, 2, 162, {}},
      {"port missing keeps the style", "NMRunStyle=2\n", 0, 2, 9, {kPortFail}},
      {"style missing", "NMReceiveTrapPort=162\n", 0, 7, 9, {kStyleFail}},
      {"no file", "", 0, 7, 9, {kStyleFail}},
      {"port kept in 16 bits", "NMRunStyle=1\nNMReceiveTrapPort=70000\n", 1, 1, 4464, {}},
      {"style kept in 8 bits", "NMRunStyle=300\nNMReceiveTrapPort=162\n", 1, 44, 162, {}},
      {"no numbers give 0", "NMRunStyle=abc\nNMReceiveTrapPort=x1\n", 1, 0, 0, {}},
      {"leading digits", "NMRunStyle=3rd\nNMReceiveTrapPort=-1\n", 1, 3, 65535, {}},
      // 5000 digits are cut to 2047 and saturate; the fields keep the low bits of LONG_MAX.
      {"value longer than the buffer", "NMRunStyle=" + std::string(5000, '9') + "\nNMReceiveTrapPort=" + std::string(5000, '9') + "\n",
       1, 255, 65535, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::InstallRoot root;
    if (!c.content.empty()) root.write("etc/conf/vok.cfg", c.content);
    fmtest::LogCapture log;
    RunModeDef mode;
    mode.runStyle = 7;
    mode.trapPort = 9;
    EXPECT_EQ(DalvTools::VokGetNMRunMode(mode), c.result);
    EXPECT_EQ(mode.runStyle, c.style);
    EXPECT_EQ(mode.trapPort, c.port);
    EXPECT_EQ(log.texts(), c.logs);
  }
}

TEST(VokGetNMRunMode, NoConfigurationDirectory) {
  fmtest::EnvGuard env("OVIX_ROOT", nullptr);
  fmtest::LogCapture log;
  RunModeDef mode;
  EXPECT_EQ(DalvTools::VokGetNMRunMode(mode), 0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"DalvTools::VokGetNMRunMode: VokGetConfPath, fail."});
}

// ---- Directories, dump files and commands ----

TEST(TestDirRight, RefusalsAndWritableDirectories) {
  fmtest::TempDir tmp;
  const std::string t = tmp.path();
  tmp.mkdir("sub");
  tmp.write("plain", "x");
  const struct {
    const char* name;
    std::string dir;
    int result;
    std::vector<std::string> logs;
  } kCases[] = {
      {"empty", "", kBadInput, {"DalvTools::TestDirRight: Input para is null, fail."}},
      {"backslash root", "\\dump", kWrongForm, {"DalvTools::TestDirRight: On Windows,Directory error: \\dump"}},
      {"backslashes read as separators", t + "\\sub", 0, {}},
      {"absolute with trailing separator", t + "/sub/", 0, {}},
      {"two separators after conversion", t + "\\\\sub", kBadInput, {"DalvTools::TestDirRight: Directory error: " + t + "//sub"}},
      {"embedded NUL", t + std::string("/sub\0/x", 7), kBadInput,
       {"DalvTools::TestDirRight: Directory error: " + t + std::string("/sub\0/x", 7)}},
      {"missing", t + "/missing", kBadInput, {"DalvTools::TestDirRight: Open directory fail: " + t + "/missing/"}},
      {"a file", t + "/plain", kBadInput, {"DalvTools::TestDirRight: Open directory fail: " + t + "/plain/"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::TestDirRight(c.dir), c.result);
    EXPECT_EQ(log.texts(), c.logs);
    // No test file is left behind, whatever the result.
    EXPECT_EQ(entriesOf(t + "/sub"), std::vector<std::string>{});
  }
}

// A link planted under the test file's name is neither followed nor truncated.
TEST(TestDirRight, PlantedLinkIsNotFollowed) {
  fmtest::TempDir tmp;
  const std::string dir = tmp.mkdir("dump");
  const std::string victim = tmp.write("victim", "keep me");
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + kTestFile).c_str()), 0);
  fmtest::LogCapture log;
  EXPECT_EQ(DalvTools::TestDirRight(dir), kNoRight);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"DalvTools::TestDirRight: Create file fail: " + dir + "/" + kTestFile});
  EXPECT_EQ(fmtest::readFile(victim), "keep me");
}

// Root ignores permission bits, so as root the directory is a read-only tmpfs mounted in a mount
// namespace of this test process only.
TEST(TestDirRight, ReadOnlyDirectory) {
  fmtest::TempDir tmp;
  const std::string dir = tmp.mkdir("ro");
  bool mounted = false;
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  } else {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, "size=16k") != 0) {
      GTEST_SKIP() << "running as root without the right to mount: no directory root cannot write ("
                   << std::strerror(errno) << ")";
    }
    mounted = true;
  }
  fmtest::LogCapture log;
  EXPECT_EQ(DalvTools::TestDirRight(dir), kNoRight);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"DalvTools::TestDirRight: Create file fail: " + dir + "/" + kTestFile});
  if (mounted) umount2(dir.c_str(), MNT_DETACH);
}

TEST(addSuffixToDumpFileName, KindsAndUnknownKind) {
  const struct {
    int kind;
    const char* name;
    int result;
  } kCases[] = {
      {0, "AlarmDump-*.txt", 0}, {1, "AlarmDump-*.html", 0}, {2, "AlarmDump-*.csv", 0},
      {3, "AlarmDump", kWrongForm}, {-1, "AlarmDump", kWrongForm},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    std::string name = "AlarmDump";
    EXPECT_EQ(DalvTools::addSuffixToDumpFileName(c.kind, name), c.result);
    EXPECT_EQ(name, c.name);
  }
}

TEST(addSeparatorToPath, AppendsOnlyWhenMissing) {
  const struct {
    const char* path;
    const char* result;
  } kCases[] = {{"a/b/", "a/b/"}, {"a\\b\\", "a\\b\\"}, {"a", "a/"}, {"/", "/"}, {"", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string path = c.path;
    DalvTools::addSeparatorToPath(path);
    EXPECT_EQ(path, c.result);
  }
}

TEST(checkAddServerDump, CreatesTheDirectoryOnce) {
  fmtest::InstallRoot root;
  fmtest::TempDir tmp;
  // The name is taken below "/", so a name inside the temporary folder keeps the test there.
  const std::string name = tmp.path().substr(1) + "/dump";
  const std::string expected = tmp.path() + "/dump/";
  const bool asRoot = geteuid() == 0;
  // As root the install root is handed to another user, to see the new directory follow it.
  if (asRoot) {
    ASSERT_EQ(chown(root.dir().path().c_str(), 65534, 65534), 0);
  }

  std::string out = "former value";
  DalvTools::checkAddServerDump(out, name);
  EXPECT_EQ(out, expected);
  struct stat st {};
  ASSERT_EQ(stat(expected.c_str(), &st), 0);
  ASSERT_TRUE(S_ISDIR(st.st_mode));
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  if (asRoot) {
    EXPECT_EQ(st.st_uid, 65534u);
  }

  // An existing writable directory is used as it is and keeps its owner.
  if (asRoot) {
    ASSERT_EQ(chown(expected.c_str(), 0, 0), 0);
  }
  out.clear();
  DalvTools::checkAddServerDump(out, name);
  EXPECT_EQ(out, expected);
  ASSERT_EQ(stat(expected.c_str(), &st), 0);
  if (asRoot) {
    EXPECT_EQ(st.st_uid, 0u);
  }
  EXPECT_EQ(entriesOf(expected), std::vector<std::string>{});
}

TEST(VokExeSysCmd, RunsThroughTheShellAndWaits) {
  fmtest::TempDir tmp;
  const struct {
    const char* name;
    std::string command;
    std::string marker;
  } kCases[] = {
      // The call returns only after the command has ended.
      {"waits", "sleep 0.2; echo late > '" + tmp.file("late") + "'", "late\n"},
      // A command that writes much output runs to its end (no SIGPIPE from a closed pipe).
      {"output discarded", "seq 1 200000 && echo done > '" + tmp.file("done") + "'", "done\n"},
      {"shell syntax", "for i in 1 2 3; do printf $i; done > '" + tmp.file("loop") + "'", "123"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string command = c.command;
    DalvTools::VokExeSysCmd(command);
    const std::string file = c.command.substr(c.command.rfind(" '") + 2, c.command.size() - c.command.rfind(" '") - 3);
    EXPECT_EQ(fmtest::readFile(file), c.marker);
  }
}

namespace {

std::vector<std::string> sqliteRows(const std::string& db, const char* sql) {
  std::vector<std::string> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        h, sql,
        [](void* out, int n, char** values, char**) {
          std::string row;
          for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
          static_cast<std::vector<std::string>*>(out)->push_back(row);
          return 0;
        },
        &rows, nullptr);
  }
  sqlite3_close(h);
  return rows;
}

}  // namespace

// The script path reaches the client unchanged: its quotes, ";" and "$(...)" run nothing.
TEST(VokExeIsqlCmd, SqliteScriptWithHostilePath) {
  fmtest::InstallRoot root;
  root.write("etc/conf/fmdb.cfg", "DB_URL=sqlite:var/db/fm.sqlite\n");
  const std::string pwned = root.dir().file("PWNED");
  const std::string script = root.write("scripts/a b'c\"d;e$(touch " + pwned + ")`touch " + pwned + "`/run it;.sql",
                                        "CREATE TABLE t(x);\nINSERT INTO t VALUES(42);\nINSERT INTO t VALUES('two');\n");
  fmtest::LogCapture log;
  std::string arg = script;
  DalvTools::VokExeIsqlCmd(arg);
  EXPECT_EQ(sqliteRows(root.root() + "var/db/fm.sqlite", "SELECT x FROM t ORDER BY rowid"),
            (std::vector<std::string>{"42", "two"}));
  EXPECT_FALSE(std::filesystem::exists(pwned));
  EXPECT_EQ(log.texts(), std::vector<std::string>{});
}

TEST(VokExeIsqlCmd, ConfigurationErrors) {
  const struct {
    const char* name;
    std::string cfg;  // "": no file
    std::string script;
    std::string log;  // "<cfg>" stands for the configuration file's path
  } kCases[] = {
      {"no configuration", "", "/tmp/x.sql", "DalvTools::VokExeIsqlCmd: no DB_URL in <cfg>"},
      {"unknown database", "DB_URL=oracle://db/fm\n", "/tmp/x.sql",
       "DalvTools::VokExeIsqlCmd: unknown database URL scheme (expected sqlite: or postgresql://)"},
      {"URL libpq cannot read", "DB_URL=postgresql://fm@[::1/fm\n", "/tmp/x.sql",
       "DalvTools::VokExeIsqlCmd: bad postgresql URL: end of string reached when looking for matching \"]\" in IPv6 "
       "host address in URI: \"postgresql://fm@[::1/fm\""},
      {"URL longer than the buffer", "DB_URL=sqlite:" + std::string(5000, 'a') + "\n", "/tmp/x.sql",
       "DalvTools::VokExeIsqlCmd: DB_URL in <cfg> is longer than 4095 bytes"},
      {"empty script name", "DB_URL=sqlite:var/db/fm.sqlite\n", "", "DalvTools::VokExeIsqlCmd: invalid script file name, fail."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::InstallRoot root;
    const std::string cfg = root.root() + "etc/conf/fmdb.cfg";
    if (!c.cfg.empty()) root.write("etc/conf/fmdb.cfg", c.cfg);
    fmtest::LogCapture log;
    std::string script = c.script;
    DalvTools::VokExeIsqlCmd(script);
    std::string expected = c.log;
    const std::size_t at = expected.find("<cfg>");
    if (at != std::string::npos) expected.replace(at, 5, cfg);
    EXPECT_EQ(log.texts(), std::vector<std::string>{expected});
  }
}

// psql is replaced by a script on PATH that records its arguments and the password settings of
// its environment, writes $FAKE_PSQL_ERR to its error output and exits with $FAKE_PSQL_EXIT.
TEST(VokExeIsqlCmd, PsqlGetsTheWholeUrlAndThePasswordFile) {
  fmtest::TempDir bin;
  const std::string record = bin.file("record");
  bin.write("psql", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_PSQL_OUT\"\n"
                    "printf 'PGPASSFILE=%s\\nPGPASSWORD=%s\\n' \"$PGPASSFILE\" \"$PGPASSWORD\" >> \"$FAKE_PSQL_OUT\"\n"
                    "printf '%s' \"$FAKE_PSQL_ERR\" >&2\nexit \"${FAKE_PSQL_EXIT:-0}\"\n");
  ASSERT_EQ(chmod(bin.file("psql").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  fmtest::EnvGuard pathGuard("PATH", (bin.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
  fmtest::EnvGuard outGuard("FAKE_PSQL_OUT", record.c_str());

  const std::vector<std::string> kOptions = {"-X", "-q", "-w", "-v", "ON_ERROR_STOP=1", "-d"};
  const struct {
    const char* name;
    std::string url;
    mode_t passMode;          // of DB_PASSFILE; 0: no DB_PASSFILE
    const char* callerPassFile;  // PGPASSFILE of the caller, or null
    const char* callerPassword;  // PGPASSWORD of the caller, or null
    const char* exitCode;
    const char* errors;
    std::string target;       // psql's connection argument; "" when psql must not run
    std::string passFileSeen; // "<pass>" stands for the DB_PASSFILE path
    std::string passwordSeen;
    std::vector<std::string> logs;
  } kCases[] = {
      {"certificate check kept", "postgresql://fm@db.example:5432/fm?sslmode=verify-full&sslrootcert=/etc/ca.pem",
       0600, nullptr, nullptr, "0", "",
       "postgresql://fm@db.example:5432/fm?sslmode=verify-full&sslrootcert=/etc/ca.pem", "<pass>", "", {}},
      {"several hosts kept", "postgresql://fm@h1:5432,h2:5433/fm?target_session_attrs=read-write", 0600, nullptr,
       nullptr, "0", "", "postgresql://fm@h1:5432,h2:5433/fm?target_session_attrs=read-write", "<pass>", "", {}},
      {"socket directory", "postgresql:///fm?host=/var/run/postgresql", 0, nullptr, nullptr, "0", "",
       "postgresql:///fm?host=/var/run/postgresql", "", "", {}},
      {"DB_PASSFILE in place of the caller's", "postgresql://fm@127.0.0.1/fm", 0600, "/home/x/.pgpass", nullptr, "0",
       "", "postgresql://fm@127.0.0.1/fm", "<pass>", "", {}},
      {"caller's settings pass through without DB_PASSFILE", "postgresql://fm@127.0.0.1/fm", 0, "/home/x/.pgpass",
       "fromenv", "0", "", "postgresql://fm@127.0.0.1/fm", "/home/x/.pgpass", "fromenv", {}},
      {"password in the URL dropped, the rest kept", "postgresql://fm:inurl@127.0.0.1:5432/fm?sslmode=require", 0600,
       nullptr, nullptr, "0", "", "user='fm' dbname='fm' host='127.0.0.1' port='5432' sslmode='require'", "<pass>",
       "", {"DalvTools::VokExeIsqlCmd: password in DB_URL ignored."}},
      {"option-like values stay values", "postgresql://-U@-h:1/-c", 0, nullptr, nullptr, "0", "",
       "postgresql://-U@-h:1/-c", "", "", {}},
      {"password file open to others: psql not run", "postgresql://fm@127.0.0.1/fm", 0644, nullptr, nullptr, "0", "",
       "", "", "",
       {"DalvTools::VokExeIsqlCmd: password file <pass> must be a regular file owned by this user and readable "
        "only by it"}},
      {"failure logged with psql's reason", "postgresql://fm@127.0.0.1/fm", 0600, nullptr, nullptr, "2",
       "psql: error: connection to server failed\n  FATAL:  no pg_hba.conf entry\n", "postgresql://fm@127.0.0.1/fm",
       "<pass>", "",
       {"DalvTools::VokExeIsqlCmd: psql exited with status 2: psql: error: connection to server failed; FATAL:  no "
        "pg_hba.conf entry"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::InstallRoot root;
    const std::string pass = root.root() + "etc/conf/fm.pgpass";
    std::string cfg = "DB_URL=" + c.url + "\n";
    if (c.passMode != 0) {
      root.write("etc/conf/fm.pgpass", "127.0.0.1:*:*:fm:secret\n");
      ASSERT_EQ(chmod(pass.c_str(), c.passMode), 0);
      cfg += "DB_PASSFILE=" + pass + "\n";
    }
    root.write("etc/conf/fmdb.cfg", cfg);
    fmtest::EnvGuard passFileGuard("PGPASSFILE", c.callerPassFile);
    fmtest::EnvGuard passwordGuard("PGPASSWORD", c.callerPassword);
    fmtest::EnvGuard exitGuard("FAKE_PSQL_EXIT", c.exitCode);
    fmtest::EnvGuard errGuard("FAKE_PSQL_ERR", c.errors);
    std::filesystem::remove(record);
    fmtest::LogCapture log;
    std::string script = "/path/with space/x'y;$(z).sql";
    DalvTools::VokExeIsqlCmd(script);

    auto withPass = [&pass](std::string text) {
      const std::size_t at = text.find("<pass>");
      if (at != std::string::npos) text.replace(at, 6, pass);
      return text;
    };
    if (c.target.empty()) {
      EXPECT_FALSE(std::filesystem::exists(record));
    } else {
      std::string all;
      for (const auto& a : kOptions) all += a + "\n";
      all += c.target + "\n-f\n" + script + "\n";
      all += "PGPASSFILE=" + withPass(c.passFileSeen) + "\nPGPASSWORD=" + c.passwordSeen + "\n";
      EXPECT_EQ(fmtest::readFile(record), all);
    }
    std::vector<std::string> logs;
    for (const auto& l : c.logs) logs.push_back(withPass(l));
    EXPECT_EQ(log.texts(), logs);
    for (const auto& l : log.texts()) EXPECT_EQ(l.find("inurl"), std::string::npos);
  }
}

// The real clients against real databases, configured as the pool is (DB_URL, DB_PASSFILE).
class IsqlDb : public ::testing::TestWithParam<fmtest::DbBackend> {};

TEST_P(IsqlDb, ScriptRunsWithThePoolsConfigurationAndFailuresSayWhy) {
  FM_REQUIRE_BACKEND(GetParam());
  fmtest::InstallRoot root;
  fmtest::TestDatabase db(GetParam(), root, "", false);
  // Nothing of the caller's environment may supply the password.
  fmtest::EnvGuard noPassFile("PGPASSFILE", "/nonexistent");
  fmtest::EnvGuard noPassword("PGPASSWORD", nullptr);
  std::string script = root.write("scripts/fill.sql", "CREATE TABLE " + db.prefix() + "isql_t (x INTEGER);\n"
                                                      "INSERT INTO " + db.prefix() + "isql_t VALUES (42);\n");
  fmtest::LogCapture log;
  DalvTools::VokExeIsqlCmd(script);
  EXPECT_EQ(log.texts(), std::vector<std::string>{});
  auto conn = db.connect();
  SACommand read(conn.get(), "select x from " + db.prefix() + "isql_t");
  read.Execute();
  ASSERT_TRUE(read.FetchNext());
  EXPECT_EQ(read.Field("x").asLong(), 42);

  // A script that fails stops at its first error, and the reason is logged.
  std::string bad = root.write("scripts/bad.sql", "SELECT x FROM " + db.prefix() + "no_such_table;\n"
                                                  "INSERT INTO " + db.prefix() + "isql_t VALUES (7);\n");
  fmtest::LogCapture failed;
  DalvTools::VokExeIsqlCmd(bad);
  ASSERT_EQ(failed.texts().size(), 1u);
  const std::string line = failed.texts()[0];
  const bool pg = GetParam() == fmtest::DbBackend::PostgreSQL;
  const std::string prefix = pg ? "DalvTools::VokExeIsqlCmd: psql exited with status 3: "
                                : "DalvTools::VokExeIsqlCmd: sqlite3 exited with status 1: ";
  EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
  EXPECT_NE(line.find(pg ? "relation \"" + db.prefix() + "no_such_table\" does not exist" : "no such table"),
            std::string::npos)
      << line;
  SACommand count(conn.get(), "select count(*) as n from " + db.prefix() + "isql_t");
  count.Execute();
  ASSERT_TRUE(count.FetchNext());
  EXPECT_EQ(count.Field("n").asLong(), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, IsqlDb, fmtest::kAllBackends, fmtest::BackendName());
