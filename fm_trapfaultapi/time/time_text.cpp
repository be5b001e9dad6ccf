// Date and time texts of calendar seconds and records, and the numeric date and time texts.
#include <cstdio>

#include "fm_trapfaultapi/time/asn_fields.h"
#include "fm_trapfaultapi/time/time_fields.h"
#include "fm_trapfaultapi/platform/result_codes.h"

namespace {

// Callers must compare with this value or test for non-zero; a comparison with 1 would treat
// success as failure.
constexpr int kTextSuccess = -1;  // all bits set: the text writers' success

}  // namespace

// Formats the seconds as local time. On failure both strings keep their old contents, unlike the
// one-string overload, which clears its output first.
int DalvTools::LongTmToString(long seconds, std::string& date, std::string& time) {
  if (seconds < 0) return 0;
  std::tm local{};
  if (fm_time::calendarToLocal(seconds, local) != 1) return 0;
  char dateText[11];
  char timeText[9];
  fm_time::formatDate(dateText, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  fm_time::formatTime(timeText, local.tm_hour, local.tm_min, local.tm_sec);
  date.assign(dateText, 10);
  time.assign(timeText, 8);
  return kTextSuccess;
}

int DalvTools::LongTmToString(long seconds, std::string& dateTime) {
  dateTime.clear();
  if (seconds < 0) return 0;
  std::tm local{};
  if (fm_time::calendarToLocal(seconds, local) != 1) return 0;
  // Room for 10 date characters, a space, 8 time characters and the terminator.
  char text[20];
  fm_time::formatDate(text, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  // Overwrites the terminator that formatDate put at index 10, so it has to follow that call;
  // otherwise the text would be cut after the date.
  text[10] = ' ';
  fm_time::formatTime(text + 11, local.tm_hour, local.tm_min, local.tm_sec);
  dateTime.assign(text, 19);
  return kTextSuccess;
}

// The UTC counterpart of LongTmToString: 0 seconds gives "1970-01-01 00:00:00". Success here is 1,
// not kTextSuccess, and a failure leaves the string as it was.
int DalvTools::CalendarToString(long seconds, std::string& dateTime) {
  DalvDateTimeStrc utc;
  if (ConvertCalendarToUTCStrc(seconds, utc) != 1) return 0;
  char text[20];
  fm_time::formatDate(text, utc.year, utc.month, utc.day);
  text[10] = ' ';
  fm_time::formatTime(text + 11, utc.hour, utc.minute, utc.second);
  dateTime.assign(text, 19);
  return 1;
}

// Formats the fields as they stand, with no zone conversion. A rejected record is logged, clears
// both strings and returns 0.
int DalvTools::StrcTmToString(DalvDateTimeStrc& record, std::string& date, std::string& time) {
  // Upper bounds only: a month or day of 0 passes, as do hour 24 and minute or second 60.
  const bool accepted = record.year >= 1980 && record.year <= 9999 && record.month <= 12 &&
                        record.day <= 31 && record.hour <= 24 && record.minute <= 60 &&
                        record.second <= 60;
  if (!accepted) {
    char line[128];
    std::snprintf(line, sizeof line, "StrcTmToString error:%04d-%02d-%02d %02d:%02d:%02d", record.year,
                  record.month, record.day, record.hour, record.minute, record.second);
    ToolsRunLog(line);
    date.clear();
    time.clear();
    return 0;
  }
  char dateText[11];
  char timeText[9];
  fm_time::formatDate(dateText, record.year, record.month, record.day);
  fm_time::formatTime(timeText, record.hour, record.minute, record.second);
  date.assign(dateText, 10);
  time.assign(timeText, 8);
  return kTextSuccess;
}

// Packs the components into plain numbers: 2024-03-05 07:08:09 gives "20240305" and "70809".
// Leading zeros are not written, so midnight is "0". Components are not range-checked, and an
// unreadable one fails before either string is changed.
int DalvTools::ConvertToTime(const AsnDalvDateTimeStrc& record, std::string& date, std::string& time) {
  int f[6];
  if (!fm_time::readFields(record, f)) return ovix_result::kFailed;
  // 64-bit, so no component value can overflow the sums or their texts.
  const long long numericDate = f[0] * 10000LL + f[1] * 100LL + f[2];
  const long long numericTime = f[3] * 10000LL + f[4] * 100LL + f[5];
  // The longest 64-bit value takes a sign and 19 digits, so 24 bytes hold it with the terminator.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%lld", numericDate);
  date = buffer;
  std::snprintf(buffer, sizeof buffer, "%lld", numericTime);
  time = buffer;
  return ovix_result::kDone;
}
