// Decoding of one SNMP datagram (v1 trap, v2c trap or inform) into a Trap, read in place
// (ber_trap_reader.h); SNMPv3 messages go through the USM first (snmpv3.h) and end in
// fillFromPdu().
#pragma once

#include <cstddef>
#include <string>

#include "ber_trap_reader.h"
#include "fm_trapreceiver/trap_plugin.h"

struct snmp_pdu;

namespace fmrecv {

// The version field of an SNMP message (0 = v1, 1 = v2c, 3 = v3) read from its first bytes only;
// -1 when the datagram does not begin like an SNMP message.
int snmpVersion(const unsigned char* data, std::size_t length);

// Fills `trap` from the datagram; false with `why` set when it is no SNMPv1 trap, SNMPv2c trap or
// inform, or cannot be decoded. Never reads outside `data[0, length)`. With a receive worker's
// `buffers` (and its Trap, reused), decoding allocates nothing once warm.
bool decodeTrap(const unsigned char* data, std::size_t length, const std::string& sourceIp, Trap& trap,
                std::string& why, DecodeBuffers* buffers = nullptr);
// The same through net-snmp's snmp_comstr_parse and snmp_pdu_parse (allocating a PDU per
// datagram): the reference decodeTrap is held to.
bool decodeTrapNetSnmp(const unsigned char* data, std::size_t length, const std::string& sourceIp, Trap& trap,
                       std::string& why);

// Fills `trap` (reset with resetTrap) from a parsed PDU of any version; false with `why` when it
// is no notification or lacks the bindings a notification begins with.
bool fillFromPdu(const snmp_pdu& pdu, Trap& trap, std::string& why);
void resetTrap(Trap& trap, const std::string& sourceIp);

// The trap key: v2c "<trapOid>-_-_", v1 "<enterprise>-<generic>-<specific>".
std::string trapKey(const Trap& trap);

}  // namespace fmrecv
