// Masks to and from flag lists; identifier and pair lists to and from plain containers.
#include <cstdint>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/asn_int_value.h"
#include "fm_trapfaultapi/platform/asn_messages.h"

namespace {

// Converts bit masks to lists of 0/1 flags and back, and copies identifiers and pairs between ASN
// lists and vectors. Element i of a flag list stands for bit i, lowest first, so mask 5 with count
// 3 gives 1, 0, 1. The public mask methods only fix the width at 8 or 16 and leave the work to the
// two helpers. Vectors are replaced, whereas lists are appended to and keep what they held.
// Reading moves the list's own cursor, so one list must not be walked twice at the same time.
void appendFlags(uint32_t mask, int width, ASNUCList& list, int count) {
  for (int i = 0; i < count; ++i) {
    // Positions past the width give 0, and testing i first also keeps the shift below 32 bits,
    // beyond which it would be undefined.
    const int flag = i < width ? static_cast<int>((mask >> i) & 1u) : 0;
    list.AppendCopy(AsnInt(flag));
  }
}

// Element i's low byte shifted left by i; whatever falls past `width` bits is dropped.
uint32_t maskOf(ASNUCList& list, int width, int count) {
  // A count above the list's length is cut to that length; zero or a negative count starts no walk
  // and gives mask 0.
  const int n = count < list.Count() ? count : list.Count();
  uint32_t mask = 0;
  int i = 0;
  for (const AsnInt* e = n > 0 ? list.SetCurrToFirst() : nullptr; e != nullptr && i < n; e = list.GoNext(), ++i) {
    // The whole low byte is shifted, not just one bit: a 3 at position 1 sets bits 1 and 2, giving
    // 6.
    if (i < width) mask |= (static_cast<uint32_t>(fm_frame::asnIntValue(*e)) & 0xFFu) << i;
  }
  // Drops bits carried over the top: with width 8, a 3 at position 7 gives 0x180, which becomes
  // 0x80.
  return mask & ((1u << width) - 1u);
}

}  // namespace

int DalvTools::VokCvtUC2List(unsigned char mask, ASNUCList& list, int count) {
  appendFlags(mask, 8, list, count);
  return 1;
}

int DalvTools::VokCvtUS2List(unsigned short mask, ASNUCList& list, int count) {
  appendFlags(mask, 16, list, count);
  return 1;
}

int DalvTools::VokCvtList2UC(ASNUCList& list, unsigned char& mask, int count) {
  mask = static_cast<unsigned char>(maskOf(list, 8, count));
  return 1;
}

int DalvTools::VokCvtList2US(ASNUCList& list, unsigned short& mask, int count) {
  mask = static_cast<unsigned short>(maskOf(list, 16, count));
  return 1;
}

int DalvTools::VokCvtListAsn2C(ASNULList& list, std::vector<unsigned int>& ids) {
  ids.clear();
  ids.reserve(static_cast<std::size_t>(list.Count()));
  for (const AsnInt* e = list.SetCurrToFirst(); e != nullptr; e = list.GoNext()) {
    // The cast undoes the signed reading, so an element read as -1 becomes 4294967295.
    ids.push_back(static_cast<unsigned int>(fm_frame::asnIntValue(*e)));
  }
  return 1;
}

int DalvTools::VokCvtListAsn2C(AsnAlarmIDGroupIDList& list, std::vector<AlarmIDGroupID>& pairs) {
  pairs.clear();
  pairs.reserve(static_cast<std::size_t>(list.Count()));
  for (const AsnAlarmIDGroupID* e = list.SetCurrToFirst(); e != nullptr; e = list.GoNext()) {
    AlarmIDGroupID pair;
    pair.alarmID = static_cast<uint32_t>(fm_frame::asnIntValue(e->alarmID));
    pair.groupID = static_cast<uint32_t>(fm_frame::asnIntValue(e->groupID));
    pairs.push_back(pair);
  }
  return 1;
}

int DalvTools::VokCvtListC2Asn(const std::vector<unsigned int>& ids, ASNULList& list) {
  for (unsigned int id : ids) list.AppendCopy(AsnInt(static_cast<int>(id)));
  return 1;
}

int DalvTools::VokCvtListC2Asn(const std::vector<AlarmIDGroupID>& pairs, AsnAlarmIDGroupIDList& list) {
  for (const AlarmIDGroupID& pair : pairs) {
    // The new element is already in the list when its two fields are filled through the pointer.
    AsnAlarmIDGroupID* e = list.Append();
    e->groupID = static_cast<int>(pair.groupID);
    e->alarmID = static_cast<int>(pair.alarmID);
  }
  return 1;
}
