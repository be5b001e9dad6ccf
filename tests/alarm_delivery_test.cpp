// The delivery's gauges of the counter table: whether the database takes the alarms
// (databaseup), and how long the oldest entry has waited in the journal (oldestwaitingseconds).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "alarm_delivery.h"
#include "journal.h"
#include "journal_alarms.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using fmrecv::Counter;

// Down while `down` is set.
class SwitchedDestination : public fmrecv::AlarmDestination {
public:
  explicit SwitchedDestination(std::atomic<bool>& down) : m_down(down) {}
  bool open(std::string&) override { return true; }
  fmrecv::AlarmWriter::Outcome write(const std::vector<fmrecv::JournaledAlarm>& batch) override {
    fmrecv::AlarmWriter::Outcome out;
    if (m_down) {
      out.error = "server closed the connection";
      return out;
    }
    out.committed = true;
    out.inserted = batch.size();
    return out;
  }
  void interrupt() override {}

private:
  std::atomic<bool>& m_down;
};

fmrecv::CounterSnapshot gauges(const fmrecv::AlarmDelivery& d) {
  fmrecv::CounterSnapshot s;
  d.addTo(s);
  return s;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return cond();
}

// A delivery into a SwitchedDestination, in a spool directory of its own.
struct SwitchedDelivery {
  explicit SwitchedDelivery(bool downAtFirst) : down(downAtFirst) {
    settings.receiverId = "rx-gauge";
    settings.spoolSyncMs = 1;
  }
  fmtest::TempDir dir;
  std::atomic<bool> down;
  fmrecv::AlarmDelivery delivery{
      [this](const std::string&) { return std::unique_ptr<fmrecv::AlarmDestination>(new SwitchedDestination(down)); }};
  fmrecv::ReceiverSettings settings;
};

TEST(DeliveryGauges, DatabaseUpFollowsTheOutage) {
  SwitchedDelivery d(false);
  fmrecv::AlarmDelivery& delivery = d.delivery;
  std::atomic<bool>& down = d.down;
  std::string why;
  ASSERT_TRUE(delivery.start(d.settings, d.dir.path(), why)) << why;
  EXPECT_EQ(gauges(delivery)[Counter::DatabaseUp], 1u) << "it answered at start";
  down = true;
  delivery.emit(fmtest::journalAlarm(1));
  EXPECT_TRUE(waitFor([&] { return gauges(delivery)[Counter::DatabaseUp] == 0; }));
  EXPECT_EQ(gauges(delivery)[Counter::Waiting], 1u);
  down = false;
  EXPECT_TRUE(waitFor([&] { return gauges(delivery)[Counter::DatabaseUp] == 1; }));
  ASSERT_TRUE(delivery.waitDelivered(10s));
  EXPECT_EQ(gauges(delivery)[Counter::Stored], 1u);
  delivery.stop();
}

TEST(DeliveryGauges, DatabaseDownAtStartIsDown) {
  SwitchedDelivery d(true);
  std::string why;
  ASSERT_TRUE(d.delivery.start(d.settings, d.dir.path(), why, /*askDatabase=*/false)) << why;
  EXPECT_EQ(gauges(d.delivery)[Counter::DatabaseUp], 0u);
  d.delivery.stop();
}

// The age of the oldest entry not yet delivered, in whole seconds at a chosen instant.
TEST(JournalOldestWaiting, FromItsAppendUntilItIsReleased) {
  fmtest::TempDir dir;
  fmrecv::Journal j;
  std::string why;
  ASSERT_TRUE(j.open(dir.path(), 1 << 20, 1, why)) << why;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(j.oldestWaitingSeconds(t0 + 5s), 0u) << "none waits";
  ASSERT_EQ(j.append(fmtest::journalAlarm(1)), fmrecv::Journal::Append::Accepted);
  const auto appended = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(150ms);  // past the marks' granularity
  ASSERT_EQ(j.append(fmtest::journalAlarm(2)), fmrecv::Journal::Append::Accepted);
  ASSERT_TRUE(j.makeDurable(5s));
  EXPECT_EQ(j.oldestWaitingSeconds(appended + 7s + 50ms), 7u);
  // The first delivered: the second is the oldest now.
  j.release(1, fmrecv::journalBytes(fmtest::journalAlarm(1)));
  EXPECT_EQ(j.oldestWaitingSeconds(appended + 7s + 50ms), 6u);
  j.release(2, fmrecv::journalBytes(fmtest::journalAlarm(2)));
  EXPECT_EQ(j.oldestWaitingSeconds(appended + 60s), 0u);
  ASSERT_EQ(j.append(fmtest::journalAlarm(3)), fmrecv::Journal::Append::Accepted);
  j.close();

  // After a restart, what the journal holds counts from the open.
  fmrecv::Journal again;
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(again.open(dir.path(), 1 << 20, 1, why)) << why;
  EXPECT_EQ(again.entriesAtOpen(), 1u);
  const std::uint64_t age = again.oldestWaitingSeconds(opened + 3s + 500ms);
  EXPECT_TRUE(age == 3u || age == 2u) << age;  // the open itself takes a moment
}

}  // namespace
