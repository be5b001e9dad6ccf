// SNMP trap decoding: v1/v2c read in place (ber_trap_reader.h), v3 PDUs and the reference path
// through net-snmp; OIDs written as dotted decimal without the MIB (no MIB files are read).
#include "trap_decoder.h"

#include "ber_trap_reader.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/snmp_impl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <vector>

#include "fm_apps/text.h"

namespace fmrecv {

namespace {

// Turns one SNMP datagram, or a PDU that is already parsed, into a Trap. decodeTrap and
// decodeTrapNetSnmp both reset the Trap and call decodeInto, which refuses bad sizes and SNMPv3
// and then takes either the in-place reader or net-snmp's parser; the second path ends in
// fillFromPdu. The trap key is written last, once the fields it is built from are set. The Trap is
// meant to be reused: strings are cleared and not replaced, and leftover varbinds are trimmed on
// success or dropped on failure.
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
  // Sized once for the longest arcs (a dot and 20 digits each), written in place and cut to what
  // was written: one call into the string per OID rather than one per arc.
  constexpr std::size_t kArcMax = 1 + 20;
  const std::size_t start = out.size();
  out.resize(start + length * kArcMax);
  char* const first = &out[0] + start;
  char* const end = first + length * kArcMax;
  char* p = first;
  for (std::size_t i = 0; i < length; ++i) {
    if (i != 0) *p++ = '.';
    p = std::to_chars(p, end, static_cast<unsigned long>(name[i])).ptr;
  }
  out.erase(start + static_cast<std::size_t>(p - first));
}

// Fills `b` in place (its strings keep their capacity when the Trap is reused).
void fillVarbind(Varbind& b, const netsnmp_variable_list& v) {
  // Cleared first because the slot may hold a varbind of an earlier trap, and types such as Null
  // or Other set neither text nor number.
  b.oid.clear();
  b.text.clear();
  b.number = 0;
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
      // The value sits in a long that may be wider than 32 bits; the mask keeps the unsigned
      // 32-bit value even if the long was sign-extended, so -1 becomes 4294967295.
      b.number = static_cast<unsigned long>(*v.val.integer) & 0xFFFFFFFFul;
      break;
    case ASN_TIMETICKS:
      b.type = Varbind::TimeTicks;
      b.number = static_cast<unsigned long>(*v.val.integer) & 0xFFFFFFFFul;
      break;
    case ASN_COUNTER64:
      b.type = Varbind::Counter64;
      // Joins the two 32-bit halves: high 1 and low 5 give 4294967301. Values from 2^63 up turn
      // negative in the signed field, so a reader must cast back to unsigned for Counter64.
      b.number = static_cast<long long>((static_cast<unsigned long long>(v.val.counter64->high) << 32) |
                                        (v.val.counter64->low & 0xFFFFFFFFul));
      break;
    case ASN_OCTET_STR:
      b.type = Varbind::OctetString;
      b.text.assign(reinterpret_cast<const char*>(v.val.string), v.val_len);
      break;
    case ASN_OBJECT_ID:
      b.type = Varbind::Oid;
      // val_len counts bytes and not sub-identifiers: with an 8-byte oid, 24 bytes are 3 numbers.
      appendOid(b.text, v.val.objid, v.val_len / sizeof(oid));
      break;
    case ASN_IPADDRESS:
      b.type = Varbind::IpAddress;
      // An address of another length leaves the text empty; the type still says IpAddress.
      if (v.val_len == 4) {
        char ip[16];
        std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", v.val.string[0], v.val.string[1], v.val.string[2], v.val.string[3]);
        b.text.assign(ip);
      }
      break;
    case ASN_NULL:
      b.type = Varbind::Null;
      break;
    default:
      b.type = Varbind::Other;
      break;
  }
}

struct PduDeleter {
  void operator()(netsnmp_pdu* p) const { snmp_free_pdu(p); }
};

}  // namespace

