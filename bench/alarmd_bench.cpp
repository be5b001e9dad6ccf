// fm_alarmd's figures.
//
// alarmd_query_{current,stored}_{pg,sqlite}: a filtered page through the query layer (the
// filter parsed into the library's conditions, those into SQL, the rows read) against the same
// query written by hand, run by the same SQL client and read the same way, over 1,000,000 stored
// alarms (tbl_alarm) and an alarm table of 100,000 current alarms beside 400,000 of the history
// and the events.
//
// alarmd_keeps_up_pg: the fm_alarmd program against a stream that writers store into tbl_alarm
// the way receivers do (COPY in transactions of 2,500 rows, four side by side) at ALARMD_RATE
// (50,000) alarms a second for ALARMD_SOAK_SECONDS (20), raises, repeats and clears mixed: the
// time until fm_alarmd has applied the last one against the time the stream takes at that rate.
// The lag (stored but not yet applied) is sampled as it runs and printed.
//
// PostgreSQL: the server of FM_BENCH_PG_URL / FM_BENCH_PG_PASSFILE (make bench starts a durable
// one); without it those entries report an error.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alarm_filter.h"
#include "alarm_row.h"
#include "alarm_sql.h"
#include "bench_root.h"
#include "fm_trapfaultapi/platform/sqlclient.h"

extern char** environ;

namespace {

constexpr long long kStored = 1000000;
constexpr long long kCurrent = 100000;
constexpr long long kOlder = 400000;  // history and events beside the current alarms
constexpr long long kT0 = 1767225600;  // 2026-01-01 00:00:00 UTC; one stored alarm every 2 s from it
constexpr int kDevices = 500;

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(FM_SOURCE_DIR) + "/" + relative);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Database {
  bool pg = false;
  std::string url;
  std::string passFile;
  std::string prefix;  // "<schema>." on PostgreSQL
  std::string error;   // why it cannot be used, "" when it can

  std::unique_ptr<SAConnection> connect(int timeoutMs = 60000) const {
    SAConnectOptions opts;
    opts.passFile = passFile;
    opts.timeoutMs = timeoutMs;
    opts.createIfMissing = !pg;
    return SAConnection::Connect(url, opts);
  }
  std::string fmdbConfig() const {
    return "DB_URL=" + url + "\nTABLE_PREFIX=" + prefix + "\n" + (passFile.empty() ? "" : "DB_PASSFILE=" + passFile + "\n") +
           "POOL_TIMEOUT_MS=60000\n";
  }
};

// A database with the service's tables: a fresh schema `name` on the bench server, or a SQLite
// file of that name in the bench root.
Database makeDatabase(bool pg, const std::string& name) {
  Database d;
  d.pg = pg;
  if (pg) {
    d.url = envText("FM_BENCH_PG_URL");
    d.passFile = envText("FM_BENCH_PG_PASSFILE");
    if (d.url.empty()) {
      d.error = "no PostgreSQL server (FM_BENCH_PG_URL)";
      return d;
    }
    d.prefix = name + ".";
  } else {
    d.url = "sqlite:" + benchRoot() + "var/db/" + name + ".sqlite";
    std::filesystem::remove(benchRoot() + "var/db/" + name + ".sqlite");
  }
  try {
    auto conn = d.connect();
    std::string script = readSource("db/schema.sql") + readSource("db/alarm_schema.sql") + readSource("db/alarmd_schema.sql");
    if (pg) {
      script = "drop schema if exists " + name + " cascade; create schema " + name + "; set search_path to " + name +
               ";\n" + script + readSource("db/alarm_upgrade.postgresql.sql") + readSource("db/alarmd_upgrade.postgresql.sql");
    }
    conn->ExecuteScript(script);
  } catch (const SAException& e) {
    d.error = e.ErrText();
  }
  return d;
}

const std::vector<std::string> kStoredColumns = {"DevID", "DevType", "AlarmID", "AlarmName", "AlarmLevel", "Category",
                                                 "AlarmType", "NEFDN", "FDN", "OccurUtc", "OccurNeTime", "OccurDst",
                                                 "FieldText", "ExtendInfo", "SourceIP", "ReceiverID", "JournalSeq"};

