// The alarm writer (AlarmWriter::write of a batch) against plain client loops storing the same
// rows into the same table: on SQLite a prepared insert stepped per row in one transaction (and
// one of 40 rows per insert), on PostgreSQL a libpq COPY. PostgreSQL runs against a server with
// the default durability (fsync and synchronous_commit on): FM_BENCH_PG_URL /
// FM_BENCH_PG_PASSFILE name one, else the program runs itself again beside a throwaway one
// (bench/alarm_writer/with-durable-pg.sh); FM_BENCH_PG=off leaves PostgreSQL out.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "alarm_writer.h"
#include "bench_pg.h"
#include "bench_root.h"
#include "fm_trapfaultapi/platform/sqlclient.h"

namespace {

// The SQLite size has to divide evenly by the rows per insert: 5000 / 40 gives 125 full inserts,
// 5000 / 1 gives 5000. The PostgreSQL size reaches its benchmarks through Arg() and is read back
// with state.range(0).
constexpr std::size_t kSqliteBatch = 5000;
constexpr std::size_t kPgBatch = 20000;

// An unset variable and an empty one both come back as "", so callers need only test empty().
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(FM_SOURCE_DIR) + "/" + relative);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The rows both sides store: texts of a usual alarm's length.
std::vector<fmrecv::JournaledAlarm> makeBatch(std::size_t n) {
  // Each field depends on i alone, so both sides of a comparison store identical rows. For i =
  // 547: device 1047, alarm 27, level 2, and an FDN of "NE=1047,Shelf=1,Slot=3,Port=19".
  std::vector<fmrecv::JournaledAlarm> batch(n);
  for (std::size_t i = 0; i < n; ++i) {
    fmrecv::StoredAlarm& a = batch[i].alarm;
    // Numbers start at 1 and repeat from batch to batch, which is why the benchmarks empty the
    // table before each write.
    batch[i].seq = i + 1;
    a.devId = static_cast<unsigned>(1000 + i % 500);
    a.devType = 1001;
    a.alarmId = static_cast<unsigned>(i % 40);
    a.alarmName = "Link down on interface " + std::to_string(i % 48);
    a.level = static_cast<int>(i % 5);
    a.category = 2;
    a.alarmType = 1;
    a.neFdn = "NE=" + std::to_string(1000 + i % 500);
    a.fdn = a.neFdn + ",Shelf=1,Slot=" + std::to_string(i % 16) + ",Port=" + std::to_string(i % 48);
    a.occurUtc = 1700000000L + static_cast<long>(i);
    a.occurNeTime = a.occurUtc + 3600;
    a.occurDst = 0;
    // No text built here holds a tab, a newline or a backslash. The COPY baseline depends on that,
    // since it prints the texts unescaped.
    a.fieldText = "1.3.6.1.4.1.9999.1.2=" + std::to_string(i % 7) + "|1.3.6.1.4.1.9999.1.3=up";
    a.extendInfo = "ifIndex=" + std::to_string(i % 48) + " reason=carrier lost";
    a.sourceIp = "10.0." + std::to_string(i % 250) + ".1";
  }
  return batch;
}

// The order is a contract: the bind calls of the SQLite loop and the format string of the COPY
// loop both follow it by position. A new column also needs another "?" and a change to the 17 in
// the loop's step condition.
const char kColumns[] =
    "DevID, DevType, AlarmID, AlarmName, AlarmLevel, Category, AlarmType, NEFDN, FDN, OccurUtc, OccurNeTime, "
    "OccurDst, FieldText, ExtendInfo, SourceIP, ReceiverID, JournalSeq";

// The temporary stream closes at the end of the statement, so the file is complete before a later
// writer.open(). Each call replaces the previous settings, so a benchmark writes its own before
// opening its writer.
void writeConfig(const std::string& lines) { std::ofstream(benchRoot() + "etc/conf/fmdb.cfg") << lines; }

// ---- SQLite ----

std::string sqliteFile(const char* side) {
  // Each side has its own file, and the schema runs only when that file does not exist yet. Later
  // calls in the same root reuse the tables and only get the path back.
  const std::string path = benchRoot() + "var/db/" + side + ".sqlite";
  if (!std::filesystem::exists(path)) {
    SAConnectOptions opts;
    opts.createIfMissing = true;
    auto conn = SAConnection::Connect("sqlite:" + path, opts);
    conn->ExecuteScript(readSource("db/alarm_schema.sql"));
  }
  return path;
}

