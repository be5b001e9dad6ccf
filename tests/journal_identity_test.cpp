// A journal sequence names an alarm in the database for good: whatever becomes of the journal's
// files before a start or while they are open, no sequence is handed out twice, what the files
// or memory still hold goes on, what is lost is told, and a damaged file is kept aside.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alarm_delivery.h"
#include "journal.h"
#include "journal_alarms.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using fmrecv::Journal;
using fmrecv::JournaledAlarm;
using fmrecv::JournalStart;
using fmrecv::StoredAlarm;

StoredAlarm alarm(unsigned int id, std::size_t extendBytes = 0) { return fmtest::journalAlarm(id, extendBytes); }

std::vector<JournaledAlarm> readAll(Journal& j) {
  std::vector<JournaledAlarm> out;
  EXPECT_TRUE(j.read(0, 1000000, out));
  return out;
}

// Appends alarms first..first+n-1 and waits for their commit.
void appendCommitted(Journal& j, unsigned int first, unsigned int n, std::size_t extendBytes = 0) {
  fmrecv::JournalBatch batch;
  for (unsigned int id = first; id < first + n; ++id) batch.add(alarm(id, extendBytes));
  ASSERT_EQ(j.append(batch).accepted, n);
  ASSERT_TRUE(j.makeDurable(5s));
}