// One stored alarm as a receiver writes it.
void storedValues(long long i, long long alarmId, int category, const std::string& receiver, long long occur,
                  std::vector<SAParam>& v) {
  const long long dev = 1000 + i % kDevices;
  const std::string ne = "NE=" + std::to_string(dev);
  v[0].setAsLong(dev);
  v[1].setAsLong(12);
  v[2].setAsLong(alarmId);
  v[3].setAsString("Link down");
  v[4].setAsLong(1 + i % 4);
  v[5].setAsLong(category);
  v[6].setAsLong(1 + i % 10);
  v[7].setAsString(ne);
  v[8].setAsString(ne + "/Shelf=" + std::to_string(i % 4) + "/Port=" + std::to_string(i % 48));
  v[9].setAsLong(occur);
  v[10].setAsLong(occur + 28800);
  v[11].setAsLong(0);
  v[12].setAsString("1@" + std::to_string(dev) + ".2@" + std::to_string(alarmId));
  v[13].setAsString("ifIndex=" + std::to_string(i % 48) + " reason=carrier lost");
  v[14].setAsString("10.0." + std::to_string(i % 250) + ".1");
  v[15].setAsString(receiver);
  v[16].setAsLong(i);
}

// ---- Queries ----

struct QueryData {
  Database db;
  std::unique_ptr<SAConnection> conn;
};

QueryData& queryData(bool pg) {
  benchRoot();  // the run log of the root, failures only
  static QueryData data[2];
  QueryData& q = data[pg ? 1 : 0];
  if (q.conn || !q.db.error.empty()) return q;
  q.db = makeDatabase(pg, "alarmd_query_bench");
  if (!q.db.error.empty()) return q;
  try {
    q.conn = q.db.connect();
    SABulkInsert stored{q.db.prefix + "tbl_alarm", kStoredColumns, {"ReceiverID", "JournalSeq"}};
    constexpr long long kChunk = 20000;
    for (long long from = 0; from < kStored; from += kChunk) {
      q.conn->Begin();
      q.conn->BulkInsert(stored, kChunk, [from](std::size_t r, std::vector<SAParam>& v) {
        const long long i = from + static_cast<long long>(r);
        storedValues(i, 1 + i % 40, i % 3 == 2 ? 2 : 1, "bench", kT0 + 2 * i, v);
      });
      q.conn->Commit();
    }
    // The alarm table: the older alarms first (history and events), then the current ones.
    SABulkInsert alarms{q.db.prefix + "tbl_alarmd_alarm", fmalarm::alarmColumns(), {"AlarmRef"}};
    const long long total = kOlder + kCurrent;
    for (long long from = 0; from < total; from += kChunk) {
      q.conn->Begin();
      q.conn->BulkInsert(alarms, kChunk, [from](std::size_t r, std::vector<SAParam>& v) {
        const long long i = from + static_cast<long long>(r);
        fmalarm::AlarmRow a;
        a.ref = 2 * i + 1;
        a.devId = 1000 + i % kDevices;
        a.devType = 12;
        a.alarmId = 1 + i % 40;
        a.name = "Link down";
        a.level = static_cast<int>(1 + i % 4);
        a.category = 1;
        a.type = static_cast<int>(1 + i % 10);
        a.neFdn = "NE=" + std::to_string(a.devId);
        a.fdn = a.neFdn + "/Shelf=" + std::to_string(i % 4) + "/Port=" + std::to_string(i % 48);
        a.status = i < kOlder ? (i % 5 == 0 ? fmalarm::kStatusEvent : fmalarm::kStatusHistory) : static_cast<int>(1 + i % 3);
        a.count = 1 + i % 7;
        a.first = {kT0 + 4 * i, kT0 + 4 * i + 28800, 0};
        a.last = a.first;
        a.lastSeq = a.ref;
        a.extendInfo = "ifIndex=" + std::to_string(i % 48);
        a.sourceIp = "10.0." + std::to_string(i % 250) + ".1";
        fmalarm::alarmValues(a, v);
      });
      q.conn->Commit();
    }
    q.conn->ExecuteScript(pg ? "analyze " + q.db.prefix + "tbl_alarm; analyze " + q.db.prefix + "tbl_alarmd_alarm" : "analyze");
  } catch (const SAException& e) {
    q.db.error = e.ErrText();
    q.conn.reset();
  }
  return q;
}

// Twenty devices of the 500.
std::string deviceList() {
  std::string list;
  for (int d = 0; d < 20; ++d) list += (list.empty() ? "" : ",") + std::to_string(1000 + d * 25);
  return list;
}

// The filters, as the API gets them and as a developer writes them by hand.
struct QueryCase {
  fmalarm::Params params;
  std::string sql;
  std::vector<SAParam> values;
};

