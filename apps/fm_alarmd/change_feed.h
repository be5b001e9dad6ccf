// Where the newest committed change stands, for the event streams waiting on it: the active
// fm_alarmd tells it after each commit, and a poller of the database keeps a standby's up to
// date. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace fmalarm {

class ChangeFeed {
public:
  // Changes up to `seq` are committed (a lower value than the newest known is ignored).
  void publish(long long seq);
  long long latest() const;
  // Waits until latest() > after, until stop(), or `timeout`; returns latest().
  long long waitBeyond(long long after, std::chrono::milliseconds timeout);
  // Wakes every waiter; waits return at once from then on.
  void stop();
  bool stopped() const;

  // A slot for one event stream: false when `max` are open already.
  bool enterStream(int max);
  void leaveStream();
  int streams() const;

private:
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  long long m_latest = 0;
  bool m_stopped = false;
  int m_streams = 0;
};

}  // namespace fmalarm
