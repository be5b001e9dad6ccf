// Conversions between date-time records and calendar seconds, as UTC or as local time.
#include "fm_trapfaultapi/platform/ovix_time.h"
#include "fm_trapfaultapi/time/time_fields.h"

namespace fm_time {

int utcToCalendar(const std::tm& fields, long& seconds) {
  // The fields read as UTC (mktime with daylight saving off, plus the server's standard
  // offset, in every zone and year).
  const int64_t t = OVIX_TIME::utcMakeTime(fields);
  if (t == -1 || !fitsCalendar(t)) {
    seconds = -1;
    return 0;
  }
  seconds = static_cast<long>(t);
  return 1;
}

bool calendarToUtc(long seconds, std::tm& out) {
  if (seconds < 0 || seconds > kMaxCalendarSeconds) return false;
  std::tm broken{};
  if (!OVIX_TIME::utcTime(seconds, broken) || broken.tm_year == 0) return false;
  out = broken;
  return true;
}

long localToCalendar(const std::tm& fields) {
  int64_t t = 0;
  if (!OVIX_TIME::makeLocalTime(fields, t) || !fitsCalendar(t)) return -1;
  return static_cast<long>(t);
}

int calendarToLocal(long seconds, std::tm& out) {
  if (seconds > kMaxCalendarSeconds) return 0;
  std::tm broken{};
  if (!OVIX_TIME::localTime(seconds, broken)) return 0;
  out = broken;
  return 1;
}

}  // namespace fm_time

int DalvTools::ConvertUTCStrcToCalendar(const DalvDateTimeStrc& record, long& seconds) {
  seconds = 0;
  return fm_time::utcToCalendar(fm_time::toTm(record, 0), seconds);
}

int DalvTools::ConvertCalendarToUTCStrc(const long& seconds, DalvDateTimeStrc& record) {
  std::tm broken{};
  if (!fm_time::calendarToUtc(seconds, broken)) return 0;
  fm_time::fromTm(broken, record);
  return 1;
}

int DalvTools::VokCvtTime2Int(DalvDateTimeStrc& record, long& seconds) {
  seconds = 0;
  seconds = fm_time::localToCalendar(fm_time::toTm(record, -1));
  return 1;
}

int DalvTools::VokCvtInt2Time(long seconds, DalvDateTimeStrc& record) {
  if (seconds <= 0) {
    record = DalvDateTimeStrc();
    return 1;
  }
  std::tm broken{};
  if (fm_time::calendarToLocal(seconds, broken) != 1) return 0;
  fm_time::fromTm(broken, record);
  return 1;
}

int DalvTools::VokGetArriveTime(DalvDateTimeStrc& record) {
  const int64_t now = OVIX_TIME::now();
  if (now > fm_time::kMaxCalendarSeconds) return 0;
  // 1 whatever the conversion gave: a failed one leaves the record as it was.
  VokCvtInt2Time(static_cast<long>(now), record);
  return 1;
}