using fmalarm::integerParam;
using fmalarm::textParam;

QueryCase queryCase(bool current, const std::string& prefix) {
  QueryCase c;
  std::vector<SAParam> devices;
  std::string marks;
  for (int d = 0; d < 20; ++d) {
    devices.push_back(integerParam(1000 + d * 25));
    marks += d == 0 ? "?" : ", ?";
  }
  if (current) {
    // Active alarms, critical or major, of twenty devices, raised in a given week.
    const long long since = kT0 + 4 * (kOlder + 20000), until = since + 7 * 86400;
    c.params = {{"status", "active"}, {"level", "1,2"}, {"device", deviceList()}, {"since", std::to_string(since)},
                {"until", std::to_string(until)}, {"limit", "100"}};
    c.sql = "select " + fmalarm::selectList(fmalarm::View::Current) + " from " + prefix +
            "tbl_alarmd_alarm where Status in (?, ?) and AlarmLevel in (?, ?) and DevID in (" + marks +
            ") and FirstUtc between ? and ? order by AlarmRef desc limit ?";
    c.values = {integerParam(1), integerParam(2), integerParam(1), integerParam(2)};
    c.values.insert(c.values.end(), devices.begin(), devices.end());
    c.values.insert(c.values.end(), {integerParam(since), integerParam(until), integerParam(101)});
  } else {
    // Stored critical alarms of twenty devices under one FDN, in a given month.
    const long long since = kT0 + 2 * 200000, until = since + 30 * 86400;
    c.params = {{"view", "stored"}, {"level", "1"}, {"device", deviceList()}, {"fdn", "NE=1000/Shelf=0"},
                {"since", std::to_string(since)}, {"until", std::to_string(until)}, {"limit", "100"}};
    c.sql = "select " + fmalarm::selectList(fmalarm::View::Stored) + " from " + prefix +
            "tbl_alarm where AlarmLevel in (?) and DevID in (" + marks +
            ") and FDN like ? and OccurUtc between ? and ? order by AlarmSeq desc limit ?";
    c.values = {integerParam(1)};
    c.values.insert(c.values.end(), devices.begin(), devices.end());
    c.values.insert(c.values.end(), {textParam("NE=1000/Shelf=0%"), integerParam(since), integerParam(until), integerParam(101)});
  }
  return c;
}

const char kQueryLabel[] = "ours=parseFilter + runList (the library's conditions into bound SQL);baseline=the same query "
                           "written by hand, same client;goal=2";

