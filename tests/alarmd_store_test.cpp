// fm_alarmd's own connection to the alarm database, on both backends: the stored alarms of
// several writers read in a final order (a row committed late is never skipped), one holder of
// the service's lock, and a batch committed whole with its cursor or not at all.
#include <gtest/gtest.h>

#include <memory>
#include <chrono>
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

INSTANTIATE_TEST_SUITE_P(Backends, Store, fmtest::kAllBackends, fmtest::BackendName());

}  // namespace
