// Flag lists as SQL value lists; integer lists as lists of decimal texts.
#include <cstdio>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/asn_int_value.h"
#include "fm_trapfaultapi/frame/tools_log.h"
#include "fm_trapfaultapi/platform/asn_messages.h"
#include "fm_trapfaultapi/platform/result_codes.h"

namespace {

// Turns ASN integer lists into text, either as one SQL value list or as separate decimal strings.
// The SQL form writes the 1-based positions of the set flags, while the string form writes the
// element values themselves through this shared template. Each public method empties its output
// first, so results never mix with earlier content.
template <class List>
void appendSignedTexts(List& list, std::list<std::string>& texts) {
  for (const AsnInt* e = list.SetCurrToFirst(); e != nullptr; e = list.GoNext()) {
    // Values are written signed, so an element holding 4294967295 becomes "-1".
    texts.push_back(std::to_string(fm_frame::asnIntValue(*e)));
  }
}

}  // namespace

int DalvTools::VokCvtList2SQL(ASNUCList& flags, std::string& sql) {
  sql.clear();
  std::string numbers;
  int position = 0;
  for (const AsnInt* e = flags.SetCurrToFirst(); e != nullptr; e = flags.GoNext(), ++position) {
    // Only the low byte decides. A skipped flag still advances the position, so flags 1, 0, 1 give
    // " (1,3) ".
    if ((fm_frame::asnIntValue(*e) & 0xFF) == 0) continue;
    // Item numbers are 8-bit: lists longer than 255 elements are outside the supported range.
    const unsigned char item = static_cast<unsigned char>(position + 1);
    char piece[8];
    std::snprintf(piece, sizeof piece, numbers.empty() ? "%d" : ",%d", item);
    numbers += piece;
  }
  // With no flag set the text stays empty instead of becoming " () ", so a caller building a query
  // must handle that case.
  if (!numbers.empty()) sql = " (" + numbers + ") ";
  return 1;
}

int DalvTools::UCListToStringList(ASNUCList* list, std::list<std::string>& texts) {
  texts.clear();
  if (list == nullptr) {
    g_oToolsDebug.RunLog(3, "DalvTools::UCListToStringList, lstSource is NULL!");
    return ovix_result::kFailed;
  }
  appendSignedTexts(*list, texts);
  return ovix_result::kDone;
}

int DalvTools::ULListToStringList(ASNULList* list, std::list<std::string>& texts) {
  texts.clear();
  if (list == nullptr) {
    g_oToolsDebug.RunLog(3, "DalvTools::ULListToStringList lstSource is NULL! ");
    // A null list is logged but answered like an empty one; UCListToStringList returns kFailed for
    // the same input.
    return ovix_result::kDone;
  }
  appendSignedTexts(*list, texts);
  return ovix_result::kDone;
}
