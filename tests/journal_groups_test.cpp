// What a datagram made goes into the journal together or not at all, with an inform's key in
// the same commit; the keys of kept informs come back at the next start for the retransmission
// window, and a window restored from them answers a retransmission instead of dispatching it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <string>
#include <vector>

#include "informs.h"
#include "journal.h"
#include "journal_alarms.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using fmrecv::Journal;
using fmrecv::JournalBatch;
using fmrecv::JournaledAlarm;

std::vector<JournaledAlarm> readAll(Journal& j) {
  std::vector<JournaledAlarm> out;
  EXPECT_TRUE(j.read(0, 1000000, out));
  return out;
}

// Near the bound a group is kept whole or refused whole, single entries around it one by one;
// the keys of kept groups are taken, those of refused ones are not.
TEST(JournalGroups, AGroupIsKeptWholeOrRefusedWhole) {
  const std::uint64_t each = fmrecv::journalBytes(fmtest::journalAlarm(1));
  struct {
    const char* name;
    std::uint64_t room;            // the bound, in alarms
    std::vector<bool> kept;        // per group
    std::vector<unsigned> stored;  // alarm ids
  } const kCases[] = {
      {"everything fits", 10, {true, true}, {1, 2, 3, 4, 5, 6}},
      {"the second group does not fit whole", 4, {true, false}, {1, 2, 3, 6}},
      {"the first entry and the first group fit", 3, {true, false}, {1, 2, 3}},
      {"the first group does not fit, the single entry after it does", 2, {false, false}, {1, 6}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::TempDir dir;
    Journal j;
    std::string why;
    ASSERT_TRUE(j.open(dir.path(), c.room * each, 1, why)) << why;
    // 1 alone; group {2, 3} with key "a"; group {4, 5} with key "b"; 6 alone.
    JournalBatch batch;
    batch.add(fmtest::journalAlarm(1));
    const std::string a = "a", b = "b";
    batch.beginGroup();
    batch.add(fmtest::journalAlarm(2));
    batch.add(fmtest::journalAlarm(3));
    batch.endGroup(&a);
    batch.beginGroup();
    batch.add(fmtest::journalAlarm(4));
    batch.add(fmtest::journalAlarm(5));
    batch.endGroup(&b);
    batch.add(fmtest::journalAlarm(6));
    const fmrecv::AppendTally t = j.append(batch);
    ASSERT_EQ(batch.groupCount, 2u);
    EXPECT_EQ(batch.groups[0].kept, c.kept[0]);
    EXPECT_EQ(batch.groups[1].kept, c.kept[1]);
    EXPECT_EQ(t.accepted, c.stored.size());
    EXPECT_EQ(t.full, 6 - c.stored.size());
    ASSERT_TRUE(j.makeDurable(2s));
    std::vector<unsigned> ids;
    for (const JournaledAlarm& e : readAll(j)) ids.push_back(e.alarm.alarmId);
    EXPECT_EQ(ids, c.stored);
    j.close();
    Journal again;
    ASSERT_TRUE(again.open(dir.path(), 1 << 20, 1, why)) << why;
    std::vector<std::string> keys;
    for (const auto& k : again.informKeysAtOpen()) keys.push_back(k.first);
    std::vector<std::string> want;
    if (c.kept[0]) want.push_back("a");
    if (c.kept[1]) want.push_back("b");
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, want);
  }
}

// A key is committed with the entries of its group, and a group of no entries (an inform that
// made nothing) keeps its key too. Keys older than the window are not given back.
TEST(JournalGroups, KeysOfKeptInformsComeBackWithinTheWindowOnly) {
  fmtest::TempDir dir;
  std::string why;
  const std::string k1 = fmrecv::InformWindow::key("192.0.2.1", 11, "", "");
  const std::string k2 = fmrecv::InformWindow::key("192.0.2.1", 12, "80001f8880", "alice");
  {
    Journal j;
    ASSERT_TRUE(j.open(dir.path(), 1 << 20, 1000, why)) << why;  // a long interval: the commit is asked for
    JournalBatch batch;
    batch.beginGroup();
    batch.add(fmtest::journalAlarm(1));
    batch.endGroup(&k1);
    batch.beginGroup();
    batch.endGroup(&k2);
    j.append(batch);
    EXPECT_TRUE(batch.groups[0].kept);
    EXPECT_TRUE(batch.groups[1].kept);
    ASSERT_TRUE(j.makeDurable(2s));
  }
  // A key of an inform 61 s ago, as an earlier run left it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("journal.sqlite").c_str(), &db), SQLITE_OK);
  const std::string old = "insert into inform_key (key, at) values (x'6f6c64', " +
                          std::to_string(static_cast<long long>(std::time(nullptr)) - 61) + ")";
  EXPECT_EQ(sqlite3_exec(db, old.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  Journal j;
  ASSERT_TRUE(j.open(dir.path(), 1 << 20, 1, why)) << why;
  const long long now = static_cast<long long>(std::time(nullptr));
  ASSERT_EQ(j.informKeysAtOpen().size(), 2u);
  for (const auto& [key, at] : j.informKeysAtOpen()) {
    EXPECT_TRUE(key == k1 || key == k2);
    EXPECT_LE(now - at, 5);
  }
  // A window restored from them answers their retransmission (the first copy was kept).
  fmrecv::InformWindow w(fmrecv::kInformWindow);
  const auto t = fmrecv::InformWindow::Clock::now();
  for (const auto& [key, at] : j.informKeysAtOpen()) w.restore(key, t - std::chrono::seconds(now - at));
  bool answered = false;
  EXPECT_EQ(w.note(k1, t, answered), fmrecv::InformWindow::Retransmission);
  EXPECT_TRUE(answered);
  // The keys keep whole seconds, and a second may have turned since they were written: the window
  // restored may end up to a few seconds early, never late.
  EXPECT_EQ(w.note(k2, t + 50s, answered), fmrecv::InformWindow::Retransmission);
  EXPECT_EQ(w.note(k1, t + 61s, answered), fmrecv::InformWindow::New) << "past its window";
}

// While the journal cannot be written, makeDurable() says so at once rather than holding the
// receive thread for its time-out; a group appended then is refused whole, key and all.
TEST(JournalGroups, WhileFailingNothingIsKeptAndNobodyWaits) {
  fmtest::TempDir dir;
  Journal j;
  std::string why;
  ASSERT_TRUE(j.open(dir.path(), 1 << 20, 1, why)) << why;
  ASSERT_EQ(j.append(fmtest::journalAlarm(1)), Journal::Append::Accepted);
  ASSERT_TRUE(j.makeDurable(2s));
  // Writes past 1 MB fail, as on a full disk.
  fmtest::FileSizeLimit limit(1 << 20);
  ASSERT_TRUE(limit.set());
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (j.append(fmtest::journalAlarm(2, 20000)) != Journal::Append::Failing &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  JournalBatch batch;
  const std::string key = "k";
  batch.beginGroup();
  batch.add(fmtest::journalAlarm(3));
  batch.endGroup(&key);
  EXPECT_EQ(j.append(batch).failing, 1u);
  EXPECT_FALSE(batch.groups[0].kept);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(j.makeDurable(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

}  // namespace
