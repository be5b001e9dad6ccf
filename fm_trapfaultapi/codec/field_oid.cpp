// Field OID texts: writing fields and number lists, and the readers of the pair and plain forms.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "fm_trapfaultapi/dalv_tools.h"

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;  // an absent number
constexpr uint64_t kBeyond = uint64_t{kAllOnes} + 1;
constexpr uint64_t kMaxFieldID = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
// The master reader stops when an identifier reaches this many digits (an error) ...
constexpr std::ptrdiff_t kIdDigitStop = 20;
// ... or a value reaches this many (the field is taken as read so far and the walk ends).
constexpr std::ptrdiff_t kValueDigitStop = 19;

// 0..9 for a decimal digit, above 9 for any other byte.
inline unsigned digitOf(char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'};
}

// Adds a digit to a number that saturates at kBeyond, so runs of any length stay bounded.
inline uint64_t addDigit(uint64_t acc, unsigned d) {
  acc = acc * 10 + d;
  return acc > kAllOnes ? kBeyond : acc;
}

// A number beyond 32 bits reads as the absent number.
inline uint32_t toValue(uint64_t acc) {
  return acc > kAllOnes ? kAllOnes : static_cast<uint32_t>(acc);
}

// A field identifier or tail beyond the signed 32-bit range saturates at its largest value, as
// the text-to-integer conversion does; the text around it still counts.
inline int32_t toFieldId(uint64_t acc) {
  return acc > kMaxFieldID ? static_cast<int32_t>(kMaxFieldID) : static_cast<int32_t>(acc);
}

// The master reader: the pair form up to the first "#" (which reads as the end of the text).
// Sink::push(id, value) appends a field; Sink::drop() takes back every field this walk
// appended (the text was bad).
template <class Sink>
void readPairForm(const std::string& text, Sink& sink) {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    // Identifier: up to 19 digits, then "@".
    const char* start = p;
    const char* limit = end - p > kIdDigitStop ? p + kIdDigitStop : end;
    uint64_t id = 0;
    unsigned d;
    while (p < limit && (d = digitOf(*p)) <= 9) {
      id = addDigit(id, d);
      ++p;
    }
    if (p - start >= kIdDigitStop || p == end || *p != '@') {  // "#" too
      sink.drop();
      return;
    }
    ++p;

    // Value: digits up to ".", the end, or the 19th digit.
    start = p;
    limit = end - p > kValueDigitStop ? p + kValueDigitStop : end;
    uint64_t value = 0;  // 19 digits fit in 64 bits
    while (p < limit && (d = digitOf(*p)) <= 9) {
      value = value * 10 + d;
      ++p;
    }
    const uint32_t v = toValue(value);
    if (p - start >= kValueDigitStop || p == end || *p == '#') {
      if (v != kAllOnes) sink.push(toFieldId(id), v);
      return;
    }
    if (*p != '.') {  // a second "@" in one field, or a bad byte
      sink.drop();
      return;
    }
    if (v == kAllOnes) return;
    sink.push(toFieldId(id), v);
    ++p;
  }
}

template <class Container>
struct FieldSink {
  Container& out;
  size_t base;
  void push(int32_t id, uint32_t value) {
    out.emplace_back();
    out.back().fieldID = id;
    out.back().fieldValue = value;
  }
  void drop() {
    while (out.size() > base) out.pop_back();
  }
};

struct ValueSink {
  std::list<unsigned int>& out;
  size_t appended = 0;
  void push(int32_t, uint32_t value) {
    out.push_back(value);
    ++appended;
  }
  void drop() {
    for (; appended > 0; --appended) out.pop_back();
  }
};

// The plain form: numbers joined by "."; out is replaced.
void readPlainForm(const std::string& text, std::list<unsigned int>& out) {
  out.clear();
  uint64_t acc = 0;
  for (const char c : text) {
    const unsigned d = digitOf(c);
    if (d <= 9) {
      acc = addDigit(acc, d);
      continue;
    }
    if (c != '.') {
      out.clear();
      return;
    }
    const uint32_t v = toValue(acc);
    if (v == kAllOnes) return;
    out.push_back(v);
    acc = 0;
  }
  const uint32_t v = toValue(acc);  // an empty last number is 0
  if (v != kAllOnes) out.push_back(v);
}

// The walk of the two VokCvt readers over the whole text, up to its end or the first "#":
// identifier digits are skipped, push(value) is called per field. 1 when the walk ends inside
// a value that is not all ones (that value pushed too), else 0.
template <class Push>
int walkCvtPairs(const std::string& text, Push push) {
  bool inValue = false;
  uint64_t acc = 0;
  for (const char c : text) {
    const unsigned d = digitOf(c);
    if (d <= 9) {
      if (inValue) acc = addDigit(acc, d);
      continue;
    }
    if (c == '@') {
      if (inValue) return 0;
      inValue = true;
      continue;
    }
    if (c == '.') {
      if (!inValue) return 0;
      push(toValue(acc));  // no all-ones test here: the field is kept as written
      acc = 0;
      inValue = false;
      continue;
    }
    if (c != '#') return 0;
    break;
  }
  if (!inValue) return 0;
  const uint32_t v = toValue(acc);
  if (v == kAllOnes) return 0;
  push(v);
  return 1;
}

