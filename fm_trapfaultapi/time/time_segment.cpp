// Cutting a local-time range into per-day segments.
#include "fm_trapfaultapi/time/time_fields.h"

namespace {

constexpr long kDaySeconds = 86400;

// 00:00:00 local time of the calendar day after `record`'s day; -1 when it cannot be converted.
long nextMidnight(const DalvDateTimeStrc& record) {
  DalvDateTimeStrc next = record;
  next.day = static_cast<uint8_t>(next.day + 1);  // day 32 and the like carry into the month
  next.hour = 0;
  next.minute = 0;
  next.second = 0;
  long seconds = -1;
  DalvTools::VokCvtTime2Int(next, seconds);
  return seconds;
}

}  // namespace

int DalvTools::VokAnalyzeTimeSegment(DalvDateTimeStrc& start, DalvDateTimeStrc& end,
                                     std::list<DalvDateTimeStrc>& starts,
                                     std::list<DalvDateTimeStrc>& ends) {
  long s = -1;
  long e = -1;
  VokCvtTime2Int(start, s);
  VokCvtTime2Int(end, e);
  // -1 marks a time that cannot be converted (past 2038 among them): no range to cut.
  if (s == -1 || e == -1 || s > e) return 0;

  long current = s;
  long limit = s + kDaySeconds;
  while (limit < e) {
    DalvDateTimeStrc first;
    if (VokCvtInt2Time(current, first) != 1) return 0;
    DalvDateTimeStrc last = first;
    last.hour = 23;
    last.minute = 59;
    last.second = 59;
    starts.push_back(first);
    ends.push_back(last);

    const long next = nextMidnight(first);
    // A midnight that cannot be converted, or one that does not move on, ends the cut.
    if (next == -1 || next <= current) return 0;
    current = next;
    DalvDateTimeStrc day;
    if (VokCvtInt2Time(current, day) != 1) return 0;
    limit = nextMidnight(day);
    if (limit == -1) break;  // past the last calendar second, so past the end too
  }
  DalvDateTimeStrc first;
  if (VokCvtInt2Time(current, first) != 1) return 0;
  starts.push_back(first);
  ends.push_back(end);
  return 1;
}
