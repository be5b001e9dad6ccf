// Northbound filter, correlation condition, time ranges and the alarm-information code table.
#include <cstdlib>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/tools_log.h"
#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapfaultapi/platform/result_codes.h"

namespace {

// Decimal text as the standard conversion reads it: leading blanks, a sign, digits up to the
// first non-digit; no digits read 0. Out-of-range values saturate instead of overflowing.
long numberOf(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// Each name is followed by " AND ", so two calls leave "A AND B AND ": ready for another name,
// with a trailing separator that whoever finishes the text has to allow for.
void appendCondition(std::list<Ovixfm::FieldCond_t>& conds, std::string& fields, const Ovixfm::FieldCond_t& cond) {
  conds.push_back(cond);
  fields += cond.fieldName();
  fields += " AND ";
}

}  // namespace

// Both values go into a single condition, so the field text gains one name, not two.
void DalvTools::ConvertToNBFiltCond(std::list<Ovixfm::FieldCond_t>& conds, std::string& fields) {
  Ovixfm::FieldCond_t cond("NBALM_FILT_FLAG", "PARAM", 1);
  cond.addValue(Ovixfm::LongToString(2));
  cond.addValue(Ovixfm::LongToString(0));
  appendCondition(conds, fields, cond);
}

// With the send flag on, kinds 1 and 2 set the matching condition kind and other kinds mean no
// restriction. With it off, kind 2 fails and every other kind is narrowed to condition kind 1.
int DalvTools::ConvertToRootID4NB(int queryKind, std::list<Ovixfm::FieldCond_t>& conds, std::string& fields) {
  Ovixfm::FieldCond_t cond("INNER_COR_FLAG", "PARAM8BITAND", 1);
  Ovixfm::setCorAlmCond(cond);
  if (Ovixfm::COvixSettingOP::instance()->getSendCorAlmToNBFlag()) {
    if (queryKind == 2) {
      cond.setKind(2);
    } else if (queryKind == 1) {
      cond.setKind(1);
    } else {
      // Done is returned with both outputs untouched, so success does not imply that a condition
      // was added.
      g_oToolsDebug.RunLog(3, "DalvTools::ConvertToRootID4NB query all alarms. return");
      return ovix_result::kDone;
    }
  } else {
    if (queryKind == 2) {
      g_oToolsDebug.RunLog(3, "DalvTools::ConvertToRootID4NB, SendCorAlmToNBFlag is false, cannot query correlative alms!");
      return ovix_result::kFailed;
    }
    cond.setKind(1);
  }
  appendCondition(conds, fields, cond);
  return ovix_result::kDone;
}

// Reads positions 1 to 4 as start date, start time, end date and end time; position 0 is not
// examined, though it counts towards the five required values.
int DalvTools::CheckTimeRangeValid(const Ovixfm::FieldCond_t& cond) {
  const std::vector<std::string>& values = cond.values();
  if (values.size() < 5) {
    g_oToolsDebug.RunLog(3, "CAlmMsgQueryTask::CheckTimeRangeValid, failed. filter size: %d", static_cast<int>(values.size()));
    return ovix_result::kFailed;
  }
  const long startDate = numberOf(values[1]);
  const long startTime = numberOf(values[2]);
  const long endDate = numberOf(values[3]);
  const long endTime = numberOf(values[4]);
  // Times are compared only when the dates are equal, so a later end date may carry an earlier
  // time. Identical start and end pass.
  bool valid = startDate >= 0 && startTime >= 0 && endDate >= 0 && endTime >= 0 && startDate <= endDate &&
               !(startDate == endDate && startTime > endTime);
  // The calendar checks run only once sign and order hold. Text without digits has become 0 by
  // now, so these checks decide whether it is accepted.
  valid = valid && Ovixfm::CAlmValidCheck::isDateValid(startDate) && Ovixfm::CAlmValidCheck::isDateValid(endDate) &&
          Ovixfm::CAlmValidCheck::isTimeValid(startTime) && Ovixfm::CAlmValidCheck::isTimeValid(endTime);
  if (valid) return ovix_result::kDone;
  g_oToolsDebug.RunLog(3, "CAlmMsgQueryTask::CheckTimeRangeValid, lStartDate[%ld], lStartTime[%ld],lEndDate[%ld],lEndTime[%ld]",
                       startDate, startTime, endDate, endTime);
  return ovix_result::kFailed;
}

int DalvTools::getFDNAlmInfoCond(int firstCode, int secondCode) {
  // Row per first code 0..7: {code when the second code is 0, code when it is not}.
  static const int kTable[8][2] = {{1, 7}, {2, 7}, {1, 7}, {1, 9}, {1, 7}, {1, 9}, {2, 7}, {2, 9}};
  static const int kDefaultRow[2] = {1, 7};
  // Codes outside 0 to 7, negative ones included, use the default row. For example (3, 0) gives 1,
  // (3, 5) gives 9 and (8, 5) gives 7.
  const int* row = firstCode >= 0 && firstCode < 8 ? kTable[firstCode] : kDefaultRow;
  return row[secondCode == 0 ? 0 : 1];
}
