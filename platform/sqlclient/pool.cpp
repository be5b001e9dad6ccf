// SAConnectionPool: n real connections, leased to one thread at a time.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "backend.h"

// Opens a fixed set of connections up front and lends them out, blocking a caller until one is
// idle or its time-out passes. The pool and its leases share this state, which owns the
// connections in `all`, while `idle` holds plain pointers to those not on loan. Both ends of a
// loan change `idle` under `lock`, and each return signals `freed`.
struct SAPooledConnection::State {
  mutable std::mutex lock;
  std::condition_variable freed;
  std::vector<std::unique_ptr<SAConnection>> all;
  std::vector<SAConnection*> idle;
  std::string url;
};

SAPooledConnection::SAPooledConnection(SAPooledConnection&& other) noexcept
    : m_pool(std::move(other.m_pool)), m_conn(other.m_conn) {
  // The raw pointer must be cleared by hand, or two leases would return the same connection.
  other.m_conn = nullptr;
}

SAPooledConnection& SAPooledConnection::operator=(SAPooledConnection&& other) noexcept {
  if (this != &other) {
    // Hands back the connection held so far; overwriting it would lose its slot.
    release();
    m_pool = std::move(other.m_pool);
    m_conn = other.m_conn;
    other.m_conn = nullptr;
  }
  return *this;
}

void SAPooledConnection::release() {
  if (m_conn == nullptr || !m_pool) return;
  {
    std::lock_guard<std::mutex> g(m_pool->lock);
    m_pool->idle.push_back(m_conn);
  }
  m_pool->freed.notify_one();
  m_conn = nullptr;
  // Comes last: this may drop the final reference and destroy the mutex and condition variable
  // used above.
  m_pool.reset();
}

SAConnectionPool::SAConnectionPool(const std::string& url, const SAConnectOptions& options, int size)
    : m_state(std::make_shared<SAPooledConnection::State>()) {
  m_state->url = url;
  // With a size of 0, every getConnection ends in the time-out error.
  for (int i = 0; i < size; ++i) {
    m_state->all.push_back(SAConnection::Connect(url, options));
    m_state->idle.push_back(m_state->all.back().get());
  }
}

// Leases still out keep the state alive; their connections close when the last one goes.
SAConnectionPool::~SAConnectionPool() = default;

SAPooledConnection SAConnectionPool::getConnection(int timeoutMs) {
  SAConnection* conn = nullptr;
  {
    std::unique_lock<std::mutex> g(m_state->lock);
    const auto deadline = ovix_sql::deadlineAfter(timeoutMs);
    // The predicate is checked again at the deadline, so a connection freed just then is still
    // taken.
    if (!m_state->freed.wait_until(g, deadline, [this] { return !m_state->idle.empty(); })) {
      throw SAException(SA_Err_Timeout, 0,
                        "no free database connection within " + std::to_string(timeoutMs) + " ms");
    }
    conn = m_state->idle.back();
    m_state->idle.pop_back();
  }
  // Built outside the lock, so a slow reconnect does not hold up other threads.
  SAPooledConnection lease(m_state, conn);
  conn->setTimeout(timeoutMs);
  if (!conn->isConnected()) conn->Reconnect();  // throws; the lease hands the slot back
  return lease;
}

int SAConnectionPool::size() const {
  std::lock_guard<std::mutex> g(m_state->lock);
  return static_cast<int>(m_state->all.size());
}

int SAConnectionPool::idleCount() const {
  std::lock_guard<std::mutex> g(m_state->lock);
  return static_cast<int>(m_state->idle.size());
}

const std::string& SAConnectionPool::url() const { return m_state->url; }
