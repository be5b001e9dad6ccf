// The library frame: the tools run log's pieces, thread lines, the process-wide debug kit.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>

#include "fm_trapfaultapi/dalv_tools.h"
#include "test_support.h"

namespace {

std::string numbered(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST(ToolsRunLog, SplitsLongTextsIntoPieces) {
  struct Case {
    const char* name;
    std::size_t length;
    std::vector<std::size_t> pieceStarts;  // index in the caller's text where each "@" piece starts
  };
  const Case kCases[] = {
      {"empty text is one empty call", 0, {}},
      {"2048 characters in one call", 2048, {}},
      {"2049 characters: whole, then @ and the last one", 2049, {2048}},
      {"4096 characters: three calls", 4096, {2048, 4095}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = numbered(c.length);
    fmtest::LogCapture log;
    DalvTools::ToolsRunLog(text);
    const auto calls = log.calls();
    ASSERT_EQ(calls.size(), 1 + c.pieceStarts.size());
    EXPECT_EQ(calls[0].text, text);
    for (std::size_t i = 0; i < c.pieceStarts.size(); ++i) {
      EXPECT_EQ(calls[i + 1].text, "@" + text.substr(c.pieceStarts[i]));
    }
    for (const auto& call : calls) {
      EXPECT_EQ(call.level, 3);
      EXPECT_EQ(call.kind, ovix_debug::CallKind::RunLog);
    }
  }
}

TEST(ToolsRunLog, StopsAfterOneHundredCallsWithTheRestInTheLast) {
  const std::string text = numbered(400000);
  fmtest::LogCapture log;
  DalvTools::ToolsRunLog(text);
  const auto texts = log.texts();
  ASSERT_EQ(texts.size(), 100u);
  EXPECT_EQ(texts[0], text);
  EXPECT_EQ(texts[1], "@" + text.substr(2048));
  EXPECT_EQ(texts[2], "@" + text.substr(4095));
  EXPECT_EQ(texts[99], "@" + text.substr(202654));
}

TEST(ToolsRunLog, WritesThroughTheToolsKitNotTheProcessKit) {
  fmtest::LogCapture log;
  DalvTools::ToolsRunLog("hello");
  const auto calls = log.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].kit, CFMDebugKit::getPtr());
}

TEST(RunLogThreadInfo, WritesStartAndExitLines) {
  char tid[32];
  std::snprintf(tid, sizeof tid, "0x%x", static_cast<unsigned int>(syscall(SYS_gettid)));
  struct Case {
    const char* name;
    const char* threadName;
    int status;
    int result;
    std::vector<std::string> texts;
  };
  const Case kCases[] = {
      {"start", "worker", THREAD_START, 0, {std::string("[Thread Start] threadID = ") + tid + ".\n"}},
      {"exit", "worker", THREAD_EXIT, 0, {std::string("[Thread Exit] threadID = ") + tid + ".\n"}},
      {"start without a name writes nothing", nullptr, THREAD_START, -1, {}},
      {"exit without a name writes nothing", nullptr, THREAD_EXIT, -1, {}},
      {"unknown status logs an empty text", "worker", 0, 0, {""}},
      {"unknown status without a name too", nullptr, 0, 0, {""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::RunLogThreadInfo(c.threadName, 7, static_cast<THREAD_STATUS>(c.status)), c.result);
    EXPECT_EQ(log.texts(), c.texts);
  }
}

TEST(RunLogThreadInfo, UsesTheCallingThreadsId) {
  fmtest::LogCapture log;
  unsigned int other = 0;
  std::thread t([&] {
    other = static_cast<unsigned int>(syscall(SYS_gettid));
    DalvTools::RunLogThreadInfo("t", 0, THREAD_START);
  });
  t.join();
  char expected[64];
  std::snprintf(expected, sizeof expected, "[Thread Start] threadID = 0x%x.\n", other);
  EXPECT_EQ(log.texts(), std::vector<std::string>{expected});
}

TEST(CFMDebugKit, ConcurrentFirstCallsGetOneKit) {
  std::vector<std::thread> threads;
  std::vector<exam::CDebugKit*> seen(16, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = CFMDebugKit::getPtr(); });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(std::set<exam::CDebugKit*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(CFMDebugKit::getPtr(), seen[0]);
}

TEST(CFMDebugKit, KitLogsThroughTheRunLog) {
  fmtest::LogCapture log;
  CFMDebugKit::getPtr()->RunLog(1, "value[%d] text[%s]", 42, "x");
  const auto calls = log.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kit, CFMDebugKit::getPtr());
  EXPECT_EQ(calls[0].level, 1);
  EXPECT_EQ(calls[0].text, "value[42] text[x]");
}

}  // namespace
