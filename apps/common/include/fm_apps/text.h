// Text helpers of the programs: trimming and splitting, whole-text integers, hexadecimal.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fmapp {

// The blanks a setting, a line or a list item is trimmed of.
constexpr std::string_view kBlanks = " \t\r\n";

// `text` without `blanks` at either end.
std::string trimmed(std::string_view text, std::string_view blanks = kBlanks);

// The items of a `separator`-separated list, each trimmed; empty items left out.
std::vector<std::string> splitList(std::string_view text, char separator = ',');

// Whether a number may be written with a sign ('+', or '-' for a negative one).
enum class Sign { Allowed, None };
// The whole of `text` as a decimal integer within [low, high]: an optional sign (unless `sign`
// is None), then digits, nothing else (no blanks). False, `out` unchanged, otherwise (also past
// the type's range).
bool parseInteger(std::string_view text, long long low, long long high, long long& out, Sign sign = Sign::Allowed);
// The same for an int (the range given as ints).
bool parseInteger(std::string_view text, int low, int high, int& out, Sign sign = Sign::Allowed);

// A port number as a listen address writes it: one to five digits (no sign), then 0..65535.
enum class PortText { Ok, NotANumber, OutOfRange };
PortText parsePort(std::string_view text, int& port);

// Appends `value` in decimal to `out` (inline: decoding calls it for every number of a trap).
template <typename T>
inline void appendDecimal(std::string& out, T value) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(r.ptr - digits));
}

// Lower-case hexadecimal of `length` bytes: written over `out` (keeping its buffer), or appended.
void assignHex(std::string& out, const void* data, std::size_t length);
void appendHex(std::string& out, const void* data, std::size_t length);
std::string hexText(const void* data, std::size_t length);
// Hexadecimal digits (either case, an even number of them) into bytes, replacing `out`; false
// (`out` empty) for anything else.
bool parseHex(std::string_view text, std::vector<unsigned char>& out);

}  // namespace fmapp
