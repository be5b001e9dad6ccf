// Dispatch of a decoded trap: the sending device (cached per source address), the dispatch
// map's registrations for its type and for the trap's key, the plug-ins' processing functions,
// and the sink they hand their alarms to.
#include "receiver.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "fm_trapfaultapi/platform/commdb.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "log_limit.h"

namespace fmrecv {

namespace {

constexpr unsigned int kNoDeviceType = fmplugin::kNoDevType;
constexpr std::size_t kMaxCachedSources = 100000;
constexpr std::chrono::seconds kDeviceLookupPause{1};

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

namespace {

// A receive thread's device cache, for the receiver that filled it.
struct DeviceCache {
  std::uint64_t owner = 0;
  std::unordered_map<std::string, DeviceInfo> devices;
  std::chrono::steady_clock::time_point lookupsPausedUntil{};
};

}  // namespace

const DeviceInfo& Receiver::device(const std::string& sourceIp) {
  static thread_local DeviceCache cache;
  if (cache.owner != m_instance) {
    cache.devices.clear();
    cache.owner = m_instance;
    cache.lookupsPausedUntil = {};
  }
  auto& devices = cache.devices;
  auto it = devices.find(sourceIp);
  if (it != devices.end() && it->second.generation == m_deviceGeneration) return it->second;
  DeviceInfo info;
  info.generation = m_deviceGeneration;
  const auto now = std::chrono::steady_clock::now();
  int rc = -2;
  // After a failed lookup the database is left alone for a while: each lookup of a hung
  // server waits out the pool's time-out on the receive thread.
  if (now >= cache.lookupsPausedUntil) {
    std::unique_lock<std::mutex> g(m_devicesLock, std::defer_lock);
    if (m_workers > 1) g.lock();
    CVokCommDBEngine* engine = CVokCommDBEngine::Instance(CVokCommDBEngine::GetModuleName());
    rc = engine->AdpIP2DevID(sourceIp, info.devId, info.devType);
    if (rc == 0) {
      info.known = true;
      if (engine->AdpDevID2FDN(info.devId, info.neFdn) == -2) rc = -2;
    }
    if (rc == -2) cache.lookupsPausedUntil = std::chrono::steady_clock::now() + kDeviceLookupPause;
  }
  if (rc == -2) {
    // The database cannot be asked now (down, locked): what was known of the sender before
    // stays in use until the next reload asks again. A sender never seen before is taken as
    // unknown for this trap only.
    if (it != devices.end()) {
      it->second.generation = m_deviceGeneration;
      return it->second;
    }
    ++m_counters.devicelookupfailed;
    if (logLimit().admit(LogReason::NoPlugin)) {
      log().RunLog(1, "fm_trapreceiver: the device of %s cannot be looked up: the database does not answer",
                   sourceIp.c_str());
    }
    static thread_local DeviceInfo unknown;
    unknown = DeviceInfo();
    return unknown;
  }
  if (!info.known) info = DeviceInfo{false, 0, kNoDeviceType, std::string(), m_deviceGeneration};
  if (it != devices.end()) {
    it->second = std::move(info);
    return it->second;
  }
  // Senders that are no device are remembered too; a flood of forged addresses must not grow
  // the cache without end.
  if (devices.size() >= kMaxCachedSources) devices.clear();
  return devices.emplace(sourceIp, std::move(info)).first->second;
}

void Receiver::dispatch(Trap& trap) {
  const std::string& address =
      m_v1DeviceByAgent && trap.version == 1 && !trap.agentAddress.empty() && trap.agentAddress != "0.0.0.0"
          ? trap.agentAddress
          : trap.sourceIp;
  static thread_local TrapContext ctx;  // reused for its neFdn buffer
  bool known = false;
  unsigned int devType = 0;
  {
    const DeviceInfo& dev = device(address);
    known = dev.known;
    devType = dev.devType;
    ctx.devId = dev.devId;
    ctx.neFdn.assign(dev.neFdn);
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
    ++m_counters.unmatched;
    if (logLimit().admit(LogReason::NoPlugin)) {
      log().RunLog(3, "fm_trapreceiver: no plug-in for trap %s from %s (device type %u)", trap.key.c_str(),
                   address.c_str(), ctx.devType);
    }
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
