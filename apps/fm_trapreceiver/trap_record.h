// Trap records: what the receiver keeps of an accepted datagram besides the alarms it made, so
// that every trap leaves a trace (tbl_trap). TRAP_LOG=unmatched keeps one for each trap that made
// no alarm, TRAP_LOG=all for every trap, off none.
#pragma once

#include <cstdint>
#include <string>

#include "fm_trapreceiver/trap_plugin.h"

namespace fmrecv {

// Why a trap was kept as a record; its text in tbl_trap.Reason is trapReasonName().
enum class TrapReason : int {
  UnknownDevice = 1,  // the sender is no known device, and no plug-in made an alarm of it
  NoPlugin = 2,       // a known device, and no plug-in is registered for its type or the trap
  NoAlarm = 3,        // plug-ins took it and made nothing
  RecordRefused = 4,  // a plug-in refused the alarm it made (CheckAlmValid, missing fields)
  Alarms = 5,         // TRAP_LOG=all: it made alarms (TrapRecord::alarmCount of them)
};
constexpr int kTrapReasons = 5;
// "unknown_device", "no_plugin", "no_alarm", "record_refused", "alarms".
const char* trapReasonName(TrapReason reason);
// False for a text that names no reason.
bool trapReasonFromName(const std::string& name, TrapReason& reason);

struct TrapRecord {
  long long receivedMs = 0;  // when it was received, milliseconds since 1970 (UTC)
  std::string sourceIp;
  unsigned sourcePort = 0;
  std::string listener;      // the listener it came in on, "udp:127.0.0.1:162"
  int version = 0;           // 1, 2 (SNMPv2c) or 3
  bool inform = false;
  // Who sent it as the receiver accepted it: "user NAME" (SNMPv3), "community #N" (its place in
  // COMMUNITIES: a community is a password and is not stored).
  std::string principal;
  std::string trapOid;       // see trapOidOf()
  std::string agentAddress;  // SNMPv1 agent-addr; empty otherwise
  long long uptime = 0;      // hundredths of a second
  unsigned int devId = 0;    // 0 when the sender is no known device
  unsigned int devType = 0;
  TrapReason reason = TrapReason::NoAlarm;
  std::string detail;        // for RecordRefused: the check's reason ("" when none was given)
  // TRAP_LOG=all: the alarms it made, stored just before it: JournalSeq from this record's
  // JournalSeq - alarmCount to JournalSeq - 1, of the same ReceiverID.
  unsigned int alarmCount = 0;
  std::string varbinds;      // see appendVarbindsText()
};

struct DispatchOutcome;

// A trap's record as TRAP_LOG keeps it, filled in place (its strings keep their buffers): when
// it came (now), from where and on which listener (`listener` may be null), what it was and what
// dispatching it came to. The principal is the sender check's (SenderCheck::principal).
void fillTrapRecord(const Trap& trap, const DispatchOutcome& out, const std::string* listener, unsigned sourcePort,
                    TrapRecord& record);

// The trap's notification OID in one form for every version: SNMPv2c and SNMPv3 snmpTrapOID.0;
// SNMPv1 as RFC 3584 translates it: enterprise.0.specific for an enterpriseSpecific trap,
// snmpTraps.(generic + 1) (1.3.6.1.6.3.1.1.5.N) for a generic one. Replaces `out`.
void trapOidOf(const Trap& trap, std::string& out);

// The varbinds one per line, "OID = TYPE: VALUE" as net-snmp prints them: INTEGER, Unsigned32,
// Counter64, Timeticks, STRING "..." (a `"` or `\` escaped with `\`; text that is not
// printable UTF-8 as Hex-STRING: 4E 45), OID, IpAddress, NULL. Appends to `out`.
void appendVarbindsText(const Trap& trap, std::string& out);

}  // namespace fmrecv
