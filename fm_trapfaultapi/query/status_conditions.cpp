// Status values, the category condition and the level and type value lists of alarm queries.
#include <cstdio>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/asn_int_value.h"
#include "fm_trapfaultapi/frame/tools_log.h"
#include "fm_trapfaultapi/platform/asn_messages.h"
#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapfaultapi/platform/result_codes.h"

namespace {

// Status values selected by one pair of flag bits, as a set of {"1", "2", "3"} (bit v-1 = "v").
// Neither or both bits select all three.
unsigned pairSelection(unsigned twoBits, unsigned firstAlone, unsigned secondAlone) {
  if (twoBits == 1) return firstAlone;
  if (twoBits == 2) return secondAlone;
  return 0x7;
}

// Appends without clearing; ConvertToStatus empties the list first.
void appendStatusValues(unsigned mask, std::list<std::string>& values) {
  // Only four flag bits have a meaning. Stopping larger masks here also keeps mask >> 2 within two
  // bits for the pair lookup below.
  if (mask >= 16) {
    values.insert(values.end(), {"1", "2", "3"});
    g_oToolsDebug.RunLog(3, "CAlmMsgQueryTask::ConvertToStatus, ucStatus = default");
    return;
  }
  // Bit 0 alone {3}, bit 1 alone {1, 2}; bit 2 alone {2}, bit 3 alone {1, 3}.
  unsigned selected = pairSelection(mask & 0x3, 0x4, 0x3) & pairSelection(mask >> 2, 0x2, 0x5);
  // The pairs are intersected, and only mask 5 leaves nothing: {3} with {2}. It then selects all
  // three, as no flags would. Mask 9 gives {3}, mask 6 gives {2} and mask 10 gives {1}.
  if (selected == 0) selected = 0x7;
  static const char* const kValues[3] = {"1", "2", "3"};
  for (int v = 0; v < 3; ++v) {
    if (selected & (1u << v)) values.push_back(kValues[v]);
  }
}

}  // namespace

// Only kind 1 looks at the flags; kinds 2 and 3 give one fixed value. Any other kind leaves the
// list empty and still returns done.
int DalvTools::ConvertToStatus(int queryKind, ASNUCList& flags, std::list<std::string>& values) {
  values.clear();
  if (queryKind == 1) {
    unsigned char mask = 0;
    VokCvtList2UC(flags, mask, 4);
    g_oToolsDebug.RunLog(3, "CAlmMsgQueryTask::ConvertToStatus, ucStatus = [%d]", mask);
    appendStatusValues(mask, values);
  } else if (queryKind == 2) {
    values.push_back("6");
  } else if (queryKind == 3) {
    values.push_back("4");
  }
  return ovix_result::kDone;
}

// Walks with the list's own cursor, so a walk the caller has in progress on the same list loses
// its place. Order and duplicates are kept, and a list kind other than 1 or 2 yields no texts.
int DalvTools::UCListToStrList(int listKind, ASNUCList& list, std::list<std::string>& texts) {
  texts.clear();
  for (const AsnInt* e = list.SetCurrToFirst(); e != nullptr; e = list.GoNext()) {
    // Only the low byte counts: 258 is read as 2, and 256 becomes 0 and is skipped.
    const int value = fm_frame::asnIntValue(*e) & 0xFF;
    if (value == 0) continue;
    const char code = static_cast<char>(value);
    const bool keep = (listKind == 1 && Ovixfm::CAlmValidCheck::isAlmLevelValid(code)) ||
                      (listKind == 2 && Ovixfm::CAlmValidCheck::isAlmTypeValid(code));
    if (!keep) continue;
    char text[20];  // "%d" of at most 19 characters
    std::snprintf(text, sizeof text, "%d", value);
    texts.push_back(text);
  }
  return ovix_result::kDone;
}

// Category 0 means no restriction. Category 2 is written as "3" and any other valid one as "1"; an
// invalid category returns silently with both outputs untouched.
void DalvTools::CheckCategary(int category, std::list<Ovixfm::FieldCond_t>& conds, std::string& fields) {
  if (category == 0) return;
  const char* value = category == 2 ? "3" : "1";
  if (!Ovixfm::CAlmValidCheck::isCategoryValid(static_cast<char>(category & 0xFF))) return;
  Ovixfm::FieldCond_t cond("MSG_CATEGORY", "CATEGORY", 1);
  cond.addValue(value);
  conds.push_back(cond);
  fields += "MSG_CATEGORY";
  fields += " AND ";
}