// Decimal digits of v. A chain of comparisons rather than a formula on the bit length: the
// branches are predicted, while a computed length would make every number's position wait for
// the length of the one before it.
inline size_t decimalDigits(uint32_t v) {
  if (v < 10) return 1;
  if (v < 100) return 2;
  if (v < 1000) return 3;
  if (v < 10000) return 4;
  if (v < 100000) return 5;
  if (v < 1000000) return 6;
  if (v < 10000000) return 7;
  if (v < 100000000) return 8;
  return v < 1000000000 ? 9 : 10;
}

// Writes v in decimal at p (room for 10 bytes) and returns the end: two digits per step, each
// pair one 2-byte copy from the table of the hundred pairs (std::to_chars copies them a byte at
// a time and checks the room on every call).
inline char* writeDecimal(char* p, uint32_t v) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* const end = p + decimalDigits(v);
  char* q = end;
  while (v >= 100) {
    q -= 2;
    std::memcpy(q, kPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    std::memcpy(q - 2, kPairs + 2 * v, 2);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
  return end;
}

inline char* writeDecimal(char* p, int32_t v) {
  if (v >= 0) return writeDecimal(p, static_cast<uint32_t>(v));
  *p++ = '-';
  return writeDecimal(p, 0u - static_cast<uint32_t>(v));
}

// The most bytes one element takes with the "." before it.
constexpr size_t kFieldMax = 1 + 11 + 1 + 10;  // "." "-2147483648" "@" "4294967295"
constexpr size_t kNumberMax = 1 + 10;          // "." "4294967295"

// Writes the elements joined by "." straight into out: sized first for `elementMax` bytes an
// element, then cut to what was written. (Building the text in a stack buffer and appending it
// would read back bytes just stored, which the store buffer cannot forward: the copy waits for
// them to reach the cache.) write(p, i) writes element i and returns its end.
template <class Write>
void writeJoined(int count, size_t elementMax, std::string& out, Write write) {
  out.resize(static_cast<size_t>(count) * elementMax);
  char* const start = &out[0];
  char* p = write(start, 0);
  for (int i = 1; i < count; ++i) {
    *p++ = '.';
    p = write(p, i);
  }
  out.erase(static_cast<size_t>(p - start));
}

}  // namespace

int DalvTools::ParamsToOID(const FaultCommFieldStrc* fields, int count, std::string& out) {
  out.clear();
  if (fields == nullptr || count <= 0) return -1;
  writeJoined(count, kFieldMax, out, [fields](char* p, int i) {
    p = writeDecimal(p, fields[i].fieldID);
    *p++ = '@';
    return writeDecimal(p, fields[i].fieldValue);
  });
  return -1;
}

int DalvTools::ParamsToOID(const unsigned int* values, int count, std::string& out) {
  out.clear();
  if (values == nullptr || count <= 0) return -1;
  if (std::find(values, values + count, kAllOnes) != values + count) return 0;
  writeJoined(count, kNumberMax, out,
              [values](char* p, int i) { return writeDecimal(p, values[i]); });
  return -1;
}

void DalvTools::OIDToParams(const std::string& text, std::list<FaultCommFieldStrc>& out) {
  out.clear();
  FieldSink<std::list<FaultCommFieldStrc>> sink{out, 0};
  readPairForm(text, sink);
}

void DalvTools::OIDToParams(const std::string& text, std::vector<FaultCommFieldStrc>& out) {
  FieldSink<std::vector<FaultCommFieldStrc>> sink{out, out.size()};
  readPairForm(text, sink);
}

void DalvTools::OIDToParams(const std::string& text, std::list<unsigned int>& out) {
  if (text.find('@') == std::string::npos) {
    readPlainForm(text, out);
    return;
  }
  ValueSink sink{out};
  readPairForm(text, sink);
}

int DalvTools::VokCvtStrOID2CommField(const std::string& text,
                                      std::vector<FaultCommFieldStrc>& out) {
  const int ok = walkCvtPairs(text, [&out](uint32_t value) {
    out.emplace_back();
    out.back().fieldValue = value;
  });
  if (!ok) return 0;
  const size_t hash = text.find('#');
  if (hash != std::string::npos) {
    uint64_t tail = 0;  // leading digits of the tail; none give 0
    for (size_t i = hash + 1; i < text.size() && digitOf(text[i]) <= 9; ++i) {
      tail = addDigit(tail, digitOf(text[i]));
    }
    out.back().fieldID = toFieldId(tail);
  }
  return 1;
}

int DalvTools::VokCvtStrOID2IntList(const std::string& text, std::list<unsigned int>& out) {
  return walkCvtPairs(text, [&out](uint32_t value) { out.push_back(value); });
}

int DalvTools::VokGetOIDSize(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '@'));
}
