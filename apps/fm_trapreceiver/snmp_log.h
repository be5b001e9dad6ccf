// net-snmp's own messages go into the run log, rate-limited like the receiver's repeated lines.
#pragma once

namespace fmrecv {

// Where net-snmp's messages go: the run log, or nowhere (a check of the configuration writes no
// log; what it finds it says in its own words). Never standard error.
enum class NetSnmpMessages { RunLog, Dropped };

// Registers the handler once and sets where messages go. From then on net-snmp writes nothing
// to standard error: messages up to LOG_WARNING become level-1 lines, the rest level-3 lines.
void routeNetSnmpLog(NetSnmpMessages where = NetSnmpMessages::RunLog);
// After init_snmp(), which sets net-snmp's logging up anew: the handler enabled again and
// standard error off, wherever routeNetSnmpLog last sent the messages (the run log when it was
// never called).
void keepNetSnmpLogRouted();

}  // namespace fmrecv
