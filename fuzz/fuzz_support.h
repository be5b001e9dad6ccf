// Helpers shared by the fuzz targets: a check that stops the run, and independent readings of
// an input that the targets compare the library's results against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"

// A failed invariant is a finding: print it and abort, which libFuzzer reports with the input.
#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

namespace fuzzsupport {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Value of the digit run at text[pos], at most maxDigits of it; beyond 32 bits gives all ones.
// `pos` moves past the digits read.
inline uint64_t readRun(const std::string& text, size_t& pos, size_t maxDigits = SIZE_MAX) {
  uint64_t v = 0;
  for (size_t n = 0; pos < text.size() && isDigit(text[pos]) && n < maxDigits; ++pos, ++n) {
    v = v * 10 + static_cast<unsigned>(text[pos] - '0');
    if (v > kAllOnes) v = uint64_t{kAllOnes} + 1;
  }
  return v;
}

inline uint32_t asValue(uint64_t v) { return v > kAllOnes ? kAllOnes : static_cast<uint32_t>(v); }

inline std::string pairPart(const std::string& text) { return text.substr(0, text.find('#')); }

// The fields a pair-form reader returned must be, in order, the fields written at the start of
// the text (before "#"): identifier digits, "@", value digits (a value is at most 19 digits),
// "." between fields; none holds all ones, a negative identifier or a text. An identifier beyond
// the signed 32-bit range reads as 2147483647.
template <class Container>
void checkFieldsArePrefix(const std::string& text, const Container& fields) {
  const std::string pairs = pairPart(text);
  size_t pos = 0;
  size_t i = 0;
  for (const FaultCommFieldStrc& f : fields) {
    FUZZ_CHECK(f.fieldText.empty());
    FUZZ_CHECK(f.fieldID >= 0);
    FUZZ_CHECK(f.fieldValue != kAllOnes);
    if (i++ > 0) {
      FUZZ_CHECK(pos < pairs.size() && pairs[pos] == '.');
      ++pos;
    }
    const size_t idStart = pos;
    const uint64_t id = readRun(pairs, pos);
    FUZZ_CHECK((id > 2147483647u ? 2147483647u : id) == static_cast<uint64_t>(f.fieldID));
    FUZZ_CHECK(pos - idStart < 20);
    FUZZ_CHECK(pos < pairs.size() && pairs[pos] == '@');
    ++pos;
    FUZZ_CHECK(readRun(pairs, pos, 19) == f.fieldValue);
  }
}

// Writing the fields and reading them back gives the same fields.
template <class Container>
void checkFieldsRoundTrip(const Container& fields) {
  std::vector<FaultCommFieldStrc> v(fields.begin(), fields.end());
  std::string text;
  FUZZ_CHECK(DalvTools::ParamsToOID(v.data(), static_cast<int>(v.size()), text) == -1);
  std::list<FaultCommFieldStrc> again;
  DalvTools::OIDToParams(text, again);
  FUZZ_CHECK(again.size() == v.size());
  size_t i = 0;
  for (const FaultCommFieldStrc& f : again) {
    FUZZ_CHECK(f.fieldID == v[i].fieldID && f.fieldValue == v[i].fieldValue);
    ++i;
  }
}

// Whether the VokCvt readers accept the text: before "#" (or the end) it must be fields
// "<digits>@<digits>" joined by ".", the last value not all ones.
inline bool cvtAccepts(const std::string& text) {
  const std::string pairs = pairPart(text);
  size_t pos = 0;
  for (;;) {
    while (pos < pairs.size() && isDigit(pairs[pos])) ++pos;
    if (pos == pairs.size() || pairs[pos] != '@') return false;
    ++pos;
    const uint32_t v = asValue(readRun(pairs, pos));
    if (pos == pairs.size()) return v != kAllOnes;
    if (pairs[pos] != '.') return false;
    ++pos;
  }
}

// The values the VokCvt readers append: the digit run after each "@" before "#", in order.
inline std::vector<uint32_t> cvtValues(const std::string& text) {
  const std::string pairs = pairPart(text);
  std::vector<uint32_t> values;
  for (size_t pos = 0; (pos = pairs.find('@', pos)) != std::string::npos;) {
    ++pos;
    values.push_back(asValue(readRun(pairs, pos)));
  }
  return values;
}

// The first two bytes of a fuzz input as a signed size (little-endian), the rest as the text.
inline void splitSizeAndText(const uint8_t* data, size_t size, int& n, std::string& text) {
  n = 0;
  if (size >= 2) {
    n = static_cast<int16_t>(static_cast<uint16_t>(data[0] | (data[1] << 8)));
    data += 2;
    size -= 2;
  }
  text.assign(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzzsupport
