// Texts made storable the same way on every backend (see ovix_sql::storableText).
#include <cstring>
#include <string>

#include "fm_trapfaultapi/platform/sqlclient.h"

namespace {

// Length of the well-formed UTF-8 character at `p` (at most `left` bytes there), 0 when none.
std::size_t utf8CharLength(const unsigned char* p, std::size_t left) {
  const unsigned char b = p[0];
  const std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  // Checked before any continuation byte is read, so a sequence cut off at the end of the text is
  // malformed rather than read past.
  if (len == 0 || len > left) return 0;
  // The mask keeps the lead byte's payload bits: for C3 A9, 0xC3 & 0x1F is 3, and the loop makes
  // it 0xE9.
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // Smallest code point per length; C0 80 decodes to 0, below 0x80, and is refused as overlong.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool utf8Range(const unsigned char* p, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    const std::size_t len = utf8CharLength(p + i, size - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

// Zero bytes pass as one-byte characters here, whereas storableText ends at the first one.
bool ovix_sql::isUtf8(const std::string& s) {
  return utf8Range(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string ovix_sql::storableText(const char* text, std::size_t length) {
  const std::size_t size = ::strnlen(text, length);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  if (utf8Range(p, size)) return std::string(text, size);
  std::string out;
  out.reserve(size);
  std::size_t i = 0;
  while (i < size) {
    const std::size_t len = utf8CharLength(p + i, size - i);
    if (len == 0) {
      out += p[i] < 0x80 ? static_cast<char>(p[i]) : '?';
      i += 1;
    } else {
      out.append(text + i, len);
      i += len;
    }
  }
  return out;
}
