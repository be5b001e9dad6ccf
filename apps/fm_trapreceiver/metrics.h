// The receiver's Prometheus metrics. Nothing is counted twice: a scrape reads a snapshot of the
// receiver's own counters (a function the receiver provides), so the per-trap path pays only
// for the counters it keeps anyway.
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

#include "fm_trapfaultapi/dalv_tools.h"

namespace fmrecv {

// /metrics serves at most this many connections at once (fewer when the process may open few
// descriptors); a connection that sends nothing for kMetricsIdleSeconds is closed.
constexpr unsigned kMetricsMaxConnections = 2048;
constexpr unsigned kMetricsIdleSeconds = 10;

using LabelledCounts = std::vector<std::pair<std::string, std::uint64_t>>;  // (label value, count)

// What a scrape shows. A new counter is one field here plus one row in metrics.cpp's tables.
struct MetricsSnapshot {
  std::uint64_t trapsReceived = 0;    // datagrams taken from the trap sockets
  std::uint64_t trapsDispatched = 0;  // traps at least one plug-in registration took
  std::uint64_t trapsUnmatched = 0;   // traps no registration takes
  std::uint64_t trapsMalformed = 0;   // datagrams that are no trap
  std::uint64_t trapsInvalid = 0;     // traps a plug-in found invalid
  std::uint64_t alarmsStored = 0;     // alarms written to the alarm database
  std::uint64_t journalWaiting = 0;   // alarms handed over and not yet written (gauge)
  std::uint64_t reloads = 0;          // reloads done (SIGHUP)
  LabelledCounts trapsDropped;        // by reason: traps refused before dispatch
  LabelledCounts alarmsDropped;       // by reason: alarms a plug-in made that are not stored
  LabelledCounts pluginDispatch;      // by plug-in library file name: calls of its functions
};

// The calling thread's cell of every SpreadCounter (a plain TLS word: no guard, no wrapper call).
constexpr unsigned kUnsetCell = ~0u;
extern __thread unsigned t_spreadCell;

// A counter the receive threads add to at once without sharing a cache line: each thread adds
// to a cell of its own, a read sums the cells. A cell that belongs to one thread takes a plain
// load and store (no locked instruction per trap); threads beyond kOwnedCells share the last
// cells and add atomically.
class SpreadCounter {
public:
  SpreadCounter& operator++() { return *this += 1; }
  SpreadCounter& operator+=(std::uint64_t n) {
    const unsigned mine = threadCell();
    std::atomic<std::uint64_t>& v = m_cells[mine].value;
    if (mine < kOwnedCells) {
      v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
      v.fetch_add(n, std::memory_order_relaxed);
    }
    return *this;
  }
  std::uint64_t load(std::memory_order order = std::memory_order_relaxed) const {
    std::uint64_t sum = 0;
    for (const Cell& c : m_cells) sum += c.value.load(order);
    return sum;
  }

  // Every receive worker (at most 64), the main thread and a few more own a cell.
  static constexpr unsigned kOwnedCells = 72;
  static constexpr unsigned kSharedCells = 8;

private:
  static constexpr unsigned kCells = kOwnedCells + kSharedCells;
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> value{0};
  };
  static unsigned threadCell() {
    unsigned mine = t_spreadCell;
    if (mine == kUnsetCell) mine = t_spreadCell = pickCell();
    return mine;
  }
  // The next unowned cell, once per thread; a cell once owned is never handed out again.
  static unsigned pickCell();
  Cell m_cells[kCells];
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
  mutable std::mutex m_lock;  // guards m_slots' shape (not the counts) against snapshot()
  std::deque<Slot> m_slots;   // a deque: growing it moves no counter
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
