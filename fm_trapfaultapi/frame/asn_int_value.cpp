// Values of ASN.1 integer elements, never throwing for integers wider than 32 bits.
#include "fm_trapfaultapi/frame/asn_int_value.h"

#include <cstdint>

int fm_frame::asnIntValue(const AsnInt& value) {
  const long length = value.length();
  if (length <= 4) return length == 0 ? 0 : static_cast<int>(value);
  // Big-endian two's complement: the last four bytes are the low 32 bits.
  const unsigned char* bytes = value.c_str();
  uint32_t low = 0;
  for (long i = length - 4; i < length; ++i) low = (low << 8) | bytes[i];
  return static_cast<int>(low);
}
