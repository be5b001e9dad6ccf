// Decoding of one SNMP datagram (v1 or v2c trap) into a Trap, with net-snmp's BER parser.
#pragma once

#include <cstddef>
#include <string>

#include "fm_trapreceiver/trap_plugin.h"

namespace fmrecv {

// Fills `trap` from the datagram; false with `why` set when it is no SNMPv1 or SNMPv2c trap or
// cannot be decoded. Never reads outside `data[0, length)`.
bool decodeTrap(const unsigned char* data, std::size_t length, const std::string& sourceIp, Trap& trap,
                std::string& why);

// The trap key: v2c "<trapOid>-_-_", v1 "<enterprise>-<generic>-<specific>".
std::string trapKey(const Trap& trap);

}  // namespace fmrecv
