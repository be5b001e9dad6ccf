// net-snmp's own messages go into the run log, rate-limited like the receiver's repeated lines.
#pragma once

namespace fmrecv {

// Registers the handler once; later calls do nothing. From then on net-snmp writes nothing to
// standard error: messages up to LOG_WARNING become level-1 lines, the rest level-3 lines.
void routeNetSnmpLog();

}  // namespace fmrecv
