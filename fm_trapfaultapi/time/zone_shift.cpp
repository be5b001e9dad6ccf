// The server's zone and shifts between fixed zones (no daylight saving).
#include <cstdarg>
#include <cstdio>

#include "fm_trapfaultapi/frame/tools_log.h"
#include "fm_trapfaultapi/platform/ovix_time.h"
#include "fm_trapfaultapi/time/time_fields.h"

namespace {

// (to - from) * 60 with two's-complement wrap instead of undefined overflow.
int64_t shiftSeconds(long fromZone, long toZone) {
  const uint64_t minutes = static_cast<uint64_t>(toZone) - static_cast<uint64_t>(fromZone);
  return static_cast<int64_t>(minutes * 60u);
}

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
  char buffer[256];  // longer lines are cut to 255 characters
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  DalvTools::ToolsRunLog(buffer);
}

}  // namespace

// m_timezone is read by any thread and replaced by ReSetServerTimeZone; relaxed atomic access
// keeps the plain `long` without a data race.
long DalvTools::GetServerTimeZone() { return __atomic_load_n(&m_timezone, __ATOMIC_RELAXED); }

void DalvTools::ReSetServerTimeZone() {
  __atomic_store_n(&m_timezone, fm_frame::osZoneBiasMinutes(), __ATOMIC_RELAXED);
}

long DalvTools::GetSecondValueBetweenTimeZone(long fromZone, long toZone) {
  return static_cast<long>(shiftSeconds(fromZone, toZone));
}

int DalvTools::GetDestStrcTime(const DalvDateTimeStrc& source, long fromZone, long toZone,
                               DalvDateTimeStrc& dest) {
  // The source's fields read as UTC: what mktime plus the server's standard offset gives, in
  // every zone and year (a zone whose standard offset changed in the past included).
  const int64_t asUtc = OVIX_TIME::utcMakeTime(fm_time::toTm(source, 0));
  if (!fm_time::fitsCalendar(asUtc)) {
    logLine("GetDestStrcTime:mktime error:theDay is %04d-%02d-%02d %02d:%02d:%02d", source.year,
            source.month, source.day, source.hour, source.minute, source.second);
    return 0;
  }
  const int64_t t = static_cast<int64_t>(static_cast<uint64_t>(asUtc) +
                                         static_cast<uint64_t>(shiftSeconds(fromZone, toZone)));
  if (t < 0) {
    logLine("GetDestStrcTime , calendar time <0");
    return 0;
  }
  std::tm broken{};
  if (t > fm_time::kMaxCalendarSeconds || !OVIX_TIME::utcTime(t, broken) || broken.tm_year <= 0) {
    logLine("GetDestStrcTime , gmtime_r error,calendar time = %lld ", static_cast<long long>(t));
    return 0;
  }
  fm_time::fromTm(broken, dest);
  return 1;
}

int DalvTools::AdjustTime(DalvDateTimeStrc& record, long zone) {
  DalvDateTimeStrc shifted;
  if (GetDestStrcTime(record, 0, zone, shifted) != 1) return 0;
  record = shifted;
  return 1;
}
