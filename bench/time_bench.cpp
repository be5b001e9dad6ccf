// Time conversions against the bare C library calls they stand on, on one thread and on eight.
// Single-threaded goal: within 1.3x of the bare call; on eight threads: at least 4x the
// aggregate rate of the bare call (a ratio of 0.25 in time per item).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench_pairs.h"
#include "fm_trapfaultapi/dalv_tools.h"

namespace {

// Times six DalvTools conversions, each beside the C library calls that its label names, over one
// table of 4096 instants. main settles the time zone first; each benchmark then takes the table
// from inputs(), walks it in FM_TIME_LOOP and lets label() attach the goal for its thread count.
// The table is read-only once built, so eight threads share it without locks. Its size must stay a
// power of two, because the loop wraps its index with a mask: 4096 & 4095 is 0.
constexpr int kInstants = 4096;

struct Inputs {
  std::vector<long> seconds;            // spread over 1970 .. 2037
  std::vector<DalvDateTimeStrc> utc;    // the same instants as UTC records
  std::vector<std::tm> utcTm;           // and as broken-down UTC times, tm_isdst 0
};

// Built on the first call, before the caller's timed loop starts; the static's initialization
// makes other threads wait until the table is complete.
const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs r;
    // A fixed nonzero seed gives the same instants on every run. The xorshift steps below never
    // turn a nonzero state into zero, where the sequence would stick.
    unsigned long long x = 88172645463325252ull;
    for (int i = 0; i < kInstants; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Ranges from 86400 to 2100086399, which fits a signed 32-bit time. The first day is left
      // out, so the earliest record stays after the epoch even when mktime reads it in a zone 14
      // hours ahead: 86400 - 50400 = 36000.
      const long t = static_cast<long>(86400 + x % 2100000000ull);
      r.seconds.push_back(t);
      DalvDateTimeStrc rec;
      DalvTools::ConvertCalendarToUTCStrc(t, rec);
      r.utc.push_back(rec);
      const time_t tt = t;
      std::tm tm{};
      gmtime_r(&tt, &tm);
      tm.tm_isdst = 0;
      r.utcTm.push_back(tm);
    }
    return r;
  }();
  return in;
}

// Both sides of a pair pass the same two names, so their labels match; one thread gets goal=1.3,
// eight get goal=0.25.
void label(benchmark::State& state, const char* ours, const char* baseline) {
  const bool threaded = state.threads() > 1;
  std::string text = std::string("ours=") + ours + ";baseline=" + baseline + ";goal=" + (threaded ? "0.25" : "1.3");
  state.SetLabel(text);
}

// Each thread walks the inputs from its own starting point.
#define FM_TIME_LOOP(body)                                           \
  const Inputs& in = inputs();                                       \
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 509; \
  for (auto _ : state) {                                             \
    i = (i + 1) & (kInstants - 1);                                   \
    body;                                                            \
  }                                                                  \
  state.SetItemsProcessed(state.iterations())

// The names in and i come from FM_TIME_LOOP. A comma outside parentheses in the body would split
// the macro's argument.
void int2time_ours(benchmark::State& state) {
  DalvDateTimeStrc out;
  FM_TIME_LOOP(DalvTools::VokCvtInt2Time(in.seconds[i], out); benchmark::DoNotOptimize(out));
  label(state, "VokCvtInt2Time", "localtime_r");
}
void int2time_baseline(benchmark::State& state) {
  std::tm out{};
  FM_TIME_LOOP(const time_t t = in.seconds[i]; localtime_r(&t, &out); benchmark::DoNotOptimize(out));
  label(state, "VokCvtInt2Time", "localtime_r");
}

void calendar_to_utc_ours(benchmark::State& state) {
  DalvDateTimeStrc out;
  FM_TIME_LOOP(DalvTools::ConvertCalendarToUTCStrc(in.seconds[i], out); benchmark::DoNotOptimize(out));
  label(state, "ConvertCalendarToUTCStrc", "gmtime_r");
}
void calendar_to_utc_baseline(benchmark::State& state) {
  std::tm out{};
  FM_TIME_LOOP(const time_t t = in.seconds[i]; gmtime_r(&t, &out); benchmark::DoNotOptimize(out));
  label(state, "ConvertCalendarToUTCStrc", "gmtime_r");
}

