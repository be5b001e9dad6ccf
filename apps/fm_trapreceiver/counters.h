// What the receiver counts, defined once: kCounterTable names each value with its key on the
// counters line (standard output, the run log, SIGUSR1) and its series in /metrics (family,
// label, kind, help). The line and the exposition are both made from it, so every value is in
// both, and the README's metrics table is printed from it (--metrics-table) and checked against
// it by a test.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace fmrecv {

// Each value the receiver reports. The receive threads count the first ones (up to
// kReceiveCounters) in ReceiveCounters; the rest are read from the other stages when a line or
// a scrape is made.
enum class Counter : int {
  Received,
  Dispatched,
  Unmatched,
  Invalid,
  Malformed,
  DroppedCommunity,
  DroppedReceiveBuffer,
  Traps,
  Informs,
  InformsAnswered,
  InformsRetransmitted,
  InformsNotKept,
  V3Reports,
  V3UnknownUser,  // then one per V3Refusal, in its order
  V3AuthFailure,
  V3NotInTime,
  V3LowLevel,
  V3UnsupportedLevel,
  V3Decryption,
  V3UnknownEngine,
  UnknownDevice,
  NoPlugin,
  NoAlarm,
  RecordRefused,
  // Read from the store (the journal and the delivery):
  Accepted,
  Stored,
  Waiting,
  SpoolFull,
  SpoolError,
  DeadLetter,
  TrapRecords,
  TrapRecordsStored,
  TrapRecordsWaiting,
  TrapRecordsSpoolFull,
  TrapRecordsSpoolError,
  TrapRecordsDeadLetter,
  DatabaseUp,
  OldestWaitingSeconds,
  // Of the reloads:
  Reloads,
  ReloadFailures,
  LastReloadSuccessful,
  // Of the line only (see the table):
  Dropped,
  DeviceLookupFailed,
  Count
};
constexpr int kReceiveCounters = static_cast<int>(Counter::Accepted);
constexpr int kCounterCount = static_cast<int>(Counter::Count);

enum class MetricKind { Counter, Gauge };

struct CounterRow {
  Counter id;
  const char* key;         // on the counters line
  const char* metric;      // its family in /metrics; null: on the line only (the meaning says why)
  const char* label;       // the family's label, null for a family without one
  const char* labelValue;  // this row's value of it
  MetricKind kind;
  const char* help;        // the family's help, on its first row
  const char* meaning;     // the row's, for the README
};

// In the order of the counters line; the rows of one family stand together in /metrics, in
// their order here.
extern const CounterRow kCounterTable[];
extern const std::size_t kCounterRows;

// The series of /metrics with no key on the line: an information metric (a text label), a
// histogram, and counts by plug-in (one label value per library loaded).
struct MetricOnly {
  const char* name;
  const char* type;  // as the README's table says it
  const char* help;
  const char* meaning;
};
enum MetricOnlyId { kBuildInfo, kStoreSeconds, kPluginDispatch };
extern const MetricOnly kMetricsOnly[];

// One value of each Counter, read together.
struct CounterSnapshot {
  std::uint64_t value[kCounterCount] = {};
  std::uint64_t& operator[](Counter c) { return value[static_cast<int>(c)]; }
  std::uint64_t operator[](Counter c) const { return value[static_cast<int>(c)]; }
};

// "fm_trapreceiver counters: received=5 dispatched=3 ..." in the table's order.
std::string countersLine(const CounterSnapshot& s);
// The README's table of the line's keys and the metrics (Markdown, with its header).
std::string metricsTableMarkdown();

// The calling thread's cell of every SpreadCounter (a plain TLS word: no guard, no wrapper call).
// It numbers the thread, the counters' cells are of the counters: no per-thread state is kept.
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

// The counters the receive threads keep, one SpreadCounter per Counter below kReceiveCounters.
class ReceiveCounters {
public:
  SpreadCounter& operator[](Counter c) { return m_counters[static_cast<int>(c)]; }
  std::uint64_t load(Counter c) const { return m_counters[static_cast<int>(c)].load(); }
  // Their values into `s`, with the line's sum of the two ways of being dropped.
  void addTo(CounterSnapshot& s) const;

private:
  SpreadCounter m_counters[kReceiveCounters];
};

}  // namespace fmrecv
