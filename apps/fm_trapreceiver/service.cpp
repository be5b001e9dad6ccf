// Notifications to the service manager through libsystemd's sd_notify.
#include "service.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "fm_trapfaultapi/platform/debugkit.h"

namespace fmrecv {

ServiceNotifier::ServiceNotifier() {
  std::uint64_t usec = 0;
  // > 0 only when WATCHDOG_USEC is set and WATCHDOG_PID, if set, names this process.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) m_watchdogUsec = usec;
  m_nextPing = std::chrono::steady_clock::now();
}

void ServiceNotifier::send(const char* state) {
  // A manager that cannot be told is no reason to stop receiving traps: the result is ignored.
  sd_notify(0, state);
}

void ServiceNotifier::ready() {
  send("READY=1\nSTATUS=receiving traps");
  tick();
}

void ServiceNotifier::reloading() {
  // MONOTONIC_USEC lets a manager that supports reload notification tell this reload apart.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char state[96];
  std::snprintf(state, sizeof state, "RELOADING=1\nSTATUS=reloading\nMONOTONIC_USEC=%llu",
                static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                    static_cast<unsigned long long>(now.tv_nsec) / 1000ULL);
  send(state);
}

void ServiceNotifier::reloaded() { send("READY=1\nSTATUS=receiving traps"); }

void ServiceNotifier::reloadFailed(const std::string& why) {
  // STATUS is one line; a long reason is cut (the run log has it whole).
  std::string line = ovix_debug::oneLine(why);
  if (line.size() > 400) line = line.substr(0, 400) + "...";
  send(("READY=1\nSTATUS=receiving traps; the last reload failed: " + line).c_str());
}

void ServiceNotifier::stopping() { send("STOPPING=1\nSTATUS=stopping: draining received traps"); }

void ServiceNotifier::tick() {
  if (m_watchdogUsec == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < m_nextPing) return;
  send("WATCHDOG=1");
  m_nextPing = now + std::chrono::microseconds(m_watchdogUsec / 2);
}

int ServiceNotifier::pollTimeoutMs(int idleMs) const {
  if (m_watchdogUsec == 0) return idleMs;
  // A quarter of the interval: a ping is never more than that behind its half-interval mark.
  const std::uint64_t quarterMs = std::max<std::uint64_t>(1, m_watchdogUsec / 4000);
  return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(idleMs), quarterMs));
}

}  // namespace fmrecv
