// Dispatch of a decoded trap: the sending device (from the device snapshot in memory), the
// dispatch map's registrations for its type and for the trap's key, the plug-ins' processing
// functions, and the sink they hand their alarms to.
#include "receiver.h"

#include <charconv>
#include <cstring>
#include <string>

#include "fm_trapfaultapi/platform/debugkit.h"
#include "log_limit.h"

namespace fmrecv {

namespace {

constexpr unsigned int kNoDeviceType = fmplugin::kNoDevType;

// Copies a literal (without its NUL) to `at`; returns where the copy ends.
template <std::size_t N>
char* put(char* at, const char (&text)[N]) {
  std::memcpy(at, text, N - 1);
  return at + N - 1;
}

// Writes `value` in decimal to `at` (at most 20 characters, room the caller gives); returns where
// it ends.
char* putNumber(char* at, long long value) { return std::to_chars(at, at + 20, value).ptr; }

exam::CDebugKit& log() {
  static auto* kit = new exam::CDebugKit("", "", "");
  return *kit;
}

}  // namespace

void Receiver::LoggedSink::emit(const StoredAlarm& alarm) {
  const int l = level.load(std::memory_order_relaxed);
  if (l > 0) {
    // One line per stored alarm, put together piece by piece (the fixed head on the stack, the
    // line in a buffer of the thread) at a fraction of the cost of a printf-style format. The
    // texts end at a NUL, as "%s" would end them.
    char head[sizeof "fm_trapreceiver alarm: device  type  alarm  level  FDN " + 4 * 20];
    char* p = put(head, "fm_trapreceiver alarm: device ");
    p = putNumber(p, alarm.devId);
    p = put(p, " type ");
    p = putNumber(p, alarm.devType);
    p = put(p, " alarm ");
    p = putNumber(p, alarm.alarmId);
    p = put(p, " level ");
    p = putNumber(p, alarm.level);
    p = put(p, " FDN ");
    thread_local std::string line;
    line.assign(head, p);
    line.append(alarm.fdn.c_str());
    line.append(" from ");
    line.append(alarm.sourceIp.c_str());
    log().RunLog(line, static_cast<char>(l), std::string());
  }
  ++emittedHere();
  m_next.emit(alarm);
}

void Receiver::noteUnmatched(const Trap& trap, const std::string& address, Unmatched reason) {
  ++m_counters.unmatched;
  switch (reason) {
    case Unmatched::UnknownDevice:
      if (logLimit().admit(LogReason::UnknownDevice)) {
        log().RunLog(3, "fm_trapreceiver: trap %s from %s: no device has this address", trap.key.c_str(),
                     address.c_str());
      }
      break;
    case Unmatched::NoPlugin:
      if (logLimit().admit(LogReason::NoPlugin)) {
        const DeviceEntry* dev = m_devices->find(address);
        log().RunLog(3, "fm_trapreceiver: no plug-in for trap %s from %s (device type %u)", trap.key.c_str(),
                     address.c_str(), dev != nullptr ? dev->devType : kNoDeviceType);
      }
      break;
  }
}

void Receiver::dispatch(Trap& trap) {
  const std::string& address =
      m_v1DeviceByAgent && trap.version == 1 && !trap.agentAddress.empty() && trap.agentAddress != "0.0.0.0"
          ? trap.agentAddress
          : trap.sourceIp;
  static thread_local TrapContext ctx;  // reused for its neFdn buffer
  const DeviceEntry* const dev = m_devices->find(address);
  const bool known = dev != nullptr;
  const unsigned int devType = known ? dev->devType : 0;
  ctx.devId = known ? dev->devId : 0;
  if (known) {
    ctx.neFdn.assign(dev->neFdn);
  } else {
    ctx.neFdn.clear();
  }
  ctx.trap = &trap;
  ctx.devType = known ? devType : kNoDeviceType;
  ctx.alarmConfig = &m_alarmConfig;
  ctx.sink = &m_sink;

  // A storm brings the same kind of trap from the same kind of device again and again: the
  // registrations found for the last one are kept per thread, for the plug-in set they are of.
  struct LastLookup {
    std::uint64_t receiver = 0;
    unsigned plugins = 0;
    bool known = false;
    unsigned int devType = 0;
    std::string key;
    const std::list<strDllProcInfo>* byType = nullptr;
    const std::list<strDllProcInfo>* byKey = nullptr;
  };
  static thread_local LastLookup last;
  if (last.receiver != m_instance || last.plugins != m_pluginGeneration || last.known != known ||
      (known && last.devType != devType) || last.key != trap.key) {
    const DevTrapProcMap& dispatch = m_pluginSet->dispatch;
    last.byType = nullptr;
    last.byKey = nullptr;
    if (known) {
      auto t = dispatch.find(devType);
      if (t != dispatch.end()) {
        auto k = t->second.find(fmplugin::kAnyTrapKey);
        if (k != t->second.end()) last.byType = &k->second;
      }
    }
    auto any = dispatch.find(kNoDeviceType);
    if (any != dispatch.end()) {
      auto k = any->second.find(trap.key);
      if (k != any->second.end()) last.byKey = &k->second;
    }
    last.receiver = m_instance;
    last.plugins = m_pluginGeneration;
    last.known = known;
    last.devType = devType;
    last.key.assign(trap.key);
  }
  const std::list<strDllProcInfo>* const byType = last.byType;
  const std::list<strDllProcInfo>* const byKey = last.byKey;
  if (byType == nullptr && byKey == nullptr) {
    noteUnmatched(trap, address, known ? Unmatched::NoPlugin : Unmatched::UnknownDevice);
    return;
  }
  ++m_counters.dispatched;
  bool invalid = false;
  for (const auto* regs : {byType, byKey}) {
    if (regs == nullptr) continue;
    for (const strDllProcInfo& reg : *regs) {
      auto fn = reinterpret_cast<TrapProcFunc>(reg.procFunc);
      m_pluginCounts.count(reg);
      if (fn(ctx) == kTrapInvalid) invalid = true;
    }
  }
  if (invalid) ++m_counters.invalid;
}

}  // namespace fmrecv
