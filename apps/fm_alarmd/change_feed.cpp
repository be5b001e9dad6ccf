// The newest committed change, and the event streams waiting for it.
#include "change_feed.h"

namespace fmalarm {

// Numbers may arrive late or twice, from the service and from the poller; `m_latest` only grows.
void ChangeFeed::publish(long long seq) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (seq <= m_latest) return;
    m_latest = seq;
  }
  m_changed.notify_all();
}

long long ChangeFeed::latest() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_latest;
}

long long ChangeFeed::waitBeyond(long long after, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(m_lock);
  // The condition is tested under the lock before sleeping, so a publish() just before the call is
  // not missed.
  m_changed.wait_for(g, timeout, [&] { return m_stopped || m_latest > after; });
  return m_latest;
}

void ChangeFeed::stop() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stopped = true;
  }
  m_changed.notify_all();
}

bool ChangeFeed::stopped() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_stopped;
}

// Test and count share one lock, so two streams cannot both take the last slot. Each true needs
// one leaveStream().
bool ChangeFeed::enterStream(int max) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_streams >= max) return false;
  ++m_streams;
  return true;
}

void ChangeFeed::leaveStream() {
  std::lock_guard<std::mutex> g(m_lock);
  --m_streams;
}

int ChangeFeed::streams() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_streams;
}

}  // namespace fmalarm