namespace {

// Writes the trap key into `out`, reusing its buffer.
void writeTrapKey(const Trap& trap, std::string& out) {
  if (trap.trapOid.empty()) {
    out.assign("_");
  } else {
    out.assign(trap.trapOid);
  }
  if (trap.version != 1) {
    out += "-_-_";
    return;
  }
  out += '-';
  fmapp::appendDecimal(out, trap.generic);
  out += '-';
  fmapp::appendDecimal(out, trap.specific);
}

bool decodeInto(const unsigned char* data, std::size_t length, Trap& trap, std::string& why, bool netSnmp,
                DecodeBuffers& buffers);

}  // namespace

std::string trapKey(const Trap& trap) {
  std::string key;
  writeTrapKey(trap, key);
  return key;
}

bool decodeTrap(const unsigned char* data, std::size_t length, const std::string& sourceIp, Trap& trap,
                std::string& why, DecodeBuffers* buffers) {
  if (buffers == nullptr) {
    // Buffers of this call's own: every OID decoded, the bindings' slots not kept for later.
    auto own = std::make_unique<DecodeBuffers>();
    return decodeTrap(data, length, sourceIp, trap, why, own.get());
  }
  resetTrap(trap, sourceIp);
  if (decodeInto(data, length, trap, why, false, *buffers)) return true;
  keepVarbinds(trap, 0, *buffers);
  return false;
}

bool decodeTrapNetSnmp(const unsigned char* data, std::size_t length, const std::string& sourceIp, Trap& trap,
                       std::string& why) {
  resetTrap(trap, sourceIp);
  DecodeBuffers unused;  // the reference path keeps nothing
  if (decodeInto(data, length, trap, why, true, unused)) return true;
  trap.varbinds.clear();
  return false;
}

namespace {

bool decodeInto(const unsigned char* data, std::size_t length, Trap& trap, std::string& why, bool netSnmp,
                DecodeBuffers& buffers) {
  if (data == nullptr || length == 0 || length > 65535) {
    why = "empty or oversized datagram";
    return false;
  }
  if (snmpVersion(data, length) == SNMP_VERSION_3) {
    why = "SNMPv3 message (decoded through the USM)";
    return false;
  }
  if (!netSnmp) {
    if (!readBerTrap(data, length, trap, why, buffers)) return false;
    writeTrapKey(trap, trap.key);
    return true;
  }
  // net-snmp's parsers take a non-const buffer; they read it only, from a copy of ours (this is
  // the reference path, not the receive path: a copy of its own each time).
  std::vector<u_char> scratch(data, data + length);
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
  return fillFromPdu(*pdu, trap, why);
}

}  // namespace

// Worked example: 30 82 01 0A 02 01 01. The byte 0x82 announces 2 length bytes, so `at` becomes 4;
// there stands an INTEGER (02) of one byte with value 1, so the result is 1, v2c. The outer length
// itself is skipped and not compared with the datagram's size.
int snmpVersion(const unsigned char* data, std::size_t length) {
  // SEQUENCE { INTEGER version, ... }: the outer length in short or long form, then a small
  // non-negative INTEGER.
  if (data == nullptr || length < 5 || data[0] != 0x30) return -1;
  std::size_t at = 1;
  if (data[at] & 0x80) {
    const std::size_t n = data[at] & 0x7F;
    // Zero length bytes would be BER's indefinite form, which is refused here, as are lengths of
    // more than four bytes.
    if (n == 0 || n > 4) return -1;
    at += 1 + n;
  } else {
    at += 1;
  }
  // The bound is tested first, so the tag, the length and the first value byte can be read after
  // it.
  if (at + 2 >= length || data[at] != 0x02 || data[at + 1] == 0 || data[at + 1] > 4) return -1;
  const std::size_t n = data[at + 1];
  if (at + 2 + n > length || (data[at + 2] & 0x80)) return -1;
  long v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data[at + 2 + i];
  return v > 3 ? -1 : static_cast<int>(v);
}

