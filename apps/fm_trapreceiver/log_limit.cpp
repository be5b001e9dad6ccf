// Per-reason rate limit of the receiver's repeated run-log lines.
#include "log_limit.h"

#include "fm_trapfaultapi/platform/debugkit.h"

namespace fmrecv {

namespace {

exam::CDebugKit& limitLog() {
  static auto* kit = new exam::CDebugKit("", "", "");
  return *kit;
}

}  // namespace

const char* reasonName(LogReason reason) {
  switch (reason) {
    case LogReason::UnknownCommunity: return "unknown community";
    case LogReason::NoPlugin: return "no plug-in";
    case LogReason::Malformed: return "malformed datagram";
    case LogReason::RefusedV3: return "refused SNMPv3";
    case LogReason::NetSnmp: return "net-snmp";
    case LogReason::UnknownDevice: return "unknown device";
    case LogReason::MetricsHttp: return "metrics HTTP server";
    case LogReason::kCount: break;
  }
  return "?";
}

LogLimit::LogLimit(unsigned perWindow, Clock::duration window) : m_perWindow(perWindow), m_window(window) {}

void LogLimit::reportLocked(LogReason reason, Budget& b) {
  if (b.suppressed == 0) return;
  limitLog().RunLog(3, "fm_trapreceiver: %llu similar lines suppressed (%s)",
                    static_cast<unsigned long long>(b.suppressed), reasonName(reason));
  b.suppressed = 0;
}

bool LogLimit::admit(LogReason reason, Clock::time_point now) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_perWindow == 0) return true;
  Budget& b = m_budgets[static_cast<int>(reason)];
  if (b.written == 0 || now - b.windowStart >= m_window) {
    reportLocked(reason, b);
    b.windowStart = now;
    b.written = 0;
  }
  if (b.written < m_perWindow) {
    ++b.written;
    return true;
  }
  ++b.suppressed;
  return false;
}

void LogLimit::report(Clock::time_point now, bool everything) {
  std::lock_guard<std::mutex> g(m_lock);
  for (int r = 0; r < static_cast<int>(LogReason::kCount); ++r) {
    Budget& b = m_budgets[r];
    if (everything || now - b.windowStart >= m_window) reportLocked(static_cast<LogReason>(r), b);
  }
}

void LogLimit::setPerWindow(unsigned perWindow) {
  std::lock_guard<std::mutex> g(m_lock);
  m_perWindow = perWindow;
}

unsigned LogLimit::perWindow() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_perWindow;
}

LogLimit& logLimit() {
  static auto* limit = new LogLimit;  // used by net-snmp's handler until the very end
  return *limit;
}

}  // namespace fmrecv
