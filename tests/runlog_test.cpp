// The run-log file as a follower of it sees it: the bytes of each line, when lines arrive, the
// level filter, writers on several threads, a rotated file let go of.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fm_trapfaultapi/platform/debugkit.h"
#include "test_support.h"

namespace {

// The process writes its run log under the root it sees at its first line: one root for the
// whole executable, made before any line.
const fmtest::InstallRoot& root() {
  static const auto* made = [] {
    auto* r = new fmtest::InstallRoot;
    r->write("etc/conf/settings.cfg", "RUNLOG_LEVEL=3\n");
    return r;
  }();
  return *made;
}

const std::string& logFile() {
  static const std::string path = [] {
    root();
    return ovix_debug::logFilePath();
  }();
  return path;
}

std::uintmax_t sizeNow(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// What the file holds after `from` bytes.
std::string tail(const std::string& path, std::uintmax_t from) {
  const std::string all = fmtest::readFile(path);
  return from < all.size() ? all.substr(from) : std::string();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start) + "<no end of line>");
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The time stamp of a line written now, in local time to the millisecond.
std::string stampNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const long millis = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count());
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
  return text;
}

const std::regex kStamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ");
constexpr std::size_t kStampLength = 24;  // "YYYY-MM-DD HH:MM:SS.mmm "

std::string tid() { return std::to_string(static_cast<long>(::syscall(SYS_gettid))); }

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void setLevel(int level) {
  root().write("etc/conf/settings.cfg", "RUNLOG_LEVEL=" + std::to_string(level) + "\n");
  std::string why;
  ASSERT_TRUE(ovix_debug::reopenLogFile(why)) << why;
}

TEST(RunLogFile, LinesHoldStampTagThreadAndTextExactly) {
  exam::CDebugKit kit("", "", "");
  const std::string path = logFile();
  const std::string long_text(3000, 'q');
  struct Case {
    std::function<void()> call;
    std::string line;  // after the time stamp
  };
  const std::vector<Case> cases = {
      {[&] { kit.RunLog(3, "alarm %u FDN %s", 7u, "NE=7/Board=2"); }, "[L3] [tid " + tid() + "] alarm 7 FDN NE=7/Board=2"},
      {[&] { kit.RunLog(2, "%d%%", -5); }, "[L2] [tid " + tid() + "] -5%"},
      {[&] { kit.RunLog(std::string("100% sure {} {:d}"), 3, ""); }, "[L3] [tid " + tid() + "] 100% sure {} {:d}"},
      {[&] { kit.RunLog(3, "<%s>", long_text.c_str()); }, "[L3] [tid " + tid() + "] <" + long_text + ">"},
      {[&] { kit.RunLog(std::string(), 3, ""); }, "[L3] [tid " + tid() + "] "},
      {[&] { Ovixcommon::TraceClient::instance()->trace(5, 16, "Op: fail 3"); }, "[T5 m16] [tid " + tid() + "] Op: fail 3"},
      {[&] { kit.Error("bad thing", ""); }, "[E1] [tid " + tid() + "] bad thing"},
      // A level-1 line is in the file at once, with every line before it.
      {[&] { kit.RunLog(1, "outcome %s", "done"); }, "[L1] [tid " + tid() + "] outcome done"},
  };
  const auto before = sizeNow(path);
  const std::string from = stampNow();
  for (const auto& c : cases) c.call();
  const std::string to = stampNow();
  const auto got = lines(tail(path, before));
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(std::regex_search(got[i], kStamp)) << got[i].substr(0, 80);
    const std::string stamp = got[i].substr(0, kStampLength - 1);
    EXPECT_LE(from, stamp);
    EXPECT_LE(stamp, to);
    EXPECT_EQ(got[i].substr(kStampLength), cases[i].line);
  }
}

TEST(RunLogFile, OtherLinesArriveWithinTheSecond) {
  exam::CDebugKit kit("", "", "");
  const std::string path = logFile();
  const auto before = sizeNow(path);
  kit.RunLog(3, "trace line %d", 1);
  kit.RunLog(2, "note line %d", 2);
  Ovixcommon::TraceClient::instance()->trace(1, 2, "trace client line");
  const auto written = [&] { return lines(tail(path, before)).size() == 3; };
  ASSERT_TRUE(waitFor(written, std::chrono::milliseconds(1500))) << tail(path, before);
  const auto got = lines(tail(path, before));
  EXPECT_EQ(got[0].substr(kStampLength), "[L3] [tid " + tid() + "] trace line 1");
  EXPECT_EQ(got[1].substr(kStampLength), "[L2] [tid " + tid() + "] note line 2");
  EXPECT_EQ(got[2].substr(kStampLength), "[T1 m2] [tid " + tid() + "] trace client line");
}

