// Loading 100,000 alarm configuration rows into the two-level map, against plain client loops
// reading the same rows into a flat vector: sqlite3_prepare/sqlite3_step and PQexec.
// PostgreSQL runs when FM_TEST_PG_URL (and FM_TEST_PG_PASSFILE) name a server, e.g. one started
// by scripts/test-services/postgres.sh.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_root.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/sqlclient.h"

namespace {

constexpr int kGroups = 100;
constexpr int kAlarmsPerGroup = 1000;
// 100 groups of 1000 alarms give 100,000 rows. The baselines check this total, while runLoader
// checks kGroups.
constexpr int kRows = kGroups * kAlarmsPerGroup;
// pgUrl drops this schema with CASCADE, so it must not name one that holds anything else.
const char kSchema[] = "fmbench";

// An empty variable counts as unset. The result points into the environment or at the fallback, so
// the caller must not free it.
const char* envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string schemaSql() {
  std::ifstream in(FM_SOURCE_DIR "/db/schema.sql");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same rows for both databases, inserted in reverse so the order comes from the query.
void fill(SAConnection& conn, const std::string& prefix) {
  // One transaction around all 100,000 inserts, instead of a commit for each.
  conn.Begin();
  SACommand ins(&conn, "insert into " + prefix +
                           "tbl_alm_exp_info (GroupID, AlarmID, AlarmLevel, DefineField, ExpFormat, ClearStrategy, "
                           "AlarmName) values (?, ?, ?, ?, ?, ?, ?)");
  for (int i = kRows - 1; i >= 0; --i) {
    // Splits the row number into group and alarm: the first insert, i = 99999, is group 1099,
    // alarm 999, and the last, i = 0, is group 1000, alarm 0.
    const int g = 1000 + i / kAlarmsPerGroup, a = i % kAlarmsPerGroup;
    ins.bind(1, g).bind(2, a).bind(3, a % 5).bind(4, a % 30);
    // The '#' matters: query() keeps only rows whose ExpFormat contains one, and the row checks
    // expect all of them back.
    ins.bind(5, std::string("1,2,3#shelf,slot,port#board"));
    ins.bind(6, a % 3).bind(7, "Alarm name " + std::to_string(a));
    ins.Execute();
  }
  conn.Commit();
}

// The baselines read these columns by position, 0 to 6, so a change of order must be made in both
// loops as well. The prefix is either empty or a schema name with its dot.
std::string query(const std::string& prefix) {
  return "select GroupID, AlarmID, AlarmLevel, DefineField, ExpFormat, ClearStrategy, AlarmName from " + prefix +
         "tbl_alm_exp_info  where ExpFormat like '%#%'  order by GroupID, AlarmID ";
}

// Points the process's database at `cfg`.
void useConfig(const std::string& cfg) {
  // The loader benchmarks share one process-wide instance but name different databases, so it is
  // shut down before the configuration changes.
  Ovixfmdb::CDBMaintain::instance()->Shutdown();
  std::ofstream(benchRoot() + "etc/conf/fmdb.cfg") << cfg;
}

const std::string& sqlitePath() {
  // The static initialiser runs once, on the first call, so whichever SQLite benchmark comes first
  // creates and fills the file and later calls only return the path.
  static std::string path = [] {
    const std::string p = benchRoot() + "var/db/fm.sqlite";
    SAConnectOptions opts;
    opts.createIfMissing = true;
    auto conn = SAConnection::Connect("sqlite:" + p, opts);
    conn->ExecuteScript(schemaSql());
    fill(*conn, "");
    return p;
  }();
  return path;
}

// "" when there is no PostgreSQL server to use.
std::string pgUrl() {
  // Evaluated once as well, including the empty answer, so the schema is built a single time and a
  // variable set later in the process has no effect.
  static std::string url = [] {
    std::string u = envOr("FM_TEST_PG_URL", "");
    if (u.empty()) return u;
    SAConnectOptions opts;
    opts.passFile = envOr("FM_TEST_PG_PASSFILE", "");
    auto conn = SAConnection::Connect(u, opts);
    conn->ExecuteScript(std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE; CREATE SCHEMA " + kSchema +
                        "; SET search_path TO " + kSchema + ";\n" + schemaSql());
    fill(*conn, std::string(kSchema) + ".");
    // Refreshes the planner's statistics after the bulk insert, so query plans do not depend on
    // whether autovacuum has come by yet.
    conn->ExecuteScript(std::string("ANALYZE ") + kSchema + ".tbl_alm_exp_info");
    return u;
  }();
  return url;
}

// The strings are copies, so a row stays valid after the statement or result it was read from is
// gone.
struct FlatRow {
  long group, alarm;
  short level, define, clear;
  std::string exp, name;
};

using CfgMap = std::map<unsigned int, std::map<unsigned int, AlmStaticConStrc>>;

void runLoader(benchmark::State& state) {
  for (auto _ : state) {
    // Declared inside the loop so each pass fills an empty map. Its destruction is timed too, as
    // is that of the baselines' vector.
    CfgMap cfg;
    // size() counts the outer map, so the expected value is 100 groups, not 100,000 alarms.
    if (!DalvDBTools::GetAlarmStaticCfg(cfg) || cfg.size() != kGroups) {
      state.SkipWithError("GetAlarmStaticCfg failed");
      break;
    }
    benchmark::DoNotOptimize(cfg);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void alarmcfg_sqlite_ours(benchmark::State& state) {
  // Called for its effect: the database has to exist and be filled before the loader is pointed at
  // it.
  sqlitePath();
  useConfig("DB_URL=sqlite:var/db/fm.sqlite\n");
  runLoader(state);
  state.SetLabel("ours=GetAlarmStaticCfg;baseline=sqlite3_step loop;goal=1.43");
}
BENCHMARK(alarmcfg_sqlite_ours)->Name("alarmcfg_sqlite_100k/ours")->Unit(benchmark::kMillisecond);

void alarmcfg_sqlite_baseline(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(sqlitePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  const std::string sql = query("");
  for (auto _ : state) {
    std::vector<FlatRow> rows;
    sqlite3_stmt* st = nullptr;
    // Prepared within the timed loop, so every pass includes compiling the query as well as
    // reading its rows.
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      FlatRow r;
      r.group = static_cast<long>(sqlite3_column_int64(st, 0));
      r.alarm = static_cast<long>(sqlite3_column_int64(st, 1));
      r.level = static_cast<short>(sqlite3_column_int(st, 2));
      r.define = static_cast<short>(sqlite3_column_int(st, 3));
      // SQLite's text pointer is good only until the next step or finalize; assigning to a
      // std::string copies it in time.
      r.exp = reinterpret_cast<const char*>(sqlite3_column_text(st, 4));
      r.clear = static_cast<short>(sqlite3_column_int(st, 5));
      r.name = reinterpret_cast<const char*>(sqlite3_column_text(st, 6));
      rows.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    // Also catches a query that failed outright, since that leaves rows empty.
    if (rows.size() != kRows) state.SkipWithError("baseline read a wrong count");
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetLabel("ours=GetAlarmStaticCfg;baseline=sqlite3_step loop;goal=1.43");
}
BENCHMARK(alarmcfg_sqlite_baseline)->Name("alarmcfg_sqlite_100k/baseline")->Unit(benchmark::kMillisecond);

void alarmcfg_pg_ours(benchmark::State& state) {
  const std::string url = pgUrl();
  if (url.empty()) {
    state.SkipWithError("no PostgreSQL server: set FM_TEST_PG_URL and FM_TEST_PG_PASSFILE");
    return;
  }
  // pgUrl filled the tables inside kSchema, so the prefix carries the same schema name and dot
  // that fill() was given.
  useConfig("DB_URL=" + url + "\nTABLE_PREFIX=" + kSchema + ".\nDB_PASSFILE=" + envOr("FM_TEST_PG_PASSFILE", "") +
            "\n");
  runLoader(state);
  state.SetLabel("ours=GetAlarmStaticCfg;baseline=PQexec loop;goal=1.67");
}
BENCHMARK(alarmcfg_pg_ours)->Name("alarmcfg_pg_100k/ours")->Unit(benchmark::kMillisecond);

void alarmcfg_pg_baseline(benchmark::State& state) {
  const std::string url = pgUrl();
  if (url.empty()) {
    state.SkipWithError("no PostgreSQL server: set FM_TEST_PG_URL and FM_TEST_PG_PASSFILE");
    return;
  }
  const char* keys[] = {"dbname", "passfile", nullptr};
  const char* values[] = {url.c_str(), envOr("FM_TEST_PG_PASSFILE", ""), nullptr};
  // As the last argument is 1, the URL in dbname is expanded into its connection settings.
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  const std::string sql = query(std::string(kSchema) + ".");
  for (auto _ : state) {
    std::vector<FlatRow> rows;
    // PQexec returns only when the whole result is in client memory. Values arrive as text, hence
    // the atol and atoi conversions below.
    PGresult* res = PQexec(conn, sql.c_str());
    const int n = PQntuples(res);
    for (int i = 0; i < n; ++i) {
      FlatRow r;
      r.group = std::atol(PQgetvalue(res, i, 0));
      r.alarm = std::atol(PQgetvalue(res, i, 1));
      r.level = static_cast<short>(std::atoi(PQgetvalue(res, i, 2)));
      r.define = static_cast<short>(std::atoi(PQgetvalue(res, i, 3)));
      r.exp = PQgetvalue(res, i, 4);
      r.clear = static_cast<short>(std::atoi(PQgetvalue(res, i, 5)));
      r.name = PQgetvalue(res, i, 6);
      rows.push_back(std::move(r));
    }
    // Frees the memory behind every PQgetvalue pointer, which is fine here because the rows hold
    // their own copies.
    PQclear(res);
    if (rows.size() != kRows) state.SkipWithError("baseline read a wrong count");
    benchmark::DoNotOptimize(rows);
  }
  PQfinish(conn);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetLabel("ours=GetAlarmStaticCfg;baseline=PQexec loop;goal=1.67");
}
BENCHMARK(alarmcfg_pg_baseline)->Name("alarmcfg_pg_100k/baseline")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
