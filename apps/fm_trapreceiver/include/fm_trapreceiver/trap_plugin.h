// The interface between fm_trapreceiver and its trap plug-ins.
//
// A trap plug-in is a shared library in <root>common/trapreceiver/plugins/trapdll/ that exports
// (extern "C", everything else hidden):
//   void  RegisterNEType(void)              called once after loading (optional)
//   void* GetDevTrapProcDef(void)           its processing table (see TrapProcRow)
//   int   reloadParserScript(std::string)   asked on SIGHUP; 0 = reloaded (optional, C++ linkage
//                                           of the std::string argument: build with the same
//                                           compiler and standard library as the receiver)
//
// Processing table: rows of five pointers, ended by the first row whose procFunc is null. The
// texts must be writable (the loader trims them in place) and stay valid while the library is
// loaded.
//   devTypeText  device type in decimal: the row takes every trap of devices of that type
//                (its key is always "_-_-_"); null or blank for a row keyed by the trap
//   text1        third part of the trap key  (v1: the specific trap number)
//   text2        first part of the trap key  (the trap OID: v2c snmpTrapOID.0; v1 enterprise)
//   text3        second part of the trap key (v1: the generic trap number)
//   procFunc     a TrapProcFunc
//
// Trap key of a received trap, "<first>-<second>-<third>" (each part "_" when empty):
//   SNMPv2c: <snmpTrapOID.0 in dotted decimal>-_-_
//   SNMPv1:  <enterprise in dotted decimal>-<generic-trap>-<specific-trap>
// Dispatch: every registration of the source device's type (key "_-_-_") and every
// registration of rows without a device type under the trap's key, in registration order.
//
// Ownership: the receiver owns the plug-in objects; it clears the dispatch maps before it
// destroys them, since the maps point into the libraries.
//
// Threads: with RECEIVE_WORKERS above 1 the receiver calls processing functions from several
// threads at once (each sender's traps stay on one thread, in the order they came). A processing
// function must then be safe to call concurrently: keep per-trap state on the stack or per
// thread, and guard whatever it shares. The TrapContext, its Trap and the alarm handed to the
// sink belong to the calling thread for the call only; the sink is safe to call from any thread.
// reloadParserScript is called only while no processing function runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/plugin_tables.h"

namespace fmrecv {

// One variable binding of a trap.
struct Varbind {
  enum Type { Integer, Unsigned, Counter64, OctetString, Oid, IpAddress, TimeTicks, Null, Other };
  std::string oid;   // dotted decimal, no leading "."
  Type type = Null;
  long long number = 0;  // Integer, Unsigned, Counter64, TimeTicks
  std::string text;      // OctetString (raw bytes), Oid (dotted), IpAddress (dotted)
};

// A decoded trap or inform, the same for every version.
struct Trap {
  enum PduKind { Notification, Inform };
  int version = 0;            // 1, 2 (SNMPv2c) or 3 (SNMPv3)
  std::string sourceIp;       // address the datagram came from
  std::string community;
  std::string trapOid;        // v2c: snmpTrapOID.0; v1: enterprise
  long generic = -1;          // v1 only
  long specific = -1;         // v1 only
  long long uptime = 0;       // hundredths of a second
  std::vector<Varbind> varbinds;  // v2c: without sysUpTime.0 and snmpTrapOID.0
  std::string key;            // the trap key (see above)
  // Appended after the fields above, so that plug-ins built before they existed still read
  // those at the same places.
  PduKind pduKind = Notification;  // Inform: the sender waits for an answer
  long requestId = 0;              // v2c and v3
  std::string securityName;        // v3: the USM user; empty otherwise
  std::string contextEngineId;     // v3: hexadecimal; empty otherwise
  std::string agentAddress;        // v1: agent-addr in dotted decimal; empty otherwise

  // The binding whose OID is `prefix` or begins with `prefix` followed by "."; null when none.
  // Inline: plug-ins call it without linking the receiver.
  const Varbind* find(const std::string& prefix) const {
    for (const Varbind& v : varbinds) {
      if (v.oid.size() >= prefix.size() && v.oid.compare(0, prefix.size(), prefix) == 0 &&
          (v.oid.size() == prefix.size() || v.oid[prefix.size()] == '.')) {
        return &v;
      }
    }
    return nullptr;
  }
};

// The alarm a plug-in makes of a trap, as the receiver stores it.
struct StoredAlarm {
  unsigned int devId = 0;
  unsigned int devType = 0;
  unsigned int alarmId = 0;
  std::string alarmName;
  int level = 0;
  int category = 0;
  int alarmType = 0;
  std::string neFdn;
  std::string fdn;
  long occurUtc = 0;
  long occurNeTime = 0;
  long occurDst = 0;
  std::string fieldText;   // the alarm's common fields as a field OID text
  std::string extendInfo;
  std::string sourceIp;
};

// Where a processing function delivers its alarms.
class AlarmSink {
public:
  virtual ~AlarmSink() = default;
  virtual void emit(const StoredAlarm& alarm) = 0;
};

using AlarmConfigMap = std::map<unsigned int, std::map<unsigned int, AlmStaticConStrc>>;

// What a processing function is given for one trap.
struct TrapContext {
  const Trap* trap = nullptr;
  unsigned int devId = 0;          // 0 when the source is no known device
  unsigned int devType = fmplugin::kNoDevType;
  std::string neFdn;               // the device's FDN ("" when unknown)
  const AlarmConfigMap* alarmConfig = nullptr;  // the static configuration loaded at start
  AlarmSink* sink = nullptr;
  // Appended after the fields above (a plug-in built before it exists never touches it): a
  // processing function that returns kTrapInvalid may put here the alarm id of the record it
  // refused, for the receiver's run-log line and trap record. -1 before each call.
  long long refusedAlarmId = -1;
};

// Results of a processing function.
enum TrapResult {
  kTrapAlarm = 0,     // an alarm was emitted
  kTrapInvalid = 1,   // the alarm failed its checks; nothing emitted
  kTrapIgnored = 2,   // not an alarm this function makes
};

using TrapProcFunc = int (*)(TrapContext& context);

// One row of a processing table, in the layout the library's loader reads.
using TrapProcRow = fmplugin::BasicDevTrapProcRow<TrapProcFunc>;
static_assert(sizeof(TrapProcRow) == sizeof(fmplugin::DevTrapProcRow) &&
                  offsetof(TrapProcRow, procFunc) == offsetof(fmplugin::DevTrapProcRow, procFunc),
              "a typed row reads as the loader's row");

}  // namespace fmrecv