void utc_to_calendar_ours(benchmark::State& state) {
  long out = 0;
  FM_TIME_LOOP(DalvTools::ConvertUTCStrcToCalendar(in.utc[i], out); benchmark::DoNotOptimize(out));
  label(state, "ConvertUTCStrcToCalendar", "mktime");
}
void utc_to_calendar_baseline(benchmark::State& state) {
  // mktime normalizes the record it is given, so each pass works on a fresh copy and the shared
  // table stays unchanged.
  FM_TIME_LOOP(std::tm tm = in.utcTm[i]; benchmark::DoNotOptimize(mktime(&tm)));
  label(state, "ConvertUTCStrcToCalendar", "mktime");
}

void time2int_ours(benchmark::State& state) {
  long out = 0;
  FM_TIME_LOOP(DalvDateTimeStrc r = in.utc[i]; DalvTools::VokCvtTime2Int(r, out); benchmark::DoNotOptimize(out));
  label(state, "VokCvtTime2Int", "mktime");
}
void time2int_baseline(benchmark::State& state) {
  // With -1 mktime must work out itself whether daylight saving applies; the stored 0 would
  // declare standard time.
  FM_TIME_LOOP(std::tm tm = in.utcTm[i]; tm.tm_isdst = -1; benchmark::DoNotOptimize(mktime(&tm)));
  label(state, "VokCvtTime2Int", "mktime");
}

void dest_strc_time_ours(benchmark::State& state) {
  DalvDateTimeStrc out;
  FM_TIME_LOOP(DalvTools::GetDestStrcTime(in.utc[i], 0, 480, out); benchmark::DoNotOptimize(out));
  label(state, "GetDestStrcTime", "mktime + gmtime_r");
}
void dest_strc_time_baseline(benchmark::State& state) {
  std::tm out{};
  // The 28800 seconds added are 480 * 60, the counterpart of the 480 passed to GetDestStrcTime.
  FM_TIME_LOOP(std::tm tm = in.utcTm[i]; const time_t t = mktime(&tm) + 28800; gmtime_r(&t, &out);
               benchmark::DoNotOptimize(out));
  label(state, "GetDestStrcTime", "mktime + gmtime_r");
}

void long_tm_to_string_ours(benchmark::State& state) {
  std::string out;
  FM_TIME_LOOP(DalvTools::LongTmToString(in.seconds[i], out); benchmark::DoNotOptimize(out.data()));
  label(state, "LongTmToString", "localtime_r + snprintf");
}
void long_tm_to_string_baseline(benchmark::State& state) {
  std::string out;
  char buffer[80];  // room for any six ints
  // The 19 characters assigned are the full "YYYY-MM-DD HH:MM:SS" text, as every year in the table
  // has four digits.
  FM_TIME_LOOP(const time_t t = in.seconds[i]; std::tm tm{}; localtime_r(&t, &tm);
               std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
               out.assign(buffer, 19); benchmark::DoNotOptimize(out.data()));
  label(state, "LongTmToString", "localtime_r + snprintf");
}

// Needs functions named name_ours and name_baseline, and registers each with one and with eight
// threads, measured by wall clock.
#define FM_TIME_PAIR(name)                                                                        \
  BENCHMARK(name##_ours)->Name(#name "/ours")->Threads(1)->Threads(8)->UseRealTime();             \
  BENCHMARK(name##_baseline)->Name(#name "/baseline")->Threads(1)->Threads(8)->UseRealTime()

FM_TIME_PAIR(int2time);
FM_TIME_PAIR(calendar_to_utc);
FM_TIME_PAIR(utc_to_calendar);
FM_TIME_PAIR(time2int);
FM_TIME_PAIR(dest_strc_time);
FM_TIME_PAIR(long_tm_to_string);

}  // namespace

// The zone is New York (daylight saving, so every path is exercised) unless TZ says otherwise;
// FM_BENCH_TZ_UNSET=1 leaves TZ unset, where the C library re-checks /etc/localtime per call.
int main(int argc, char** argv) {
  // Only the variable's presence counts, so any value, even 0, selects the unset case.
  if (getenv("FM_BENCH_TZ_UNSET") != nullptr) {
    unsetenv("TZ");
  } else {
    // The final 0 keeps a TZ that the caller has already set.
    setenv("TZ", "America/New_York", 0);
  }
  // localtime_r need not read TZ itself, so tzset must follow the change. All of this happens
  // before benchmark threads start, since changing the environment while they read it would be a
  // race.
  tzset();
  DalvTools::ReSetServerTimeZone();
  std::printf("TZ=%s\n", getenv("TZ") != nullptr ? getenv("TZ") : "(unset)");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
