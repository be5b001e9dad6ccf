// The platform base: configuration reader, trimming, root paths, directory walk, named locks,
// the run-log sink.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovix_os.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"
#include "test_support.h"

namespace {

// The file text holds one edge case per line, and the table expects one result per key, so a
// change in the reader shows up under the key named by the trace.
TEST(OvixGetRegString, ReadsKeyValueLines) {
  fmtest::TempDir dir;
  const std::string file = dir.write("vok.cfg",
                                     "# a comment line\n"
                                     "\n"
                                     "  NMRunMode =  2  \n"
                                     "#NMReceiveTrapPort=1\n"
                                     "NMReceiveTrapPort=162\r\n"
                                     "Empty=\n"
                                     "NMRunMode=3\n"
                                     "Spaces = a b  c \n");
  struct Case {
    const char* key;
    int found;
    const char* value;
  };
  const Case kCases[] = {
      {"NMRunMode", 1, "2"},                // blanks dropped, the first line wins
      {"NMReceiveTrapPort", 1, "162"},      // the commented line does not count; CR dropped
      {"Empty", 1, ""},
      {"Spaces", 1, "a b  c"},              // inner blanks kept
      {"Missing", 0, nullptr},
      {"nmrunmode", 0, nullptr},            // keys are case-sensitive
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    char value[64];
    // The fill would expose a missing terminator, because the comparison would run on into the z
    // characters. The zero in the last byte keeps such a read inside the array.
    std::memset(value, 'z', sizeof value);
    value[63] = '\0';
    // The length goes in as the capacity and comes back as the text length without the terminator:
    // 64 goes in and 6 comes out for "a b  c". It has to be set again for each key because a hit
    // overwrites it.
    int length = sizeof value;
    EXPECT_EQ(OvixGetRegString(c.key, value, length, file.c_str()) != 0, c.found == 1);
    if (c.value != nullptr) {
      EXPECT_STREQ(value, c.value);
      EXPECT_EQ(length, static_cast<int>(std::strlen(c.value)));
    } else {
      EXPECT_EQ(length, 64);  // untouched
    }
  }
}

TEST(OvixGetRegString, NeverWritesPastTheBuffer) {
  fmtest::TempDir dir;
  const std::string longValue(5000, 'v');
  // The long junk line checks that the search gets past a line of 3006 characters before it
  // reaches the key.
  const std::string file = dir.write("long.cfg", std::string(3000, 'x') + "=junk\nKey=" + longValue + "\n");
  // The array is 8 bytes larger than the capacity passed to the reader. Those bytes hold '#' and
  // reveal a write beyond the limit.
  char buffer[16 + 8];
  std::memset(buffer, '#', sizeof buffer);
  int length = 16;
  ASSERT_NE(OvixGetRegString("Key", buffer, length, file.c_str()), 0);
  // A capacity of 16 leaves room for 15 characters and the terminator. A value of 5000 characters
  // is therefore cut, and the call still reports the key as found.
  EXPECT_EQ(length, 15);
  EXPECT_EQ(std::string(buffer), std::string(15, 'v'));
  EXPECT_EQ(std::string(buffer + 16, 8), std::string(8, '#'));
}

TEST(OvixGetRegString, MissingFileOrZeroBufferGivesZero) {
  char buffer[8] = {0};
  int length = 8;
  EXPECT_EQ(OvixGetRegString("Key", buffer, length, "/nonexistent/dir/file.cfg"), 0);
  fmtest::TempDir dir;
  const std::string file = dir.write("a.cfg", "Key=1\n");
  // The file and the key exist this time, so the zero result comes from the capacity alone: not
  // even a terminator would fit.
  length = 0;
  EXPECT_EQ(OvixGetRegString("Key", buffer, length, file.c_str()), 0);
}

TEST(OvixTrim, RemovesSurroundingBlanksInPlace) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {{"  12  ", "12"}, {"\t a b \r\n", "a b"}, {"", ""}, {"   ", ""}, {"x", "x"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    char buf[32];
    // Trimming writes into its argument, so each literal is first copied into a writable buffer.
    std::snprintf(buf, sizeof buf, "%s", c.in);
    OvixTrim(buf);
    EXPECT_STREQ(buf, c.out);
  }
  OvixTrim(nullptr);  // ignored
}

TEST(VokGetRootPath, ComesFromOvixRootWithOneTrailingSeparator) {
  const struct {
    const char* env;
    int result;
    const char* root;
    const char* conf;
    const char* res;
  } kCases[] = {
      {"/opt/ovix", 1, "/opt/ovix/", "/opt/ovix/etc/conf", "/opt/ovix/etc/res"},
      {"/opt/ovix///", 1, "/opt/ovix/", "/opt/ovix/etc/conf", "/opt/ovix/etc/res"},
      {"/", 1, "/", "/etc/conf", "/etc/res"},
      {"", 0, nullptr, nullptr, nullptr},
      {nullptr, 0, nullptr, nullptr, nullptr},
  };
  // All three calls must agree on the result in each row. The "/" row matters because its root
  // already is the separator: the paths must be "/etc/conf" and "/etc/res", not start with two
  // slashes.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.env == nullptr ? "unset" : c.env);
    fmtest::EnvGuard env("OVIX_ROOT", c.env);
    // The marker text proves that a failing call leaves its output argument alone; the rows with
    // result 0 compare against it.
    std::string root = "untouched", conf = "untouched", res = "untouched";
    EXPECT_EQ(VokGetRootPath(root), c.result);
    EXPECT_EQ(VokGetConfPath(conf), c.result);
    EXPECT_EQ(VokGetResPath(res, 255), c.result);
    EXPECT_EQ(root, c.root ? c.root : "untouched");
    EXPECT_EQ(conf, c.conf ? c.conf : "untouched");
    EXPECT_EQ(res, c.res ? c.res : "untouched");
  }
}

