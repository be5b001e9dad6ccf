// BER encoding into a caller-owned buffer and decoding from a byte range, with the runtime's
// exceptions turned into results.
#include <cstring>
#include <exception>
#include <string>

#include "fm_trapfaultapi/platform/asn_messages.h"

// Encodes a value into a new array, or decodes one from a byte range, returning 1 on success and 0
// on failure. Output lengths and the buffer are cleared first, so a 0 leaves them at zero and
// null. The caller frees the raw buffer with delete[]; the unique_ptr overload takes it over
// instead.
int AsnEncode(const AsnType& value, char*& buffer, std::size_t& length, std::size_t maxLength) {
  buffer = nullptr;
  length = 0;
  std::string bytes;
  try {
    SNACC::AsnBuf encoded;
    const SNACC::AsnLen n = value.BEnc(encoded);
    if (n == 0 || n > maxLength) return 0;
    encoded.ResetMode();
    encoded.GetSeg(bytes, static_cast<long>(n));
    if (bytes.size() != n) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  buffer = new char[bytes.size()];
  std::memcpy(buffer, bytes.data(), bytes.size());
  length = bytes.size();
  return 1;
}

int AsnEncode(const AsnType& value, std::unique_ptr<char[]>& buffer, std::size_t& length,
              std::size_t maxLength) {
  char* raw = nullptr;
  const int ok = AsnEncode(value, raw, length, maxLength);
  buffer.reset(raw);
  return ok;
}

int AsnDecode(const char* data, std::size_t length, AsnType& value, std::size_t* consumed) {
  if (consumed != nullptr) *consumed = 0;
  if (data == nullptr || length == 0) return 0;
  try {
    const SNACC::AsnBuf in(data, length);
    SNACC::AsnLen n = 0;
    value.BDec(in, n);
    // Bytes after the value are allowed: when a 6-byte value is decoded from 10 bytes, `consumed`
    // is 6 and the next value starts there. After a failure `value` may be partly filled.
    if (n == 0 || n > length) return 0;
    if (consumed != nullptr) *consumed = n;
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}
