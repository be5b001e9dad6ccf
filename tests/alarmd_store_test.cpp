// fm_alarmd's own connection to the alarm database, on both backends: the stored alarms of
// several writers read in a final order (a row committed late is never skipped), one holder of
// the service's lock, and a batch committed whole with its cursor or not at all.
#include <gtest/gtest.h>

#include <memory>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "alarm_life.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "life_store.h"
#include "test_database.h"

namespace {

using fmtest::DbBackend;

class Store : public ::testing::TestWithParam<DbBackend> {
protected:
  void SetUp() override {
    FM_REQUIRE_BACKEND(GetParam());
    db = std::make_unique<fmtest::TestDatabase>(GetParam(), root);
    for (const char* f : {"db/alarm_schema.sql", "db/alarmd_schema.sql"}) db->execFile(f);
    if (GetParam() == DbBackend::PostgreSQL) {
      db->execFile("db/alarm_upgrade.postgresql.sql");
      db->execFile("db/alarmd_upgrade.postgresql.sql");
    }
    std::string why;
    ASSERT_TRUE(Ovixfmdb::DBSettings::load(Ovixfmdb::DBSettings::configFile(), settings, why)) << why;
  }

  std::unique_ptr<fmalarm::LifeStore> store() {
    return std::make_unique<fmalarm::LifeStore>(settings, std::make_shared<SACancelToken>());
  }

  // One stored alarm as a receiver writes it, on `conn` (inside the caller's transaction or not).
  void storeAlarm(SAConnection& conn, long long alarmId, int category, long long journalSeq) {
    SACommand cmd(&conn, "insert into " + db->prefix() +
                             "tbl_alarm (DevID, DevType, AlarmID, AlarmLevel, Category, AlarmType, NEFDN, FDN, OccurUtc, "
                             "OccurNeTime, OccurDst, ReceiverID, JournalSeq) values (7, 12, ?, 2, ?, 1, 'NE=7', 'NE=7/P=1', "
                             "100, 100, 0, 'r1', ?)");
    cmd.bind(1, alarmId).bind(2, category).bind(3, journalSeq);
    cmd.Execute();
  }

  std::vector<long long> read(fmalarm::LifeStore& s, const fmalarm::Cursor& from) {
    std::vector<fmalarm::StoredAlarm> out;
    s.readStored(from, 100, out);
    std::vector<long long> ids;
    for (const auto& a : out) ids.push_back(a.alarm.alarmId);
    return ids;
  }

  // The stored alarms after `from` once `n` are there. On PostgreSQL any transaction still
  // running on the server (another test's) holds the readable ones back for a moment.
  std::vector<fmalarm::StoredAlarm> readWhenThere(fmalarm::LifeStore& s, const fmalarm::Cursor& from, std::size_t n) {
    std::vector<fmalarm::StoredAlarm> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      s.readStored(from, 100, out);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }

  fmtest::InstallRoot root;
  std::unique_ptr<fmtest::TestDatabase> db;
  Ovixfmdb::DBSettings settings;
};

using Ids = std::vector<long long>;

TEST_P(Store, ARowCommittedLateIsReadInItsPlace) {
  auto first = db->connect();
  auto second = db->connect();
  auto s = store();
  // The first writer takes the lower AlarmSeq and commits last.
  first->Begin();
  storeAlarm(*first, 1001, 1, 1);
  if (GetParam() == DbBackend::PostgreSQL) {
    second->Begin();
    storeAlarm(*second, 1002, 1, 2);
    second->Commit();
    // Alarm 1002 is stored, but an older transaction may still store alarms before it.
    EXPECT_EQ(read(*s, {}), Ids{});
  }
  first->Commit();
  if (GetParam() == DbBackend::SQLite) storeAlarm(*second, 1002, 1, 2);
  const std::vector<fmalarm::StoredAlarm> out = readWhenThere(*s, {}, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].alarm.alarmId, 1001);
  EXPECT_EQ(out[1].alarm.alarmId, 1002);
  // From the first row on, only the second; from the second, nothing.
  EXPECT_EQ(read(*s, {out[0].txId, out[0].alarm.ref, 0}), Ids{1002});
  EXPECT_EQ(read(*s, {out[1].txId, out[1].alarm.ref, 0}), Ids{});
  EXPECT_EQ(out[1].alarm.first.utc, 100);
  EXPECT_EQ(out[1].alarm.receiverId, "r1");
}

TEST_P(Store, TransactionIdsOrderAsNumbers) {
  if (GetParam() != DbBackend::PostgreSQL) GTEST_SKIP() << "SQLite reads by rowid";
  // Transaction ids across a power of ten, whose texts sort the other way ("10" before "9"),
  // given as a writer's transactions of long ago would have them.
  auto conn = db->connect();
  for (int i = 1; i <= 4; ++i) {
    SACommand cmd(conn.get(), "insert into " + db->prefix() +
                                  "tbl_alarm (DevID, DevType, AlarmID, AlarmLevel, Category, AlarmType, NEFDN, FDN, "
                                  "OccurUtc, OccurNeTime, OccurDst, TxId) values (7, 12, ?, 2, 1, 1, 'NE=7', 'NE=7/P=1', "
                                  "100, 100, 0, ?::text::xid8)");
    cmd.bind(1, i).bind(2, std::to_string(7 + i));  // 8, 9, 10, 11
    cmd.Execute();
  }
  auto s = store();
  Ids all;
  for (const auto& a : readWhenThere(*s, {}, 4)) all.push_back(a.alarm.alarmId);
  EXPECT_EQ(all, (Ids{1, 2, 3, 4}));
  // One at a time along the cursor: each once, in order.
  Ids followed;
  fmalarm::Cursor cursor;
  for (int i = 0; i < 6; ++i) {
    std::vector<fmalarm::StoredAlarm> out;
    s->readStored(cursor, 1, out);
    if (out.empty()) break;
    followed.push_back(out[0].alarm.alarmId);
    cursor = {out[0].txId, out[0].alarm.ref, 0};
  }
  EXPECT_EQ(followed, (Ids{1, 2, 3, 4}));
}

