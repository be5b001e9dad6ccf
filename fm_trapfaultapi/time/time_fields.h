// Internal to the time family: records <-> broken-down times, the calendar-second range and the
// fixed-width date and time texts. Not installed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "fm_trapfaultapi/dalv_tools.h"

namespace fm_time {

// Calendar seconds are signed 32-bit: from 2038-01-19 03:14:08 UTC on a time is refused
// (failure result) instead of being wrapped into the past.
constexpr int64_t kMinCalendarSeconds = INT32_MIN;
constexpr int64_t kMaxCalendarSeconds = INT32_MAX;

inline bool fitsCalendar(int64_t t) { return t >= kMinCalendarSeconds && t <= kMaxCalendarSeconds; }

// The record's fields as a broken-down time (year - 1900, month - 1) with the given
// daylight-saving flag; day of week and day of year are not set.
template <typename Record>
std::tm toTm(const Record& r, int isdst) {
  std::tm t{};
  t.tm_year = static_cast<int>(r.year) - 1900;
  t.tm_mon = static_cast<int>(r.month) - 1;
  t.tm_mday = static_cast<int>(r.day);
  t.tm_hour = static_cast<int>(r.hour);
  t.tm_min = static_cast<int>(r.minute);
  t.tm_sec = static_cast<int>(r.second);
  t.tm_isdst = isdst;
  return t;
}

// Writes year + 1900, month + 1, day, hour, minute, second; fields are narrowed to the
// record's widths as plain assignment does.
inline void fromTm(const std::tm& t, DalvDateTimeStrc& r) {
  r.year = static_cast<uint16_t>(t.tm_year + 1900);
  r.month = static_cast<uint8_t>(t.tm_mon + 1);
  r.day = static_cast<uint8_t>(t.tm_mday);
  r.hour = static_cast<uint8_t>(t.tm_hour);
  r.minute = static_cast<uint8_t>(t.tm_min);
  r.second = static_cast<uint8_t>(t.tm_sec);
}

// Writes `value` (0-99) as two digits.
inline void put2(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// Three numbers joined by `sep`, the first `width1` (2 or 4) digits wide, as
// "%0<width1>d<sep>%02d<sep>%02d" cut to `length` characters, into `out` (length + 1 bytes).
inline void formatTriple(char* out, std::size_t length, int a, int width1, int b, int c, char sep) {
  const int limit1 = width1 == 4 ? 9999 : 99;
  if (a >= 0 && a <= limit1 && b >= 0 && b <= 99 && c >= 0 && c <= 99) {
    char* p = out;
    if (width1 == 4) {
      put2(p, a / 100);
      p += 2;
    }
    put2(p, a % 100);
    p[2] = sep;
    put2(p + 3, b);
    p[5] = sep;
    put2(p + 6, c);
    out[length] = '\0';
    return;
  }
  char wide[48];  // room for any three ints; the text is then cut
  std::snprintf(wide, sizeof wide, width1 == 4 ? "%04d%c%02d%c%02d" : "%02d%c%02d%c%02d", a, sep, b, sep, c);
  std::memcpy(out, wide, length);
  out[length] = '\0';
}

// "%04d-%02d-%02d" cut to 10 characters, into `out` (at least 11 bytes).
inline void formatDate(char* out, int year, int month, int day) { formatTriple(out, 10, year, 4, month, day, '-'); }

// "%02d:%02d:%02d" cut to 8 characters, into `out` (at least 9 bytes).
inline void formatTime(char* out, int hour, int minute, int second) {
  formatTriple(out, 8, hour, 2, minute, second, ':');
}

}  // namespace fm_time

namespace fm_time {

// Shared by the plain and ASN.1 overloads (time/calendar.cpp).
// Fields read as UTC -> seconds: 1, or 0 with seconds -1 (result -1 or does not fit).
int utcToCalendar(const std::tm& fields, long& seconds);
// Seconds -> UTC broken-down time; false for negative seconds or seconds that do not fit.
bool calendarToUtc(long seconds, std::tm& out);
// Fields read as local time (tm_isdst as given) -> seconds; -1 when they cannot be converted.
long localToCalendar(const std::tm& fields);
// Seconds -> local broken-down time: 1, or 0 (out untouched) when they do not fit or fail.
int calendarToLocal(long seconds, std::tm& out);

}  // namespace fm_time
