// Internal: reading the value of an ASN.1 integer element of the message lists. Not installed.
#pragma once

#include "fm_trapfaultapi/platform/asn_messages.h"

namespace fm_frame {

// The element's value as a signed 32-bit integer. An integer longer than 4 bytes (a peer that
// writes identifiers as unsigned, 00 FF FF FF FF) keeps its low 32 bits instead of throwing,
// so 4294967295 reads as -1 either way; an empty integer reads 0.
int asnIntValue(const AsnInt& value);

}  // namespace fm_frame
