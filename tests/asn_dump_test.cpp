// ASN.1 dump files: whole blocks appended under the install root, one dump at a time.
#include <sys/stat.h>
#include <unistd.h>

#include <asn-incl.h>

#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/ovix_time.h"
#include "test_support.h"

namespace {

const std::string kOpen(70, '+');
const std::string kClose(70, '-');

std::string printed(const SNACC::AsnType& value) {
  std::ostringstream os;
  value.Print(os);
  return os.str();
}

std::string timeText(std::time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// Splits a dump file into blocks; each must be open line, time line, body, close line. Returns
// the bodies and checks that every time line is one of `times`.
std::vector<std::string> blockBodies(const std::string& content, const std::vector<std::string>& times) {
  std::vector<std::string> bodies;
  std::size_t pos = 0;
  while (pos < content.size()) {
    EXPECT_EQ(content.compare(pos, kOpen.size() + 1, kOpen + "\n"), 0) << "block at " << pos;
    pos += kOpen.size() + 1;
    const std::size_t eol = content.find('\n', pos);
    if (eol == std::string::npos) {
      ADD_FAILURE() << "no time line";
      break;
    }
    const std::string time = content.substr(pos, eol - pos);
    EXPECT_NE(std::find(times.begin(), times.end(), time), times.end()) << time;
    pos = eol + 1;
    const std::size_t close = content.find(kClose + "\n", pos);
    if (close == std::string::npos) {
      ADD_FAILURE() << "no close line";
      break;
    }
    bodies.push_back(content.substr(pos, close - pos));
    pos = close + kClose.size() + 1;
  }
  return bodies;
}

std::vector<std::string> timesBetween(std::time_t from, std::time_t to) {
  std::vector<std::string> out;
  for (std::time_t t = from; t <= to; ++t) out.push_back(timeText(t));
  return out;
}

// Fixes the platform clock at kInstant (or kInstant2038) while it lives.
constexpr int64_t kInstant = 1700000000;         // 2023-11-14 22:13:20 UTC
constexpr int64_t kPast2038 = 2147483648LL + 5;  // does not fit 32-bit calendar seconds
int64_t g_clock = kInstant;
struct FixedClock {
  explicit FixedClock(int64_t at) : m_old(OVIX_TIME::setNowFunction([] { return g_clock; })) { g_clock = at; }
  ~FixedClock() { OVIX_TIME::setNowFunction(m_old); }
  OVIX_TIME::NowFunction m_old;
};

}  // namespace

TEST(printASN2File, AppendsWholeBlocksInOrder) {
  fmtest::InstallRoot root;
  const std::string file = root.write("var/logs/mrblog/trap.txt", "earlier content\n");
  // As root, the install root is handed to another user to see the dump file follow it.
  const bool asRoot = geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(chown(root.dir().path().c_str(), 65534, 65534), 0);
  }
  SNACC::AsnInt first(42);
  SNACC::AsnOcts second("ab c");
  FixedClock clock(kInstant);
  DalvTools::printASN2File(&first, "trap");
  DalvTools::printASN2File(&second, "trap");

  const std::string time = timeText(static_cast<std::time_t>(kInstant));
  EXPECT_EQ(fmtest::readFile(file), "earlier content\n" + kOpen + "\n" + time + "\n" + printed(first) + kClose + "\n" +
                                        kOpen + "\n" + time + "\n" + printed(second) + kClose + "\n");
  if (asRoot) {
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
  }
}

// Past 2038 the 32-bit seconds are negative: the text writer refuses them and the line is empty.
TEST(printASN2File, TimeBeyond32BitsGivesAnEmptyLine) {
  fmtest::InstallRoot root;
  SNACC::AsnInt value(7);
  FixedClock clock(kPast2038);
  DalvTools::printASN2File(&value, "late");
  EXPECT_EQ(fmtest::readFile(root.root() + "var/logs/mrblog/late.txt"), kOpen + "\n\n" + printed(value) + kClose + "\n");
}

TEST(printASN2File, NothingWrittenCases) {
  SNACC::AsnInt value(1);
  const struct {
    const char* name;
    SNACC::AsnType* value;
    std::string file;
    std::vector<std::string> logs;
  } kCases[] = {
      {"null value", nullptr, "trap", {}},
      {"separator in the name", &value, "../escape", {"DalvTools::printASN2File, invalid name:../escape"}},
      {"NUL in the name", &value, std::string("a\0b", 3), {"DalvTools::printASN2File, invalid name:a"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::InstallRoot root;
    fmtest::LogCapture log;
    DalvTools::printASN2File(c.value, c.file);
    EXPECT_TRUE(std::filesystem::is_empty(root.root() + "var/logs/mrblog"));
    EXPECT_FALSE(std::filesystem::exists(root.root() + "var/logs/escape.txt"));
    EXPECT_EQ(log.texts(), c.logs);
  }
}

TEST(printASN2File, NoInstallRoot) {
  fmtest::EnvGuard env("OVIX_ROOT", nullptr);
  SNACC::AsnInt value(1);
  testing::internal::CaptureStdout();
  DalvTools::printASN2File(&value, "trap");
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to get the root path, return!");
}

// Blocks of two threads, to one file and to another, never mix.
TEST(printASN2File, ConcurrentDumpsStayWhole) {
  fmtest::InstallRoot root;
  constexpr int kPerThread = 60;
  SNACC::AsnInt number(123456789);
  SNACC::AsnOcts text(std::string(3000, 'x').c_str());  // long enough to need several writes
  const std::time_t before = std::time(nullptr);
  auto dump = [](SNACC::AsnType* v, const char* name) {
    for (int i = 0; i < kPerThread; ++i) DalvTools::printASN2File(v, name);
  };
  std::thread a(dump, &number, "shared");
  std::thread b(dump, &text, "shared");
  std::thread c(dump, &number, "other");
  a.join();
  b.join();
  c.join();
  const std::time_t after = std::time(nullptr);
  const auto times = timesBetween(before, after);

  const auto shared = blockBodies(fmtest::readFile(root.root() + "var/logs/mrblog/shared.txt"), times);
  ASSERT_EQ(shared.size(), 2u * kPerThread);
  EXPECT_EQ(std::count(shared.begin(), shared.end(), printed(number)), kPerThread);
  EXPECT_EQ(std::count(shared.begin(), shared.end(), printed(text)), kPerThread);
  const auto other = blockBodies(fmtest::readFile(root.root() + "var/logs/mrblog/other.txt"), times);
  EXPECT_EQ(other, std::vector<std::string>(kPerThread, printed(number)));
}