// Every way the environment changes is seen at the next call, as getenv would see it.
TEST(VokRootEnvironment, FollowsEveryChangeOfTheEnvironment) {
  fmtest::EnvGuard root("OVIX_ROOT", "/first");
  // This variable must exist before the steps start, so that one of them can remove it and change
  // the environment without touching OVIX_ROOT.
  fmtest::EnvGuard before("FM_TEST_BEFORE", "x");
  // putenv puts this very array into the environment instead of copying it, so it needs static
  // storage to stay valid after the step returns.
  static char put[] = "OVIX_ROOT=/put";
  // The steps share one environment and build on each other, so their order matters: "set after
  // unset", for example, needs the step before it.
  const struct {
    const char* step;
    std::function<void()> change;
  } kSteps[] = {
      {"set", [] {}},
      {"again, unchanged", [] {}},
      {"setenv a new value", [] { setenv("OVIX_ROOT", "/second", 1); }},
      {"setenv an earlier value", [] { setenv("OVIX_ROOT", "/first", 1); }},
      {"another variable added", [] { setenv("FM_TEST_AFTER", "y", 1); }},
      {"an earlier variable removed", [] { unsetenv("FM_TEST_BEFORE"); }},
      {"putenv", [] { putenv(put); }},
      {"unset", [] { unsetenv("OVIX_ROOT"); }},
      {"set after unset", [] { setenv("OVIX_ROOT", "/third", 1); }},
      {"cleared", [] { setenv("OVIX_ROOT", "", 1); }},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.step);
    s.change();
    // getenv is read right after the change and serves as the reference, which is why the table
    // carries no expected values.
    const char* want = std::getenv("OVIX_ROOT");
    const char* got = VokRootEnvironment();
    // Null is compared first because unset and empty are different results: the "unset" step must
    // give null, and the "cleared" step must give an empty string.
    ASSERT_EQ(got == nullptr, want == nullptr);
    if (want != nullptr) {
      EXPECT_STREQ(got, want);
    }
  }
  // A step added this variable and no guard covers it, so it is removed by hand before other tests
  // run in the same process.
  unsetenv("FM_TEST_AFTER");
}

