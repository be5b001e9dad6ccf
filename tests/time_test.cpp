// Time and time zones. The binary runs once per TZ (UTC, Asia/Shanghai, America/New_York,
// Asia/Kolkata, Europe/London); expectations that depend on the zone come from its row below.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/asn_messages.h"
#include "fm_trapfaultapi/platform/ovix_time.h"
#include "fm_trapfaultapi/platform/zone_info.h"
#include "test_support.h"

namespace {

// ---- Zones ----

// Civil times used by several tests, as local times of the zone under test.
// 2026-03-08 02:30 (skipped in New York), 2026-03-29 01:30 (skipped in London),
// 2026-11-01 01:30 (repeated in New York), 2026-10-25 01:30 (repeated in London).
struct ZoneRow {
  const char* tz;
  // Minutes east of UTC without daylight saving, so zones to the west are negative: New York is
  // -300 in summer too.
  long minutes;            // GetServerTimeZone
  const char* epochDate;   // LongTmToString(0)
  const char* epochTime;
  // Seconds since the epoch. For New York the skipped 02:30 is read with the winter offset of five
  // hours, giving 07:30 UTC or 1772955000, which the local clock shows as 03:30. The repeated
  // 01:30 is read with the summer offset of four hours, giving 05:30 UTC or 1793511000.
  long gapNewYork, gapLondon, overlapNewYork, overlapLondon;  // VokCvtTime2Int of the four
  // VokAnalyzeTimeSegment's test runs from noon of this day to noon of the next, which is 25 hours
  // where daylight saving ends in between. Zero in eveMonth tells it to use an ordinary day.
  int eveMonth, eveDay;  // the day before a 25-hour day of 2026, or 0, 0 for none
};

// The UTC row has to stay first, because zone() returns the first row when TZ is unset or names a
// zone that has no row.
const ZoneRow kZones[] = {
    {"UTC", 0, "1970-01-01", "00:00:00", 1772937000, 1774747800, 1793496600, 1792891800, 0, 0},
    {"Asia/Shanghai", 480, "1970-01-01", "08:00:00", 1772908200, 1774719000, 1793467800, 1792863000, 0, 0},
    // Skipped times move forward by the gap; repeated ones read as their earlier instant.
    {"America/New_York", -300, "1969-12-31", "19:00:00", 1772955000, 1774762200, 1793511000,
     1792906200, 10, 31},
    {"Asia/Kolkata", 330, "1970-01-01", "05:30:00", 1772917200, 1774728000, 1793476800, 1792872000, 0, 0},
    // London kept UTC+01:00 as its standard time from 1968 to 1971.
    {"Europe/London", 0, "1970-01-01", "01:00:00", 1772937000, 1774747800, 1793496600, 1792888200, 10, 24},
};

// Finds the row by comparing TZ as plain text, so ":Asia/Shanghai" would not match the Shanghai
// row. It reads the environment at each call; a test that changes TZ must restore it before it
// asks for the original row again.
const ZoneRow& zone() {
  const char* tz = std::getenv("TZ");
  for (const ZoneRow& row : kZones) {
    if (tz != nullptr && std::strcmp(tz, row.tz) == 0) return row;
  }
  return kZones[0];
}

// Run by hand without TZ, the binary tests UTC rather than the machine's zone.
class ZoneEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // For a listed zone the names agree and nothing changes. An unlisted name makes zone() return
    // the UTC row, whose name differs from TZ, so the process is moved to UTC and the expectations
    // match the zone in use.
    if (tz == nullptr || std::strcmp(zone().tz, tz) != 0) {
      setenv("TZ", "UTC", 1);
      // The conversions work from the zone that was last read, so a changed TZ needs this call
      // after setenv to take effect.
      DalvTools::ReSetServerTimeZone();
    }
  }
};
// The variable exists to run the registration during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment object and deletes it, so nothing here may
// do so.
const auto* const kZoneEnvironment = ::testing::AddGlobalTestEnvironment(new ZoneEnvironment);

// ---- Helpers ----

DalvDateTimeStrc rec(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  DalvDateTimeStrc r;
  // The casts narrow without a check, so arguments must fit: up to 65535 for the year and 255 for
  // the other fields. Within that, impossible values such as month 13 or second 255 pass through,
  // which the refusal tests depend on.
  r.year = static_cast<uint16_t>(y);
  r.month = static_cast<uint8_t>(mo);
  r.day = static_cast<uint8_t>(d);
  r.hour = static_cast<uint8_t>(h);
  r.minute = static_cast<uint8_t>(mi);
  r.second = static_cast<uint8_t>(s);
  return r;
}

std::string text(const DalvDateTimeStrc& r) {
  // Records made by rec() need at most 25 characters, as in 65535-255-255 255:255:255, so the
  // buffer does not truncate them. Tests compare records through this text, which also makes a
  // mismatch readable.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", r.year, r.month, r.day, r.hour,
                r.minute, r.second);
  return buffer;
}

// Tests load it into an output record before a call. A refused conversion must leave all six
// fields as they are here, and a successful one must overwrite them.
const DalvDateTimeStrc kSentinel = rec(1999, 9, 9, 9, 9, 9);  // "untouched" marker

// The clock hook is a function without arguments, so the chosen instant reaches it through this
// variable.
int64_t g_fakeNow = 0;
int64_t fakeNow() { return g_fakeNow; }