void queryOurs(benchmark::State& state, bool pg, bool current) {
  QueryData& q = queryData(pg);
  if (!q.conn) return state.SkipWithError(q.db.error.c_str());
  const QueryCase c = queryCase(current, q.db.prefix);
  std::size_t rows = 0;
  try {
    for (auto _ : state) {
      fmalarm::AlarmQuery query;
      fmalarm::FilterError e;
      if (!fmalarm::parseFilter(c.params, query, e)) return state.SkipWithError((e.parameter + ": " + e.reason).c_str());
      const fmalarm::Page page = fmalarm::runList(*q.conn, q.db.prefix, query);
      rows = page.rows.size();
      benchmark::DoNotOptimize(page);
    }
  } catch (const SAException& e) {
    return state.SkipWithError(e.ErrText().c_str());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel(kQueryLabel);
}

void queryBaseline(benchmark::State& state, bool pg, bool current) {
  QueryData& q = queryData(pg);
  if (!q.conn) return state.SkipWithError(q.db.error.c_str());
  const QueryCase c = queryCase(current, q.db.prefix);
  std::size_t rows = 0;
  try {
    for (auto _ : state) {
      SACommand cmd(q.conn.get(), c.sql);
      for (std::size_t i = 0; i < c.values.size(); ++i) cmd.Param(static_cast<int>(i) + 1) = c.values[i];
      cmd.Execute();
      std::vector<fmalarm::AlarmRow> page;
      while (cmd.FetchNext() && page.size() < 100) page.push_back(fmalarm::readAlarm(cmd));
      rows = page.size();
      benchmark::DoNotOptimize(page);
    }
  } catch (const SAException& e) {
    return state.SkipWithError(e.ErrText().c_str());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel(kQueryLabel);
}

#define FM_QUERY_BENCH(name, pg, current)                                                             \
  void name##_ours(benchmark::State& s) { queryOurs(s, pg, current); }                                \
  void name##_baseline(benchmark::State& s) { queryBaseline(s, pg, current); }                        \
  BENCHMARK(name##_ours)->Name(#name "/ours")->Unit(benchmark::kMicrosecond)->MinTime(0.5);           \
  BENCHMARK(name##_baseline)->Name(#name "/baseline")->Unit(benchmark::kMicrosecond)->MinTime(0.5);

FM_QUERY_BENCH(alarmd_query_current_pg, true, true)
FM_QUERY_BENCH(alarmd_query_stored_pg, true, false)
FM_QUERY_BENCH(alarmd_query_current_sqlite, false, true)
FM_QUERY_BENCH(alarmd_query_stored_sqlite, false, false)

// ---- Keeping up ----

struct KeepUp {
  bool done = false;
  std::string error;
  long long alarms = 0;
  double rate = 0;
  double streamSeconds = 0;   // how long the writers took
  double appliedSeconds = 0;  // from the start until the last alarm was applied
  long long maxLag = 0;       // alarms stored but not applied, the most seen
};

const KeepUp& keepUp() {
  benchRoot();
  static KeepUp k;
  if (k.done) return k;
  k.done = true;
  const Database db = makeDatabase(true, "alarmd_keepup_bench");
  if (!db.error.empty()) {
    k.error = db.error;
    return k;
  }
  const double rate = envText("ALARMD_RATE").empty() ? 50000.0 : std::atof(envText("ALARMD_RATE").c_str());
  const double seconds = envText("ALARMD_SOAK_SECONDS").empty() ? 20.0 : std::atof(envText("ALARMD_SOAK_SECONDS").c_str());
  constexpr int kWriters = 4;
  constexpr long long kBatch = 2500;
  const long long perWriter = static_cast<long long>(rate * seconds / kWriters) / kBatch * kBatch;
  k.alarms = perWriter * kWriters;
  k.rate = rate;
  // The service's own root, beside the benchmark's.
  const std::string root = benchRoot() + "alarmd/";
  std::filesystem::create_directories(root + "etc/conf");
  std::filesystem::create_directories(root + "var/logs");
  std::ofstream(root + "etc/conf/fmdb.cfg") << db.fmdbConfig();
  std::ofstream(root + "etc/conf/alarmd.cfg") << "ALARMD_LISTEN=127.0.0.1:0\nBATCH_ALARMS=10000\nPOLL_MS=20\n";
  std::ofstream(root + "etc/conf/settings.cfg") << "RUNLOG_LEVEL=1\n";
  std::unique_ptr<SAConnection> watch;
  pid_t pid = 0;
  try {
    watch = db.connect();
    // Alarms 1..40 of device type 12, each cleared by its recovery notice.
    std::string cfg = "insert into " + db.prefix +
                      "tbl_alm_exp_info (GroupID, AlarmID, AlarmLevel, DefineField, ExpFormat, ClearStrategy, AlarmName) values ";
    for (int a = 1; a <= 40; ++a) cfg += (a > 1 ? ", " : "") + std::string("(12, ") + std::to_string(a) + ", 2, 3, '1#port#', 1, 'Link down')";
    watch->ExecuteScript(cfg);
    const std::string rootEnv = "OVIX_ROOT=" + root;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "OVIX_ROOT=", 10) != 0) env.push_back(*e);
    }
    env.push_back(const_cast<char*>(rootEnv.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(FM_ALARMD_BIN), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, (root + "alarmd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    if (posix_spawn(&pid, FM_ALARMD_BIN, &files, nullptr, argv, env.data()) != 0) throw SAException(SA_Err_Usage, 0, "cannot start fm_alarmd");
    posix_spawn_file_actions_destroy(&files);
    // Active once its cursor row exists.
    const auto up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      SACommand c(watch.get(), "select count(*) from " + db.prefix + "tbl_alarmd_cursor");
      c.Execute();
      if (c.FetchNext() && c.Field(1).asLong() == 1) break;
      if (std::chrono::steady_clock::now() > up) throw SAException(SA_Err_Timeout, 0, "fm_alarmd did not become active");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::atomic<long long> written{0};
    std::atomic<bool> failed{false};
    std::string writerError;
    const auto start = std::chrono::steady_clock::now();
    const auto interval = std::chrono::duration<double>(kBatch * kWriters / rate);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        try {
          auto conn = db.connect();
          SABulkInsert bulk{db.prefix + "tbl_alarm", kStoredColumns, {"ReceiverID", "JournalSeq"}};
          std::mt19937_64 rnd(static_cast<unsigned>(w) + 1);
          const std::string receiver = "bench-w" + std::to_string(w);
          for (long long from = 0; from < perWriter; from += kBatch) {
            // Each writer keeps its pace: batch n goes out n intervals after the start.
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      interval * (static_cast<double>(from / kBatch) + w / double(kWriters))));
            conn->Begin();
            conn->BulkInsert(bulk, kBatch, [&](std::size_t r, std::vector<SAParam>& v) {
              const long long i = from + static_cast<long long>(r);
              // 20,000 objects; 58% faults (raises, or repeats of an active one), 40% recovery
              // notices, 2% events.
              const unsigned long long x = rnd();
              const int category = x % 100 < 58 ? 1 : x % 100 < 98 ? 2 : 3;
              storedValues(static_cast<long long>((x >> 8) % 20000), 1 + static_cast<long long>((x >> 24) % 40), category,
                           receiver, kT0 + i, v);
              v[16].setAsLong(i);
            });
            conn->Commit();
            written += kBatch;
          }
        } catch (const SAException& e) {
          failed = true;
          writerError = e.ErrText();
        }
      });
    }
    // The lag, sampled while the stream runs, and a line a second.
    long long applied = 0;
    int nextLine = 1;
    while (applied < k.alarms && !failed) {
      // Closer looks once the stream is stored, so that the end is seen when it comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(written.load() == k.alarms ? 5 : 100));
      const long long stored = written.load();
      applied = fmalarm::lastChangeSeq(*watch, db.prefix);
      k.maxLag = std::max(k.maxLag, stored - applied);
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (t >= nextLine) {
        std::printf("alarmd keep-up: %5.1f s  stored %8lld  applied %8lld  lag %7lld alarms (%.2f s)\n", t, stored,
                    applied, stored - applied, (stored - applied) / rate);
        std::fflush(stdout);
        ++nextLine;
      }
      if (t > seconds * 3 + 60) throw SAException(SA_Err_Timeout, 0, "fm_alarmd did not apply every alarm");
      if (written.load() == k.alarms && k.streamSeconds == 0) k.streamSeconds = t;
    }
    for (auto& t : writers) t.join();
    if (failed) throw SAException(SA_Err_SQL, 0, "a writer failed: " + writerError);
    k.appliedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (k.streamSeconds == 0) k.streamSeconds = k.appliedSeconds;
    std::printf("alarmd keep-up: %lld alarms at %.0f/s: stored in %.2f s, all applied %.2f s after the start; "
                "largest lag %lld alarms (%.2f s of the stream)\n",
                k.alarms, rate, k.streamSeconds, k.appliedSeconds, k.maxLag, k.maxLag / rate);
  } catch (const SAException& e) {
    k.error = e.ErrText();
  }
  if (pid > 0) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return k;
}

