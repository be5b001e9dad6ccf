// JOURNAL=off: alarms held in memory only between the plug-ins and the database. What the
// database is given is what the plug-ins made, each alarm once, every alarm told by its id,
// however the delivery's reads fall (a batch short of its size is read again after the wait
// for more, a batch refused alike is read again with what came since).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "alarm_delivery.h"
#include "journal.h"
#include "journal_alarms.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using fmrecv::AlarmDelivery;
using fmrecv::JournaledAlarm;

// Counts every alarm it is given by its id, with the contents it came with; refuses the
// first `refuseAlike` writes the way a database at fault does (every row alike).
class CountingDestination : public fmrecv::AlarmDestination {
public:
  struct Seen {
    std::mutex lock;
    std::map<unsigned int, int> byId;     // alarm id -> times stored
    std::vector<std::string> wrong;       // alarms whose contents are not those of their id
    int refuseAlike = 0;
  };
  explicit CountingDestination(Seen& s) : m_s(s) {}
  bool open(std::string&) override { return true; }
  fmrecv::AlarmWriter::Outcome write(const std::vector<JournaledAlarm>& batch) override {
    std::lock_guard<std::mutex> g(m_s.lock);
    fmrecv::AlarmWriter::Outcome out;
    if (m_s.refuseAlike > 0) {
      --m_s.refuseAlike;
      out.refusedAlike = true;
      out.error = "every alarm of the batch was refused alike";
      return out;
    }
    for (const JournaledAlarm& j : batch) {
      const fmrecv::StoredAlarm expected = fmtest::journalAlarm(j.alarm.alarmId);
      if (j.alarm.fdn != expected.fdn || j.alarm.fieldText != expected.fieldText ||
          j.alarm.occurUtc != expected.occurUtc) {
        m_s.wrong.push_back("seq " + std::to_string(j.seq) + ": alarm " + std::to_string(j.alarm.alarmId) + " FDN " +
                            j.alarm.fdn);
      }
      ++m_s.byId[j.alarm.alarmId];
      ++out.inserted;
    }
    out.committed = true;
    return out;
  }
  void interrupt() override {}

private:
  Seen& m_s;
};

fmrecv::ReceiverSettings journalOff() {
  fmrecv::ReceiverSettings s;
  s.receiverId = "rx-off";
  s.journal = "off";
  s.spoolSyncMs = 1;
  return s;
}

struct Case {
  const char* name;
  unsigned int alarms;
  unsigned int perBatch;  // alarms of one receive batch (AlarmDelivery::Batch)
  std::chrono::milliseconds pause;  // between two batches: the delivery reads short batches
  int refuseAlike;
};

TEST(JournalOff, EveryAlarmStoredOnceWithItsOwnContents) {
  const Case kCases[] = {
      // One worker, one sender: batches of a receive thread, slower than the delivery reads.
      {"receive batches slower than delivery", 4000, 64, 2ms, 0},
      {"one alarm at a time", 600, 1, 1ms, 0},
      // The delivery reads its batch again after a refusal alike.
      {"batches refused alike twice", 1000, 50, 1ms, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::TempDir dir;
    CountingDestination::Seen seen;
    seen.refuseAlike = c.refuseAlike;
    AlarmDelivery store([&seen](const std::string&) {
      return std::unique_ptr<fmrecv::AlarmDestination>(new CountingDestination(seen));
    });
    std::string why;
    ASSERT_TRUE(store.start(journalOff(), dir.path(), why)) << why;

    AlarmDelivery::Staging staging;
    for (unsigned int id = 1; id <= c.alarms;) {
      {
        AlarmDelivery::Batch batch(store, staging);
        for (unsigned int k = 0; k < c.perBatch && id <= c.alarms; ++k, ++id) {
          store.stage(staging, fmtest::journalAlarm(id));
        }
      }
      std::this_thread::sleep_for(c.pause);
    }
    ASSERT_TRUE(store.waitDelivered(30s));
    EXPECT_EQ(store.stop(), 0u);
    std::lock_guard<std::mutex> g(seen.lock);
    std::vector<std::string> wrongCounts;
    for (const auto& [id, times] : seen.byId) {
      if (id < 1 || id > c.alarms || times != 1) {
        wrongCounts.push_back(std::to_string(id) + " x" + std::to_string(times));
      }
    }
    EXPECT_EQ(seen.byId.size(), c.alarms) << "alarm ids stored";
    EXPECT_TRUE(wrongCounts.empty()) << wrongCounts.size() << " ids stored other than once, e.g. "
                                     << (wrongCounts.empty() ? "" : wrongCounts.front());
    EXPECT_TRUE(seen.wrong.empty()) << seen.wrong.size() << " alarms with another's contents, e.g. "
                                    << (seen.wrong.empty() ? "" : seen.wrong.front());
  }
}

}  // namespace
