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
  int64_t rest = localSeconds % 86400;  // not seconds - days * 86400, which can overflow
  if (rest < 0) rest += 86400;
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

// From one change of offset (or of the daylight-saving flag) to the next.
struct Span {
  int32_t offset;  // seconds east of UTC
  bool isDst;
  const char* abbr;  // owned by cctz's zone, which lives as long as the process
};

// Instants up to here are looked up in the zone's own table; later ones ask cctz.
constexpr int64_t kTableEnd = 2208988800;  // 2040-01-01 00:00:00 UTC

// One loaded zone; immutable once published, kept until the process ends so that a conversion
// still holding it after a reload stays valid.
struct Zone {
  std::string tzValue;  // TZ as read ("\x01" when unset)
  bool lockFree = false;
  cctz::time_zone tz;
  long standardMinutes = 0;
  // The zone's changes up to kTableEnd, sorted: span i holds from starts[i] (starts[0] is the
  // lowest int64). Read-only once built, so lookups share nothing writable between threads.
  std::vector<int64_t> starts;
  std::vector<Span> spans;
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

// Splits `seconds` into local fields with the offset, flag and abbreviation given.
bool breakDownLocal(int64_t seconds, const Span& span, std::tm& out) {
  int64_t local = 0;
  std::tm t{};
  if (__builtin_add_overflow(seconds, static_cast<int64_t>(span.offset), &local) || !breakDown(local, t)) {
    return false;
  }
  t.tm_isdst = span.isDst ? 1 : 0;
  t.tm_gmtoff = span.offset;
  t.tm_zone = span.abbr;
  out = t;
  return true;
}

void buildTable(Zone& z) {
  const auto spanAt = [&](const Seconds& p) {
    const auto al = z.tz.lookup(p);
    return Span{al.offset, al.is_dst, al.abbr};
  };
  std::vector<int64_t> changes;
  cctz::time_zone::civil_transition ct;
  Seconds p = Seconds::min();
  while (z.tz.next_transition(p, &ct)) {
    const Seconds at = z.tz.lookup(ct.to).trans;
    if (at <= p || fromPoint(at) >= kTableEnd) break;
    changes.push_back(fromPoint(at));
    p = at;
  }
  z.starts.push_back(INT64_MIN);
  z.spans.push_back(spanAt(toPoint(changes.empty() ? 0 : changes.front() - 1)));
  for (int64_t at : changes) {
    z.starts.push_back(at);
    z.spans.push_back(spanAt(toPoint(at)));
  }
}

// Index of the span holding `seconds`: the last start <= seconds, found without branches to
// mispredict (starts[0] is the lowest int64).
std::size_t spanIndex(const Zone& z, int64_t seconds) {
  const int64_t* base = z.starts.data();
  std::size_t n = z.starts.size();
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half] <= seconds ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - z.starts.data());
}

