// The receiver's side of the service manager's notify protocol (sd_notify): readiness, reloads,
// stop and the watchdog. Without NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace fmrecv {

class ServiceNotifier {
public:
  // Reads WATCHDOG_USEC (and WATCHDOG_PID) once; the watchdog is kept at half that interval.
  ServiceNotifier();

  // READY=1: call once the listeners are open and traps are being received.
  void ready();
  // RELOADING=1 before a reload, READY=1 after it; after a reload that failed, STATUS says so
  // and why (one line), with READY=1 all the same: the receiver runs on with what it had.
  void reloading();
  void reloaded();
  void reloadFailed(const std::string& why);
  // STOPPING=1: the receiver has begun its draining stop.
  void stopping();
  // Sends WATCHDOG=1 when half the watchdog interval has passed since the last one; call from
  // the receive loop, so a hung loop stops the pings.
  void tick();
  // The longest the receive loop may wait in poll() so that tick() is on time: `idleMs`, or
  // less with a short watchdog interval.
  int pollTimeoutMs(int idleMs) const;
  bool watchdogEnabled() const { return m_watchdogUsec != 0; }

private:
  void send(const char* state);

  std::uint64_t m_watchdogUsec = 0;
  std::chrono::steady_clock::time_point m_nextPing{};
};

}  // namespace fmrecv
