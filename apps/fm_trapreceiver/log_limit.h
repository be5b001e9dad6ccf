// Rate limit of repeated run-log lines, per reason: a flood of bad datagrams writes a bounded
// number of lines a second and one "N similar lines suppressed" line for the rest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "fm_apps/mutex.h"

namespace fmrecv {

// What a repeated line is about; each reason has its own budget.
enum class LogReason {
  UnknownCommunity,
  NoPlugin,
  Malformed,
  RefusedV3,
  NetSnmp,
  UnknownDevice,
  MetricsHttp,
  InformNotKept,
  NoAlarm,
  RecordRefused,
  kCount
};

// The name of a reason as it appears in the suppression line.
const char* reasonName(LogReason reason);

class LogLimit {
public:
  using Clock = std::chrono::steady_clock;

  // At most `perWindow` lines of each reason per `window`; 0 lets every line through.
  explicit LogLimit(unsigned perWindow = 10, Clock::duration window = std::chrono::seconds(1));

  // True when a line of `reason` may be written at `now`; false counts it as suppressed. A
  // window that ended with lines suppressed is reported (see report) before this answers. The
  // lock every caller takes is never held while a line is written.
  bool admit(LogReason reason, Clock::time_point now = Clock::now());
  // Writes "fm_trapreceiver: N similar lines suppressed (<reason>)" at level 2 for every reason
  // whose window ended at `now` with lines suppressed; a count is reported once. With
  // `everything`, windows still open are reported too (at a stop).
  void report(Clock::time_point now = Clock::now(), bool everything = false);

  void setPerWindow(unsigned perWindow);
  unsigned perWindow() const;

private:
  struct Budget {
    Clock::time_point windowStart{};
    unsigned written = 0;
    std::uint64_t suppressed = 0;
  };
  // A window's suppressed count, taken off its budget to be reported once the lock is let go.
  struct Suppressed {
    LogReason reason = LogReason::kCount;
    std::uint64_t count = 0;
  };
  static Suppressed take(LogReason reason, Budget& b);
  static void write(const Suppressed& s);

  mutable fmapp::Mutex m_lock;
  unsigned m_perWindow FM_GUARDED_BY(m_lock);
  const Clock::duration m_window;
  Budget m_budgets[static_cast<int>(LogReason::kCount)] FM_GUARDED_BY(m_lock);
};

// Appends text a sender chose (a community, a user name) to `out` as a log line may show it:
// printable ASCII kept, every other byte as '?', cut after `bound` bytes (then "..." follows).
void appendPrintable(std::string& out, const char* data, std::size_t length, std::size_t bound);

// The receiver's one limiter, shared by its stages and net-snmp's log handler.
LogLimit& logLimit();

}  // namespace fmrecv