std::vector<std::string> filesIn(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The line a capture holds that contains `part`; "" when none.
std::string lineWith(const fmtest::LogCapture& log, const std::string& part) {
  for (const std::string& t : log.texts()) {
    if (t.find(part) != std::string::npos) return t;
  }
  return "";
}

bool waitFor(const fmtest::LogCapture& log, const std::string& part, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (lineWith(log, part).empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

JournalStart answered(std::uint64_t highest) {
  JournalStart s;
  s.databaseAnswered = true;
  s.databaseHighest = highest;
  s.history = true;
  return s;
}

JournalStart silent() {
  JournalStart s;
  s.databaseAnswered = false;
  s.databaseWhy = "connection refused";
  s.history = true;
  return s;
}

// Before a start: the journal of alarms 1..30 (1..10 delivered, the database's highest 10)
// is removed, replaced by an older copy (taken at 20), truncated, or left by a crash with its
// write-ahead log cut in half. The next sequence is above 30 either way; what the file still
// holds goes on, and a file that is not the journal it was is moved aside, never deleted.
TEST(JournalIdentity, NoSequenceIsGivenTwiceWhateverBecameOfTheFileBeforeAStart) {
  enum Fault { Removed, OlderCopy, Truncated, WalCut };
  struct {
    const char* name;
    Fault fault;
    const char* logged;
    bool aside;
  } const kCases[] = {
      {"removed", Removed, "is missing although this receiver kept one before", false},
      {"older copy", OlderCopy, "before sequence 30 known committed", true},
      {"truncated", Truncated, "before sequence 30 known committed", true},
      {"write-ahead log cut", WalCut, "is damaged", true},
  };
  for (const bool dbAnswers : {true, false}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (dbAnswers ? ", database answers" : ", database silent"));
      fmtest::TempDir dir;
      const std::string spool = dir.file("spool");
      const std::string crash = dir.mkdir("crash");
      std::string why;
      {
        Journal j;
        ASSERT_TRUE(j.open(spool, 1 << 26, 1, why)) << why;
        appendCommitted(j, 1, 20);
        if (c.fault == OlderCopy) {
          for (const char* f : {"journal.sqlite", "journal.sqlite-wal"}) copyFile(spool + "/" + f, crash + "/" + f);
        }
        appendCommitted(j, 21, 10);
        j.release(10, 10 * fmrecv::journalBytes(alarm(1)));
        if (c.fault == WalCut) {
          // A crash: the files as the running journal leaves them, once it witnessed its last commit.
          const auto until = std::chrono::steady_clock::now() + 10s;
          while (fmtest::readFile(spool + "/journal-epoch") != "0 30\n" && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
          }
          ASSERT_EQ(fmtest::readFile(spool + "/journal-epoch"), "0 30\n");
          for (const char* f : {"journal.sqlite", "journal.sqlite-wal", "journal-epoch"}) {
            copyFile(spool + "/" + f, crash + "/" + f);
          }
        }
      }
      std::string target = spool;
      switch (c.fault) {
        case Removed: ASSERT_EQ(::unlink((spool + "/journal.sqlite").c_str()), 0); break;
        case OlderCopy:
          for (const char* f : {"journal.sqlite", "journal.sqlite-wal"}) {
            ::rename((crash + "/" + f).c_str(), (spool + "/" + f).c_str());
          }
          break;
        case Truncated: ASSERT_EQ(::truncate((spool + "/journal.sqlite").c_str(), 0), 0); break;
        case WalCut:
          target = crash;
          ASSERT_GT(sizeOf(crash + "/journal.sqlite-wal"), 8192);
          ASSERT_EQ(::truncate((crash + "/journal.sqlite-wal").c_str(), sizeOf(crash + "/journal.sqlite-wal") / 2), 0);
          break;
      }
      fmtest::LogCapture log;
      Journal j;
      ASSERT_TRUE(j.open(target, 1 << 26, 1, why, false, dbAnswers ? answered(10) : silent())) << why;
      EXPECT_NE(lineWith(log, c.logged), "") << "no line with \"" << c.logged << "\"";
      const auto held = readAll(j);
      std::set<unsigned int> heldIds;
      for (const JournaledAlarm& e : held) {
        EXPECT_EQ(e.seq, e.alarm.alarmId) << "an entry kept its sequence";
        if (dbAnswers) {
          EXPECT_GT(e.seq, 10u) << "an entry the database holds came back";
        }
        heldIds.insert(e.alarm.alarmId);
      }
      if (c.fault == OlderCopy && dbAnswers) {
        EXPECT_EQ(heldIds, (std::set<unsigned int>{11, 12, 13, 14, 15, 16, 17, 18, 19, 20})) << "the copy's go on";
      }
      if (c.fault == WalCut) {
        // What the cut log still gives goes on; the rest is told lost, exactly.
        const std::string line = lineWith(log, "is damaged");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex("(\\d+) alarms recovered from it, up to (\\d+) lost"))) << line;
        const std::uint64_t highest = held.empty() ? 0 : held.back().seq;
        EXPECT_EQ(std::stoul(m[1]), held.size()) << line;
        EXPECT_EQ(std::stoul(m[2]), 30 - std::max<std::uint64_t>(highest, dbAnswers ? 10 : 0)) << line;
      }
      ASSERT_EQ(j.append(alarm(99)), Journal::Append::Accepted);
      ASSERT_TRUE(j.makeDurable(2s));
      std::vector<JournaledAlarm> fresh;
      ASSERT_TRUE(j.read(held.empty() ? 0 : held.back().seq, 10, fresh));
      ASSERT_EQ(fresh.size(), 1u);
      EXPECT_EQ(fresh[0].alarm.alarmId, 99u);
      if (dbAnswers) {
        EXPECT_EQ(fresh[0].seq, 31u) << "above everything handed out, and no further";
      } else {
        EXPECT_GE(fresh[0].seq >> fmrecv::kEpochShift, 1u) << "a fresh epoch";
        EXPECT_EQ(fresh[0].seq & ((1ull << fmrecv::kEpochShift) - 1), 1u);
        EXPECT_NE(lineWith(log, "go on in a fresh epoch"), "");
      }
      const auto aside = filesIn(target, "journal.sqlite.");
      EXPECT_EQ(!aside.empty(), c.aside) << (aside.empty() ? std::string("none") : aside.front());
    }
  }
}

