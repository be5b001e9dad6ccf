// SNMP trap decoding: the community header, then the PDU, with net-snmp; OIDs written as dotted
// decimal without the MIB (no MIB files are read).
#include "trap_decoder.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/snmp_impl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <vector>

namespace fmrecv {

namespace {

const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

bool sameOid(const oid* a, std::size_t an, const oid* b, std::size_t bn) {
  if (an != bn) return false;
  for (std::size_t i = 0; i < an; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

void appendOid(std::string& out, const oid* name, std::size_t length) {
  out.reserve(out.size() + length * 4);
  char number[24];
  for (std::size_t i = 0; i < length; ++i) {
    if (i != 0) out += '.';
    const auto r = std::to_chars(number, number + sizeof number, static_cast<unsigned long>(name[i]));
    out.append(number, static_cast<std::size_t>(r.ptr - number));
  }
}

Varbind toVarbind(const netsnmp_variable_list& v) {
  Varbind b;
  appendOid(b.oid, v.name, v.name_length);
  switch (v.type) {
    case ASN_INTEGER:
      b.type = Varbind::Integer;
      b.number = *v.val.integer;
      break;
    case ASN_GAUGE:
    case ASN_COUNTER:
    case ASN_UINTEGER:
      b.type = Varbind::Unsigned;
      b.number = static_cast<unsigned long>(*v.val.integer) & 0xFFFFFFFFul;
      break;
    case ASN_TIMETICKS:
      b.type = Varbind::TimeTicks;
      b.number = static_cast<unsigned long>(*v.val.integer) & 0xFFFFFFFFul;
      break;
    case ASN_COUNTER64:
      b.type = Varbind::Counter64;
      b.number = static_cast<long long>((static_cast<unsigned long long>(v.val.counter64->high) << 32) |
                                        (v.val.counter64->low & 0xFFFFFFFFul));
      break;
    case ASN_OCTET_STR:
      b.type = Varbind::OctetString;
      b.text.assign(reinterpret_cast<const char*>(v.val.string), v.val_len);
      break;
    case ASN_OBJECT_ID:
      b.type = Varbind::Oid;
      appendOid(b.text, v.val.objid, v.val_len / sizeof(oid));
      break;
    case ASN_IPADDRESS:
      b.type = Varbind::IpAddress;
      if (v.val_len == 4) {
        char ip[16];
        std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", v.val.string[0], v.val.string[1], v.val.string[2], v.val.string[3]);
        b.text = ip;
      }
      break;
    case ASN_NULL:
      b.type = Varbind::Null;
      break;
    default:
      b.type = Varbind::Other;
      break;
  }
  return b;
}

struct PduDeleter {
  void operator()(netsnmp_pdu* p) const { snmp_free_pdu(p); }
};

}  // namespace

std::string trapKey(const Trap& trap) {
  const std::string first = trap.trapOid.empty() ? "_" : trap.trapOid;
  if (trap.version != 1) return first + "-_-_";
  return first + "-" + std::to_string(trap.generic) + "-" + std::to_string(trap.specific);
}

bool decodeTrap(const unsigned char* data, std::size_t length, const std::string& sourceIp, Trap& trap,
                std::string& why) {
  trap = Trap();
  trap.sourceIp = sourceIp;
  if (data == nullptr || length == 0 || length > 65535) {
    why = "empty or oversized datagram";
    return false;
  }
  // net-snmp's parsers take a non-const buffer; they read it only, from a copy of ours.
  static thread_local std::vector<u_char> scratch;
  scratch.assign(data, data + length);
  u_char* copy = scratch.data();
  u_char community[256];
  std::size_t communityLength = sizeof community;
  long version = -1;
  std::size_t rest = length;
  u_char* pdudata = snmp_comstr_parse(copy, &rest, community, &communityLength, &version);
  if (pdudata == nullptr) {
    why = "no SNMP message header";
    return false;
  }
  if (version != SNMP_VERSION_1 && version != SNMP_VERSION_2c) {
    why = "not an SNMPv1 or SNMPv2c message";
    return false;
  }
  std::unique_ptr<netsnmp_pdu, PduDeleter> pdu(snmp_pdu_create(0));
  if (!pdu) {
    why = "out of memory";
    return false;
  }
  pdu->version = version;
  if (snmp_pdu_parse(pdu.get(), pdudata, &rest) != 0) {
    why = "undecodable PDU";
    return false;
  }
  trap.community.assign(reinterpret_cast<const char*>(community), communityLength);
  netsnmp_variable_list* v = pdu->variables;
  if (version == SNMP_VERSION_1) {
    if (pdu->command != SNMP_MSG_TRAP) {
      why = "SNMPv1 message that is no trap";
      return false;
    }
    trap.version = 1;
    appendOid(trap.trapOid, pdu->enterprise, pdu->enterprise_length);
    trap.generic = pdu->trap_type;
    trap.specific = pdu->specific_type;
    trap.uptime = static_cast<long long>(pdu->time);
  } else {
    if (pdu->command != SNMP_MSG_TRAP2) {
      why = "SNMPv2c message that is no trap";
      return false;
    }
    trap.version = 2;
    // A v2c trap begins with sysUpTime.0 and snmpTrapOID.0 (RFC 3416).
    if (v == nullptr || !sameOid(v->name, v->name_length, kSysUpTime, sizeof kSysUpTime / sizeof(oid)) ||
        v->type != ASN_TIMETICKS) {
      why = "SNMPv2c trap without sysUpTime.0";
      return false;
    }
    trap.uptime = static_cast<long long>(static_cast<unsigned long>(*v->val.integer) & 0xFFFFFFFFul);
    v = v->next_variable;
    if (v == nullptr || !sameOid(v->name, v->name_length, kSnmpTrapOid, sizeof kSnmpTrapOid / sizeof(oid)) ||
        v->type != ASN_OBJECT_ID) {
      why = "SNMPv2c trap without snmpTrapOID.0";
      return false;
    }
    appendOid(trap.trapOid, v->val.objid, v->val_len / sizeof(oid));
    v = v->next_variable;
  }
  for (; v != nullptr; v = v->next_variable) trap.varbinds.push_back(toVarbind(*v));
  trap.key = trapKey(trap);
  return true;
}

}  // namespace fmrecv
