// Datagrams built with net-snmp's own encoder, as its senders put them on the wire, for the
// receiver's tests. Header only: the test support library does not link net-snmp.
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace fmtest {

// The OIDs the sample plug-in and the demo configuration use.
inline const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
inline const oid kTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
inline const oid kSampleAlarm[] = {1, 3, 6, 1, 4, 1, 99999, 0, 1};
inline const oid kEnterprise[] = {1, 3, 6, 1, 4, 1, 99999};
inline const oid kFdnVar[] = {1, 3, 6, 1, 4, 1, 99999, 1, 2};

// sysUpTime.0 and snmpTrapOID.0 (the sample plug-in's alarm trap) of a v2c notification.
inline void addV2Header(netsnmp_pdu* pdu) {
  long uptime = 4242;
  snmp_pdu_add_variable(pdu, kSysUpTime, 9, ASN_TIMETICKS, &uptime, sizeof uptime);
  snmp_pdu_add_variable(pdu, kTrapOid, 11, ASN_OBJECT_ID, kSampleAlarm, sizeof kSampleAlarm);
}

// One message of `version` with a PDU of `command` and `community`, whose bindings (and v1
// fields) `fill` adds; empty when net-snmp cannot encode it.
inline std::vector<unsigned char> buildPacket(long version, int command, const char* community,
                                              const std::function<void(netsnmp_pdu*)>& fill) {
  netsnmp_session session;
  snmp_sess_init(&session);
  session.version = version;
  session.community = reinterpret_cast<u_char*>(const_cast<char*>(community));
  session.community_len = std::strlen(community);
  netsnmp_pdu* pdu = snmp_pdu_create(command);
  pdu->version = version;
  pdu->community = reinterpret_cast<u_char*>(strdup(community));
  pdu->community_len = std::strlen(community);
  fill(pdu);
  u_char* packet = nullptr;
  size_t length = 0, offset = 0;
  std::vector<unsigned char> out;
  if (snmp_build(&packet, &length, &offset, &session, pdu) == 0) out.assign(packet + length - offset, packet + length);
  std::free(packet);
  snmp_free_pdu(pdu);
  return out;
}

}  // namespace fmtest
