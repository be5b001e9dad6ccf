// The current time as UTC or local standard time, and the server's daylight-saving state now.
#include "fm_trapfaultapi/platform/ovix_time.h"
#include "fm_trapfaultapi/time/time_fields.h"

int DalvTools::VokGetCurrentUTCTime(DalvDateTimeStrc& out) {
  const int64_t now = OVIX_TIME::now();
  std::tm broken{};
  if (!fm_time::fitsCalendar(now) || !OVIX_TIME::utcTime(now, broken) || broken.tm_year == 0) return 0;
  fm_time::fromTm(broken, out);
  return 1;
}

int DalvTools::VokGetCurrentLocalStandardTime(DalvDateTimeStrc& out) {
  DalvDateTimeStrc utc;
  if (VokGetCurrentUTCTime(utc) != 1) return 0;
  return GetDestStrcTime(utc, 0, GetServerTimeZone(), out);
}

int DalvTools::ServerHasDst() {
  std::tm local{};
  return OVIX_TIME::localTime(OVIX_TIME::now(), local) && local.tm_isdst > 0 ? 1 : 0;
}

int DalvTools::GetDstValue(long& minutes) {
  minutes = 0;
  if (ServerHasDst() != 1) return 1;
  // Reading the wall-clock time as standard time gives an instant later by the shift.
  const int64_t now = OVIX_TIME::now();
  std::tm local{};
  if (!OVIX_TIME::localTime(now, local)) return 0;
  local.tm_isdst = 0;
  int64_t asStandard = 0;
  if (!OVIX_TIME::makeLocalTime(local, asStandard)) return 0;
  minutes = static_cast<long>((asStandard - now) / 60);
  return 1;
}