TEST(VokGetResPath, RefusesAPathLongerThanTheBound) {
  // The root has 301 characters and exceeds the bound of 255 even before the resource directory is
  // appended.
  const std::string longRoot = "/" + std::string(300, 'r');
  fmtest::EnvGuard env("OVIX_ROOT", longRoot.c_str());
  std::string res = "untouched";
  EXPECT_EQ(VokGetResPath(res, 255), 0);
  EXPECT_EQ(res, "untouched");
}

TEST(OvixOsDirectory, ListsEveryEntryThenEnds) {
  fmtest::TempDir dir;
  dir.write("a.so", "");
  dir.write("b.txt", "");
  dir.mkdir("sub");
  OVIX_OS::OVIX_DIR* d = OVIX_OS::opendir(dir.path().c_str(), "UTF-8");
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  for (;;) {
    OVIX_OS::OVIX_DIRENT entry{};
    OVIX_OS::OVIX_DIRENT* result = nullptr;
    // The walk ends on an error code or on a null result; a return of 0 with a null result is the
    // normal end of the directory.
    if (OVIX_OS::readdir_r(d, &entry, &result, "UTF-8") != 0 || result == nullptr) break;
    names.push_back(result->d_name);
  }
  EXPECT_EQ(OVIX_OS::closedir(d), 0);
  // The system lists entries in no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.so", "b.txt", "sub"}));
  EXPECT_EQ(OVIX_OS::opendir((dir.path() + "/missing").c_str(), "UTF-8"), nullptr);
  // The directory exists here, so the null result is due to the charset name.
  EXPECT_EQ(OVIX_OS::opendir(dir.path().c_str(), "GBK"), nullptr);
}

TEST(CFMMutexGuard, SameNameIsOneLock) {
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        // The guard lives for one pass of the inner loop, so the eight threads take the lock 1600
        // times in total and compete for it throughout.
        Ovixfm::CFMMutexGuard guard("test.lock");
        // The counters are atomic so that the test stays well defined even if two threads got in
        // together; such an overlap would make this value 2 or more.
        const int now = ++inside;
        int seen = maxInside.load();
        // This keeps the highest value seen. A failed exchange reloads the current maximum into
        // seen, and the loop stops once that is at least as high as now.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside.load(), 1);
  // A different name is a different lock: taking it while holding the first does not block.
  Ovixfm::CFMMutexGuard a("test.lock");
  Ovixfm::CFMMutexGuard b("test.other");
}

TEST(TraceClient, WritesOnlyValidLevels) {
  auto* client = Ovixcommon::TraceClient::instance();
  client->setTraceLevel(0);
  // Level 0 switches tracing off, even for a level that passes once the limit is raised to 5.
  EXPECT_FALSE(client->checkValid(5, 16));
  client->setTraceLevel(5);
  // The limit is inclusive: with a limit of 5, level 5 passes and level 6 does not.
  EXPECT_TRUE(client->checkValid(5, 16));
  EXPECT_FALSE(client->checkValid(6, 16));
  std::string body;
  Ovixcommon::TraceClient::setBody(body, "%s: fail %d", "Op", 3);
  fmtest::TraceCapture traces;
  client->trace(5, 16, body);
  const auto calls = traces.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].level, 5);
  EXPECT_EQ(calls[0].module, 16);
  EXPECT_EQ(calls[0].body, "Op: fail 3");
  // The client is one shared instance, so the level is put back to 0 to keep later tests from
  // tracing.
  client->setTraceLevel(0);
}

TEST(CDebugKit, FormatsLongLinesWhole) {
  exam::CDebugKit kit("", "", "");
  fmtest::LogCapture log;
  // The expected line has 5002 characters, the text and its two brackets, so formatting through a
  // shorter fixed buffer would fail the test.
  const std::string big(5000, 'q');
  kit.RunLog(3, "<%s>", big.c_str());
  kit.Error("bad thing", "");
  const auto calls = log.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "<" + big + ">");
  EXPECT_EQ(calls[1].kind, ovix_debug::CallKind::Error);
  EXPECT_EQ(calls[1].text, "bad thing");
}

}  // namespace
