// Clock and time-zone conversions of the platform (component ovix_platform_ovix_time).
//
// Seconds are signed 64-bit seconds since 1970-01-01 00:00:00 UTC; broken-down times are the C
// library's `struct tm` (years since 1900, months 0-11). The local zone is the process's `TZ`
// (unset: /etc/localtime), read when first needed and again at each reloadZone().
//
// The default conversions take no process-wide lock and make no system call: UTC is computed
// arithmetically, local time from a read-only table of the zone's changes up to 2040, made from
// its tz data (loaded by cctz, which answers for later instants) and checked against the C
// library when it is loaded. A zone that cctz cannot load or that disagrees with the C library
// (a POSIX rule text in `TZ`, for instance) is served by the C library itself. The `libc`
// namespace gives the C library's own calls, the reference the default conversions must match.
#pragma once

#include <cstdint>
#include <ctime>

#include "fm_trapfaultapi/platform/export.h"

namespace OVIX_TIME {

// ---- Clock ----

using NowFunction = int64_t (*)();

// The current time in seconds: time() unless a test has set a clock.
OVIX_API int64_t now();
// Replaces the clock (null restores time()); returns the clock in use before. For tests: a
// daylight-saving state is then checked at a chosen instant.
OVIX_API NowFunction setNowFunction(NowFunction clock);

// ---- Zone ----

// Re-reads the zone: tzset() for the C library, then the tz data for the default conversions.
// Safe while other threads convert: each conversion uses the old or the new zone, whole.
OVIX_API void reloadZone();
// The zone's standard offset in minutes east of UTC as the C library gives it (`timezone` after
// tzset()), daylight saving left out; as of the last reloadZone().
OVIX_API long standardOffsetMinutes();
// True when the default local conversions run on cctz, false when on the C library.
OVIX_API bool zoneIsLockFree();

// ---- Conversions ----

// localtime_r: false (out untouched) when the year does not fit `tm_year`.
OVIX_API bool localTime(int64_t seconds, std::tm& out);
// mktime on a copy of `in`: fields out of range are carried as mktime does; tm_isdst -1 lets
// the zone decide, 0 or 1 ask for standard or daylight time (an offset of that kind from the
// nearest period that has one, as glibc does). A local time that is skipped reads as glibc does
// (shifted forward by the gap); one that is repeated reads as its earlier instant.
OVIX_API bool makeLocalTime(const std::tm& in, int64_t& seconds);
// gmtime_r, arithmetic: false (out untouched) when the year does not fit `tm_year`.
OVIX_API bool utcTime(int64_t seconds, std::tm& out);
// timegm, arithmetic: the fields read as UTC, carried as mktime does. Never fails.
OVIX_API int64_t utcMakeTime(const std::tm& in);

namespace libc {
// The C library's calls, with its process-wide lock: ACE_OS::localtime_r, mktime, gmtime_r.
OVIX_API bool localTime(int64_t seconds, std::tm& out);
// mktime; false when it answers -1 for a time other than 1969-12-31 23:59:59 UTC.
OVIX_API bool makeLocalTime(const std::tm& in, int64_t& seconds);
OVIX_API bool utcTime(int64_t seconds, std::tm& out);
}  // namespace libc

}  // namespace OVIX_TIME