TEST(RunLogFile, LinesAboveTheLevelAreObservedButNotWritten) {
  exam::CDebugKit kit("", "", "");
  const std::string path = logFile();
  setLevel(1);
  const auto before = sizeNow(path);
  kit.RunLog(3, "unobserved %d", 3);
  kit.RunLog(std::string("unobserved text"), 2, "");
  {
    fmtest::LogCapture log;
    kit.RunLog(3, "observed %d", 3);
    kit.RunLog(2, "observed %s", "two");
    kit.RunLog(1, "written %d", 1);
    kit.Error("an error", "");
    EXPECT_EQ(log.texts(), std::vector<std::string>({"observed 3", "observed two", "written 1", "an error"}));
  }
  setLevel(3);
  const auto got = lines(tail(path, before));
  ASSERT_EQ(got.size(), 2u) << tail(path, before);
  EXPECT_EQ(got[0].substr(kStampLength), "[L1] [tid " + tid() + "] written 1");
  EXPECT_EQ(got[1].substr(kStampLength), "[E1] [tid " + tid() + "] an error");
}

// A thread's lines in an open batch wait for its end; a level-1 line of the thread takes them
// along first; another thread's lines meanwhile go as usual.
TEST(RunLogFile, LinesOfABatchAreWrittenTogetherInTheirOrder) {
  exam::CDebugKit kit("", "", "");
  const std::string path = logFile();
  const auto before = sizeNow(path);
  std::string other;
  {
    ovix_debug::LineBatch batch;
    kit.RunLog(3, "kept %d", 1);
    kit.RunLog(std::string("kept 2"), 2, "");
    {
      ovix_debug::LineBatch inner;
      Ovixcommon::TraceClient::instance()->trace(5, 16, "kept 3");
    }
    std::thread([&] {
      other = tid();
      kit.RunLog(1, "other thread");  // written and flushed at once
    }).join();
    const auto seen = lines(tail(path, before));
    ASSERT_EQ(seen.size(), 1u) << tail(path, before);
    EXPECT_EQ(seen[0].substr(kStampLength), "[L1] [tid " + other + "] other thread");
    kit.RunLog(1, "outcome");
    EXPECT_EQ(lines(tail(path, before)).size(), 5u) << tail(path, before);
    kit.RunLog(3, "kept %d", 4);
  }
  const auto written = [&] { return lines(tail(path, before)).size() == 6; };
  ASSERT_TRUE(waitFor(written, std::chrono::milliseconds(1500))) << tail(path, before);
  const auto got = lines(tail(path, before));
  const std::string me = "] [tid " + tid() + "] ";
  const std::vector<std::string> want = {"[L1] [tid " + other + "] other thread", "[L3" + me + "kept 1",
                                         "[L2" + me + "kept 2", "[T5 m16" + me + "kept 3", "[L1" + me + "outcome",
                                         "[L3" + me + "kept 4"};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].substr(kStampLength), want[i]) << i;
}

// Writers on several threads with lines short, long and longer than any buffer: every line
// whole, each writer's lines in its order.
TEST(RunLogFile, ConcurrentWritersNeverInterleave) {
  const std::string path = logFile();
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const auto padding = [](int t, int i) -> std::size_t {
    if (i == kLines / 2) return 100000;
    return static_cast<std::size_t>((t * 131 + i * 37) % 1500);
  };
  const auto before = sizeNow(path);
  std::vector<std::string> tids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      exam::CDebugKit kit("", "", "");
      tids[t] = tid();
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          kit.RunLog(3, "writer %d line %d %s", t, i, std::string(padding(t, i), 'x').c_str());
        } else {
          kit.RunLog("writer " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(padding(t, i), 'x'),
                     3, "");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  exam::CDebugKit("", "", "").RunLog(1, "writers done");
  const auto got = lines(tail(path, before));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLines + 1));
  // "[L3] [tid N] writer T line I xxx..."
  const std::regex shape("^\\[L3\\] \\[tid (\\d+)\\] writer (\\d+) line (\\d+) ");
  std::vector<int> next(kThreads, 0);
  for (std::size_t k = 0; k + 1 < got.size(); ++k) {
    const std::string& line = got[k];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line.substr(0, kStampLength), kStamp)) << "line " << k << ": " << line.substr(0, 120);
    const std::string head = line.substr(kStampLength, 80);
    ASSERT_TRUE(std::regex_search(head, m, shape)) << "line " << k << ": " << line.substr(0, 120);
    const int t = std::stoi(m[2]);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 120);
    const int i = std::stoi(m[3]);
    EXPECT_EQ(m[1].str(), tids[t]);
    EXPECT_EQ(i, next[t]) << "writer " << t;
    const std::string rest = line.substr(kStampLength + static_cast<std::size_t>(m.length(0)));
    EXPECT_EQ(rest, std::string(padding(t, i), 'x')) << "writer " << t << " line " << i;
    next[t] = i + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
  EXPECT_EQ(got.back().substr(kStampLength), "[L1] [tid " + tid() + "] writers done");
}

