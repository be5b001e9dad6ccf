// CAlmValidCheck: the rules for an alarm's codes, dates and times. The record-member checks of
// the same class live in their own source beside this one.
//
// Rule table (a value is valid exactly when it matches its row):
//   category   1 fault alarm, 2 recovery notice, 3 event                      (1..3)
//   level      1 critical, 2 major, 3 minor, 4 warning                        (1..4)
//   type       1 communication, 2 quality of service, 3 processing error,
//              4 equipment, 5 environment, 6 integrity violation,
//              7 operational violation, 8 physical violation,
//              9 security violation, 10 time domain violation                 (1..10)
//   date       YYYYMMDD as a number, a real Gregorian date, years 1970..9999
//              (20260229 is refused, 20280229 accepted)
//   time       HHMMSS as a number, hours 0..23, minutes and seconds 0..59
//              (0 is midnight; 235960 and 240000 are refused)
// Codes are passed as char; their byte is read unsigned, so a code of 0x81 is 129, not -127.
#include "fm_trapfaultapi/platform/fm_common.h"

namespace {

struct CodeRange {
  int low;
  int high;
  bool holds(char code) const {
    const int v = static_cast<unsigned char>(code);
    return v >= low && v <= high;
  }
};

constexpr CodeRange kCategories{1, 3};
constexpr CodeRange kLevels{1, 4};
constexpr CodeRange kTypes{1, 10};
constexpr long kFirstYear = 1970;
constexpr long kLastYear = 9999;

bool isLeapYear(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

long daysInMonth(long year, long month) {
  static const long kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool Ovixfm::CAlmValidCheck::isCategoryValid(char category) { return kCategories.holds(category); }

bool Ovixfm::CAlmValidCheck::isAlmLevelValid(char level) { return kLevels.holds(level); }

bool Ovixfm::CAlmValidCheck::isAlmTypeValid(char type) { return kTypes.holds(type); }

bool Ovixfm::CAlmValidCheck::isDateValid(long yyyymmdd) {
  if (yyyymmdd < 0) return false;
  const long year = yyyymmdd / 10000;
  const long month = yyyymmdd / 100 % 100;
  const long day = yyyymmdd % 100;
  if (year < kFirstYear || year > kLastYear || month < 1 || month > 12) return false;
  return day >= 1 && day <= daysInMonth(year, month);
}

bool Ovixfm::CAlmValidCheck::isTimeValid(long hhmmss) {
  if (hhmmss < 0) return false;
  const long hour = hhmmss / 10000;
  return hour <= 23 && hhmmss / 100 % 100 <= 59 && hhmmss % 100 <= 59;
}
