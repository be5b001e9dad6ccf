// No run-log write under a lock that a receive thread takes: while the line is being written,
// another thread gets that lock at once (the log limit's per malformed datagram, the delivery's
// per receive batch). Each case catches its line on its way to the log, and from another thread
// asks for the lock the receive threads take; the ask must not wait for the line to be written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "alarm_delivery.h"
#include "journal.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "journal_alarms.h"
#include "log_limit.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// While it lives: the first line containing `part` runs `probe` on a thread of its own, and
// waits for it at most a second, before the line goes on to the file.
class ProbeWhileLogged {
public:
  ProbeWhileLogged(std::string part, std::function<void()> probe)
      : m_part(std::move(part)), m_probe(std::move(probe)) {
    m_handle = ovix_debug::addObserver([this](const ovix_debug::LogCall& call) {
      if (call.text.find(m_part) == std::string::npos || m_seen.exchange(true)) return;
      auto done = std::async(std::launch::async, m_probe);
      m_blocked = done.wait_for(1s) != std::future_status::ready;
      m_waiting = std::move(done);  // joined at the end: a probe that blocked finishes later
      m_judged = true;
    });
  }
  ~ProbeWhileLogged() {
    ovix_debug::removeObserver(m_handle);
    if (m_waiting.valid()) m_waiting.wait();
  }
  // True once the line came and the probe was judged (waits at most `timeout` for that).
  bool judged(std::chrono::milliseconds timeout = 10s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!m_judged && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return m_judged;
  }
  bool blocked() const { return m_blocked; }

private:
  std::string m_part;
  std::function<void()> m_probe;
  std::atomic<bool> m_seen{false};
  std::atomic<bool> m_blocked{false};
  std::atomic<bool> m_judged{false};
  std::future<void> m_waiting;
  int m_handle;
};

TEST(NoLogUnderALock, LogLimitsSuppressedLine) {
  fmrecv::LogLimit limit(1, 1s);
  const auto t0 = fmrecv::LogLimit::Clock::now();
  ASSERT_TRUE(limit.admit(fmrecv::LogReason::Malformed, t0));
  EXPECT_FALSE(limit.admit(fmrecv::LogReason::Malformed, t0));
  // A worker's next malformed datagram asks the limit while the suppressed line is written.
  ProbeWhileLogged probe("1 similar lines suppressed (malformed datagram)",
                         [&] { limit.admit(fmrecv::LogReason::UnknownCommunity, t0 + 2s); });
  EXPECT_TRUE(limit.admit(fmrecv::LogReason::Malformed, t0 + 1500ms));
  ASSERT_TRUE(probe.judged());
  EXPECT_FALSE(probe.blocked()) << "the suppressed line was written under the limit's lock";
}

// A destination that is down until told otherwise.
class DownDestination : public fmrecv::AlarmDestination {
public:
  bool open(std::string&) override { return true; }
  fmrecv::AlarmWriter::Outcome write(const std::vector<fmrecv::JournaledAlarm>&) override {
    fmrecv::AlarmWriter::Outcome out;
    out.error = "server closed the connection";
    return out;
  }
  void interrupt() override {}
};

TEST(NoLogUnderALock, DeliverysOutageLine) {
  fmtest::TempDir dir;
  fmrecv::AlarmDelivery delivery(
      [](const std::string&) { return std::unique_ptr<fmrecv::AlarmDestination>(new DownDestination); });
  fmrecv::ReceiverSettings settings;
  settings.receiverId = "rx-lock";
  settings.spoolSyncMs = 1;
  std::string why;
  ASSERT_TRUE(delivery.start(settings, dir.path(), why)) << why;
  // A receive worker closes its batch (it takes the delivery's lock to count) while the outage
  // is logged.
  fmrecv::AlarmDelivery::Staging staging;
  ProbeWhileLogged probe("alarm database unavailable", [&] {
    fmrecv::AlarmDelivery::Batch batch(delivery, staging);
    delivery.stage(staging, fmtest::journalAlarm(2));
  });
  delivery.emit(fmtest::journalAlarm(1));
  ASSERT_TRUE(probe.judged());
  EXPECT_FALSE(probe.blocked()) << "the outage was logged under the delivery's lock";
  delivery.stop();
}

// The journal thread says a commit failed while a receive worker appends its batch.
TEST(NoLogUnderALock, JournalsWriteFailureLine) {
  fmtest::TempDir dir;
  fmrecv::Journal j;
  std::string why;
  ASSERT_TRUE(j.open(dir.path(), 1ull << 30, 5, why)) << why;
  ASSERT_EQ(j.append(fmtest::journalAlarm(0)), fmrecv::Journal::Append::Accepted);
  ASSERT_TRUE(j.makeDurable(2s));
  ProbeWhileLogged probe("cannot be written", [&] { j.append(fmtest::journalAlarm(1)); });
  fmtest::FileSizeLimit limit(1 << 20);
  ASSERT_TRUE(limit.set());
  for (unsigned int id = 2; id < 400 && !probe.judged(1ms); ++id) j.append(fmtest::journalAlarm(id, 20000));
  ASSERT_TRUE(probe.judged());
  EXPECT_FALSE(probe.blocked()) << "the failed commit was logged under the journal's lock";
  limit.lift();
  j.close();
}

}  // namespace
