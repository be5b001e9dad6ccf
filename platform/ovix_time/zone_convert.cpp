// Clock seam, zone snapshot and the lock-free conversions, with the C library's as reference.
#include <ace/OS_NS_time.h>
#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/ovix_time.h"

namespace {

// ---- Calendar arithmetic (proleptic Gregorian, days since 1970-01-01) ----

constexpr int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

constexpr int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;  // 1-12, 1-31
};

constexpr Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2), m, d};
}

static_assert(daysFromCivil(1970, 1, 1) == 0, "epoch");
static_assert(daysFromCivil(2000, 3, 1) == 11017, "leap century");

// Fills the date fields, day of week and day of year of `out` from `days`; false when the
// year does not fit tm_year.
bool fillDate(int64_t days, std::tm& out) {
  const Civil c = civilFromDays(days);
  const int64_t tmYear = c.year - 1900;
  if (tmYear < INT_MIN || tmYear > INT_MAX) return false;
  out.tm_year = static_cast<int>(tmYear);
  out.tm_mon = c.month - 1;
  out.tm_mday = c.day;
  out.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  out.tm_yday = static_cast<int>(days - daysFromCivil(c.year, 1, 1));
  return true;
}

// Splits seconds of a day-based count into the broken-down form; false when out of range.
bool breakDown(int64_t localSeconds, std::tm& out) {
  const int64_t days = floorDiv(localSeconds, 86400);
  const int64_t rest = localSeconds - days * 86400;
  std::tm t{};
  if (!fillDate(days, t)) return false;
  t.tm_hour = static_cast<int>(rest / 3600);
  t.tm_min = static_cast<int>(rest / 60 % 60);
  t.tm_sec = static_cast<int>(rest % 60);
  out = t;
  return true;
}

// The fields of `in` read as UTC, carried as mktime does (any field may be out of range).
int64_t civilSeconds(const std::tm& in) {
  const int64_t months = static_cast<int64_t>(in.tm_mon);
  const int64_t year = static_cast<int64_t>(in.tm_year) + 1900 + floorDiv(months, 12);
  const int64_t month = months - floorDiv(months, 12) * 12 + 1;
  const int64_t days = daysFromCivil(year, month, 1) + in.tm_mday - 1;
  return days * 86400 + static_cast<int64_t>(in.tm_hour) * 3600 + static_cast<int64_t>(in.tm_min) * 60 +
         in.tm_sec;
}

// ---- Clock ----

int64_t systemNow() { return static_cast<int64_t>(::time(nullptr)); }

std::atomic<OVIX_TIME::NowFunction> g_now{&systemNow};

// ---- Zone snapshot ----

// One loaded zone; immutable once published, kept until the process ends so that a conversion
// still holding it after a reload stays valid.
struct Zone {
  std::string tzValue;  // TZ as read ("\x01" when unset)
  bool lockFree = false;
  cctz::time_zone tz;
  long standardMinutes = 0;
};

std::mutex g_reloadLock;
std::atomic<const Zone*> g_zone{nullptr};
std::vector<const Zone*>* g_zones = nullptr;  // every zone published; never freed

using Seconds = cctz::time_point<cctz::seconds>;

Seconds toPoint(int64_t s) { return Seconds(cctz::seconds(s)); }
int64_t fromPoint(const Seconds& p) { return static_cast<int64_t>(p.time_since_epoch().count()); }

// Loads the zone the C library reads for this TZ value: unset means /etc/localtime, empty
// means UTC, a leading ':' is dropped and names resolve under $TZDIR or /usr/share/zoneinfo.
bool loadLikeLibc(const char* tzValue, cctz::time_zone& out) {
  if (tzValue == nullptr) return cctz::load_time_zone("/etc/localtime", &out);
  const char* name = tzValue[0] == ':' ? tzValue + 1 : tzValue;
  if (name[0] == '\0') {
    out = cctz::utc_time_zone();
    return true;
  }
  return cctz::load_time_zone(name, &out);
}

bool fastLocal(const cctz::time_zone& tz, int64_t seconds, std::tm& out) {
  const auto al = tz.lookup(toPoint(seconds));
  const int64_t tmYear = static_cast<int64_t>(al.cs.year()) - 1900;
  if (tmYear < INT_MIN || tmYear > INT_MAX) return false;
  std::tm t{};
  fillDate(daysFromCivil(al.cs.year(), al.cs.month(), al.cs.day()), t);
  t.tm_hour = al.cs.hour();
  t.tm_min = al.cs.minute();
  t.tm_sec = al.cs.second();
  t.tm_isdst = al.is_dst ? 1 : 0;
  t.tm_gmtoff = al.offset;
  t.tm_zone = al.abbr;
  out = t;
  return true;
}