// logrotate's way: the file is moved away and reopened by name. What was written before, flushed
// or not, stays in the old file; a reopen that fails keeps writing to the old one.
TEST(RunLogFile, ReopenLetsGoOfTheRotatedFile) {
  exam::CDebugKit kit("", "", "");
  const std::string path = logFile();
  const std::string rotated = path + ".1";
  const std::string dir = std::filesystem::path(path).parent_path();
  kit.RunLog(1, "before rotation");
  kit.RunLog(3, "still buffered");
  std::filesystem::rename(path, rotated);
  std::string why;
  ASSERT_TRUE(ovix_debug::reopenLogFile(why)) << why;
  kit.RunLog(1, "after rotation");

  // The directory gone: no new file can be made there, the lines keep going to the open one.
  std::filesystem::rename(dir, dir + ".moved");
  std::ofstream(dir) << "not a directory";
  EXPECT_FALSE(ovix_debug::reopenLogFile(why));
  EXPECT_EQ(why, "Failed opening file " + path + " for writing: Not a directory");
  kit.RunLog(1, "after a failed reopen");
  std::filesystem::remove(dir);
  std::filesystem::rename(dir + ".moved", dir);
  ASSERT_TRUE(ovix_debug::reopenLogFile(why)) << why;

  const auto old = lines(fmtest::readFile(rotated));
  ASSERT_GE(old.size(), 2u);
  EXPECT_EQ(old[old.size() - 2].substr(kStampLength), "[L1] [tid " + tid() + "] before rotation");
  EXPECT_EQ(old.back().substr(kStampLength), "[L3] [tid " + tid() + "] still buffered");
  const auto fresh = lines(fmtest::readFile(path));
  ASSERT_EQ(fresh.size(), 2u) << fmtest::readFile(path);
  EXPECT_EQ(fresh[0].substr(kStampLength), "[L1] [tid " + tid() + "] after rotation");
  EXPECT_EQ(fresh[1].substr(kStampLength), "[L1] [tid " + tid() + "] after a failed reopen");
  std::filesystem::remove(rotated);
}

// A file that takes no more bytes (a full disk): the callers of the lines go on, the failure is
// told on standard error at most once a second, and the lines after a reopen land again.
TEST(RunLogFile, AFullDiskStopsNoCaller) {
  exam::CDebugKit kit("", "", "");
  const std::string path = logFile();
  const std::string kept = path + ".kept";
  std::filesystem::rename(path, kept);
  std::filesystem::create_symlink("/dev/full", path);
  std::string why;
  ASSERT_TRUE(ovix_debug::reopenLogFile(why)) << why;
  testing::internal::CaptureStderr();
  kit.RunLog(1, "to a full disk");
  kit.Error("again to a full disk", "");
  const std::string told = testing::internal::GetCapturedStderr();
  std::filesystem::remove(path);
  std::filesystem::rename(kept, path);
  ASSERT_TRUE(ovix_debug::reopenLogFile(why)) << why;
  EXPECT_EQ(told, "[*** LOG ERROR ***] [fm_runlog] Failed flush to file " + path + ": No space left on device\n");
  const auto before = sizeNow(path);
  kit.RunLog(1, "after the disk has room");
  const auto got = lines(tail(path, before));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(kStampLength), "[L1] [tid " + tid() + "] after the disk has room");
}

}  // namespace