// Each start without an answer from the database takes an epoch of its own, above those before.
TEST(JournalIdentity, EveryStartTheDatabaseDoesNotAnswerTakesAFreshEpoch) {
  fmtest::TempDir dir;
  std::string why;
  std::uint64_t last = 0;
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    Journal j;
    ASSERT_TRUE(j.open(dir.path(), 1 << 20, 1, why, false, start == 1 ? answered(0) : silent())) << why;
    ASSERT_EQ(j.append(alarm(start)), Journal::Append::Accepted);
    ASSERT_TRUE(j.makeDurable(2s));
    const auto got = readAll(j);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(start + 1));
    const std::uint64_t seq = got.back().seq;
    EXPECT_GT(seq, last);
    if (start == 1) {
      EXPECT_EQ(seq, last + 1) << "with the database's answer the epoch goes on";
    } else {
      EXPECT_GT(seq >> fmrecv::kEpochShift, last >> fmrecv::kEpochShift);
    }
    last = seq;
  }
  // Readers keep working: a sequence of the latest epoch fits a signed 64-bit column.
  EXPECT_LT(last, 1ull << 63);
  // The epoch kept beside the receiver id survives a journal that is lost whole.
  ASSERT_EQ(::unlink(dir.file("journal.sqlite").c_str()), 0);
  Journal j;
  ASSERT_TRUE(j.open(dir.path(), 1 << 20, 1, why, false, silent())) << why;
  ASSERT_EQ(j.append(alarm(9)), Journal::Append::Accepted);
  ASSERT_TRUE(j.makeDurable(2s));
  EXPECT_GT(readAll(j).back().seq >> fmrecv::kEpochShift, last >> fmrecv::kEpochShift);
}

// While it is open: the journal file removed, replaced, truncated, or its write-ahead log cut.
// It is noticed within a second, a new journal made with every entry held (from the files still
// open, or from memory), and nothing in between is lost.
TEST(JournalIdentity, FilesRemovedOrReplacedWhileOpenAreNoticedAndEverythingHeldGoesOn) {
  enum Fault { Removed, Replaced, Truncated, WalCut };
  struct {
    const char* name;
    Fault fault;
    const char* logged;
    const char* aside;
  } const kCases[] = {
      {"removed", Removed, "was removed while the receiver ran", "journal.sqlite.removed-"},
      {"replaced", Replaced, "was replaced while the receiver ran", "journal.sqlite.replaced-"},
      {"truncated", Truncated, "was truncated while the receiver ran", "journal.sqlite.damaged-"},
      {"write-ahead log cut", WalCut, "was cut (its write-ahead log truncated) while the receiver ran",
       "journal.sqlite.damaged-"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::TempDir dir;
    std::string why;
    fmtest::LogCapture log;
    {
      Journal j;
      ASSERT_TRUE(j.open(dir.path(), 1 << 26, 1, why)) << why;
      appendCommitted(j, 1, 40);
      j.release(5, 5 * fmrecv::journalBytes(alarm(1)));
      appendCommitted(j, 41, 10);
      const std::string file = dir.file("journal.sqlite");
      switch (c.fault) {
        case Removed: ASSERT_EQ(::unlink(file.c_str()), 0); break;
        case Replaced:
          dir.write("other", "not a journal");
          ASSERT_EQ(::rename(dir.file("other").c_str(), file.c_str()), 0);
          break;
        case Truncated: ASSERT_EQ(::truncate(file.c_str(), 0), 0); break;
        case WalCut: ASSERT_EQ(::truncate((file + "-wal").c_str(), 0), 0); break;
      }
      // Looked for every 0.4 s; the bound leaves room for a loaded machine.
      ASSERT_TRUE(waitFor(log, c.logged, 5s)) << "not noticed";
      EXPECT_NE(lineWith(log, "45 alarms held carried into it, 0 lost"), "") << lineWith(log, c.logged);
      appendCommitted(j, 51, 10);
      std::vector<JournaledAlarm> got;
      ASSERT_TRUE(j.read(5, 1000, got));  // where a delivery of 1..5 stands
      ASSERT_EQ(got.size(), 55u);
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].seq, i + 6);
        EXPECT_EQ(got[i].alarm.alarmId, i + 6);
      }
      EXPECT_EQ(j.takeLost(0, UINT64_MAX), 0u);
    }
    // The new journal is the one at the path: everything is there at the next start.
    Journal again;
    ASSERT_TRUE(again.open(dir.path(), 1 << 26, 1, why)) << why;
    EXPECT_EQ(again.entriesAtOpen(), 55u);
    EXPECT_EQ(readAll(again).front().seq, 6u);
    const auto aside = filesIn(dir.path(), c.aside);
    EXPECT_FALSE(aside.empty()) << "nothing moved aside as " << c.aside;
    if (c.fault == Replaced) {
      EXPECT_EQ(fmtest::readFile(dir.file(aside.front())), "not a journal") << "the stranger is kept as it was";
    }
  }
}