// mktime over cctz, with glibc's choices where the local time is not unique or the requested
// daylight-saving flag does not hold.
bool fastMake(const cctz::time_zone& tz, const std::tm& in, int64_t& seconds) {
  const int64_t wanted = civilSeconds(in);
  const cctz::civil_second cs = cctz::civil_second(1970, 1, 1, 0, 0, 0) + wanted;
  const auto cl = tz.lookup(cs);
  const int64_t pre = fromPoint(cl.pre);
  const int64_t post = fromPoint(cl.post);
  const int want = in.tm_isdst;  // < 0: the zone decides
  int64_t t = pre;
  if (cl.kind == cctz::time_zone::civil_lookup::SKIPPED) {
    const bool preDst = tz.lookup(cl.pre).is_dst;
    const bool postDst = tz.lookup(cl.post).is_dst;
    // glibc prefers the reading flagged as daylight saving, or, when a flag was asked for, the
    // reading whose flag differs from it.
    if (preDst != postDst) {
      const bool pickDst = want < 0 ? true : (want == 0);
      t = (preDst == pickDst) ? pre : post;
    }
    seconds = t;
    return true;
  }
  if (want >= 0 && tz.lookup(toPoint(t)).is_dst != (want > 0)) {
    // Like glibc: probe neighbouring weeks, earlier first, for an offset of the asked kind and
    // read the fields with it.
    constexpr int64_t kStride = 601200;
    constexpr int64_t kBound = 536454000 / 2 + kStride;
    for (int64_t delta = kStride; delta < kBound; delta += kStride) {
      for (int direction = -1; direction <= 1; direction += 2) {
        const auto al = tz.lookup(toPoint(t + delta * direction));
        if (al.is_dst == (want > 0)) {
          seconds = wanted - al.offset;
          return true;
        }
      }
    }
  }
  seconds = t;
  return true;
}

// Whether the cctz zone gives what the C library gives for the zone it has loaded, on instants
// spread over the calendar-second range and each side of mid-year.
bool agreesWithLibc(const cctz::time_zone& tz) {
  for (int year = 1970; year <= 2037; year += 3) {
    for (int month : {1, 7}) {
      const int64_t t = daysFromCivil(year, month, 15) * 86400 + 43200;
      std::tm a{}, b{};
      if (!fastLocal(tz, t, a) || !OVIX_TIME::libc::localTime(t, b)) return false;
      if (a.tm_year != b.tm_year || a.tm_mon != b.tm_mon || a.tm_mday != b.tm_mday || a.tm_hour != b.tm_hour ||
          a.tm_min != b.tm_min || a.tm_sec != b.tm_sec || a.tm_isdst != b.tm_isdst) {
        return false;
      }
    }
  }
  return true;
}

const Zone& currentZone() {
  const Zone* z = g_zone.load(std::memory_order_acquire);
  if (z == nullptr) {
    OVIX_TIME::reloadZone();
    z = g_zone.load(std::memory_order_acquire);
  }
  return *z;
}

}  // namespace

namespace OVIX_TIME {

int64_t now() { return g_now.load(std::memory_order_acquire)(); }

NowFunction setNowFunction(NowFunction clock) {
  return g_now.exchange(clock != nullptr ? clock : &systemNow, std::memory_order_acq_rel);
}

void reloadZone() {
  std::lock_guard<std::mutex> guard(g_reloadLock);
  ::tzset();
  const char* tzValue = std::getenv("TZ");
  auto zone = std::make_unique<Zone>();
  zone->tzValue = tzValue != nullptr ? tzValue : "\x01";
  // glibc's `timezone` is the standard offset in seconds west of UTC.
  zone->standardMinutes = -static_cast<long>(::timezone) / 60;
  zone->lockFree = loadLikeLibc(tzValue, zone->tz) && agreesWithLibc(zone->tz);

  const Zone* old = g_zone.load(std::memory_order_acquire);
  if (old != nullptr && old->tzValue == zone->tzValue && old->lockFree == zone->lockFree &&
      old->standardMinutes == zone->standardMinutes && old->tz == zone->tz) {
    return;  // unchanged: keep the published one, so repeated reloads do not pile up zones
  }
  if (g_zones == nullptr) g_zones = new std::vector<const Zone*>();
  g_zones->push_back(zone.get());
  g_zone.store(zone.release(), std::memory_order_release);
}

long standardOffsetMinutes() { return currentZone().standardMinutes; }

bool zoneIsLockFree() { return currentZone().lockFree; }

bool localTime(int64_t seconds, std::tm& out) {
  const Zone& z = currentZone();
  return z.lockFree ? fastLocal(z.tz, seconds, out) : libc::localTime(seconds, out);
}

bool makeLocalTime(const std::tm& in, int64_t& seconds) {
  const Zone& z = currentZone();
  return z.lockFree ? fastMake(z.tz, in, seconds) : libc::makeLocalTime(in, seconds);
}

bool utcTime(int64_t seconds, std::tm& out) {
  if (!breakDown(seconds, out)) return false;
  out.tm_isdst = 0;
  out.tm_gmtoff = 0;
  out.tm_zone = "GMT";
  return true;
}

int64_t utcMakeTime(const std::tm& in) { return civilSeconds(in); }

namespace libc {

bool localTime(int64_t seconds, std::tm& out) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm result{};
  if (ACE_OS::localtime_r(&t, &result) == nullptr) return false;
  out = result;
  return true;
}

bool makeLocalTime(const std::tm& in, int64_t& seconds) {
  std::tm copy = in;
  errno = 0;
  const time_t t = ::mktime(&copy);
  if (t == static_cast<time_t>(-1) && errno == EOVERFLOW) return false;
  seconds = static_cast<int64_t>(t);
  return true;
}

bool utcTime(int64_t seconds, std::tm& out) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm result{};
  if (::gmtime_r(&t, &result) == nullptr) return false;
  out = result;
  return true;
}

}  // namespace libc

}  // namespace OVIX_TIME
