// Reading of SNMPv1 and SNMPv2c trap and inform messages straight from the datagram, without
// allocating: the fields land in the caller's Trap, whose strings and binding slots keep their
// buffers from one trap to the next.
//
// It accepts and refuses what net-snmp's snmp_comstr_parse + snmp_pdu_parse accept and refuse,
// with the same values (integers truncated to 32 bits the way net-snmp does, OIDs of at most 128
// sub-identifiers each at most 2^32-1, bytes after a declared length ignored at every level, a
// binding whose sequence is longer than its name and value read on from the value's end, the
// unsigned types and Counter64 without a sign, a 256-byte community ending in a NUL). The one
// difference, refused by this reader where net-snmp accepts:
//   - an Opaque value that wraps a number (more than two content bytes beginning 9f 76, 9f 78,
//     9f 79, 9f 7a or 9f 7b: Counter64, float, double, Integer64, Unsigned64), or a value whose
//     tag is one of those inner tags (76, 78, 79, 7a, 7b) without the wrapper: net-snmp unwraps
//     it, checks it by rules of its own, hands it on as a type this receiver passes to plug-ins
//     as Other without a value, and finds the next binding from the wrapped length (inside the
//     wrapper when that length is short). Reason "binding with an Opaque number type"; such
//     traps are counted malformed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "fm_trapreceiver/trap_plugin.h"

namespace fmrecv {

// A receive worker's decoding buffers, kept from datagram to datagram so that decoding allocates
// nothing once warm: the texts of the OIDs seen lately (trap after trap carries the same few,
// kept under their encoded bytes), the bindings a trap with fewer set aside with their buffers,
// and a copy of the datagram for net-snmp's parsers (which take a buffer they may write).
struct DecodeBuffers {
  struct KeptOid {
    std::string bytes;
    std::string text;  // empty: nothing kept
  };
  static constexpr unsigned kOidSlotBits = 6;
  KeptOid oids[1u << kOidSlotBits];
  std::vector<Varbind> spareVarbinds;
  std::vector<unsigned char> scratch;
};

// Fills `trap` (reset with resetTrap before) from one SNMPv1 or SNMPv2c message; false with `why`
// set when it is none or is no trap or inform. Reads only `data[0, length)`. `buffers` serve the
// OIDs' texts and the bindings' slots.
bool readBerTrap(const unsigned char* data, std::size_t length, Trap& trap, std::string& why, DecodeBuffers& buffers);

// True when `why` is one of this reader's own refusals listed above.
bool isOwnBerRefusal(const std::string& why);

// Keeps the first `count` bindings of `trap`; the others are set aside with their buffers in
// `buffers` for the next trap decoded with them.
void keepVarbinds(Trap& trap, std::size_t count, DecodeBuffers& buffers);

}  // namespace fmrecv
