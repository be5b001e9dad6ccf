// Fault-identifier lists as comma-separated text, both ways.
#include <cstdint>
#include <cstdio>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/asn_int_value.h"
#include "fm_trapfaultapi/platform/asn_messages.h"

namespace {

constexpr int kMaxPieceDigits = 13;  // a piece of 14 digits is refused

// Decimal value of up to 13 digits (no digits: 0), kept to its low 32 bits as the
// identifier sets hold them.
unsigned int pieceValue(const std::string& digits) {
  uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
  return static_cast<unsigned int>(value);
}

// Appends `id` to a comma-separated text, with its comma unless it is the first.
void appendId(std::string& text, unsigned int id) {
  char piece[16];  // "," and at most ten digits
  std::snprintf(piece, sizeof piece, text.empty() ? "%u" : ",%u", id);
  text += piece;
}

}  // namespace

int DalvTools::VokCvtFaultIDList2Str(ASNULList& ids, std::string& text) {
  text.clear();
  for (const AsnInt* e = ids.SetCurrToFirst(); e != nullptr; e = ids.GoNext()) {
    appendId(text, static_cast<unsigned int>(fm_frame::asnIntValue(*e)));
  }
  return 1;
}

int DalvTools::VokCvtFaultIDList2Str(const std::set<unsigned int>& ids, std::string& text) {
  text.clear();
  for (unsigned int id : ids) appendId(text, id);
  return 1;
}

int DalvTools::VokCvtStr2FaultIDList(const std::string& text, std::set<unsigned int>& ids) {
  if (text.empty()) return 1;
  std::string digits;
  for (char c : text) {
    if (c == ',') {
      ids.insert(pieceValue(digits));
      digits.clear();
    } else if (c >= '0' && c <= '9') {
      digits += c;
      if (static_cast<int>(digits.size()) > kMaxPieceDigits) return 0;
    } else {
      return 0;
    }
  }
  if (digits.empty()) return 0;  // the text ends with a comma
  ids.insert(pieceValue(digits));
  return 1;
}
