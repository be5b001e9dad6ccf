// Per-reason rate limit of the receiver's repeated run-log lines.
#include "log_limit.h"

#include "fm_apps/run_log.h"
#include "fm_trapfaultapi/platform/debugkit.h"

namespace fmrecv {

using fmapp::runLog;

namespace {


}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points out a new
// reason without a name here.
const char* reasonName(LogReason reason) {
  switch (reason) {
    case LogReason::UnknownCommunity: return "unknown community";
    case LogReason::NoPlugin: return "no plug-in";
    case LogReason::Malformed: return "malformed datagram";
    case LogReason::RefusedV3: return "refused SNMPv3";
    case LogReason::NetSnmp: return "net-snmp";
    case LogReason::UnknownDevice: return "unknown device";
    case LogReason::MetricsHttp: return "metrics HTTP server";
    case LogReason::InformNotKept: return "inform not kept";
    case LogReason::NoAlarm: return "no alarm made";
    case LogReason::RecordRefused: return "alarm refused";
    case LogReason::kCount: break;
  }
  return "?";
}

// Keeps bytes from the network from breaking a log line or steering a terminal: those outside
// printable ASCII become '?'. With a bound of 3, the five bytes "ab", newline, "cd" give "ab?...".
void appendPrintable(std::string& out, const char* data, std::size_t length, std::size_t bound) {
  for (std::size_t i = 0; i < length && i < bound; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  if (length > bound) out += "...";
}

LogLimit::LogLimit(unsigned perWindow, Clock::duration window) : m_perWindow(perWindow), m_window(window) {}

// Hands over the count and zeroes it in one step, so a suppressed line is reported once. The
// callers hold m_lock.
LogLimit::Suppressed LogLimit::take(LogReason reason, Budget& b) {
  Suppressed s{reason, b.suppressed};
  b.suppressed = 0;
  return s;
}

// Called after m_lock is released, so other threads' admit calls do not wait for the log. A count
// of 0 writes nothing.
void LogLimit::write(const Suppressed& s) {
  if (s.count == 0) return;
  runLog().RunLog(2, "fm_trapreceiver: %llu similar lines suppressed (%s)", static_cast<unsigned long long>(s.count),
                  reasonName(s.reason));
}

// Each reason has its own budget, so a flood of one kind does not silence another. With two lines
// per window, five calls give true, true, false, false, false; the first call after the window has
// ended reports 3 suppressed and is admitted.
bool LogLimit::admit(LogReason reason, Clock::time_point now) {
  Suppressed ended;
  bool admitted = true;
  {
    fmapp::Lock g(m_lock);
    // 0 turns the limit off; counts gathered before that wait for report().
    if (m_perWindow == 0) return true;
    Budget& b = m_budgets[static_cast<int>(reason)];
    // written is 0 only before a reason's first line, so its window starts with that line and not
    // at a fixed time.
    if (b.written == 0 || now - b.windowStart >= m_window) {
      ended = take(reason, b);
      b.windowStart = now;
      b.written = 0;
    }
    if (b.written < m_perWindow) {
      ++b.written;
    } else {
      ++b.suppressed;
      admitted = false;
    }
  }
  write(ended);
  return admitted;
}

// Brings out counts whose reason has gone quiet, which admit would report only at its next line.
// Windows and written are left alone, so with everything set a reason that has used up its budget
// stays limited until its window ends.
void LogLimit::report(Clock::time_point now, bool everything) {
  Suppressed ended[static_cast<int>(LogReason::kCount)];
  {
    fmapp::Lock g(m_lock);
    for (int r = 0; r < static_cast<int>(LogReason::kCount); ++r) {
      Budget& b = m_budgets[r];
      if (everything || now - b.windowStart >= m_window) ended[r] = take(static_cast<LogReason>(r), b);
    }
  }
  for (const Suppressed& s : ended) write(s);
}

void LogLimit::setPerWindow(unsigned perWindow) {
  fmapp::Lock g(m_lock);
  m_perWindow = perWindow;
}

unsigned LogLimit::perWindow() const {
  fmapp::Lock g(m_lock);
  return m_perWindow;
}

LogLimit& logLimit() {
  static auto* limit = new LogLimit;  // used by net-snmp's handler until the very end
  return *limit;
}

}  // namespace fmrecv
