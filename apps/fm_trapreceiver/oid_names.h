// OIDs by name, from the MIB files that net-snmp's environment variables MIBDIRS and MIBS name,
// read by net-snmp's own MIB parser. Without either variable no MIB is read and no name is
// given: the numbers stand alone, as they always do beside a name.
#pragma once

#include <string>

namespace fmrecv {

// True when MIBDIRS or MIBS is set: MIB files are to be read (before net-snmp is initialised,
// init_snmp reads them itself; otherwise loadMibNames() does).
bool mibsRequested();

// Reads the MIB files once, when requested; true when names can be given.
bool loadMibNames();

// The name of a dotted OID ("1.3.6.1.6.3.1.1.5.3" -> "IF-MIB::linkDown", an instance or a
// descendant with its numbers after the nearest named node), "" when no MIB is read or no node
// of it is named. Safe from any thread.
std::string oidName(const std::string& dotted);

// `text` with each OID of it named: " (NAME)" after a trap OID, and after the OID that opens each
// line of varbinds text ("OID = TYPE: VALUE"). The text unchanged without MIBs.
std::string withOidNames(const std::string& varbindsText);

}  // namespace fmrecv