// The Trap must be freshly reset, since trapOid is appended to. On false, fields set before the
// failure stay set and the varbinds are those of the earlier use, so the caller has to discard
// them.
bool fillFromPdu(const netsnmp_pdu& pdu, Trap& trap, std::string& why) {
  const netsnmp_variable_list* v = pdu.variables;
  if (pdu.version == SNMP_VERSION_1) {
    if (pdu.command != SNMP_MSG_TRAP) {
      why = "SNMPv1 message that is no trap";
      return false;
    }
    trap.version = 1;
    appendOid(trap.trapOid, pdu.enterprise, pdu.enterprise_length);
    trap.generic = pdu.trap_type;
    trap.specific = pdu.specific_type;
    trap.uptime = static_cast<long long>(pdu.time);
    char agent[16];
    std::snprintf(agent, sizeof agent, "%u.%u.%u.%u", pdu.agent_addr[0], pdu.agent_addr[1], pdu.agent_addr[2],
                  pdu.agent_addr[3]);
    trap.agentAddress.assign(agent);
  } else {
    const bool v3 = pdu.version == SNMP_VERSION_3;
    if (pdu.command != SNMP_MSG_TRAP2 && pdu.command != SNMP_MSG_INFORM) {
      why = v3 ? "SNMPv3 message that is no notification" : "SNMPv2c message that is no trap";
      return false;
    }
    trap.version = v3 ? 3 : 2;
    trap.pduKind = pdu.command == SNMP_MSG_INFORM ? Trap::Inform : Trap::Notification;
    trap.requestId = pdu.reqid;
    // A notification begins with sysUpTime.0 and snmpTrapOID.0 (RFC 3416).
    if (v == nullptr || !sameOid(v->name, v->name_length, kSysUpTime, sizeof kSysUpTime / sizeof(oid)) ||
        v->type != ASN_TIMETICKS) {
      why = v3 ? "SNMPv3 notification without sysUpTime.0" : "SNMPv2c trap without sysUpTime.0";
      return false;
    }
    trap.uptime = static_cast<long long>(static_cast<unsigned long>(*v->val.integer) & 0xFFFFFFFFul);
    v = v->next_variable;
    if (v == nullptr || !sameOid(v->name, v->name_length, kSnmpTrapOid, sizeof kSnmpTrapOid / sizeof(oid)) ||
        v->type != ASN_OBJECT_ID) {
      why = v3 ? "SNMPv3 notification without snmpTrapOID.0" : "SNMPv2c trap without snmpTrapOID.0";
      return false;
    }
    appendOid(trap.trapOid, v->val.objid, v->val_len / sizeof(oid));
    // The two leading bindings go into uptime and trapOid and are not repeated among the varbinds:
    // a PDU of five variables yields three.
    v = v->next_variable;
  }
  std::size_t used = 0;
  for (; v != nullptr; v = v->next_variable, ++used) {
    // Slots are overwritten before new ones are added. After a trap with ten varbinds, one with
    // three refills three slots and the resize below removes the other seven.
    if (used == trap.varbinds.size()) trap.varbinds.emplace_back();
    fillVarbind(trap.varbinds[used], *v);
  }
  trap.varbinds.resize(used);
  writeTrapKey(trap, trap.key);
  return true;
}

void resetTrap(Trap& trap, const std::string& sourceIp) {
  // The same state as a fresh Trap, but the strings and the varbind slots keep their buffers
  // when the caller decodes into one Trap again and again.
  trap.version = 0;
  trap.sourceIp.assign(sourceIp);
  trap.community.clear();
  trap.trapOid.clear();
  // -1 marks a trap without v1 numbers; only the v1 branch of fillFromPdu overwrites it.
  trap.generic = -1;
  trap.specific = -1;
  trap.uptime = 0;
  trap.key.clear();
  trap.pduKind = Trap::Notification;
  trap.requestId = 0;
  trap.securityName.clear();
  trap.contextEngineId.clear();
  trap.agentAddress.clear();
}

}  // namespace fmrecv