TEST_P(Store, OneHolderOfTheLock) {
  auto a = store();
  auto b = store();
  std::string why;
  ASSERT_TRUE(a->tryLock(why)) << why;
  EXPECT_FALSE(b->tryLock(why));
  EXPECT_TRUE(a->tryLock(why));  // held already
  a->unlock();
  EXPECT_TRUE(b->tryLock(why));
  EXPECT_FALSE(a->tryLock(why));
  // The end of the holder (its connection, or its process's descriptor) ends the lock; the
  // server ends a session a moment after its connection closes.
  b.reset();
  bool taken = false;
  for (int i = 0; i < 100 && !taken; ++i) {
    taken = a->tryLock(why);
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(taken);
}

TEST_P(Store, ABatchIsCommittedWholeWithItsCursor) {
  auto conn = db->connect();
  for (int i = 1; i <= 3; ++i) storeAlarm(*conn, 1000 + i, 1, i);
  auto s = store();
  std::string why;
  ASSERT_TRUE(s->tryLock(why));
  fmalarm::Cursor cursor = s->loadCursor();
  EXPECT_EQ(cursor.alarmSeq, 0);
  const std::vector<fmalarm::StoredAlarm> stored = readWhenThere(*s, cursor, 3);
  ASSERT_EQ(stored.size(), 3u);
  fmalarm::AlarmBook book;
  std::vector<fmalarm::Change> changes;
  for (const auto& a : stored) book.apply(a, 500, changes);
  fmalarm::Cursor next{stored.back().txId, stored.back().alarm.ref, static_cast<long long>(changes.size())};

  // Without its cursor row the batch cannot be committed: nothing of it is kept.
  db->exec("delete from tbl_alarmd_cursor");
  EXPECT_THROW(s->commit(changes, next, 500, 0), SAException);
  const auto count = [&](const std::string& table) {
    SACommand cmd(conn.get(), "select count(*) from " + db->prefix() + table);
    cmd.Execute();
    cmd.FetchNext();
    return cmd.Field(1).asLong();
  };
  EXPECT_EQ(count("tbl_alarmd_alarm"), 0);
  EXPECT_EQ(count("tbl_alarmd_change"), 0);

  EXPECT_EQ(s->loadCursor().alarmSeq, 0);  // made again
  s->commit(changes, next, 500, 0);
  auto again = store();
  const fmalarm::Cursor c = again->loadCursor();
  EXPECT_EQ(c.alarmSeq, next.alarmSeq);
  EXPECT_EQ(c.txId, next.txId);
  EXPECT_EQ(c.changeSeq, 3);
  EXPECT_EQ(again->loadCurrent().size(), 3u);
  EXPECT_EQ(count("tbl_alarmd_change"), 3);
  EXPECT_EQ(read(*again, c), Ids{});
  EXPECT_EQ(again->newestStoredSeq(), next.alarmSeq);
}

TEST_P(Store, SeveralWritersEveryRowReadOnce) {
  // Writers in transactions of 50 rows, side by side, while the reader follows its cursor.
  constexpr int kWriters = 4, kTransactions = 40, kRows = 50;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto conn = db->connect(30000);
      for (int t = 0; t < kTransactions; ++t) {
        conn->Begin();
        for (int r = 0; r < kRows; ++r) storeAlarm(*conn, w * 100000 + t * kRows + r, 1, w * 100000 + t * kRows + r);
        conn->Commit();
      }
      ++done;
    });
  }
  auto s = store();
  std::map<long long, int> seen;
  fmalarm::Cursor cursor;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (static_cast<int>(seen.size()) < kWriters * kTransactions * kRows && std::chrono::steady_clock::now() < deadline) {
    std::vector<fmalarm::StoredAlarm> out;
    s->readStored(cursor, 70, out);
    for (const auto& a : out) ++seen[a.alarm.alarmId];
    if (!out.empty()) cursor = {out.back().txId, out.back().alarm.ref, 0};
  }
  for (auto& t : writers) t.join();
  std::vector<fmalarm::StoredAlarm> rest;
  s->readStored(cursor, 100000, rest);
  for (const auto& a : rest) ++seen[a.alarm.alarmId];
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kTransactions * kRows));
  for (const auto& e : seen) EXPECT_EQ(e.second, 1) << e.first;
}

INSTANTIATE_TEST_SUITE_P(Backends, Store, fmtest::kAllBackends, fmtest::BackendName());

}  // namespace
