// Dispatch of a decoded trap: the sending device (from the device snapshot in memory), the
// dispatch map's registrations for its type and for the trap's key, the plug-ins' processing
// functions, and the worker's sink they hand their alarms to; a trap that made no alarm is
// counted and logged under its own reason (no device, no plug-in, no alarm, alarm refused).
#include "receiver.h"

#include <charconv>
#include <cstring>
#include <string>

#include "fm_apps/run_log.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "log_limit.h"
#include "oid_names.h"

namespace fmrecv {

using fmapp::runLog;

namespace {

constexpr unsigned int kNoDeviceType = fmplugin::kNoDevType;
// The library's lines that say why it refused an alarm record.
constexpr char kCheckPrefix[] = "DalvTools::CheckAlmValid, ";

// Copies a literal (without its NUL) to `at`; returns where the copy ends.
template <std::size_t N>
char* put(char* at, const char (&text)[N]) {
  std::memcpy(at, text, N - 1);
  return at + N - 1;
}

// Writes `value` in decimal to `at` (at most 20 characters, room the caller gives); returns where
// it ends.
char* putNumber(char* at, long long value) { return std::to_chars(at, at + 20, value).ptr; }


}  // namespace

TrapLog trapLogOf(const std::string& text) {
  return text == "all" ? TrapLog::All : text == "off" ? TrapLog::Off : TrapLog::Unmatched;
}

void WorkerSink::emit(const StoredAlarm& alarm) {
  const int l = m_level.load(std::memory_order_relaxed);
  if (l > 0) {
    // One line per stored alarm, put together piece by piece (the fixed head on the stack, the
    // line in the worker's buffer) at a fraction of the cost of a printf-style format. The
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
    std::string& line = m_context.alarmLine;
    line.assign(head, p);
    line.append(alarm.fdn.c_str());
    line.append(" from ");
    line.append(alarm.sourceIp.c_str());
    fmapp::runLog().RunLog(line, static_cast<char>(l), std::string());
  }
  ++m_context.emitted;
  m_delivery.stage(m_context.staging, alarm);
}

// The trap's OID for a line: its number, and its name where MIB files give one.
std::string Receiver::trapOidText(const Trap& trap) {
  std::string oid;
  trapOidOf(trap, oid);
  const std::string name = oidName(oid);
  return name.empty() ? oid : oid + " (" + name + ")";
}

void Receiver::noteNoAlarm(const Trap& trap, const std::string& address, const DispatchOutcome& out) {
  switch (out.reason) {
    case TrapReason::UnknownDevice:
      ++m_counters[Counter::UnknownDevice];
      if (logLimit().admit(LogReason::UnknownDevice)) {
        runLog().RunLog(2, "fm_trapreceiver: trap %s from %s: no device has this address", trapOidText(trap).c_str(),
                     address.c_str());
      }
      break;
    case TrapReason::NoPlugin:
      ++m_counters[Counter::NoPlugin];
      if (logLimit().admit(LogReason::NoPlugin)) {
        runLog().RunLog(2, "fm_trapreceiver: trap %s from %s (device %u, type %u): no plug-in takes it",
                     trapOidText(trap).c_str(), address.c_str(), out.devId, out.devType);
      }
      break;
    case TrapReason::NoAlarm:
      ++m_counters[Counter::NoAlarm];
      if (logLimit().admit(LogReason::NoAlarm)) {
        runLog().RunLog(2, "fm_trapreceiver: trap %s from %s (device %u, type %u): the plug-ins made no alarm of it",
                     trapOidText(trap).c_str(), address.c_str(), out.devId, out.devType);
      }
      break;
    case TrapReason::RecordRefused:
      ++m_counters[Counter::RecordRefused];
      if (logLimit().admit(LogReason::RecordRefused)) {
        const std::string alarm = out.refusedAlarmId >= 0 ? std::to_string(out.refusedAlarmId) : std::string("?");
        runLog().RunLog(2, "fm_trapreceiver: trap %s from %s (device %u, type %u): alarm %s refused%s%s",
                     trapOidText(trap).c_str(), address.c_str(), out.devId, out.devType, alarm.c_str(),
                     out.detail.empty() ? "" : ": ", out.detail.c_str());
      }
      break;
    case TrapReason::Alarms:
      break;
  }
}

void Receiver::dispatch(WorkerContext& w) {
  Trap& trap = w.trap;
  DispatchOutcome& out = w.outcome;
  const std::string& address =
      m_v1DeviceByAgent && trap.version == 1 && !trap.agentAddress.empty() && trap.agentAddress != "0.0.0.0"
          ? trap.agentAddress
          : trap.sourceIp;
  TrapContext& ctx = w.plugin;
  const DeviceEntry* const dev = m_devices->find(address);
  const bool known = dev != nullptr;
  const unsigned int devType = known ? dev->devType : 0;
  out.known = known;
  out.devId = known ? dev->devId : 0;
  out.devType = devType;
  out.alarms = 0;
  out.refusedAlarmId = -1;
  out.detail.clear();
  ctx.devId = known ? dev->devId : 0;
  if (known) {
    ctx.neFdn.assign(dev->neFdn);
  } else {
    ctx.neFdn.clear();
  }
  ctx.trap = &trap;
  ctx.devType = known ? devType : kNoDeviceType;
  ctx.alarmConfig = &m_alarmConfig;
  ctx.sink = &w.sink;

  // The registrations found for the last trap serve again while the plug-in set, the device
  // type and the trap's key are the same.
  DispatchCache& last = w.lastLookup;
  if (last.plugins != m_pluginGeneration || last.known != known || (known && last.devType != devType) ||
      last.key != trap.key) {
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
    last.plugins = m_pluginGeneration;
    last.known = known;
    last.devType = devType;
    last.key.assign(trap.key);
  }
  const std::list<strDllProcInfo>* const byType = last.byType;
  const std::list<strDllProcInfo>* const byKey = last.byKey;
  if (byType == nullptr && byKey == nullptr) {
    ++m_counters[Counter::Unmatched];
    out.reason = known ? TrapReason::NoPlugin : TrapReason::UnknownDevice;
    noteNoAlarm(trap, address, out);
    return;
  }
  ++m_counters[Counter::Dispatched];
  bool invalid = false;
  const std::uint64_t before = w.emitted;
  {
    // Why an alarm was refused is CheckAlmValid's line; the plug-in only says that it was.
    ovix_debug::LineCapture check(kCheckPrefix);
    for (const auto* regs : {byType, byKey}) {
      if (regs == nullptr) continue;
      for (const strDllProcInfo& reg : *regs) {
        auto fn = reinterpret_cast<TrapProcFunc>(reg.procFunc);
        m_pluginCounts.count(reg);
        ctx.refusedAlarmId = -1;
        if (fn(ctx) == kTrapInvalid) {
          invalid = true;
          if (ctx.refusedAlarmId >= 0) out.refusedAlarmId = ctx.refusedAlarmId;
        }
      }
    }
    if (invalid && !check.last().empty()) out.detail.assign(check.last(), sizeof kCheckPrefix - 1, 1000);
  }
  if (invalid) ++m_counters[Counter::Invalid];
  out.alarms = static_cast<unsigned int>(w.emitted - before);
  if (out.alarms > 0) {
    out.reason = TrapReason::Alarms;
    return;
  }
  out.reason = invalid ? TrapReason::RecordRefused : known ? TrapReason::NoAlarm : TrapReason::UnknownDevice;
  noteNoAlarm(trap, address, out);
}

}  // namespace fmrecv
