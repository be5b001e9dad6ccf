// Trimming, splitting, integers and hexadecimal for the programs of apps/.
#include "fm_apps/text.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace fmapp {

namespace {

// Converts between text and values: trimmed strings, lists, bounded integers, ports and
// hexadecimal. The functions keep no state and build on one another: splitting trims each item,
// the int and port parsers narrow the long long one, and the hexadecimal writers all end in
// appendHex, which indexes this table by half-byte.
constexpr char kDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string trimmed(std::string_view text, std::string_view blanks) {
  const std::size_t b = text.find_first_not_of(blanks);
  // Text of blanks only, or none, ends here; substr would throw for a start of npos.
  if (b == std::string_view::npos) return std::string();
  return std::string(text.substr(b, text.find_last_not_of(blanks) - b + 1));
}

std::vector<std::string> splitList(std::string_view text, char separator) {
  std::vector<std::string> out;
  // For "a,b" the items end at 1 and 3; `at` then becomes 4, past the size, which stops the loop.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(separator, at), text.size());
    std::string item = trimmed(text.substr(at, end - at));
    if (!item.empty()) out.push_back(std::move(item));
    at = end + 1;
  }
  return out;
}

bool parseInteger(std::string_view text, long long low, long long high, long long& out, Sign sign) {
  if (sign == Sign::None && (text.empty() || text.front() < '0' || text.front() > '9')) return false;
  // from_chars takes no '+': a plus sign is skipped here, and a sign after it refused.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  }
  long long v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The pointer test refuses a tail, as in "12x"; `ec` covers missing digits and values past long
  // long.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < low || v > high) return false;
  out = v;
  return true;
}

bool parseInteger(std::string_view text, int low, int high, int& out, Sign sign) {
  // Parsed into a local, so `out` stays untouched on failure; the int bounds make the later cast
  // lossless.
  long long v = 0;
  if (!parseInteger(text, static_cast<long long>(low), static_cast<long long>(high), v, sign)) return false;
  out = static_cast<int>(v);
  return true;
}

PortText parsePort(std::string_view text, int& port) {
  long long v = 0;
  // The bound of 99999 lets "70000" through to be reported as OutOfRange, while six digits, as in
  // "100000", are NotANumber.
  if (text.size() > 5 || !parseInteger(text, 0LL, 99999LL, v, Sign::None)) return PortText::NotANumber;
  if (v > 65535) return PortText::OutOfRange;
  port = static_cast<int>(v);
  return PortText::Ok;
}

void assignHex(std::string& out, const void* data, std::size_t length) {
  out.clear();
  appendHex(out, data, length);
}

void appendHex(std::string& out, const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  const std::size_t at = out.size();
  out.resize(at + 2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    // High half first: byte 0xAF becomes "af". Reading through unsigned char keeps the index
    // within 0..15.
    out[at + 2 * i] = kDigits[p[i] >> 4];
    out[at + 2 * i + 1] = kDigits[p[i] & 15];
  }
}

std::string hexText(const void* data, std::size_t length) {
  std::string out;
  appendHex(out, data, length);
  return out;
}

bool parseHex(std::string_view text, std::vector<unsigned char>& out) {
  out.clear();
  if (text.size() % 2 != 0) return false;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexValue(text[i]), low = hexValue(text[i + 1]);
    // hexValue gives -1 for a non-digit; bytes already decoded are dropped, so no partial result
    // is left.
    if (high < 0 || low < 0) {
      out.clear();
      return false;
    }
    out.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return true;
}

}  // namespace fmapp
