// The receiver's Prometheus metrics. Nothing is counted twice: a scrape reads a snapshot of the
// receiver's own counters (a function the receiver provides) and shows each row of the counter
// table (counters.h), so the per-trap path pays only for the counters it keeps anyway.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "counters.h"
#include "fm_apps/mutex.h"
#include "fm_trapfaultapi/dalv_tools.h"

namespace fmrecv {

// /metrics serves at most this many connections at once (fewer when the process may open few
// descriptors); a connection that sends nothing for kMetricsIdleSeconds is closed.
constexpr unsigned kMetricsMaxConnections = 2048;
constexpr unsigned kMetricsIdleSeconds = 10;

using LabelledCounts = std::vector<std::pair<std::string, std::uint64_t>>;  // (label value, count)

// What a scrape shows: every value of the counter table, and the calls by plug-in.
struct MetricsSnapshot {
  CounterSnapshot counters;
  LabelledCounts pluginDispatch;  // by plug-in library file name: calls of its functions
};

// Calls of each trap plug-in's processing functions. rebuild() runs while no worker dispatches
// (at start and inside a reload); count() may be called by several workers at once;
// snapshot() may be called from any thread at any time.
class DispatchCounts {
public:
  // Points every registration of `map` at the counter of its plug-in (the file name of the
  // library). Counters of plug-ins no longer loaded are kept: a counter never goes back.
  void rebuild(const DevTrapProcMap& map);
  // One call of `reg` (a registration of the map last given to rebuild()).
  void count(const strDllProcInfo& reg) {
    if (m_table.empty()) return;
    for (std::size_t i = slotOf(&reg);; i = (i + 1) & m_mask) {
      const Entry& e = m_table[i];
      if (e.reg == &reg) {
        ++*e.calls;  // receive workers may count at once
        return;
      }
      if (e.reg == nullptr) return;
    }
  }
  LabelledCounts snapshot() const;

private:
  struct Slot {
    std::string plugin;
    SpreadCounter calls;
  };
  // Registration -> counter: open addressing in a table at most half full, so a lookup is a
  // multiplication and a probe or two (no division, no node to chase).
  struct Entry {
    const strDllProcInfo* reg = nullptr;
    SpreadCounter* calls = nullptr;
  };
  std::size_t slotOf(const strDllProcInfo* reg) const {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(reg) * 0x9E3779B97F4A7C15ull) >> m_shift);
  }
  std::vector<Entry> m_table;
  std::size_t m_mask = 0;
  unsigned m_shift = 63;
  mutable fmapp::Mutex m_lock;                      // m_slots' shape (not the counts), against snapshot()
  std::deque<Slot> m_slots FM_GUARDED_BY(m_lock);  // a deque: growing it moves no counter
};

class Metrics {
public:
  using SnapshotFn = std::function<MetricsSnapshot()>;

  // `snapshot` is called at every scrape, from the HTTP server's thread.
  explicit Metrics(SnapshotFn snapshot);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Seconds one write of a batch of alarms into the database took. Thread-safe; a lock and a
  // few additions.
  void observeStoreSeconds(double seconds);

  // Serves /metrics on `address` ("IPv4:port" or "[IPv6]:port"; port 0 picks a free one), at
  // most kMetricsMaxConnections at once, each closed after kMetricsIdleSeconds without traffic.
  // False with `why` when the address is malformed or cannot be bound.
  bool listen(const std::string& address, std::string& why);
  // Stops serving; scrapes in progress are finished first.
  void stopListening();
  // The bound port, 0 when not listening.
  int port() const { return m_port; }

  // The text exposition a scrape of /metrics returns.
  std::string text() const;

private:
  class Collector;
  class Server;
  std::shared_ptr<Collector> m_collector;
  std::unique_ptr<Server> m_server;
  int m_port = 0;
};

// Checks a METRICS_LISTEN value; on success `host` and `port` are its parts (host without
// brackets). False with `why` otherwise.
bool parseListenAddress(const std::string& text, std::string& host, int& port, std::string& why);

}  // namespace fmrecv
