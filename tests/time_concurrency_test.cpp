// Time conversions on many threads at once, with the server zone re-read meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"

namespace {

constexpr int kThreads = 8;

// What one thread computes for one instant.
struct Result {
  long zone = 0;
  DalvDateTimeStrc local;
  long back = 0;
  std::string text;
  DalvDateTimeStrc shifted;
  long utc = 0;
};

bool operator==(const DalvDateTimeStrc& a, const DalvDateTimeStrc& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

bool operator==(const Result& a, const Result& b) {
  return a.zone == b.zone && a.local == b.local && a.back == b.back && a.text == b.text &&
         a.shifted == b.shifted && a.utc == b.utc;
}

// Each conversion stands alone: a zone change may fall between two of them.
Result convert(long t, const DalvDateTimeStrc& record) {
  Result r;
  r.zone = DalvTools::GetServerTimeZone();
  DalvTools::VokCvtInt2Time(t, r.local);
  DalvDateTimeStrc copy = record;
  DalvTools::VokCvtTime2Int(copy, r.back);
  DalvTools::LongTmToString(t, r.text);
  DalvDateTimeStrc utc;
  DalvTools::ConvertCalendarToUTCStrc(t, utc);
  DalvTools::GetDestStrcTime(utc, 0, 480, r.shifted);
  DalvTools::ConvertUTCStrcToCalendar(utc, r.utc);
  return r;
}

struct Instant {
  long t;
  DalvDateTimeStrc record;  // read back as local time
};

std::vector<Instant> instants() {
  std::vector<Instant> out;
  auto add = [&](long t) {
    Instant i{t, {}};
    DalvTools::ConvertCalendarToUTCStrc(t, i.record);
    out.push_back(i);
  };
  for (long t = 86400; t < 2147000000L; t += 9999991L) add(t);
  add(1793511000);  // 01:30 EDT, repeated an hour later
  add(1772955000);  // just after a skipped hour
  add(1772944200);  // 2026-03-08 04:30 UTC: read back as local, skipped in New York
  return out;
}

std::vector<Result> expectedIn(const char* tz, const std::vector<Instant>& ts) {
  setenv("TZ", tz, 1);
  DalvTools::ReSetServerTimeZone();
  std::vector<Result> out;
  for (const Instant& i : ts) out.push_back(convert(i.t, i.record));
  return out;
}

// Each reader converts every instant `rounds` times, and goes on while `more` says so (so a slow
// resetter on a loaded machine still changes the zone under the readers); `check` judges each
// result.
template <typename Check>
void runReaders(const std::vector<Instant>& ts, int rounds, std::atomic<bool>& stop, Check check,
                const std::function<bool()>& more = [] { return false; }) {
  std::vector<std::thread> readers;
  std::atomic<int> done{0};
  for (int i = 0; i < kThreads; ++i) {
    readers.emplace_back([&, i] {
      for (int round = 0; round < rounds || more(); ++round) {
        for (std::size_t k = 0; k < ts.size(); ++k) check(i, k, convert(ts[k].t, ts[k].record));
      }
      if (++done == kThreads) stop = true;
    });
  }
  for (auto& t : readers) t.join();
}

TEST(TimeConversions, GiveTheSameResultsOnManyThreadsWhileTheZoneIsReRead) {
  const std::vector<Instant> ts = instants();
  const std::vector<Result> expected = expectedIn("America/New_York", ts);
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread resetter([&] {
    while (!stop) DalvTools::ReSetServerTimeZone();
  });
  runReaders(ts, 20, stop, [&](int, std::size_t k, const Result& r) {
    if (!(r == expected[k])) ++mismatches;
  });
  resetter.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(TimeConversions, SeeTheOldOrTheNewZoneWholeWhenItChanges) {
  const std::vector<Instant> ts = instants();
  const std::vector<Result> newYork = expectedIn("America/New_York", ts);
  const std::vector<Result> kolkata = expectedIn("Asia/Kolkata", ts);
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::atomic<int> switches{0};
  // Only this thread touches the environment; the readers never read it.
  std::thread resetter([&] {
    bool east = true;
    while (!stop) {
      setenv("TZ", east ? "America/New_York" : "Asia/Kolkata", 1);
      DalvTools::ReSetServerTimeZone();
      east = !east;
      ++switches;
    }
  });
  runReaders(ts, 20, stop, [&](int, std::size_t k, const Result& r) {
    // Each local result comes whole from one of the two zones; UTC results from neither.
    const Result& a = newYork[k];
    const Result& b = kolkata[k];
    const bool localOk = (r.local == a.local || r.local == b.local) && (r.back == a.back || r.back == b.back) &&
                         (r.text == a.text || r.text == b.text);
    const bool zoneOk = r.zone == a.zone || r.zone == b.zone;
    if (!localOk || !zoneOk || !(r.shifted == a.shifted) || r.utc != a.utc) {
      ++mismatches;
    }
  }, [&] { return switches.load() < 4; });
  resetter.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(switches.load(), 1);
  setenv("TZ", "America/New_York", 1);
  DalvTools::ReSetServerTimeZone();
}

}  // namespace
