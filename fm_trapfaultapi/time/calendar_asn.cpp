// The ASN.1 forms of the date-time conversions, and the range check of an ASN.1 record.
#include "fm_trapfaultapi/platform/ovix_time.h"
#include "fm_trapfaultapi/time/asn_fields.h"
#include "fm_trapfaultapi/time/time_fields.h"

int DalvTools::ConvertUTCStrcToCalendar(const AsnDalvDateTimeStrc& record, long& seconds) {
  seconds = 0;
  std::tm fields{};
  // An unreadable component reports the same way as a time out of range: result 0 with seconds at
  // -1.
  if (!fm_time::asnToTm(record, 0, fields)) {
    seconds = -1;
    return 0;
  }
  return fm_time::utcToCalendar(fields, seconds);
}

int DalvTools::ConvertCalendarToUTCStrc(const long& seconds, AsnDalvDateTimeStrc& record) {
  std::tm broken{};
  if (!fm_time::calendarToUtc(seconds, broken)) return 0;
  fm_time::tmToAsn(broken, record);
  return 1;
}

// The result is 1 even when the conversion fails, so callers must test seconds for -1. The flag -1
// leaves it to the library to decide whether daylight saving applies.
int DalvTools::VokCvtTime2Int(AsnDalvDateTimeStrc& record, long& seconds) {
  seconds = 0;
  std::tm fields{};
  seconds = fm_time::asnToTm(record, -1, fields) ? fm_time::localToCalendar(fields) : -1;
  return 1;
}

int DalvTools::VokCvtInt2Time(long seconds, AsnDalvDateTimeStrc& record) {
  if (seconds <= 0) {
    std::tm zero{};
    // tmToAsn adds 1900 and 1 back, so these offsets make year and month 0: zero or negative
    // seconds give an all-zero record.
    zero.tm_year = -1900;
    zero.tm_mon = -1;
    fm_time::tmToAsn(zero, record);
    return 1;
  }
  std::tm broken{};
  if (fm_time::calendarToLocal(seconds, broken) != 1) return 0;
  fm_time::tmToAsn(broken, record);
  return 1;
}

// Returns 1 for an acceptable record. Passing does not promise a conversion: all of 2038 is
// accepted, while calendar seconds end in January of that year.
int DalvTools::VokTimeValid(AsnDalvDateTimeStrc& record) {
  int f[6];
  if (!fm_time::readFields(record, f)) return 0;
  const int year = f[0], month = f[1], day = f[2];
  if (year < 1970 || year > 2038) return 0;
  if (month < 0 || month > 12) return 0;  // 0 passes
  if (day < 0 || day > 31) return 0;      // 0 passes
  if ((month == 4 || month == 6 || month == 9 || month == 11) && day > 30) return 0;
  if (month == 2) {
    // 29 February passes for 2024 and 2000 but not for 2023.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > (leap ? 29 : 28)) return 0;
  }
  if (f[3] < 0 || f[3] > 23) return 0;
  // Minute and second admit 60 (61 values).
  if (f[4] < 0 || f[4] > 60) return 0;
  if (f[5] < 0 || f[5] > 60) return 0;
  return 1;
}
