// net-snmp's log callback into the run log.
#include "snmp_log.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "fm_apps/run_log.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "log_limit.h"

namespace fmrecv {

using fmapp::runLog;

namespace {


std::atomic<bool> g_dropped{false};

int onNetSnmpLog(int, int, void* serverArg, void*) {
  const auto* message = static_cast<const snmp_log_message*>(serverArg);
  if (message == nullptr || message->msg == nullptr || g_dropped.load(std::memory_order_relaxed)) return 0;
  if (!logLimit().admit(LogReason::NetSnmp)) return 0;
  std::size_t length = std::strlen(message->msg);
  while (length > 0 && (message->msg[length - 1] == '\n' || message->msg[length - 1] == '\r')) --length;
  const char level = message->priority <= LOG_WARNING ? 1 : 3;
  runLog().RunLog(level, "net-snmp: %.*s", static_cast<int>(length), message->msg);
  return 0;
}

}  // namespace

void keepNetSnmpLogRouted() {
  static std::once_flag once;
  std::call_once(once, [] {
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, onNetSnmpLog, nullptr);
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
  });
  snmp_enable_calllog();
  // Off only once the callback handler is enabled: with no handler at all net-snmp falls back
  // to standard error.
  snmp_disable_stderrlog();
}

void routeNetSnmpLog(NetSnmpMessages where) {
  g_dropped = where == NetSnmpMessages::Dropped;
  keepNetSnmpLogRouted();
}

}  // namespace fmrecv