bool tableLocal(const Zone& z, int64_t seconds, std::tm& out) {
  return breakDownLocal(seconds, z.spans[spanIndex(z, seconds)], out);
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

// Offset and flag in force at an instant.
struct At {
  int32_t offset;
  bool isDst;
};

At zoneAt(const Zone& z, int64_t seconds) {
  if (seconds < kTableEnd) {
    const Span& span = z.spans[spanIndex(z, seconds)];
    return At{span.offset, span.isDst};
  }
  const auto al = z.tz.lookup(toPoint(seconds));
  return At{al.offset, al.is_dst};
}

// The instants a local time (as seconds of its fields read as UTC) stands for: `pre` read with
// the offset before a change, `post` with the one after; equal for a unique time.
struct Readings {
  bool skipped;
  int64_t pre, post;
};

constexpr int64_t kTwoDays = 2 * 86400;  // beyond any offset, so the spans around a time

// From the zone's table; false when the time lies too near its end (cctz answers then).
bool tableReadings(const Zone& z, int64_t wanted, Readings& r) {
  if (wanted >= kTableEnd - 2 * kTwoDays) return false;
  const std::size_t lo = spanIndex(z, wanted - kTwoDays);
  const std::size_t hi = spanIndex(z, wanted + kTwoDays);
  bool found = false;
  for (std::size_t j = lo; j <= hi; ++j) {
    const int64_t t = wanted - z.spans[j].offset;
    const int64_t end = j + 1 < z.starts.size() ? z.starts[j + 1] : INT64_MAX;
    if (t >= z.starts[j] && t < end) {
      if (!found) r.pre = t;  // the earlier span's reading comes first
      r.post = t;
      found = true;
    }
  }
  if (found) {
    r.skipped = false;
    return true;
  }
  for (std::size_t j = lo; j < hi; ++j) {
    const int64_t change = z.starts[j + 1];
    if (wanted >= change + z.spans[j].offset && wanted < change + z.spans[j + 1].offset) {
      r = Readings{true, wanted - z.spans[j].offset, wanted - z.spans[j + 1].offset};
      return true;
    }
  }
  return false;
}

Readings cctzReadings(const Zone& z, int64_t wanted) {
  const cctz::civil_second cs = cctz::civil_second(1970, 1, 1, 0, 0, 0) + wanted;
  const auto cl = z.tz.lookup(cs);
  return Readings{cl.kind == cctz::time_zone::civil_lookup::SKIPPED, fromPoint(cl.pre), fromPoint(cl.post)};
}

// mktime over the zone's data, with glibc's choices where the local time is not unique or the
// requested daylight-saving flag does not hold.
bool fastMake(const Zone& z, const std::tm& in, int64_t& seconds) {
  const int64_t wanted = civilSeconds(in);
  Readings r{};
  if (!tableReadings(z, wanted, r)) r = cctzReadings(z, wanted);
  const int want = in.tm_isdst;  // < 0: the zone decides
  int64_t t = r.pre;
  if (r.skipped) {
    const bool preDst = zoneAt(z, r.pre).isDst;
    const bool postDst = zoneAt(z, r.post).isDst;
    // glibc prefers the reading flagged as daylight saving, or, when a flag was asked for, the
    // reading whose flag differs from it.
    if (preDst != postDst) {
      const bool pickDst = want < 0 ? true : (want == 0);
      t = (preDst == pickDst) ? r.pre : r.post;
    }
    seconds = t;
    return true;
  }
  if (want >= 0 && zoneAt(z, t).isDst != (want > 0)) {
    // Like glibc: probe neighbouring weeks, earlier first, for an offset of the asked kind and
    // read the fields with it.
    constexpr int64_t kStride = 601200;
    constexpr int64_t kBound = 536454000 / 2 + kStride;
    for (int64_t delta = kStride; delta < kBound; delta += kStride) {
      for (int direction = -1; direction <= 1; direction += 2) {
        const At at = zoneAt(z, t + delta * direction);
        if (at.isDst == (want > 0)) {
          seconds = wanted - at.offset;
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
bool agreesWithLibc(const Zone& z) {
  for (int year = 1970; year <= 2037; year += 3) {
    for (int month : {1, 7}) {
      const int64_t t = daysFromCivil(year, month, 15) * 86400 + 43200;
      std::tm a{}, b{}, c{};
      if (!fastLocal(z.tz, t, a) || !tableLocal(z, t, c) || !OVIX_TIME::libc::localTime(t, b)) return false;
      if (a.tm_gmtoff != c.tm_gmtoff || a.tm_isdst != c.tm_isdst) return false;
      if (a.tm_year != b.tm_year || a.tm_mon != b.tm_mon || a.tm_mday != b.tm_mday || a.tm_hour != b.tm_hour ||
          a.tm_min != b.tm_min || a.tm_sec != b.tm_sec || a.tm_isdst != b.tm_isdst) {
        return false;
      }
    }
  }
  return true;
}

// mktime with the zone deciding, but one answer for a repeated local time: glibc reads it with
// the offset of its previous call, so each kind of offset is asked for and the earlier instant
// that really is of its kind is kept. A skipped time reads with the standard offset (shifted
// forward by the gap), as the lock-free path reads it.
bool libcMakeEarlier(const std::tm& in, int64_t& seconds) {
  if (in.tm_isdst >= 0) return OVIX_TIME::libc::makeLocalTime(in, seconds);
  bool found = false;
  int64_t earliest = 0;
  for (int kind : {0, 1}) {
    std::tm asked = in;
    asked.tm_isdst = kind;
    int64_t t = 0;
    std::tm back{};
    if (!OVIX_TIME::libc::makeLocalTime(asked, t) || !OVIX_TIME::libc::localTime(t, back)) continue;
    if ((back.tm_isdst > 0) != (kind > 0)) continue;  // no such reading: glibc moved to another kind
    if (!found || t < earliest) earliest = t;
    found = true;
  }
  if (found) {
    seconds = earliest;
    return true;
  }
  std::tm standard = in;
  standard.tm_isdst = 0;
  return OVIX_TIME::libc::makeLocalTime(standard, seconds);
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
  if (loadLikeLibc(tzValue, zone->tz)) {
    buildTable(*zone);
    zone->lockFree = agreesWithLibc(*zone);
  }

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
  if (!z.lockFree) return libc::localTime(seconds, out);
  return seconds < kTableEnd ? tableLocal(z, seconds, out) : fastLocal(z.tz, seconds, out);
}

bool makeLocalTime(const std::tm& in, int64_t& seconds) {
  const Zone& z = currentZone();
  return z.lockFree ? fastMake(z, in, seconds) : libcMakeEarlier(in, seconds);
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