const char kKeepUpLabel[] = "ours=fm_alarmd applying the stored stream, until the last is applied;baseline=the stream's "
                            "own length at its rate;goal=1.05";

void alarmd_keeps_up_ours(benchmark::State& state) {
  const KeepUp& k = keepUp();
  if (!k.error.empty()) return state.SkipWithError(k.error.c_str());
  for (auto _ : state) state.SetIterationTime(k.appliedSeconds);
  state.SetItemsProcessed(k.alarms);
  state.counters["max_lag_alarms"] = static_cast<double>(k.maxLag);
  state.counters["max_lag_seconds"] = k.maxLag / k.rate;
  state.SetLabel(kKeepUpLabel);
}
BENCHMARK(alarmd_keeps_up_ours)->Name("alarmd_keeps_up_50k_pg/ours")->UseManualTime()->Iterations(1)->Repetitions(1);

void alarmd_keeps_up_baseline(benchmark::State& state) {
  const KeepUp& k = keepUp();
  if (!k.error.empty()) return state.SkipWithError(k.error.c_str());
  for (auto _ : state) state.SetIterationTime(static_cast<double>(k.alarms) / k.rate);
  state.SetItemsProcessed(k.alarms);
  state.SetLabel(kKeepUpLabel);
}
BENCHMARK(alarmd_keeps_up_baseline)->Name("alarmd_keeps_up_50k_pg/baseline")->UseManualTime()->Iterations(1)->Repetitions(1);

}  // namespace
BENCHMARK_MAIN();