// Sets the platform clock to `t` while it lives.
class FixedClock {
public:
  explicit FixedClock(int64_t t) {
    // The instant is stored before the function is installed, so the first reading of the clock
    // already gives t. Use one FixedClock at a time: the destructor puts the function back, but
    // g_fakeNow keeps the last instant stored.
    g_fakeNow = t;
    m_previous = OVIX_TIME::setNowFunction(&fakeNow);
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT, so
  // later tests get the previous clock back.
  ~FixedClock() { OVIX_TIME::setNowFunction(m_previous); }

private:
  OVIX_TIME::NowFunction m_previous;
};

constexpr long kJuly2026Noon = 1782907200;    // 2026-07-01 12:00:00 UTC
constexpr long kJanuary2026Noon = 1768478400; // 2026-01-15 12:00:00 UTC
constexpr long kJuly1988Noon = 583761600;     // 1988-07-01 12:00:00 UTC
// This is 2^31 - 1, the largest signed 32-bit value. Tests use kLastSecond + 1L as the first
// instant to be refused, which needs a long wider than 32 bits.
constexpr long kLastSecond = 2147483647;      // 2038-01-19 03:14:07 UTC

// ---- Server zone ----

TEST(GetServerTimeZone, IsTheStandardOffsetOfTheZone) {
  SCOPED_TRACE(zone().tz);
  EXPECT_EQ(DalvTools::GetServerTimeZone(), zone().minutes);
  // The local conversions run on the tz data without the C library's lock in all five zones.
  EXPECT_TRUE(OVIX_TIME::zoneIsLockFree());
  // Daylight saving in force does not change it.
  FixedClock july(kJuly2026Noon);
  // In New York this instant is 08:00 at UTC-04:00, yet the expected value is still -300. The
  // number describes the zone and not the offset in force, which GetDstValue supplements.
  EXPECT_EQ(DalvTools::GetServerTimeZone(), zone().minutes);
}

TEST(ReSetServerTimeZone, FollowsAChangeOfTZ) {
  // The pointer refers to the text in kZones and not to memory owned by the environment, so it
  // stays valid while the loop replaces TZ and can be compared at the end.
  const char* original = zone().tz;
  struct Case {
    const char* tz;
    long minutes;
    const char* local;  // LongTmToString(kJuly2026Noon)
    // True when the conversions run on tz data, false when the C library serves them.
    bool lockFree;
  };
  // In a POSIX rule the sign counts westward, the reverse of GetServerTimeZone: "ABC+3" is three
  // hours behind UTC, so the zone is -180 and noon reads 09:00. "XST-8XDT" is eight hours ahead
  // and on daylight saving in July, so noon becomes 21:00 while the zone stays 480.
  const Case kCases[] = {
      {"Asia/Kolkata", 330, "2026-07-01 17:30:00", true},
      {"America/New_York", -300, "2026-07-01 08:00:00", true},
      {":Asia/Shanghai", 480, "2026-07-01 20:00:00", true},
      {"", 0, "2026-07-01 12:00:00", true},
      // A POSIX rule text has no tz file: served by the C library, with the same results.
      {"XST-8XDT,M3.2.0,M11.1.0", 480, "2026-07-01 21:00:00", false},
      {"ABC+3", -180, "2026-07-01 09:00:00", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tz);
    {
      // The guard lives in this inner block so that TZ is back before the second
      // ReSetServerTimeZone below. Without the block that call would read the case's zone again,
      // and the check against zone().minutes would fail.
      fmtest::EnvGuard tz("TZ", c.tz);
      DalvTools::ReSetServerTimeZone();
      EXPECT_EQ(DalvTools::GetServerTimeZone(), c.minutes);
      EXPECT_EQ(OVIX_TIME::zoneIsLockFree(), c.lockFree);
      std::string local;
      // LongTmToString reports success as -1 and refusal as 0, unlike the conversions that return
      // 1 and 0.
      EXPECT_EQ(DalvTools::LongTmToString(kJuly2026Noon, local), -1);
      EXPECT_EQ(local, c.local);
      long seconds = 0;
      // A UTC record must not follow the zone: 2 January 1970 is 86400 seconds under each of these
      // settings.
      DalvDateTimeStrc r = rec(1970, 1, 2);
      EXPECT_EQ(DalvTools::ConvertUTCStrcToCalendar(r, seconds), 1);
      EXPECT_EQ(seconds, 86400);
    }
    DalvTools::ReSetServerTimeZone();
    EXPECT_EQ(DalvTools::GetServerTimeZone(), zone().minutes);
  }
  EXPECT_STREQ(std::getenv("TZ"), original);
}

// The result is (to - from) * 60, the number of seconds to add to a time in the first zone to get
// the second. From -300 to 330 is 630 minutes, or 37800 seconds.
TEST(GetSecondValueBetweenTimeZone, IsTheDifferenceInSeconds) {
  const struct {
    long from, to, seconds;
  } kCases[] = {{480, 0, -28800}, {0, 480, 28800}, {-300, 330, 37800}, {330, 330, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    EXPECT_EQ(DalvTools::GetSecondValueBetweenTimeZone(c.from, c.to), c.seconds);
  }
  // Absurd zones wrap instead of overflowing.
  EXPECT_EQ(DalvTools::GetSecondValueBetweenTimeZone(LONG_MIN, 0), 0);
}

// ---- UTC conversions ----

TEST(ConvertUTCStrcToCalendar, ReadsTheRecordAsUtcInEveryZone) {
  // Fields beyond their range carry over: 32 January 2026 is 1767225600 + 31 * 86400 = 1769904000,
  // the start of February. A failure gives result 0 and seconds -1, which is why the valid instant
  // one second before the epoch is refused while -2 is accepted.
  const struct {
    const char* name;
    DalvDateTimeStrc record;
    int result;
    long seconds;
  } kCases[] = {
      {"epoch", rec(1970, 1, 1), 1, 0},
      {"one day", rec(1970, 1, 2), 1, 86400},
      {"July: no daylight saving enters", rec(2026, 7, 1), 1, 1782864000},
      {"day 32 of January is 1 February", rec(2026, 1, 32), 1, 1769904000},
      {"second 60 carries", rec(2026, 1, 1, 23, 59, 60), 1, 1767312000},
      {"last calendar second", rec(2038, 1, 19, 3, 14, 7), 1, kLastSecond},
      // Past the 32-bit range: refused instead of wrapped into 1901.
      {"2038-01-19 03:14:08", rec(2038, 1, 19, 3, 14, 8), 0, -1},
      {"year 9999", rec(9999, 12, 31), 0, -1},
      // -1 cannot be told from a failure.
      {"1969-12-31 23:59:59", rec(1969, 12, 31, 23, 59, 59), 0, -1},
      {"1969-12-31 23:59:58", rec(1969, 12, 31, 23, 59, 58), 1, -2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A start value that no case expects shows that a failed conversion writes -1 over the output
    // instead of leaving it alone.
    long seconds = 12345;
    EXPECT_EQ(DalvTools::ConvertUTCStrcToCalendar(c.record, seconds), c.result);
    EXPECT_EQ(seconds, c.seconds);
  }
}

// Accepts 0 to kLastSecond and leaves the record untouched outside that range. The limits differ
// from the opposite direction, which still returns -2 for 1969-12-31 23:59:58.
TEST(ConvertCalendarToUTCStrc, WritesUtcOrLeavesTheRecord) {
  const struct {
    const char* name;
    long seconds;
    int result;
    DalvDateTimeStrc record;
  } kCases[] = {
      {"epoch", 0, 1, rec(1970, 1, 1)},
      {"86399", 86399, 1, rec(1970, 1, 1, 23, 59, 59)},
      {"leap day", 951782400, 1, rec(2000, 2, 29)},
      {"last calendar second", kLastSecond, 1, rec(2038, 1, 19, 3, 14, 7)},
      {"negative", -1, 0, kSentinel},
      {"past 2038", kLastSecond + 1L, 0, kSentinel},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DalvDateTimeStrc r = kSentinel;
    EXPECT_EQ(DalvTools::ConvertCalendarToUTCStrc(c.seconds, r), c.result);
    EXPECT_EQ(text(r), text(c.record));
  }
}

TEST(ConvertUTCStrcToCalendar, RoundTripsWithConvertCalendarToUTCStrc) {
  // Sampled instants over 1970-01-02 .. 2038-01-18, an odd step so every field varies.
  for (long t = 86400; t < 2147385600L; t += 7777777L) {
    // The step is 90 days, 29 minutes and 37 seconds, so the 277 samples move through the seasons
    // and the clock together.
    DalvDateTimeStrc r;
    // An ASSERT, because after a refusal r would hold no converted time and the way back would
    // test nothing.
    ASSERT_EQ(DalvTools::ConvertCalendarToUTCStrc(t, r), 1) << t;
    long back = 0;
    ASSERT_EQ(DalvTools::ConvertUTCStrcToCalendar(r, back), 1) << text(r);
    EXPECT_EQ(back, t) << text(r);
  }
}

// ---- Local conversions ----

TEST(VokCvtInt2Time, WritesLocalTimeOrTheZeroRecord) {
  // Zero and negative seconds count as "no time": the result is 1 and the record becomes all
  // zeros. This differs from ConvertCalendarToUTCStrc, which writes 1970-01-01 for 0 and refuses
  // -5. Only an instant past the 32-bit range is refused here and leaves the record alone.
  const ZoneRow& z = zone();
  SCOPED_TRACE(z.tz);
  // The text for second 1 is built from the epoch columns: for New York "19:00:00" is cut to
  // "19:00:" and "01" is added.
  const struct {
    const char* name;
    long seconds;
    int result;
    std::string expected;
  } kCases[] = {
      {"zero is no time", 0, 1, "0000-00-00 00:00:00"},
      {"negative is no time", -5, 1, "0000-00-00 00:00:00"},
      {"one second", 1, 1, std::string(z.epochDate) + " " + std::string(z.epochTime).substr(0, 6) + "01"},
      {"past 2038: refused", kLastSecond + 1L, 0, text(kSentinel)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DalvDateTimeStrc r = kSentinel;
    EXPECT_EQ(DalvTools::VokCvtInt2Time(c.seconds, r), c.result);
    EXPECT_EQ(text(r), c.expected);
  }
}

TEST(VokCvtTime2Int, ReadsLocalTimeAsTheZoneDecides) {
  const ZoneRow& z = zone();
  SCOPED_TRACE(z.tz);
  // The same fields are a skipped or repeated time in one zone and an ordinary time in the others,
  // so the expected seconds come from the zone's row. The year 2100 gives -1 in each zone.
  const struct {
    const char* name;
    DalvDateTimeStrc record;
    long seconds;
  } kCases[] = {
      {"skipped in New York", rec(2026, 3, 8, 2, 30), z.gapNewYork},
      {"skipped in London", rec(2026, 3, 29, 1, 30), z.gapLondon},
      {"repeated in New York", rec(2026, 11, 1, 1, 30), z.overlapNewYork},
      {"repeated in London", rec(2026, 10, 25, 1, 30), z.overlapLondon},
      // Past the 32-bit range the result stays 1 and the seconds say -1.
      {"year 2100", rec(2100, 1, 1), -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DalvDateTimeStrc r = c.record;
    long seconds = 0;
    // The result is 1 even when the time cannot be represented, so a caller has to look for -1 in
    // the seconds to notice the failure.
    EXPECT_EQ(DalvTools::VokCvtTime2Int(r, seconds), 1);
    EXPECT_EQ(seconds, c.seconds);
  }
}

// A zone the tz data does not describe (a POSIX rule text) goes to the C library, whose mktime
// reads a repeated local time with the offset of its previous call.
class PosixRuleZone : public ::testing::Test {
protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // TZ is copied into a string before setenv, since setenv may invalidate the pointer that
    // getenv returned. An unset TZ is saved as UTC, the fallback that zone() uses as well.
    m_savedTz = tz != nullptr ? tz : "UTC";
    // Standard time is five hours behind UTC, with daylight saving from the second Sunday of March
    // to the first Sunday of November. These are the New York rules, so the expected seconds for
    // the repeated and skipped times equal those of its row in kZones.
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    DalvTools::ReSetServerTimeZone();
  }
  void TearDown() override {
    // TZ goes back first and is then read again. In the other order the following tests would run
    // under the rule text while zone() named another zone.
    setenv("TZ", m_savedTz.c_str(), 1);
    DalvTools::ReSetServerTimeZone();
  }
  std::string m_savedTz;
};

TEST_F(PosixRuleZone, VokCvtTime2IntGivesOneAnswerWhateverCameBefore) {
  // If this zone were served from tz data, the library's memory of its previous call would not
  // come into play and the test would prove nothing.
  ASSERT_FALSE(OVIX_TIME::zoneIsLockFree());
  EXPECT_EQ(DalvTools::GetServerTimeZone(), -300);
  const struct {
    const char* name;
    DalvDateTimeStrc record;
    long seconds;
  } kCases[] = {
      {"repeated: the earlier instant, 01:30 EDT", rec(2026, 11, 1, 1, 30), 1793511000},
      {"skipped: forward by the gap", rec(2026, 3, 8, 2, 30), 1772955000},
      {"winter", rec(2026, 12, 1, 12, 0), 1796144400},
      {"summer", rec(2026, 7, 1, 12, 0), 1782921600},
  };
  // Each case runs after a summer time, a winter time and the repeated time itself, which leave
  // different offsets behind in the library. An answer that depended on them would vary for 01:30
  // on 1 November between 1793511000 and 1793514600, the daylight-saving and the standard reading.
  const DalvDateTimeStrc kBefore[] = {rec(2026, 7, 1, 12, 0), rec(2026, 12, 1, 12, 0), rec(2026, 11, 1, 1, 30)};
  for (const auto& c : kCases) {
    for (const DalvDateTimeStrc& before : kBefore) {
      SCOPED_TRACE(std::string(c.name) + " after " + text(before));
      DalvDateTimeStrc first = before;
      long ignored = 0;
      // Called for its effect on the C library's remembered offset; the seconds it returns are not
      // used.
      DalvTools::VokCvtTime2Int(first, ignored);
      DalvDateTimeStrc r = c.record;
      long seconds = 0;
      EXPECT_EQ(DalvTools::VokCvtTime2Int(r, seconds), 1);
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

// A repeated local time stands for two instants and VokCvtTime2Int returns the earlier, so a round
// trip from the later one would not come back to t. Such samples are left out.
TEST(VokCvtTime2Int, RoundTripsWithVokCvtInt2TimeWhereTheTimeIsUnique) {
  int checked = 0;
  for (long t = 86400; t < 2147385600L; t += 1234567L) {
    DalvDateTimeStrc r, before, after;
    ASSERT_EQ(DalvTools::VokCvtInt2Time(t, r), 1);
    // If the local clock showed the same text an hour earlier, t is the second pass through a
    // repeated hour; if it shows the same text an hour later, t is the first. The loop starts at
    // 86400, so t - 3600 stays above zero and does not give the "no time" record.
    ASSERT_EQ(DalvTools::VokCvtInt2Time(t - 3600, before), 1);
    ASSERT_EQ(DalvTools::VokCvtInt2Time(t + 3600, after), 1);
    // Every shift of these zones since 1970 is an hour: a repeated local time shows there.
    if (text(before) == text(r) || text(after) == text(r)) continue;
    long back = 0;
    EXPECT_EQ(DalvTools::VokCvtTime2Int(r, back), 1);
    EXPECT_EQ(back, t) << text(r);
    ++checked;
  }
  // The loop takes 1740 samples, so this bound allows at most 39 to be skipped. It keeps the test
  // from passing when nearly everything was left out.
  EXPECT_GT(checked, 1700);
}

// ---- Zone shifts ----

TEST(GetDestStrcTime, ShiftsBetweenFixedZonesWhateverTheServerZone) {
  // The shift is (to - from) minutes on the source read as UTC. 2 January 1970 is 86400 seconds:
  // going from 720 to -720 subtracts 86400 and lands on 0, which is accepted, while 720 to -780
  // subtracts 90000 and gives -3600, which is refused. From 0 to 1 at the last second gives
  // 2147483707, past the range.
  const struct {
    const char* name;
    DalvDateTimeStrc source;
    long from, to;
    int result;
    DalvDateTimeStrc dest;
    const char* log;  // the run-log line, or null
  } kCases[] = {
      {"0 -> 480", rec(2026, 1, 1), 0, 480, 1, rec(2026, 1, 1, 8), nullptr},
      {"480 -> 0", rec(2026, 1, 1), 480, 0, 1, rec(2025, 12, 31, 16), nullptr},
      {"-300 -> 330 adds 10:30", rec(2026, 7, 1, 12), -300, 330, 1, rec(2026, 7, 1, 22, 30), nullptr},
      {"720 -> -720 back to the epoch", rec(1970, 1, 2), 720, -720, 1, rec(1970, 1, 1), nullptr},
      {"normalised as mktime does", rec(2026, 2, 30, 10), 0, 0, 1, rec(2026, 3, 2, 10), nullptr},
      {"720 -> -780 before the epoch", rec(1970, 1, 2), 720, -780, 0, kSentinel,
       "GetDestStrcTime , calendar time <0"},
      {"source past 2038", rec(2040, 1, 1), 0, 0, 0, kSentinel,
       "GetDestStrcTime:mktime error:theDay is 2040-01-01 00:00:00"},
      {"shifted past 2038", rec(2038, 1, 19, 3, 14, 7), 0, 1, 0, kSentinel,
       "GetDestStrcTime , gmtime_r error,calendar time = 2147483707 "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The capture has to be in place before the conversion, as it is meant to hold the line that
    // this case writes and no earlier one. Successful shifts are expected to write nothing.
    fmtest::LogCapture log;
    DalvDateTimeStrc dest = kSentinel;
    EXPECT_EQ(DalvTools::GetDestStrcTime(c.source, c.from, c.to, dest), c.result);
    EXPECT_EQ(text(dest), text(c.dest));
    if (c.log != nullptr) {
      EXPECT_EQ(log.texts(), std::vector<std::string>({c.log}));
      EXPECT_EQ(log.texts(3), std::vector<std::string>({c.log}));  // through ToolsRunLog: level 3
    } else {
      EXPECT_TRUE(log.texts().empty());
    }
  }
}

// The record serves as both source and destination, read as UTC and moved by the zone's minutes.
// 31 December 20:00 plus 330 minutes is 01:30 on 1 January. Zone 0 still normalises, turning 30
// February 2026 into 2 March, and a result before the epoch leaves the record as it was.
TEST(AdjustTime, ShiftsAUtcRecordInPlace) {
  const struct {
    const char* name;
    DalvDateTimeStrc record;
    long zone;
    int result;
    DalvDateTimeStrc after;
  } kCases[] = {
      {"zone 0 keeps it", rec(2026, 12, 19, 23, 59, 59), 0, 1, rec(2026, 12, 19, 23, 59, 59)},
      {"30 February", rec(2026, 2, 30, 10), 0, 1, rec(2026, 3, 2, 10)},
      {"into +05:30", rec(2026, 12, 31, 20), 330, 1, rec(2027, 1, 1, 1, 30)},
      {"failure keeps the record", rec(1970, 1, 1, 1), -120, 0, rec(1970, 1, 1, 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DalvDateTimeStrc r = c.record;
    EXPECT_EQ(DalvTools::AdjustTime(r, c.zone), c.result);
    EXPECT_EQ(text(r), text(c.after));
  }
}

// ---- The clock and daylight saving ----

struct InstantRow {
  const char* tz;
  // The UTC instant, in seconds, that FixedClock supplies to the calls under test.
  long now;
  int hasDst;
  // Minutes added by daylight saving at this instant, 0 when it is not in force.
  long dstMinutes;
  DalvDateTimeStrc wallClock;  // VokGetArriveTime
};

// The two New York rows for 1 November are 3600 seconds apart and share one wall clock, 01:30. The
// daylight-saving answer therefore has to come from the instant, as the local fields cannot tell
// the two apart.
const InstantRow kInstants[] = {
    {"UTC", kJuly2026Noon, 0, 0, rec(2026, 7, 1, 12)},
    {"UTC", kJanuary2026Noon, 0, 0, rec(2026, 1, 15, 12)},
    {"Asia/Shanghai", kJuly2026Noon, 0, 0, rec(2026, 7, 1, 20)},
    {"Asia/Shanghai", kJuly1988Noon, 1, 60, rec(1988, 7, 1, 21)},  // daylight saving 1986-1991
    {"America/New_York", kJuly2026Noon, 1, 60, rec(2026, 7, 1, 8)},
    {"America/New_York", kJanuary2026Noon, 0, 0, rec(2026, 1, 15, 7)},
    {"America/New_York", 1793511000, 1, 60, rec(2026, 11, 1, 1, 30)},  // 01:30 EDT
    {"America/New_York", 1793514600, 0, 0, rec(2026, 11, 1, 1, 30)},   // 01:30 EST, an hour later
    {"Asia/Kolkata", kJuly2026Noon, 0, 0, rec(2026, 7, 1, 17, 30)},
    {"Europe/London", kJuly2026Noon, 1, 60, rec(2026, 7, 1, 13)},
    {"Europe/London", kJanuary2026Noon, 0, 0, rec(2026, 1, 15, 12)},
    // British Standard Time: an hour ahead all year and not daylight saving.
    {"Europe/London", 15768000, 0, 0, rec(1970, 7, 2, 13)},
};

TEST(ServerHasDst, ReportsTheStateAtTheClocksInstant) {
  int seen = 0;
  for (const InstantRow& c : kInstants) {
    // Rows of the other zones are passed over, since the process runs under a single TZ at a time.
    if (std::strcmp(c.tz, zone().tz) != 0) continue;
    SCOPED_TRACE(text(c.wallClock));
    ++seen;
    FixedClock clock(c.now);
    EXPECT_EQ(DalvTools::ServerHasDst(), c.hasDst);
    // The start value -1 makes an untouched output visible even where the expected answer is 0
    // minutes.
    long minutes = -1;
    EXPECT_EQ(DalvTools::GetDstValue(minutes), 1);
    EXPECT_EQ(minutes, c.dstMinutes);

    DalvDateTimeStrc wall = kSentinel, utc = kSentinel, standard = kSentinel;
    EXPECT_EQ(DalvTools::VokGetArriveTime(wall), 1);
    EXPECT_EQ(text(wall), text(c.wallClock));
    EXPECT_EQ(DalvTools::VokGetCurrentUTCTime(utc), 1);
    DalvDateTimeStrc expectedUtc;
    ASSERT_EQ(DalvTools::ConvertCalendarToUTCStrc(c.now, expectedUtc), 1);
    EXPECT_EQ(text(utc), text(expectedUtc));
    // Local standard time is UTC plus the zone, whether daylight saving is in force or not.
    EXPECT_EQ(DalvTools::VokGetCurrentLocalStandardTime(standard), 1);
    long standardSeconds = 0;
    // The local standard record is read back as if it were UTC, so its distance from the clock is
    // the zone's offset. For New York at noon UTC in July the record says 07:00 while the wall
    // clock says 08:00, and the difference is -18000 seconds, or -300 * 60.
    ASSERT_EQ(DalvTools::ConvertUTCStrcToCalendar(standard, standardSeconds), 1);
    EXPECT_EQ(standardSeconds - c.now, zone().minutes * 60);
  }
  // Guards against a run in which no row matched the zone and the loop checked nothing. A new zone
  // in kZones therefore needs at least one row in kInstants.
  EXPECT_GE(seen, 1);
}

// The limit applies to the clock as well: one second past the 32-bit range, the wall clock, UTC
// and local standard time are refused and the records keep the sentinel.
TEST(VokGetArriveTime, RefusesTheClockPast2038) {
  FixedClock clock(kLastSecond + 1L);
  DalvDateTimeStrc wall = kSentinel, utc = kSentinel, standard = kSentinel;
  EXPECT_EQ(DalvTools::VokGetArriveTime(wall), 0);
  EXPECT_EQ(DalvTools::VokGetCurrentUTCTime(utc), 0);
  EXPECT_EQ(DalvTools::VokGetCurrentLocalStandardTime(standard), 0);
  for (const auto& r : {wall, utc, standard}) EXPECT_EQ(text(r), text(kSentinel));
}

// ---- Texts ----

TEST(LongTmToString, WritesLocalDateAndTime) {
  const ZoneRow& z = zone();
  SCOPED_TRACE(z.tz);
  std::string date = "d", time = "t", both = "b";
  // Here 0 is an instant like others and gives the epoch's local time, where VokCvtInt2Time treats
  // it as no time. The return value for success is -1.
  EXPECT_EQ(DalvTools::LongTmToString(0, date, time), -1);
  EXPECT_EQ(date, z.epochDate);
  EXPECT_EQ(time, z.epochTime);
  EXPECT_EQ(DalvTools::LongTmToString(0, both), -1);
  EXPECT_EQ(both, std::string(z.epochDate) + " " + z.epochTime);

  const struct {
    const char* name;
    long seconds;
  } kRefused[] = {{"negative", -1}, {"past 2038", kLastSecond + 1L}};
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    date = "d";
    time = "t";
    both = "b";
    // The two forms treat a refusal differently: the one with separate strings leaves "d" and "t"
    // in place, the one with a single string empties it. A caller cannot count on the old text
    // surviving in both.
    EXPECT_EQ(DalvTools::LongTmToString(c.seconds, date, time), 0);
    EXPECT_EQ(date, "d");
    EXPECT_EQ(time, "t");
    EXPECT_EQ(DalvTools::LongTmToString(c.seconds, both), 0);
    EXPECT_EQ(both, "");
  }
}

// Success is 1 here, not the -1 of LongTmToString, and a refusal leaves the output string as it
// was. The zone plays no part, so the last second reads 03:14:07 under each TZ.
TEST(CalendarToString, WritesUtcOnAnyServer) {
  const struct {
    long seconds;
    int result;
    const char* text;
  } kCases[] = {{86399, 1, "1970-01-01 23:59:59"}, {kLastSecond, 1, "2038-01-19 03:14:07"},
                {-5, 0, "untouched"}, {kLastSecond + 1L, 0, "untouched"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    std::string out = "untouched";
    EXPECT_EQ(DalvTools::CalendarToString(c.seconds, out), c.result);
    EXPECT_EQ(out, c.text);
  }
}

TEST(StrcTmToString, WritesTheRecordsOwnFieldsWithinItsBounds) {
  // No conversion takes place: the fields are printed as they stand if they lie within the bounds.
  // The upper bounds are inclusive, so 24:60:60 passes while hour 25, minute 61 and second 61 or
  // more belong outside, and month or day 0 is accepted. Out-of-range fields empty both strings
  // and log the record.
  const struct {
    const char* name;
    DalvDateTimeStrc record;
    int result;
    const char* date;
    const char* time;
    const char* log;
  } kCases[] = {
      {"upper bounds are accepted", rec(2026, 12, 19, 24, 60, 60), -1, "2026-12-19", "24:60:60", nullptr},
      {"month and day 0 pass", rec(2026, 0, 0, 1, 2, 3), -1, "2026-00-00", "01:02:03", nullptr},
      {"year 9999", rec(9999, 1, 1), -1, "9999-01-01", "00:00:00", nullptr},
      {"year 1979", rec(1979, 12, 31, 10), 0, "", "", "StrcTmToString error:1979-12-31 10:00:00"},
      {"year 10000", rec(10000, 1, 1), 0, "", "", "StrcTmToString error:10000-01-01 00:00:00"},
      {"month 13", rec(2026, 13, 1), 0, "", "", "StrcTmToString error:2026-13-01 00:00:00"},
      {"day 32", rec(2026, 1, 32), 0, "", "", "StrcTmToString error:2026-01-32 00:00:00"},
      {"hour 25", rec(2026, 1, 1, 25), 0, "", "", "StrcTmToString error:2026-01-01 25:00:00"},
      {"minute 61", rec(2026, 1, 1, 0, 61), 0, "", "", "StrcTmToString error:2026-01-01 00:61:00"},
      {"second 255", rec(2026, 1, 1, 0, 0, 255), 0, "", "", "StrcTmToString error:2026-01-01 00:00:255"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::LogCapture log;
    DalvDateTimeStrc r = c.record;
    // Both strings start with text, so the empty strings expected after a refusal show that the
    // call cleared them.
    std::string date = "d", time = "t";
    EXPECT_EQ(DalvTools::StrcTmToString(r, date, time), c.result);
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(time, c.time);
    if (c.log != nullptr) {
      EXPECT_EQ(log.texts(), std::vector<std::string>({c.log}));
      EXPECT_EQ(log.texts(3), std::vector<std::string>({c.log}));
    } else {
      EXPECT_TRUE(log.texts().empty());
    }
  }
}

// ---- Segments ----

using Segments = std::vector<std::pair<std::string, std::string>>;

// Joins the two lists by position into pairs of texts, so that a wrong segment shows its start and
// end side by side.
Segments segmentsOf(const std::list<DalvDateTimeStrc>& starts, const std::list<DalvDateTimeStrc>& ends) {
  Segments out;
  auto e = ends.begin();
  for (auto s = starts.begin(); s != starts.end(); ++s, ++e) {
    out.emplace_back(text(*s), e == ends.end() ? "<missing>" : text(*e));
  }
  // A leftover end adds a pair marked as missing, which is enough to make the comparison with the
  // expected segments fail.
  if (e != ends.end()) out.emplace_back("<missing>", text(*e));
  return out;
}

TEST(VokAnalyzeTimeSegment, CutsARangeIntoCalendarDays) {
  const bool longDay = zone().eveMonth != 0;
  // Noon of the eve, and noon of the next day (a plain 24-hour day where the zone has none).
  const DalvDateTimeStrc eve = longDay ? rec(2026, zone().eveMonth, zone().eveDay, 12) : rec(2026, 10, 24, 12);
  DalvDateTimeStrc next = eve;
  // AdjustTime works on the record as UTC, so 24 * 60 minutes move it by exactly one calendar day
  // whatever the server's zone does that night: noon of the eve becomes noon of the next day.
  ASSERT_EQ(DalvTools::AdjustTime(next, 24 * 60), 1);
  DalvDateTimeStrc nextMidnight = next;
  // Clearing the hour is enough for midnight, because the eve is built as 12:00:00 and its minutes
  // and seconds are already 0.
  nextMidnight.hour = 0;
  DalvDateTimeStrc eveLast = eve;
  eveLast.hour = 23;
  eveLast.minute = 59;
  eveLast.second = 59;
  // A range of up to 24 elapsed hours stays one segment even across midnight: 10:00 to 10:00 the
  // next day is 86400 seconds and is kept, one second more is cut. Longer ranges are cut at local
  // midnights, a day ending at 23:59:59 and the next starting at 00:00:00, and the first and last
  // segments keep the given start and end.
  const struct {
    const char* name;
    DalvDateTimeStrc start, end;
    Segments expected;
  } kCases[] = {
      {"three days", rec(2026, 3, 10, 10), rec(2026, 3, 12, 5),
       {{"2026-03-10 10:00:00", "2026-03-10 23:59:59"},
        {"2026-03-11 00:00:00", "2026-03-11 23:59:59"},
        {"2026-03-12 00:00:00", "2026-03-12 05:00:00"}}},
      {"23 hours across midnight stay one", rec(2026, 3, 10, 10), rec(2026, 3, 11, 9),
       {{"2026-03-10 10:00:00", "2026-03-11 09:00:00"}}},
      {"exactly 24 hours stay one", rec(2026, 3, 10, 10), rec(2026, 3, 11, 10),
       {{"2026-03-10 10:00:00", "2026-03-11 10:00:00"}}},
      {"one second more is two", rec(2026, 3, 10, 10), rec(2026, 3, 11, 10, 0, 1),
       {{"2026-03-10 10:00:00", "2026-03-10 23:59:59"}, {"2026-03-11 00:00:00", "2026-03-11 10:00:01"}}},
      {"start equal to end", rec(2026, 3, 10, 10), rec(2026, 3, 10, 10),
       {{"2026-03-10 10:00:00", "2026-03-10 10:00:00"}}},
      {"month end carries", rec(2026, 1, 30, 12), rec(2026, 2, 1, 1),
       {{"2026-01-30 12:00:00", "2026-01-30 23:59:59"},
        {"2026-01-31 00:00:00", "2026-01-31 23:59:59"},
        {"2026-02-01 00:00:00", "2026-02-01 01:00:00"}}},
      // Across the days on which daylight saving ends (25 hours) and starts (23 hours) in
      // New York and London: whole calendar days all the same.
      {"over the end of daylight saving", rec(2026, 10, 24, 10), rec(2026, 10, 26, 5),
       {{"2026-10-24 10:00:00", "2026-10-24 23:59:59"},
        {"2026-10-25 00:00:00", "2026-10-25 23:59:59"},
        {"2026-10-26 00:00:00", "2026-10-26 05:00:00"}}},
      {"over the end of daylight saving in New York", rec(2026, 10, 31, 10), rec(2026, 11, 2, 5),
       {{"2026-10-31 10:00:00", "2026-10-31 23:59:59"},
        {"2026-11-01 00:00:00", "2026-11-01 23:59:59"},
        {"2026-11-02 00:00:00", "2026-11-02 05:00:00"}}},
      {"over the start of daylight saving in London", rec(2026, 3, 28, 10), rec(2026, 3, 30, 5),
       {{"2026-03-28 10:00:00", "2026-03-28 23:59:59"},
        {"2026-03-29 00:00:00", "2026-03-29 23:59:59"},
        {"2026-03-30 00:00:00", "2026-03-30 05:00:00"}}},
      {"over the start of daylight saving", rec(2026, 3, 7, 10), rec(2026, 3, 9, 5),
       {{"2026-03-07 10:00:00", "2026-03-07 23:59:59"},
        {"2026-03-08 00:00:00", "2026-03-08 23:59:59"},
        {"2026-03-09 00:00:00", "2026-03-09 05:00:00"}}},
      // Noon to noon over the zone's 25-hour day is 25 hours (two segments); elsewhere 24.
      {"noon to noon over a 25-hour day", eve, next,
       longDay ? Segments{{text(eve), text(eveLast)}, {text(nextMidnight), text(next)}}
               : Segments{{text(eve), text(next)}}},
      {"up to the last whole day", rec(2038, 1, 17, 12), rec(2038, 1, 18, 18),
       {{"2038-01-17 12:00:00", "2038-01-17 23:59:59"}, {"2038-01-18 00:00:00", "2038-01-18 18:00:00"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::list<DalvDateTimeStrc> starts{kSentinel}, ends{kSentinel};  // appended to, not cleared
    DalvDateTimeStrc start = c.start, end = c.end;
    EXPECT_EQ(DalvTools::VokAnalyzeTimeSegment(start, end, starts, ends), 1);
    Segments expected = c.expected;
    // The sentinel pair placed in both lists beforehand must still be in front, so it is added to
    // the expectation. A caller that wants only its own segments has to pass empty lists.
    expected.insert(expected.begin(), {text(kSentinel), text(kSentinel)});
    EXPECT_EQ(segmentsOf(starts, ends), expected);
  }
}

TEST(VokAnalyzeTimeSegment, RefusesAReversedOrUnconvertibleRange) {
  // Equal start and end are accepted elsewhere, so a start one second later is the closest
  // reversed range. In the second case the start converts and the end does not, and still no
  // partial segment may be left in the lists.
  const struct {
    const char* name;
    DalvDateTimeStrc start, end;
  } kCases[] = {
      {"start later than end", rec(2026, 3, 10, 10, 0, 1), rec(2026, 3, 10, 10)},
      {"end past 2038", rec(2038, 1, 1), rec(2039, 1, 1)},
      {"both past 2038", rec(2039, 1, 1), rec(2039, 1, 2)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::list<DalvDateTimeStrc> starts, ends;
    DalvDateTimeStrc start = c.start, end = c.end;
    EXPECT_EQ(DalvTools::VokAnalyzeTimeSegment(start, end, starts, ends), 0);
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(ends.empty());
  }
}

// ---- The lock-free conversions against the C library ----

bool sameFields(const std::tm& a, const std::tm& b) {
  // Besides date and time this compares the daylight-saving flag, weekday, day of the year and
  // offset from UTC. Two repeated local times with equal clock fields therefore count as
  // different. tm_zone is not compared.
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec && a.tm_isdst == b.tm_isdst && a.tm_wday == b.tm_wday &&
         a.tm_yday == b.tm_yday && a.tm_gmtoff == b.tm_gmtoff;
}

std::string tmText(const std::tm& t) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%d-%02d-%02d %02d:%02d:%02d dst=%d wday=%d yday=%d off=%ld",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_isdst, t.tm_wday,
                t.tm_yday, t.tm_gmtoff);
  return buffer;
}

// glibc's mktime reads a repeated local time with the offset of its previous call; converting
// the same fields a day earlier first makes it take the earlier reading, as ours does.
int64_t libcMake(const std::tm& fields) {
  std::tm dayBefore = fields;
  // On the first of a month this gives day 0, which mktime carries back to the last day of the
  // month before.
  dayBefore.tm_mday -= 1;
  // The flag -1 leaves the choice of daylight saving for that earlier day to the library. The
  // caller's own flag is kept in the second conversion, where it is part of what is compared.
  dayBefore.tm_isdst = -1;
  int64_t ignored = 0;
  OVIX_TIME::libc::makeLocalTime(dayBefore, ignored);
  int64_t t = 0;
  EXPECT_TRUE(OVIX_TIME::libc::makeLocalTime(fields, t)) << tmText(fields);
  return t;
}

TEST(LocalConversions, MatchTheCLibraryOverASweepWithGapsAndOverlaps) {
  // In a zone that falls back to the C library the sweep would compare the library with itself.
  ASSERT_TRUE(OVIX_TIME::zoneIsLockFree());
  std::vector<int64_t> transitions;
  std::tm previous{};
  int sample = 0;
  // Every 30 minutes but one second of the calendar-second range and beyond 2040, where the
  // zone table ends and cctz answers.
  for (int64_t t = -86400; t < 2300000000LL; t += 1799) {
    std::tm ours{}, reference{};
    ASSERT_TRUE(OVIX_TIME::localTime(t, ours));
    ASSERT_TRUE(OVIX_TIME::libc::localTime(t, reference));
    ASSERT_TRUE(sameFields(ours, reference)) << t << ": " << tmText(ours) << " vs " << tmText(reference);
    // The first sample has no predecessor, so it is skipped here. A change in either the offset or
    // the daylight-saving flag counts, and what is stored is the first sample after it, up to 1799
    // seconds late.
    if (t > -86400 && (reference.tm_gmtoff != previous.tm_gmtoff || reference.tm_isdst != previous.tm_isdst)) {
      transitions.push_back(t);
    }
    previous = reference;
    // The way back is tried on one sample in seven, about every three and a half hours, as each
    // one costs two extra library conversions.
    if (++sample % 7 != 0) continue;

    std::tm fields = reference;
    fields.tm_isdst = -1;
    int64_t back = 0;
    ASSERT_TRUE(OVIX_TIME::makeLocalTime(fields, back));
    // The result is compared with the library's answer and not with t, because t may be the later
    // of two instants with the same local time and both sides choose the earlier.
    ASSERT_EQ(back, libcMake(fields)) << tmText(fields);
  }
  // Each change to the second: the instants just before, at and after it.
  for (int64_t& change : transitions) {
    std::tm at{};
    ASSERT_TRUE(OVIX_TIME::libc::localTime(change, at));
    int64_t lo = change - 1799, hi = change;  // the change lies in (lo, hi]
    // Bisection: lo keeps the old offset and flag, hi has the new ones, and the midpoint replaces
    // whichever bound it agrees with. The 1799-second gap closes in at most 11 steps, leaving hi
    // as the first second after the change.
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      std::tm m{};
      ASSERT_TRUE(OVIX_TIME::libc::localTime(mid, m));
      (m.tm_gmtoff == at.tm_gmtoff && m.tm_isdst == at.tm_isdst ? hi : lo) = mid;
    }
    // The loop variable is a reference, so this replaces the rough sample in the vector with the
    // exact second. The loop over quarter hours further down relies on that.
    change = hi;
    for (int64_t t : {change - 1, change, change + 1}) {
      std::tm ours{}, reference{};
      ASSERT_TRUE(OVIX_TIME::localTime(t, ours));
      ASSERT_TRUE(OVIX_TIME::libc::localTime(t, reference));
      EXPECT_TRUE(sameFields(ours, reference)) << t << ": " << tmText(ours) << " vs " << tmText(reference);
    }
  }
  // Around each change of offset, every local quarter hour from three hours before to three
  // after: skipped and repeated times, with the daylight-saving flag unset, off and on.
  for (int64_t change : transitions) {
    std::tm around{};
    ASSERT_TRUE(OVIX_TIME::libc::localTime(change - 3 * 3600, around));
    for (int quarter = 0; quarter <= 24; ++quarter) {
      for (int isdst : {-1, 0, 1}) {
        std::tm fields = around;
        // The minutes run from 0 up to 360 past the starting field without being normalised, so
        // both sides must carry them into hours and days. For New York in March the start is
        // 23:00, and quarter 14 gives the skipped 02:30.
        fields.tm_min += 15 * quarter;
        // The flag is also set to values that contradict the season, such as 1 in winter, and the
        // conversion must then agree with the library on how to shift the time.
        fields.tm_isdst = isdst;
        int64_t ours = 0;
        ASSERT_TRUE(OVIX_TIME::makeLocalTime(fields, ours));
        EXPECT_EQ(ours, libcMake(fields)) << "change at " << change << ": " << tmText(fields);
      }
    }
  }
  // Zones with daylight saving show a change twice a year.
  const bool keepsDst = std::strcmp(zone().tz, "America/New_York") == 0 ||
                        std::strcmp(zone().tz, "Europe/London") == 0;
  if (keepsDst) {
    // Two changes a year from 1970 into 2042 come to roughly 140. The bound leaves some room for
    // irregular years, but a sweep that missed many changes would fail.
    EXPECT_GT(transitions.size(), 130u);
  }
}

TEST(PlatformConversions, RefuseYearsBeyondTmYearLikeTheCLibrary) {
  // 2^60 seconds are about 36 billion years, far beyond what an int can hold in tm_year, as are
  // the 64-bit limits.
  for (int64_t t : {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1, int64_t{1} << 60}) {
    SCOPED_TRACE(t);
    std::tm out{};
    // A marker: both refusals below must leave the output as it was, which the check for 77
    // confirms before the library's functions use the same variable.
    out.tm_year = 77;
    EXPECT_FALSE(OVIX_TIME::localTime(t, out));
    EXPECT_FALSE(OVIX_TIME::utcTime(t, out));
    EXPECT_EQ(out.tm_year, 77);
    EXPECT_FALSE(OVIX_TIME::libc::localTime(t, out));
    EXPECT_FALSE(OVIX_TIME::libc::utcTime(t, out));
  }
  // The last second of the largest year tm_year holds is still converted, the next is not.
  std::tm last{};
  // tm_year counts from 1900, so this is the year 2147485547. utcMakeTime turns its last second
  // into the exact boundary, and the loop tries that instant and the next.
  last.tm_year = INT_MAX;
  last.tm_mon = 11;
  last.tm_mday = 31;
  last.tm_hour = 23;
  last.tm_min = 59;
  last.tm_sec = 59;
  const int64_t lastSecond = OVIX_TIME::utcMakeTime(last);
  for (int64_t t : {lastSecond, lastSecond + 1}) {
    SCOPED_TRACE(t);
    std::tm ours{}, reference{};
    const bool converted = OVIX_TIME::utcTime(t, ours);
    EXPECT_EQ(converted, OVIX_TIME::libc::utcTime(t, reference));
    EXPECT_EQ(converted, t == lastSecond);
    // After a refusal the two structures hold no result, so the fields are compared only when the
    // conversion took place.
    if (converted) {
      EXPECT_TRUE(sameFields(ours, reference)) << tmText(ours) << " vs " << tmText(reference);
    }
  }
}

TEST(UtcConversions, MatchTheCLibrary) {
  // The step is 604806 seconds, a week and 6 seconds, so the time of day moves on by 6 seconds a
  // sample. The range runs from 1874 to 2128, which covers negative instants and dates past the
  // 32-bit limit.
  for (int64_t t = -3000000000LL; t < 5000000000LL; t += 86399 * 7 + 13) {
    std::tm ours{}, reference{};
    ASSERT_TRUE(OVIX_TIME::utcTime(t, ours));
    ASSERT_TRUE(OVIX_TIME::libc::utcTime(t, reference));
    ASSERT_TRUE(sameFields(ours, reference)) << t << ": " << tmText(ours) << " vs " << tmText(reference);
    EXPECT_EQ(OVIX_TIME::utcMakeTime(reference), t);
    // Fields out of range carry as timegm does.
    std::tm loose = reference;
    // Two years and a month are added through the month field, the day can fall below 1, and
    // 100000 seconds is more than a day. Together they exercise carrying in both directions.
    loose.tm_mon += 25;
    loose.tm_mday -= 40;
    loose.tm_sec += 100000;
    // timegm normalises the structure it is given, so it works on a copy and utcMakeTime gets the
    // fields still out of range.
    std::tm looseCopy = loose;
    EXPECT_EQ(OVIX_TIME::utcMakeTime(loose), static_cast<int64_t>(timegm(&looseCopy)));
  }
}

// ---- ASN.1 forms ----

AsnDalvDateTimeStrc asnRec(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  // There are no narrowing casts here, unlike in rec(), so negative components and values up to
  // INT_MAX reach the ASN.1 record unchanged.
  AsnDalvDateTimeStrc r;
  r.year = y;
  r.month = mo;
  r.day = d;
  r.hour = h;
  r.minute = mi;
  r.second = s;
  return r;
}

AsnDalvDateTimeStrc asnOf(const DalvDateTimeStrc& r) {
  return asnRec(r.year, r.month, r.day, r.hour, r.minute, r.second);
}

std::string text(const AsnDalvDateTimeStrc& r) {
  // The layout matches the text of the plain record, so results of the two forms can be compared
  // as strings. The components must be readable as int, which rules out a value from hugeInt().
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(r.year),
                static_cast<int>(r.month), static_cast<int>(r.day), static_cast<int>(r.hour),
                static_cast<int>(r.minute), static_cast<int>(r.second));
  return buffer;
}

// An integer of 20 bytes: more than the runtime can read as int.
AsnInt hugeInt() {
  const unsigned char bytes[20] = {0x7f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  AsnInt value;
  value.Set(bytes, sizeof bytes, false);
  return value;
}

TEST(AsnDateTimeOverloads, BehaveAsThePlainOnes) {
  // The list mixes an ordinary date, a day that carries, a skipped and a repeated New York time
  // and two instants that ConvertUTCStrcToCalendar refuses, so the two forms must agree on
  // failures as well as on results.
  const DalvDateTimeStrc kRecords[] = {rec(1970, 1, 2), rec(2026, 1, 32), rec(2026, 3, 8, 2, 30),
                                       rec(2026, 11, 1, 1, 30), rec(2038, 1, 19, 3, 14, 8),
                                       rec(1969, 12, 31, 23, 59, 59), rec(2026, 7, 1, 12)};
  for (const DalvDateTimeStrc& r : kRecords) {
    SCOPED_TRACE(text(r));
    long plain = 7, fromAsn = 7;
    DalvDateTimeStrc plainRecord = r;
    AsnDalvDateTimeStrc asn = asnOf(r);
    EXPECT_EQ(DalvTools::ConvertUTCStrcToCalendar(asn, fromAsn), DalvTools::ConvertUTCStrcToCalendar(r, plain));
    EXPECT_EQ(fromAsn, plain);
    EXPECT_EQ(DalvTools::VokCvtTime2Int(asn, fromAsn), 1);
    EXPECT_EQ(DalvTools::VokCvtTime2Int(plainRecord, plain), 1);
    EXPECT_EQ(fromAsn, plain);
  }
  const long kSeconds[] = {0, -5, 1, 86399, kJuly2026Noon, 1793511000, kLastSecond, kLastSecond + 1L};
  for (long t : kSeconds) {
    SCOPED_TRACE(t);
    DalvDateTimeStrc plain = kSentinel;
    AsnDalvDateTimeStrc asn = asnOf(kSentinel);
    EXPECT_EQ(DalvTools::ConvertCalendarToUTCStrc(t, asn), DalvTools::ConvertCalendarToUTCStrc(t, plain));
    EXPECT_EQ(text(asn), text(plain));
    // Both records are reset because the previous conversion may have written to them, and a
    // refusal has to be seen to leave the sentinel.
    plain = kSentinel;
    asn = asnOf(kSentinel);
    EXPECT_EQ(DalvTools::VokCvtInt2Time(t, asn), DalvTools::VokCvtInt2Time(t, plain));
    EXPECT_EQ(text(asn), text(plain));
  }
}

TEST(AsnDateTimeOverloads, RefuseAComponentTooLargeToRead) {
  AsnDalvDateTimeStrc r = asnRec(2026, 1, 5, 9, 3, 7);
  // One component too large to read is enough to make each call fail, and each reports it in its
  // own way: ConvertUTCStrcToCalendar returns 0, VokCvtTime2Int returns 1 with seconds -1, and
  // ConvertToTime returns 33002 without touching its strings.
  r.minute = hugeInt();
  long seconds = 7;
  EXPECT_EQ(DalvTools::ConvertUTCStrcToCalendar(r, seconds), 0);
  EXPECT_EQ(seconds, -1);
  // The previous call has already left -1 here, so without this reset the next check on the
  // seconds would pass even if nothing were written.
  seconds = 7;
  EXPECT_EQ(DalvTools::VokCvtTime2Int(r, seconds), 1);
  EXPECT_EQ(seconds, -1);
  EXPECT_EQ(DalvTools::VokTimeValid(r), 0);
  std::string date = "d", time = "t";
  EXPECT_EQ(DalvTools::ConvertToTime(r, date, time), 33002);
  EXPECT_EQ(date, "d");
  EXPECT_EQ(time, "t");
  // The month is read as month - 1: the smallest int cannot be.
  AsnDalvDateTimeStrc lowest = asnRec(2026, INT_MIN, 1);
  // INT_MIN - 1 does not fit in an int, so the month is refused instead of wrapping round to a
  // large positive value.
  EXPECT_EQ(DalvTools::ConvertUTCStrcToCalendar(lowest, seconds), 0);
}

TEST(VokTimeValid, ChecksTheRanges) {
  // The year is checked by itself, so the whole of 2038 passes although ConvertUTCStrcToCalendar
  // refuses times after 03:14:07 on 19 January. Hour 24 fails here but passes in StrcTmToString,
  // so being valid for one does not mean being valid for the other. The day is checked against the
  // month's length, with 29 February accepted in 2000 and 2004 but not in 2005.
  const struct {
    const char* name;
    AsnDalvDateTimeStrc record;
    int valid;
  } kCases[] = {
      {"1969", asnRec(1969, 12, 31, 23, 59, 59), 0},
      {"2039", asnRec(2039, 1, 1), 0},
      {"2038-12-31 23:59:59", asnRec(2038, 12, 31, 23, 59, 59), 1},
      {"1970-01-01", asnRec(1970, 1, 1), 1},
      {"month 0 and day 0 pass", asnRec(2026, 0, 0), 1},
      {"month 13", asnRec(2026, 13, 1), 0},
      {"month -1", asnRec(2026, -1, 1), 0},
      {"day 32", asnRec(2026, 1, 32), 0},
      {"day 31 of month 0", asnRec(2026, 0, 31), 1},
      {"31 December", asnRec(2026, 12, 31), 1},
      {"2000-02-29", asnRec(2000, 2, 29), 1},
      {"2004-02-29", asnRec(2004, 2, 29), 1},
      {"2005-02-29", asnRec(2005, 2, 29), 0},
      {"2005-02-28", asnRec(2005, 2, 28), 1},
      {"2005-04-31", asnRec(2005, 4, 31), 0},
      {"2005-11-30", asnRec(2005, 11, 30), 1},
      {"hour 24", asnRec(2026, 1, 1, 24), 0},
      {"hour -1", asnRec(2026, 1, 1, -1), 0},
      {"minute 60 and second 60 pass", asnRec(2026, 1, 1, 23, 60, 60), 1},
      {"minute 61", asnRec(2026, 1, 1, 0, 61), 0},
      {"second 61", asnRec(2026, 1, 1, 0, 0, 61), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AsnDalvDateTimeStrc r = c.record;
    EXPECT_EQ(DalvTools::VokTimeValid(r), c.valid);
  }
}

TEST(ConvertToTime, WritesTheNumericDateAndTime) {
  // The date is year * 10000 + month * 100 + day and the time is built likewise, printed as plain
  // numbers without leading zeros: 09:03:07 becomes "90307". Negative parts enter the sum, so year
  // -1 with month 1 and day 1 gives -10000 + 100 + 1 = -9899. Return value 33000 stands for
  // success.
  const struct {
    AsnDalvDateTimeStrc record;
    const char* date;
    const char* time;
  } kCases[] = {
      {asnRec(2026, 1, 5, 9, 3, 7), "20260105", "90307"},
      {asnRec(2026, 12, 31, 23, 59, 59), "20261231", "235959"},
      {asnRec(0, 0, 0, 0, 0, 0), "0", "0"},
      // No range check, and no overflow for any component.
      {asnRec(2147483647, 99, 99, 2147483647, 0, 1), "21474836479999", "21474836470001"},
      {asnRec(-1, 1, 1, 0, -1, 0), "-9899", "-100"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.date);
    std::string date = "d", time = "t";
    EXPECT_EQ(DalvTools::ConvertToTime(c.record, date, time), 33000);
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(time, c.time);
  }
}

// ---- Zone information ----

const CZoneRule kStartRule = {3, 2, 0, 0, 2, 0, 0, 1};    // second Sunday of March, 02:00
// The values are month, week of month, day of week, day, hour, minute, second and type. The
// different hour, minute and second here make a swap between them visible.
const CZoneRule kEndRule = {11, 1, 0, 0, 2, 30, 15, 1};   // first Sunday of November, 02:30:15

std::vector<int32_t> valuesOf(const CZoneInfo& z) {
  std::vector<int32_t> v(18);
  // CZoneInfo is read as 18 consecutive 32-bit values: zone, daylight-saving minutes and two rules
  // of eight each. memcpy copies sizeof z bytes into 72 bytes of storage, so a new field in the
  // structure requires both 18s in these helpers to grow with it.
  std::memcpy(v.data(), &z, sizeof z);
  return v;
}

CZoneInfo filled(int32_t base) {
  CZoneInfo z;
  auto* p = reinterpret_cast<int32_t*>(&z);
  // Each position gets its own number, so a value copied to the wrong place, or a position that
  // should have been left alone, can be recognised.
  for (int i = 0; i < 18; ++i) p[i] = base + i;
  return z;
}

// The arguments follow the ASN.1 order, which is not that of CZoneRule: month, day, hour, minute
// and second, then week, day of week and type. The rule is allocated because the message holds it
// through a pointer that is null when the rule is absent.
AsnDayLightRuleStruc* asnRule(int i1, int i2, int i3, int i4, int i5, int week, int dow, int type) {
  auto* r = new AsnDayLightRuleStruc;
  r->integer1 = i1;
  r->integer2 = i2;
  r->integer3 = i3;
  r->integer4 = i4;
  r->integer5 = i5;
  r->weekOfMonth = AsnZoneWeekOfMonth(week);
  r->dayOfWeek = AsnZoneDayOfWeek(dow);
  r->daylightType = AsnZoneDayLightType(type);
  return r;
}

TEST(ConvertZoneInfoAsnToStruct, CopiesWhatThereIs) {
  // Named constants, because the table stores their addresses and uses a null pointer for an
  // absent value, which is distinct from 0.
  const int kZero = 0, kSixty = 60, kTooLarge = 300;
  // The zone value is copied in each case. An absent or zero daylight-saving value ends there with
  // success, and one missing rule ends there with failure. With both rules present the copy is
  // made before CheckSelfValid, so 300, above the limit of 240, returns false but leaves the
  // refused values in the structure.
  const struct {
    const char* name;
    const int* dst;  // null: absent
    bool first, second;
    bool result;
    bool rulesCopied;  // else positions 2 to 18 keep what they held
  } kCases[] = {
      {"no daylight-saving value", nullptr, true, true, true, false},
      {"daylight-saving value 0", &kZero, true, true, true, false},
      {"first rule only", &kSixty, true, false, false, false},
      {"second rule only", &kSixty, false, true, false, false},
      {"both rules", &kSixty, true, true, true, true},
      {"a value CheckSelfValid refuses", &kTooLarge, true, true, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AsnEmsIfZoneInfo asn;
    asn.zoneValue = 480;
    if (c.dst != nullptr) asn.daylightSavingValue = new AsnInt(*c.dst);
    // Week of month and day of week stand sixth and seventh in the ASN.1 rule.
    if (c.first) asn.firstRule = asnRule(3, 0, 2, 0, 0, 2, 0, 1);
    if (c.second) asn.secondRule = asnRule(11, 0, 2, 30, 15, 1, 0, 1);
    CZoneInfo z = filled(1000);
    EXPECT_EQ(DalvTools::ConvertZoneInfoAsnToStruct(asn, z), c.result);
    std::vector<int32_t> expected = valuesOf(filled(1000));
    // The first position is the zone value, written even when the call goes on to fail. The other
    // 17 keep 1001 to 1017 unless the rules were copied.
    expected[0] = 480;
    if (c.rulesCopied) {
      CZoneInfo want;
      want.zoneValue = 480;
      want.daylightValue = *c.dst;
      want.firstRule = kStartRule;
      want.secondRule = kEndRule;
      expected = valuesOf(want);
    }
    EXPECT_EQ(valuesOf(z), expected);
  }
}

TEST(ConvertZoneInfoAsnToStruct, RefusesAComponentTooLargeToRead) {
  AsnEmsIfZoneInfo asn;
  asn.zoneValue = 480;
  asn.daylightSavingValue = new AsnInt(60);
  asn.firstRule = asnRule(3, 0, 2, 0, 0, 2, 0, 1);
  asn.secondRule = asnRule(11, 0, 2, 30, 15, 1, 0, 1);
  // The unreadable minute sits in the second rule, while the first rule and the daylight-saving
  // value can be read. Neither of those may reach the structure, so the components are read before
  // any of them is stored.
  asn.secondRule->integer4 = hugeInt();
  CZoneInfo z = filled(1000);
  EXPECT_FALSE(DalvTools::ConvertZoneInfoAsnToStruct(asn, z));
  std::vector<int32_t> expected = valuesOf(filled(1000));
  expected[0] = 480;
  EXPECT_EQ(valuesOf(z), expected);
}

TEST(ConvertZoneInfoStructToAsn, RoundTripsAndKeepsRulesWithoutDaylightSaving) {
  CZoneInfo z;
  z.zoneValue = -300;
  z.daylightValue = 60;
  z.firstRule = kStartRule;
  z.secondRule = kEndRule;
  AsnEmsIfZoneInfo asn;
  DalvTools::ConvertZoneInfoStructToAsn(z, asn);
  // ASSERTs, because the lines below dereference these pointers; the conversion has to create the
  // optional parts that a new message lacks.
  ASSERT_NE(asn.daylightSavingValue, nullptr);
  ASSERT_NE(asn.firstRule, nullptr);
  ASSERT_NE(asn.secondRule, nullptr);
  EXPECT_EQ(static_cast<int>(*asn.daylightSavingValue), 60);
  EXPECT_EQ(static_cast<int>(asn.secondRule->integer1), 11);
  EXPECT_EQ(static_cast<int>(asn.secondRule->weekOfMonth), 1);
  EXPECT_EQ(static_cast<int>(asn.secondRule->dayOfWeek), 0);
  EXPECT_EQ(static_cast<int>(asn.secondRule->integer4), 30);
  EXPECT_EQ(static_cast<int>(asn.secondRule->integer5), 15);
  // Filled with other numbers first, so a position that the way back failed to set would differ
  // from z.
  CZoneInfo back = filled(7);
  EXPECT_TRUE(DalvTools::ConvertZoneInfoAsnToStruct(asn, back));
  EXPECT_EQ(valuesOf(back), valuesOf(z));

  // Daylight-saving value 0: only the zone value is set, the rules stay as they were.
  CZoneInfo none = filled(2000);
  none.daylightValue = 0;
  // The message still holds the values of the first conversion, so 60 and month 3 must survive
  // while the zone changes to 2000. A caller that reuses a message cannot rely on this call to
  // remove old rules.
  DalvTools::ConvertZoneInfoStructToAsn(none, asn);
  EXPECT_EQ(static_cast<int>(asn.zoneValue), 2000);
  EXPECT_EQ(static_cast<int>(*asn.daylightSavingValue), 60);
  EXPECT_EQ(static_cast<int>(asn.firstRule->integer1), 3);

  // Existing optional components are reused; enumerations take any integer.
  CZoneInfo odd = filled(50);
  // No range check happens in this direction. Counting from 50, the first rule takes 52 to 59 and
  // the second 60 to 67, so the week becomes 53 and the last type 67, values that CheckSelfValid
  // would refuse.
  DalvTools::ConvertZoneInfoStructToAsn(odd, asn);
  EXPECT_EQ(static_cast<int>(*asn.daylightSavingValue), 51);
  EXPECT_EQ(static_cast<int>(asn.firstRule->weekOfMonth), 53);
  EXPECT_EQ(static_cast<int>(asn.secondRule->daylightType), 67);
}

// ---- Zone record ----

TEST(CZoneInfoCheckSelfValid, AppliesTheRangeRules) {
  CZoneInfo valid;
  valid.zoneValue = -300;
  valid.daylightValue = 60;
  valid.firstRule = {3, 2, 0, 0, 2, 0, 0, 1};
  valid.secondRule = {11, 1, 0, 0, 2, 0, 0, 1};
  CZoneInfo fixedDate = valid;
  // Type 0 names a date by month and day, here 1 April, so the day must be at least 1. Type 1 uses
  // the week and day of week instead and accepts day 0, as in the valid record.
  fixedDate.firstRule = {4, 1, 0, 1, 0, 0, 0, 0};

  // Each change breaks or moves one field of a valid record, so a refusal can be traced to that
  // field. The shift may be from -240 to 240 minutes, and with a shift of 0 the rules are not
  // examined, so month 99 passes.
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(CZoneInfo&);
    bool valid;
  } kCases[] = {
      {"as made", [](CZoneInfo&) {}, true},
      {"no daylight saving: rules not looked at", [](CZoneInfo& z) { z.daylightValue = 0; z.firstRule.month = 99; }, true},
      {"zone -720", [](CZoneInfo& z) { z.zoneValue = -720; }, true},
      {"zone 841", [](CZoneInfo& z) { z.zoneValue = 841; }, false},
      {"shift -240", [](CZoneInfo& z) { z.daylightValue = -240; }, true},
      {"shift 241", [](CZoneInfo& z) { z.daylightValue = 241; }, false},
      {"month 0", [](CZoneInfo& z) { z.firstRule.month = 0; }, false},
      {"month 13", [](CZoneInfo& z) { z.secondRule.month = 13; }, false},
      {"week 0", [](CZoneInfo& z) { z.firstRule.weekOfMonth = 0; }, false},
      {"week 6", [](CZoneInfo& z) { z.secondRule.weekOfMonth = 6; }, false},
      {"day of week 7", [](CZoneInfo& z) { z.firstRule.dayOfWeek = 7; }, false},
      {"day of week -1", [](CZoneInfo& z) { z.secondRule.dayOfWeek = -1; }, false},
      {"hour 24", [](CZoneInfo& z) { z.firstRule.hour = 24; }, false},
      {"minute 60", [](CZoneInfo& z) { z.secondRule.minute = 60; }, false},
      {"second 60", [](CZoneInfo& z) { z.firstRule.second = 60; }, false},
      {"type 2", [](CZoneInfo& z) { z.firstRule.daylightType = 2; }, false},
      {"fixed date needs a day", [](CZoneInfo& z) { z.firstRule.daylightType = 0; }, false},
      {"fixed date day 31", [](CZoneInfo& z) { z.firstRule.daylightType = 0; z.firstRule.day = 31; }, true},
      {"day 32", [](CZoneInfo& z) { z.firstRule.day = 32; }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from carrying over into the next.
    CZoneInfo z = valid;
    c.change(z);
    EXPECT_EQ(z.CheckSelfValid(), c.valid);
  }
  EXPECT_TRUE(fixedDate.CheckSelfValid());
}

}  // namespace
