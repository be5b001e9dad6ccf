// Dispatch of a decoded trap: what it came to, and what a receive worker keeps from one trap to
// the next to find its registrations again without a lookup (dispatch.cpp).
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "fm_trapfaultapi/dalv_tools.h"
#include "trap_record.h"

namespace fmrecv {

// What dispatching a trap came to: the device, the alarms made, and when none, why not.
struct DispatchOutcome {
  bool known = false;  // the sender is a device of the snapshot
  unsigned int devId = 0, devType = 0;
  unsigned int alarms = 0;  // emitted by the plug-ins
  // Alarms when it made some; otherwise UnknownDevice, NoPlugin, NoAlarm or RecordRefused.
  TrapReason reason = TrapReason::NoAlarm;
  long long refusedAlarmId = -1;  // RecordRefused: the alarm the plug-in says it refused, -1 unknown
  std::string detail;             // RecordRefused: the check's reason, when it gave one
};

// TRAP_LOG: which traps leave a record in tbl_trap.
enum class TrapLog { Unmatched, All, Off };
TrapLog trapLogOf(const std::string& text);  // "all", "off", else unmatched
// Whether a trap with `out` leaves a record under `mode`.
inline bool wantsRecord(TrapLog mode, const DispatchOutcome& out) {
  return mode == TrapLog::All || (mode == TrapLog::Unmatched && out.alarms == 0);
}

// A storm brings the same kind of trap from the same kind of device again and again: the
// registrations found for the last one, for the plug-in set they are of.
struct DispatchCache {
  unsigned plugins = 0;  // the plug-in set's generation; 0 before the first lookup
  bool known = false;
  unsigned int devType = 0;
  std::string key;
  const std::list<strDllProcInfo>* byType = nullptr;
  const std::list<strDllProcInfo>* byKey = nullptr;
};

}  // namespace fmrecv
