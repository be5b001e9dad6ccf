// Internal to the time family: reading and writing the ASN.1 date-time record. Not installed.
#pragma once

#include <climits>
#include <ctime>

#include "fm_trapfaultapi/platform/asn_messages.h"

namespace fm_time {

// The integer's value as int; false when it does not fit (the runtime would throw).
inline bool readInt(const AsnInt& value, int& out) {
  try {
    out = static_cast<int>(static_cast<AsnIntType>(value));
    return true;
  } catch (const SNACC::SnaccException&) {
    return false;
  }
}

// The six components, year first; false when one of them cannot be read.
inline bool readFields(const AsnDalvDateTimeStrc& r, int (&f)[6]) {
  return readInt(r.year, f[0]) && readInt(r.month, f[1]) && readInt(r.day, f[2]) && readInt(r.hour, f[3]) &&
         readInt(r.minute, f[4]) && readInt(r.second, f[5]);
}

// The components as a broken-down time (year - 1900, month - 1); false when a component cannot
// be read or the year or month would not fit.
inline bool asnToTm(const AsnDalvDateTimeStrc& r, int isdst, std::tm& out) {
  int f[6];
  if (!readFields(r, f) || f[0] < INT_MIN + 1900 || f[1] == INT_MIN) return false;
  std::tm t{};
  t.tm_year = f[0] - 1900;
  t.tm_mon = f[1] - 1;
  t.tm_mday = f[2];
  t.tm_hour = f[3];
  t.tm_min = f[4];
  t.tm_sec = f[5];
  t.tm_isdst = isdst;
  out = t;
  return true;
}

inline void tmToAsn(const std::tm& t, AsnDalvDateTimeStrc& r) {
  r.year = t.tm_year + 1900;
  r.month = t.tm_mon + 1;
  r.day = t.tm_mday;
  r.hour = t.tm_hour;
  r.minute = t.tm_min;
  r.second = t.tm_sec;
}

}  // namespace fm_time
