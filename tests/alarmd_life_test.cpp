// The life of an alarm in fm_alarmd's AlarmBook: raise, repeat, clear by notice under each
// ClearStrategy, events, and the operators' actions with the transitions they may make.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alarm_life.h"
#include "fm_trapfaultapi/dalv_tools.h"

namespace {

using fmalarm::Action;
using fmalarm::ActionOutcome;
using fmalarm::AlarmBook;
using fmalarm::Change;
using fmalarm::ChangeKind;
using fmalarm::StoredAlarm;

constexpr long long kNow = 1767225600;  // 2026-01-01 00:00:00 UTC

// Device type 12: alarm 1001 cleared by its notice, 1002 only by an operator, 1003 with a
// strategy the service does not know; 1004 has no configuration at all.
std::shared_ptr<fmalarm::AlarmConfig> config() {
  // The outer key is the device type and the inner one the alarm id. stored() gives its alarms
  // type 12 as well, and the two must agree, or the tests would meet every alarm as one without
  // configuration.
  auto c = std::make_shared<fmalarm::AlarmConfig>();
  const auto add = [&c](unsigned id, int strategy, const char* name) {
    AlmStaticConStrc a;
    a.GroupID = 12;
    a.AlarmID = id;
    a.ClearStrategy = static_cast<uint8_t>(strategy);
    a.AlarmName = name;
    (*c)[12][id] = a;
  };
  add(1001, 1, "Link down");
  add(1002, 0, "Board removed");
  add(1003, 7, "Fan stopped");
  return c;
}

// A stored alarm numbered `seq` of device 7.
StoredAlarm stored(long long seq, long long alarmId, int category, const std::string& fdn = "NE=7/Port=1") {
  StoredAlarm s;
  s.txId = 0;
  // The same number serves as the alarm's ref and, further down, as its lastSeq. A test can
  // therefore look up a raised alarm with find(seq) and tell which stored alarm last touched it.
  s.alarm.ref = seq;
  s.alarm.devId = 7;
  s.alarm.devType = 12;
  s.alarm.alarmId = alarmId;
  s.alarm.level = 2;
  s.alarm.category = category;
  s.alarm.type = 1;
  s.alarm.neFdn = "NE=7";
  s.alarm.fdn = fdn;
  // The times carry the number too: seq 4 occurs at UTC 1004 and at NE time 29804, eight hours
  // (28800 s) ahead, with no daylight saving. Expected values such as 1004 or 1011 below come from
  // this sum.
  s.alarm.first = {1000 + seq, 1000 + seq + 28800, 0};
  s.alarm.last = s.alarm.first;
  s.alarm.lastSeq = seq;
  return s;
}

// Joins the kinds in order with single spaces, so that one string comparison checks how many
// changes there were, what they were and their order. No changes give an empty string.
std::string kinds(const std::vector<Change>& changes) {
  std::string out;
  for (const Change& c : changes) out += std::string(out.empty() ? "" : " ") + fmalarm::changeKindName(c.kind);
  return out;
}

class Book : public ::testing::Test {
protected:
  // The callback records each strategy the book reports as unknown. The configuration has to be
  // set before the first alarm is applied, since the outcome of a notice depends on it.
  Book() : book([this](long long type, long long id, int strategy) { reports.push_back({type, id, strategy}); }) {
    book.setConfig(config());
  }
  // One vector collects the changes of all the alarms given, and the book itself keeps its state
  // between calls. A test may therefore split a sequence over several calls and look at each
  // part's changes alone.
  std::vector<Change> apply(const std::vector<StoredAlarm>& alarms) {
    std::vector<Change> out;
    for (const StoredAlarm& a : alarms) book.apply(a, kNow, out);
    return out;
  }
  ActionOutcome act(Action a, long long ref, std::string* why = nullptr) {
    std::string w;
    // Emptied first, so that afterwards `last` holds the changes of this action alone; a refused
    // action must leave it empty. The action's time is kNow + 5, which sets it apart from the kNow
    // given to apply().
    last.clear();
    const ActionOutcome o = book.act(a, ref, "alice", kNow + 5, last, w);
    if (why != nullptr) *why = w;
    return o;
  }
  struct Report {
    long long type, id;
    int strategy;
  };
  // Declared before `book`, whose callback writes here: members are built in this order and
  // destroyed in reverse, so the vector outlives the book that may report into it.
  std::vector<Report> reports;
  AlarmBook book;
  std::vector<Change> last;
};

TEST_F(Book, RaiseRepeatsKeepFirstAndLastOccurrence) {
  // All four share device, alarm id and FDN, so they are one alarm, kept under the ref of the
  // first. Its first time stays at 1001 while the last time and lastSeq move on to the fourth.
  const auto changes = apply({stored(1, 1001, 1), stored(2, 1001, 1), stored(3, 1001, 1), stored(4, 1001, 1)});
  EXPECT_EQ(kinds(changes), "raise repeat repeat repeat");
  const fmalarm::AlarmRow* a = book.find(1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(book.size(), 1u);
  EXPECT_EQ(a->status, fmalarm::kStatusActive);
  EXPECT_EQ(a->count, 4);
  EXPECT_EQ(a->first.utc, 1001);
  EXPECT_EQ(a->first.neTime, 1001 + 28800);
  EXPECT_EQ(a->last.utc, 1004);
  EXPECT_EQ(a->lastSeq, 4);
  EXPECT_EQ(a->name, "Link down");  // stored without a name: the configured one
  // The change carries the alarm as it stands after the repeat, with the count already raised.
  EXPECT_EQ(changes.back().alarm.count, 4);
  // Another object, another alarm id: alarms of their own.
  EXPECT_EQ(kinds(apply({stored(5, 1001, 1, "NE=7/Port=2"), stored(6, 1002, 1)})), "raise raise");
  EXPECT_EQ(book.size(), 3u);
}

TEST_F(Book, NoticeClearsByClearStrategy) {
  const struct {
    const char* name;
    long long alarmId;
    const char* changes;   // of the raise and then the notice
    int status;            // of the alarm afterwards
    const char* reason;    // of the event the notice became, "" for none
  } kCases[] = {
      {"strategy 1: the notice clears", 1001, "raise clear", fmalarm::kStatusCleared, ""},
      {"strategy 0: only an operator clears", 1002, "raise event", fmalarm::kStatusActive, "not_clearable"},
      {"an unknown strategy acts as 0", 1003, "raise event", fmalarm::kStatusActive, "not_clearable"},
      {"no configuration: the notice clears", 1004, "raise clear", fmalarm::kStatusCleared, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case uses refs 10 and 11 again on the same object, so an alarm left by the case before
    // would turn the raise into a repeat. `reports` is not emptied, as it is checked over all the
    // cases at the end.
    book.clear();
    const auto changes = apply({stored(10, c.alarmId, 1), stored(11, c.alarmId, 2)});
    EXPECT_EQ(kinds(changes), c.changes);
    ASSERT_NE(book.find(10), nullptr);
    EXPECT_EQ(book.find(10)->status, c.status);
    // An expected reason means that the notice could not clear: it becomes an event under its own
    // ref 11, pointing through relatedRef to alarm 10, which stays active. An empty one means that
    // it cleared alarm 10.
    if (*c.reason != '\0') {
      EXPECT_EQ(changes.back().alarm.ref, 11);
      EXPECT_EQ(changes.back().alarm.status, fmalarm::kStatusEvent);
      EXPECT_EQ(changes.back().alarm.reason, c.reason);
      EXPECT_EQ(changes.back().alarm.relatedRef, 10);
    } else {
      // The clear time is the notice's own occurrence, 1000 + 11, and not the kNow at which it was
      // applied.
      EXPECT_EQ(book.find(10)->clear.utc, 1011);
      EXPECT_EQ(book.find(10)->clearSeq, 11);
    }
  }
  // Alarm 1003 alone accounts for the entry: strategies 0 and 1 and the missing configuration of
  // 1004 are no cause for a report.
  ASSERT_EQ(reports.size(), 1u);  // told once, not at every notice
  EXPECT_EQ(reports[0].id, 1003);
  EXPECT_EQ(reports[0].strategy, 7);
}

TEST_F(Book, EventsAndUnmatchedNotices) {
  // Category 1 raises and 2 is the clearing notice. Here a notice with nothing to clear, a
  // category 3 and an unknown category 9 each become an event with its own reason, and none of
  // them enters the book.
  const auto changes = apply({stored(1, 1001, 2), stored(2, 1002, 3), stored(3, 1002, 9)});
  EXPECT_EQ(kinds(changes), "event event event");
  EXPECT_EQ(changes[0].alarm.reason, "unmatched");
  EXPECT_EQ(changes[1].alarm.reason, "event");
  EXPECT_EQ(changes[1].alarm.name, "Board removed");
  EXPECT_EQ(changes[2].alarm.reason, "category");
  EXPECT_EQ(book.size(), 0u);
  // A second notice for a cleared alarm matches nothing active.
  EXPECT_EQ(kinds(apply({stored(4, 1001, 1), stored(5, 1001, 2), stored(6, 1001, 2)})), "raise clear event");
}

TEST_F(Book, RaiseAfterClearIsANewAlarm) {
  // The cleared alarm 1 is still in the book when the same fault returns, but only an uncleared
  // alarm takes repeats. The fault gets ref 3 and counts from 1 again, and alarm 1 keeps its
  // cleared status.
  EXPECT_EQ(kinds(apply({stored(1, 1001, 1), stored(2, 1001, 2), stored(3, 1001, 1)})), "raise clear raise");
  EXPECT_EQ(book.find(1)->status, fmalarm::kStatusCleared);
  EXPECT_EQ(book.find(3)->status, fmalarm::kStatusActive);
  EXPECT_EQ(book.find(3)->count, 1);
}

TEST_F(Book, ActionTransitions) {
  // From each status, each action: the outcome, the status after it (4: the history, gone from
  // the book) and the change it made.
  const struct {
    // Acknowledging and clearing may come in either order: the second of the two takes the alarm
    // to the history. Repeating an action, or undoing an acknowledgement that was never made, is a
    // Conflict and leaves the status alone.
    const char* name;
    std::vector<Action> before;  // actions that bring the alarm to the status tested
    bool clearedByNotice;
    Action action;
    ActionOutcome outcome;
    int status;
  } kCases[] = {
      {"ack active", {}, false, Action::Ack, ActionOutcome::Done, fmalarm::kStatusAcknowledged},
      {"ack acknowledged", {Action::Ack}, false, Action::Ack, ActionOutcome::Conflict, fmalarm::kStatusAcknowledged},
      {"ack cleared: history", {}, true, Action::Ack, ActionOutcome::Done, fmalarm::kStatusHistory},
      {"unack acknowledged", {Action::Ack}, false, Action::Unack, ActionOutcome::Done, fmalarm::kStatusActive},
      {"unack active", {}, false, Action::Unack, ActionOutcome::Conflict, fmalarm::kStatusActive},
      {"unack cleared", {}, true, Action::Unack, ActionOutcome::Conflict, fmalarm::kStatusCleared},
      {"clear active", {}, false, Action::Clear, ActionOutcome::Done, fmalarm::kStatusCleared},
      {"clear acknowledged: history", {Action::Ack}, false, Action::Clear, ActionOutcome::Done, fmalarm::kStatusHistory},
      {"clear cleared", {}, true, Action::Clear, ActionOutcome::Conflict, fmalarm::kStatusCleared},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    book.clear();
    // Alarm 1001 has ClearStrategy 1, which the cases cleared by notice rely on; with 1002 the
    // notice below would only make an event.
    apply({stored(1, 1001, 1)});
    if (c.clearedByNotice) apply({stored(2, 1001, 2)});
    // Asserted, since a failed preparation would test the action from the wrong status.
    for (Action a : c.before) ASSERT_EQ(act(a, 1), ActionOutcome::Done);
    std::string why;
    EXPECT_EQ(act(c.action, 1, &why), c.outcome);
    // A done action makes exactly one change and gives no reason; a refused one makes none and
    // must say why.
    if (c.outcome == ActionOutcome::Done) {
      ASSERT_EQ(last.size(), 1u);
      EXPECT_EQ(last[0].alarm.status, c.status);
      EXPECT_TRUE(why.empty());
    } else {
      EXPECT_TRUE(last.empty());
      EXPECT_FALSE(why.empty());
    }
    // An alarm that reaches the history leaves the book, so its final status can be read only from
    // the change checked above.
    if (c.status == fmalarm::kStatusHistory) {
      EXPECT_EQ(book.find(1), nullptr);
    } else {
      ASSERT_NE(book.find(1), nullptr);
      EXPECT_EQ(book.find(1)->status, c.status);
    }
  }
  // A ref that is not in the book is NotFound, which callers can tell from the Conflict of a known
  // alarm in the wrong status.
  EXPECT_EQ(act(Action::Ack, 99), ActionOutcome::NotFound);
}

TEST_F(Book, OperatorsAreKept) {
  apply({stored(1, 1002, 1)});
  ASSERT_EQ(act(Action::Ack, 1), ActionOutcome::Done);
  EXPECT_EQ(last[0].alarm.ackedBy, "alice");
  EXPECT_EQ(last[0].alarm.ackUtc, kNow + 5);
  ASSERT_EQ(act(Action::Unack, 1), ActionOutcome::Done);
  // Taking the acknowledgement back wipes both the operator and the time, so the alarm looks as if
  // it had never been acknowledged.
  EXPECT_EQ(last[0].alarm.ackedBy, "");
  EXPECT_EQ(last[0].alarm.ackUtc, 0);
  // An operator clears what the notice may not; the next fault raises a new alarm.
  ASSERT_EQ(act(Action::Clear, 1), ActionOutcome::Done);
  EXPECT_EQ(last[0].alarm.clearedBy, "alice");
  EXPECT_EQ(last[0].alarm.clear.utc, kNow + 5);
  // No notice cleared it, so there is no sequence number to keep; compare the 11 that a clearing
  // notice leaves in NoticeClearsByClearStrategy.
  EXPECT_EQ(last[0].alarm.clearSeq, 0);
  EXPECT_EQ(kinds(apply({stored(2, 1002, 1)})), "raise");
}

TEST_F(Book, LoadedAlarmsGoOnWhereTheyWere) {
  apply({stored(1, 1001, 1), stored(2, 1002, 1)});
  ASSERT_EQ(act(Action::Ack, 2), ActionOutcome::Done);
  // Copies of the rows, as a store would hand them back, so the second book shares nothing with
  // the first.
  std::vector<fmalarm::AlarmRow> rows = {*book.find(1), *book.find(2)};
  AlarmBook again;
  again.setConfig(config());
  again.load(rows);
  std::vector<Change> out;
  // The loaded rows must be matched by device, alarm id and object just as applied ones are:
  // number 3 joins alarm 1 and raises its count to 2.
  again.apply(stored(3, 1001, 1), kNow, out);   // a repeat of the loaded alarm 1
  again.apply(stored(4, 1002, 2), kNow, out);   // not clearable: an event
  again.apply(stored(5, 1001, 2), kNow, out);   // clears 1
  EXPECT_EQ(kinds(out), "repeat event clear");
  EXPECT_EQ(again.find(1)->count, 2);
  // The notice for 1002 became an event, so the acknowledgement made in the first book still
  // stands.
  EXPECT_EQ(again.find(2)->status, fmalarm::kStatusAcknowledged);
  const auto counts = again.countsByStatusAndLevel();
  // The key is status, then level; stored() gives every alarm level 2. The events are not counted,
  // as they never enter the book.
  EXPECT_EQ(counts.at({fmalarm::kStatusCleared, 2}), 1);
  EXPECT_EQ(counts.at({fmalarm::kStatusAcknowledged, 2}), 1);
}

}  // namespace