// More is held than memory keeps (32 MB) when the files are cut: what neither gives is lost,
// and told once, as many as were lost.
TEST(JournalIdentity, EntriesNeitherTheFilesNorMemoryHoldAreToldLostOnce) {
  fmtest::TempDir dir;
  std::string why;
  fmtest::LogCapture log;
  Journal j;
  ASSERT_TRUE(j.open(dir.path(), 1ull << 30, 1, why)) << why;
  constexpr unsigned int kHeld = 2400;  // 48 MB of 20 kB alarms
  for (unsigned int first = 1; first <= kHeld; first += 100) appendCommitted(j, first, 100, 20000);
  ASSERT_EQ(::truncate(dir.file("journal.sqlite").c_str(), 0), 0);
  ASSERT_EQ(::truncate(dir.file("journal.sqlite-wal").c_str(), 0), 0);
  ASSERT_TRUE(waitFor(log, "while the receiver ran", 3s));
  const auto got = readAll(j);
  std::uint64_t last = 0;
  for (const JournaledAlarm& e : got) {
    EXPECT_GT(e.seq, last);
    last = e.seq;
    EXPECT_EQ(e.alarm.alarmId, e.seq);
    EXPECT_EQ(e.alarm.extendInfo.size(), 20000u);
  }
  EXPECT_GE(got.size(), 1000u) << "memory held the last 32 MB";
  EXPECT_LT(got.size(), kHeld);
  const std::uint64_t lost = j.takeLost(0, UINT64_MAX);
  EXPECT_EQ(got.size() + lost, kHeld);
  EXPECT_NE(lineWith(log, std::to_string(lost) + " lost"), "");
  EXPECT_EQ(j.takeLost(0, UINT64_MAX), 0u) << "told once";
}

// After a restart with everything delivered, the delivery waits for new alarms instead of
// reading the journal again and again.
TEST(AlarmDelivery, DeliveryIsIdleAfterARestartWithEverythingDelivered) {
  class Sink : public fmrecv::AlarmDestination {
  public:
    bool open(std::string&) override { return true; }
    fmrecv::AlarmWriter::Outcome write(const std::vector<JournaledAlarm>& batch) override {
      fmrecv::AlarmWriter::Outcome out;
      out.committed = true;
      out.inserted = batch.size();
      return out;
    }
    void interrupt() override {}
  };
  auto factory = [](const std::string&) { return std::unique_ptr<fmrecv::AlarmDestination>(new Sink); };
  fmtest::TempDir dir;
  fmrecv::ReceiverSettings settings;
  settings.receiverId = "rx-idle";
  settings.spoolSyncMs = 1;
  std::string why;
  {
    fmrecv::AlarmDelivery store(factory);
    ASSERT_TRUE(store.start(settings, dir.path(), why)) << why;
    for (unsigned int id = 1; id <= 3; ++id) store.emit(alarm(id));
    ASSERT_TRUE(store.waitDelivered(5s));
    store.stop();
  }
  fmrecv::AlarmDelivery store(factory);
  ASSERT_TRUE(store.start(settings, dir.path(), why)) << why;
  std::this_thread::sleep_for(100ms);
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(600ms);
  EXPECT_LT(cpu() - before, 150ms) << "the delivery spins";
  store.emit(alarm(4));
  EXPECT_TRUE(store.waitDelivered(5s));
  EXPECT_EQ(store.counts().stored, 1u);
}

}  // namespace
