// fm_alarmd's remote-notify feeding, on both backends: register conditions read as the API's
// filter; each registration given the changes its condition selects, in order, from a cursor of
// its own that moves only past what a call reported delivered; a new registration's start; the
// changes a registration was not given kept by the change log, and those dropped said and counted;
// one blocked plug-in holding no other.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "change_feed.h"
#include "life_store.h"
#include "notifier.h"
#include "notify_condition.h"
#include "test_database.h"

namespace {

using fmtest::DbBackend;
using Seqs = std::vector<long long>;

// ---- Register conditions ----

struct Cond {
  std::string field, second;
  std::vector<std::string> values;
  bool operator==(const Cond& o) const { return field == o.field && second == o.second && values == o.values; }
};

std::vector<Cond> condsOf(const fmalarm::AlarmQuery& q) {
  std::vector<Cond> out;
  for (const auto& c : q.conds) out.push_back({c.fieldName(), c.secondName(), c.values()});
  return out;
}

TEST(ParseNotifyCondition, TheApiFilterAsAQueryString) {
  const struct {
    const char* name;
    const char* text;
    std::vector<Cond> conds;
  } kCases[] = {
      {"empty: every change, every status", "", {}},
      {"levels, no status asked for", "level=critical,major", {{"ALARM_LEVEL", "PARAM", {"1", "2"}}}},
      {"two words in filter order", "alarmid=1002,1001&device=7",
       {{"DEV_ID", "PARAM", {"7"}}, {"ALARM_ID", "PARAM", {"1001", "1002"}}}},
      {"status: the current view's flags", "status=active", {{"ALARM_STATUS", "PARAM", {"1", "2"}}}},
      {"view: the statuses of that view", "view=history", {{"ALARM_STATUS", "PARAM", {"4"}}}},
      {"percent-encoded value", "fdn=NE%3D7%26x/B", {{"OBJECT_FDN", "PREFIX", {"NE=7&x/B"}}}},
      {"the library's northbound filter", "nb=1", {{"NBALM_FILT_FLAG", "PARAM", {"2", "0"}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmalarm::AlarmQuery q;
    fmalarm::FilterError e;
    ASSERT_TRUE(fmalarm::parseNotifyCondition(c.text, q, e)) << e.parameter << ": " << e.reason;
    EXPECT_EQ(condsOf(q), c.conds);
  }
}

TEST(ParseNotifyCondition, ErrorCases) {
  const struct {
    const char* text;
    const char* parameter;  // what the error names
  } kCases[] = {
      {"limit=5", "limit"},                 // pages belong to queries
      {"cursor=9", "cursor"},
      {"view=stored", "view"},              // the receivers' alarms make no changes
      {"level=9", "level"},                 // the library's check refuses the level
      {"colour=red", "colour"},             // no such word
      {"level", "level"},                   // not a pair
      {"=1", "=1"},
      {"fdn=NE%3", "fdn"},                  // a % without two hexadecimal digits
      {"fdn=%zz", "fdn"},
      {"level=1&", ""},                     // a trailing & would hide a word cut off
      {"level=1&&device=7", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    fmalarm::AlarmQuery q;
    fmalarm::FilterError e;
    EXPECT_FALSE(fmalarm::parseNotifyCondition(c.text, q, e));
    EXPECT_EQ(e.parameter, c.parameter) << e.reason;
  }
  fmalarm::AlarmQuery q;
  fmalarm::FilterError e;
  EXPECT_FALSE(fmalarm::parseNotifyCondition("fdn=" + std::string(1100, 'x'), q, e));
  EXPECT_EQ(e.reason, "longer than 1024 bytes");
}

// ---- Feeding ----

// What the plug-in functions of these tests were given, and how they answer.
struct Script {
  struct Answer {
    int result;
    unsigned int delivered;
    const char* why;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Seqs> calls;
  std::vector<long long> floors;    // NotifyManager::floor() seen inside each call
  std::deque<Answer> answers;       // then: delivered
  std::vector<std::string> kinds;   // change kind of each record given
  std::vector<long long> levels;
  bool block = false;               // a call waits while set
  fmalarm::NotifyManager* manager = nullptr;

  void reset() {
    std::lock_guard<std::mutex> g(lock);
    calls.clear();
    floors.clear();
    answers.clear();
    kinds.clear();
    levels.clear();
    block = false;
    manager = nullptr;
  }
  Seqs given() {
    std::lock_guard<std::mutex> g(lock);
    Seqs all;
    for (const Seqs& c : calls) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
};

Script g_first, g_second;

int answer(Script& s, fmnotify::NotifyBatch* batch) {
  std::unique_lock<std::mutex> g(s.lock);
  s.changed.wait(g, [&] { return !s.block; });
  Seqs seqs;
  for (unsigned int i = 0; i < batch->count; ++i) {
    seqs.push_back(batch->records[i].changeSeq);
    s.kinds.push_back(batch->records[i].changeKind);
    s.levels.push_back(batch->records[i].level);
  }
  s.calls.push_back(seqs);
  s.floors.push_back(s.manager != nullptr ? s.manager->floor() : -1);
  int result = fmnotify::kNotifyDelivered;
  if (!s.answers.empty()) {
    const Script::Answer a = s.answers.front();
    s.answers.pop_front();
    result = a.result;
    batch->delivered = a.delivered;
    std::snprintf(batch->why, sizeof batch->why, "%s", a.why);
  }
  s.changed.notify_all();
  return result;
}

int notifyFirst(fmnotify::NotifyBatch* batch) { return answer(g_first, batch); }
int notifySecond(fmnotify::NotifyBatch* batch) { return answer(g_second, batch); }

class Feeding : public ::testing::TestWithParam<DbBackend> {
protected:
  void SetUp() override {
    FM_REQUIRE_BACKEND(GetParam());
    db = std::make_unique<fmtest::TestDatabase>(GetParam(), root);
    for (const char* f : {"db/alarm_schema.sql", "db/alarmd_schema.sql"}) db->execFile(f);
    std::string why;
    ASSERT_TRUE(Ovixfmdb::DBSettings::load(Ovixfmdb::DBSettings::configFile(), dbSettings, why)) << why;
    settings.notifyBatch = 5;
    settings.notifyRetryMaxMs = 100;
    g_first.reset();
    g_second.reset();
  }
  void TearDown() override {
    if (manager) manager->stop();
  }

  // Changes from+1..to, one new alarm each, level 1 for the odd ones and 2 for the even, as
  // the processing commits them; then the feed knows of them.
  void commitChanges(long long from, long long to) {
    std::string sql;
    for (long long i = from + 1; i <= to; ++i) {
      const std::string n = std::to_string(i), level = i % 2 == 1 ? "1" : "2";
      sql += "insert into " + db->prefix() + "tbl_alarmd_alarm (AlarmRef, DevID, DevType, AlarmID, AlarmLevel, Category, "
             "AlarmType, NEFDN, FDN, Status, FirstUtc, FirstNeTime, FirstDst, LastUtc, LastNeTime, LastDst, LastAlarmSeq) "
             "values (" + n + ", 7, 12, 1001, " + level + ", 1, 1, 'NE=7', 'NE=7/P=" + n + "', 1, 100, 100, 0, 100, 100, 0, " +
             n + ");\n";
      sql += "insert into " + db->prefix() + "tbl_alarmd_change (ChangeSeq, ChangeKind, AlarmRef, ChangeUtc, Status, "
             "RepeatCount, LastUtc, LastNeTime, LastDst, LastAlarmSeq) values (" + n + ", 'raise', " + n +
             ", 100, 1, 1, 100, 100, 0, " + n + ");\n";
    }
    db->exec(sql);
    feed.publish(to);
  }

  void startWith(const std::vector<std::pair<std::string, fmnotify::NotifyFunc>>& regs, long long activeFrom = 0) {
    if (manager) manager->stop();
    from = activeFrom;
    manager = std::make_unique<fmalarm::NotifyManager>(settings, dbSettings, feed,
                                                       fmalarm::ProcessingRole{[] { return true; }, [this] { return from.load(); }});
    for (const auto& r : regs) manager->add("libtest.so", r.first, r.second);
    g_first.manager = g_second.manager = manager.get();
    manager->start();
  }

  long long storedCursor(const std::string& condition) {
    auto conn = db->connect();
    SACommand cmd(conn.get(), "select LastChangeSeq from " + db->prefix() +
                                  "tbl_alarmd_notify where PlugIn = 'libtest.so' and RegCondition = ? and Ordinal = 1");
    cmd.bind(1, condition);
    cmd.Execute();
    return cmd.FetchNext() ? cmd.Field(1).asLong() : -1;
  }

  // Until the registration of `condition` stands at change `seq` in the database.
  void waitCursor(const std::string& condition, long long seq) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (storedCursor(condition) != seq && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(storedCursor(condition), seq) << condition;
  }

  fmalarm::NotifierStats statsOf(const std::string& condition) {
    for (const auto& s : manager->stats()) {
      if (s.key.condition == condition) return s;
    }
    return {};
  }

  fmtest::InstallRoot root;
  std::unique_ptr<fmtest::TestDatabase> db;
  Ovixfmdb::DBSettings dbSettings;
  fmalarm::AlarmdSettings settings;
  fmalarm::ChangeFeed feed;
  std::atomic<long long> from{0};
  std::unique_ptr<fmalarm::NotifyManager> manager;
};

Seqs odd(long long from, long long to) {
  Seqs out;
  for (long long i = from; i <= to; ++i) {
    if (i % 2 == 1) out.push_back(i);
  }
  return out;
}

TEST_P(Feeding, GivesWhatItsConditionSelectsInOrderOnceAndKeepsItsPlace) {
  commitChanges(0, 23);
  startWith({{"level=critical", notifyFirst}});
  waitCursor("level=critical", 23);
  EXPECT_EQ(g_first.given(), odd(1, 23));
  // Five changes are read at a time: their critical ones make one call.
  EXPECT_EQ(g_first.calls.front(), (Seqs{1, 3, 5}));
  EXPECT_EQ(std::count(g_first.kinds.begin(), g_first.kinds.end(), "raise"), 12);
  EXPECT_EQ(std::count(g_first.levels.begin(), g_first.levels.end(), 1), 12);
  const fmalarm::NotifierStats s = statsOf("level=critical");
  EXPECT_EQ(s.delivered, 12u);
  EXPECT_EQ(s.failures, 0u);
  EXPECT_EQ(s.cursor, 23);
  EXPECT_EQ(s.lag, 0);
  EXPECT_GT(s.lastSuccessUtc, 0);

  // Started again (as after a restart, a later activation or not): from where it stood.
  g_first.reset();
  commitChanges(23, 30);
  startWith({{"level=critical", notifyFirst}}, 30);
  waitCursor("level=critical", 30);
  EXPECT_EQ(g_first.given(), odd(24, 30));
}

TEST_P(Feeding, AFailedCallIsMadeAgainWithTheSameRecordsAndOnlyDeliveredOnesCount) {
  commitChanges(0, 5);
  // Down; then the first two delivered and the rest not; then a result it does not know (a
  // failure); then all.
  g_first.answers = {{fmnotify::kNotifyRetry, 0, "down"}, {fmnotify::kNotifyRetry, 2, "half"}, {7, 0, "odd"}};
  startWith({{"", notifyFirst}});
  waitCursor("", 5);
  EXPECT_EQ(g_first.calls, (std::vector<Seqs>{{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {3, 4, 5}, {3, 4, 5}}));
  // A partial call moves the cursor past what it delivered, and no further.
  EXPECT_EQ(g_first.floors, (Seqs{0, 0, 2, 2}));
  const fmalarm::NotifierStats s = statsOf("");
  EXPECT_EQ(s.failures, 3u);
  EXPECT_EQ(s.delivered, 5u);
  EXPECT_EQ(s.lastError, "");
}

TEST_P(Feeding, ANewRegistrationStartsAfterActivationOrWhereItsOldConditionStood) {
  commitChanges(0, 10);
  startWith({{"level=critical", notifyFirst}}, 6);  // became active with change 6 committed
  waitCursor("level=critical", 10);
  EXPECT_EQ(g_first.given(), odd(7, 10));
  manager->stop();

  // The plug-in's condition changed while changes 11..14 came: the new one goes on from where
  // the old one stood, and the old row goes.
  commitChanges(10, 14);
  g_first.reset();
  startWith({{"level=major", notifyFirst}}, 14);
  waitCursor("level=major", 14);
  EXPECT_EQ(g_first.given(), (Seqs{12, 14}));
  EXPECT_EQ(storedCursor("level=critical"), -1);
}

TEST_P(Feeding, ChangesDroppedBeforeTheyWereGivenAreCountedAndPassed) {
  commitChanges(0, 12);
  db->exec("insert into " + db->prefix() + "tbl_alarmd_notify (PlugIn, RegCondition, Ordinal, LastChangeSeq) values "
           "('libtest.so', '', 1, 3); delete from " + db->prefix() + "tbl_alarmd_change where ChangeSeq <= 8;");
  startWith({{"", notifyFirst}}, 12);
  waitCursor("", 12);
  EXPECT_EQ(g_first.given(), (Seqs{9, 10, 11, 12}));
  EXPECT_EQ(statsOf("").skipped, 5u);
}

TEST_P(Feeding, OneBlockedPlugInHoldsNoOther) {
  commitChanges(0, 6);
  g_second.block = true;
  startWith({{"", notifyFirst}, {"level=major", notifySecond}});
  waitCursor("", 6);
  EXPECT_EQ(g_first.given(), (Seqs{1, 2, 3, 4, 5, 6}));
  // The blocked one holds the change log for what it has not been given.
  EXPECT_EQ(manager->floor(), 0);
  {
    std::lock_guard<std::mutex> g(g_second.lock);
    g_second.block = false;
  }
  g_second.changed.notify_all();
  waitCursor("level=major", 6);
  EXPECT_EQ(g_second.given(), (Seqs{2, 4, 6}));
  EXPECT_EQ(manager->floor(), 6);
}

TEST_P(Feeding, ARowWhoseConditionIsRefusedIsNeverCalledAndHoldsNothing) {
  commitChanges(0, 6);
  startWith({{"level=9", notifyFirst}, {"", notifySecond}});
  waitCursor("", 6);
  EXPECT_EQ(g_second.given(), (Seqs{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(g_first.given().empty());
  EXPECT_EQ(storedCursor("level=9"), -1);
  // Only the running registration holds the change log.
  EXPECT_EQ(manager->floor(), 6);
  const nlohmann::json status = manager->statusJson();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0]["condition"], "level=9");
  EXPECT_EQ(status[0]["called"], false);
  EXPECT_EQ(status[0]["refused"], "register condition \"level=9\": level: 9 is not a valid alarm level");
  EXPECT_EQ(status[1]["called"], true);
  EXPECT_EQ(status[1]["cursor"], 6);
}

INSTANTIATE_TEST_SUITE_P(Backends, Feeding, fmtest::kAllBackends, fmtest::BackendName());

// ---- The change log's retention ----

class Retention : public ::testing::TestWithParam<DbBackend> {};

TEST_P(Retention, NoChangeAboveThePruneLimitIsDropped) {
  FM_REQUIRE_BACKEND(GetParam());
  fmtest::InstallRoot root;
  fmtest::TestDatabase db(GetParam(), root);
  for (const char* f : {"db/alarm_schema.sql", "db/alarmd_schema.sql"}) db.execFile(f);
  Ovixfmdb::DBSettings settings;
  std::string why;
  ASSERT_TRUE(Ovixfmdb::DBSettings::load(Ovixfmdb::DBSettings::configFile(), settings, why)) << why;
  fmalarm::LifeStore store(settings, std::make_shared<SACancelToken>());
  ASSERT_TRUE(store.tryLock(why)) << why;
  fmalarm::Cursor cursor = store.loadCursor();
  const auto commit = [&](long long changes, long long pruneLimit) {
    std::vector<fmalarm::Change> batch;
    for (long long i = 1; i <= changes; ++i) {
      fmalarm::Change c;
      c.alarm.ref = cursor.changeSeq + i;
      c.alarm.status = 6;
      c.kind = fmalarm::ChangeKind::Event;
      batch.push_back(c);
    }
    cursor.changeSeq += changes;
    cursor.alarmSeq = cursor.changeSeq;
    store.commit(batch, cursor, 100, 10, pruneLimit);
  };
  const auto oldest = [&] {
    auto conn = db.connect();
    SACommand cmd(conn.get(), "select min(ChangeSeq) from " + db.prefix() + "tbl_alarmd_change");
    cmd.Execute();
    cmd.FetchNext();
    return cmd.Field(1).asLong();
  };
  commit(1500, 1200);  // a registration at change 1200: only the ten newest would be kept otherwise
  EXPECT_EQ(oldest(), 1201);
  commit(1500, LLONG_MAX);
  EXPECT_EQ(oldest(), 2991);
}

INSTANTIATE_TEST_SUITE_P(Backends, Retention, fmtest::kAllBackends, fmtest::BackendName());

}  // namespace