// A failure is printed and the run goes on; it does not mark the benchmark as failed.
void sqliteExec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
}

const char kOneRowLabel[] = "ours=AlarmWriter::write;baseline=sqlite3 prepared insert loop;goal=1.43";
const char kMultiRowLabel[] = "ours=AlarmWriter::write;baseline=sqlite3 40-row prepared insert loop;goal=1.2";

// Serves both SQLite comparisons: the measured work is the same and only the label differs, so
// each baseline is paired with its own run of the writer.
void sqliteWriter(benchmark::State& state, const char* label) {
  const std::string path = sqliteFile("ours");
  writeConfig("DB_URL=sqlite:" + path + "\n");
  const auto batch = makeBatch(kSqliteBatch);
  fmrecv::AlarmWriter writer("bench-rx");
  std::string why;
  if (!writer.open(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  // The deletes go through a connection of their own, leaving the writer's connection to do
  // nothing but the measured writes.
  auto cleaner = SAConnection::Connect("sqlite:" + path, SAConnectOptions());
  for (auto _ : state) {
    // Emptying the table is kept out of the timing, and it lets the same sequence numbers be
    // stored again in every iteration.
    state.PauseTiming();
    cleaner->ExecuteScript("delete from tbl_alarm");
    state.ResumeTiming();
    const fmrecv::AlarmWriter::Outcome out = writer.write(batch);
    // A commit alone is not enough: if 4999 of 5000 rows were inserted, the figure would describe
    // less work than the baseline does, so the run ends with an error.
    if (!out.committed || out.inserted != batch.size()) {
      state.SkipWithError(("write failed: " + out.error).c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
  state.SetLabel(label);
}

void alarm_writer_sqlite_ours(benchmark::State& state) { sqliteWriter(state, kOneRowLabel); }
BENCHMARK(alarm_writer_sqlite_ours)->Name("alarm_writer_sqlite_5k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

// The plain loop, `rowsPerInsert` rows bound and stepped per insert (5000 is a multiple of both
// sizes used).
void sqlitePlainLoop(benchmark::State& state, std::size_t rowsPerInsert, const char* label) {
  const std::string path = sqliteFile("baseline");
  const auto batch = makeBatch(kSqliteBatch);
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's locking on the connection, which is possible because this thread alone
  // uses it.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::string sql = std::string("insert into tbl_alarm (") + kColumns + ") values ";
  // Builds one group of 17 marks per row. With 40 rows that makes 680 parameters, below SQLite's
  // traditional default limit of 999.
  for (std::size_t r = 0; r < rowsPerInsert; ++r) {
    sql += r != 0 ? ", " : "";
    sql += "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    // The message belongs to the connection, so it is handed over before the close.
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    sqliteExec(db, "delete from tbl_alarm");
    state.ResumeTiming();
    // One transaction around the whole batch means a single commit, rather than one for each
    // insert.
    sqliteExec(db, "begin");
    int pos = 0;
    // SQLite numbers parameters from 1, hence the increment before use. The position is shared by
    // both lambdas and runs on across the rows of one insert.
    const auto number = [st, &pos](sqlite3_int64 v) { sqlite3_bind_int64(st, ++pos, v); };
    const auto text = [st, &pos](const std::string& s) {
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying. The strings live in the
      // batch, which stays unchanged until after the step that reads them.
      sqlite3_bind_text(st, ++pos, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    };
    for (const fmrecv::JournaledAlarm& j : batch) {
      const fmrecv::StoredAlarm& a = j.alarm;
      number(a.devId);
      number(a.devType);
      number(a.alarmId);
      text(a.alarmName);
      number(a.level);
      number(a.category);
      number(a.alarmType);
      text(a.neFdn);
      text(a.fdn);
      number(a.occurUtc);
      number(a.occurNeTime);
      number(a.occurDst);
      text(a.fieldText);
      text(a.extendInfo);
      text(a.sourceIp);
      sqlite3_bind_text(st, ++pos, "bench-rx", -1, SQLITE_STATIC);
      number(static_cast<sqlite3_int64>(j.seq));
      // Keeps binding until the insert is full: with 40 rows per insert pos reaches 680 at the
      // fortieth row, with one row it reaches 17 every time.
      if (pos < static_cast<int>(rowsPerInsert) * 17) continue;
      pos = 0;
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      // A stepped statement takes no new bindings until it is reset. The old values stay bound and
      // are overwritten by the next rows.
      sqlite3_reset(st);
    }
    sqliteExec(db, "commit");
  }
  // The statement goes first, because sqlite3_close refuses a connection that still has one open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
  state.SetLabel(label);
}

void alarm_writer_sqlite_baseline(benchmark::State& state) {
  sqlitePlainLoop(state, 1, kOneRowLabel);
}
BENCHMARK(alarm_writer_sqlite_baseline)->Name("alarm_writer_sqlite_5k/baseline")->UseRealTime()->Unit(benchmark::kMillisecond);

// Against SQLite's cheapest way to store the rows: what the writer costs beyond SQLite's own work.
void alarm_writer_sqlite_multirow_ours(benchmark::State& state) { sqliteWriter(state, kMultiRowLabel); }
BENCHMARK(alarm_writer_sqlite_multirow_ours)
    ->Name("alarm_writer_sqlite_5k_multirow/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
void alarm_writer_sqlite_multirow_baseline(benchmark::State& state) { sqlitePlainLoop(state, 40, kMultiRowLabel); }
BENCHMARK(alarm_writer_sqlite_multirow_baseline)
    ->Name("alarm_writer_sqlite_5k_multirow/baseline")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- PostgreSQL ----


// A schema of its own for each side, with the alarm tables.
std::string pgSchema(const char* side) {
  const std::string schema = std::string("writer_bench_") + side;
  // The library may call a benchmark function several times while it settles the iteration count.
  // These flags, slot 0 for "ours" and slot 1 for the other side, let the schema be dropped and
  // rebuilt once per process.
  static bool made[2] = {false, false};
  bool& done = made[side[0] == 'o' ? 0 : 1];
  if (!done) {
    SAConnectOptions opts;
    opts.passFile = envText("FM_BENCH_PG_PASSFILE");
    auto conn = SAConnection::Connect(envText("FM_BENCH_PG_URL"), opts);
    // The search path is set before the schema files run, so that their unqualified table names
    // land in this side's schema. Dropping first clears what an earlier run left on the server.
    conn->ExecuteScript("drop schema if exists " + schema + " cascade; create schema " + schema +
                        "; set search_path to " + schema + ";\n" + readSource("db/alarm_schema.sql") +
                        readSource("db/alarm_upgrade.postgresql.sql"));
    done = true;
  }
  return schema;
}

PGconn* pgConnect(const std::string& schema) {
  const std::string url = envText("FM_BENCH_PG_URL"), pass = envText("FM_BENCH_PG_PASSFILE");
  const char* keys[] = {"dbname", "passfile", nullptr};
  const char* values[] = {url.c_str(), pass.c_str(), nullptr};
  // The final 1 lets libpq expand "dbname" as a full connection string, so the whole URL can be
  // passed there. The caller owns the connection and ends it with PQfinish.
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  PQclear(PQexec(conn, ("set search_path to " + schema).c_str()));
  return conn;
}

// Takes over the result and clears it in either case. COPY_IN counts as success because that is
// how the server answers a COPY from stdin it is ready to receive.
bool pgOk(PGconn* conn, PGresult* res, benchmark::State& state) {
  const ExecStatusType st = PQresultStatus(res);
  const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_COPY_IN;
  if (!ok) state.SkipWithError(PQerrorMessage(conn));
  PQclear(res);
  return ok;
}

void alarm_writer_pg_ours(benchmark::State& state) {
  if (envText("FM_BENCH_PG_URL").empty()) {
    state.SkipWithError("no PostgreSQL server (FM_BENCH_PG_URL)");
    return;
  }
  const std::string schema = pgSchema("ours");
  // The writer finds its tables through the prefix "writer_bench_ours.", whereas the cleaner and
  // the baseline rely on the search path.
  writeConfig("DB_URL=" + envText("FM_BENCH_PG_URL") + "\nTABLE_PREFIX=" + schema + ".\nDB_PASSFILE=" +
              envText("FM_BENCH_PG_PASSFILE") + "\n");
  const auto batch = makeBatch(static_cast<std::size_t>(state.range(0)));
  fmrecv::AlarmWriter writer("bench-rx");
  std::string why;
  if (!writer.open(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  PGconn* cleaner = pgConnect(schema);
  for (auto _ : state) {
    state.PauseTiming();
    pgOk(cleaner, PQexec(cleaner, "truncate tbl_alarm"), state);
    state.ResumeTiming();
    const fmrecv::AlarmWriter::Outcome out = writer.write(batch);
    if (!out.committed || out.inserted != batch.size()) {
      state.SkipWithError(("write failed: " + out.error).c_str());
      break;
    }
  }
  PQfinish(cleaner);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
  state.SetLabel("ours=AlarmWriter::write;baseline=libpq COPY loop;goal=1.43");
}
// Wall time is what counts here: the server works in another process, so this one's CPU time would
// miss most of the cost.
BENCHMARK(alarm_writer_pg_ours)->Name("alarm_writer_pg/ours")->Arg(kPgBatch)->UseRealTime()->Unit(benchmark::kMillisecond);

void alarm_writer_pg_baseline(benchmark::State& state) {
  if (envText("FM_BENCH_PG_URL").empty()) {
    state.SkipWithError("no PostgreSQL server (FM_BENCH_PG_URL)");
    return;
  }
  const std::string schema = pgSchema("baseline");
  const auto batch = makeBatch(static_cast<std::size_t>(state.range(0)));
  PGconn* conn = pgConnect(schema);
  const std::string copy = std::string("copy tbl_alarm (") + kColumns + ") from stdin";
  // One buffer serves every row. A formatted row must stay below 8192 bytes, because snprintf
  // returns the full length even when it cuts the text, and that length is what gets sent.
  std::vector<char> line(8192);
  for (auto _ : state) {
    state.PauseTiming();
    pgOk(conn, PQexec(conn, "truncate tbl_alarm"), state);
    state.ResumeTiming();
    // Once the COPY is accepted, the connection takes only row data until PQputCopyEnd.
    if (!pgOk(conn, PQexec(conn, "begin"), state) || !pgOk(conn, PQexec(conn, copy.c_str()), state)) break;
    for (const fmrecv::JournaledAlarm& j : batch) {
      const fmrecv::StoredAlarm& a = j.alarm;
      const int n = std::snprintf(line.data(), line.size(),
                                  "%u\t%u\t%u\t%s\t%d\t%d\t%d\t%s\t%s\t%ld\t%ld\t%ld\t%s\t%s\t%s\tbench-rx\t%llu\n",
                                  a.devId, a.devType, a.alarmId, a.alarmName.c_str(), a.level, a.category, a.alarmType,
                                  a.neFdn.c_str(), a.fdn.c_str(), a.occurUtc, a.occurNeTime, a.occurDst,
                                  a.fieldText.c_str(), a.extendInfo.c_str(), a.sourceIp.c_str(),
                                  static_cast<unsigned long long>(j.seq));
      PQputCopyData(conn, line.data(), n);
    }
    // A null message ends the COPY normally; a text here would make the server abort it.
    PQputCopyEnd(conn, nullptr);
    // The COPY's own outcome arrives first. The results must then be read until null before the
    // connection accepts the commit.
    pgOk(conn, PQgetResult(conn), state);
    while (PGresult* more = PQgetResult(conn)) PQclear(more);
    pgOk(conn, PQexec(conn, "commit"), state);
  }
  PQfinish(conn);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
  state.SetLabel("ours=AlarmWriter::write;baseline=libpq COPY loop;goal=1.43");
}
BENCHMARK(alarm_writer_pg_baseline)->Name("alarm_writer_pg/baseline")->Arg(kPgBatch)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Comes before Initialize, which removes the flags it recognises from argv, so a rerun can still
  // be given the full command line.
  if (!benchPgReadyOrRerun(argc, argv, "alarm_writer_bench")) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing after the figures have been
  // printed.
  std::filesystem::remove_all(benchRoot(), ignored);
  return 0;
}
