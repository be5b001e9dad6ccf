// The receiver's device snapshot: reading 100,000 devices and their NE zones whole
// (readDeviceSnapshot, through the platform's pool and SQL client) against a plain client loop
// reading the same rows into the same maps (sqlite3 prepared select; libpq select), on SQLite and
// PostgreSQL; and the device lookup a trap pays, in the snapshot, against the per-thread cache
// lookup it replaces (the cache filled, every sender cached: its cheapest case).
// PostgreSQL: FM_BENCH_PG_URL / FM_BENCH_PG_PASSFILE name a server, else the program runs itself
// again beside a throwaway one; FM_BENCH_PG=off leaves PostgreSQL out.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_pg.h"
#include "bench_root.h"
#include "device_snapshot.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/sqlclient.h"

namespace {

// Both loaders check their map sizes against this count, so every generated address and NE FDN has
// to be distinct.
constexpr int kDevices = 100000;
// Must stay a power of two, because the lookup loops wrap their index with a mask of kSenders - 1.
constexpr int kSenders = 1024;  // distinct source addresses of a storm, looked up in turn

// A file that cannot be opened gives an empty string, not an error.
std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(FM_SOURCE_DIR) + "/" + relative);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string address(int i) {
  return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
}

// Uses the same number as the DevID that fillTables binds, so device i and zone i share one key.
std::string neFdn(int i) { return "NE=" + std::to_string(1000 + i); }

// The device and zone tables of `conn` (with `prefix`) filled with kDevices rows each.
void fillTables(SAConnection& conn, const std::string& prefix) {
  // All 200,000 inserts share one transaction, so its commit is paid for once.
  conn.Begin();
  // The prefix goes into the SQL text because a table name cannot be a bound parameter. Each
  // command is built once and only its values change from row to row.
  SACommand dev(&conn, "insert into " + prefix + "tbl_comm_device (DevID, DevType, FDN, SourceIP) values (?, ?, ?, ?)");
  SACommand zone(&conn, "insert into " + prefix + "tbl_ne_timezone (NEFDN, ZoneMinutes, DstMinutes) values (?, ?, ?)");
  for (int i = 0; i < kDevices; ++i) {
    dev.bind(1, 1000 + i).bind(2, 12 + i % 8).bind(3, neFdn(i)).bind(4, address(i));
    dev.Execute();
    // Offsets run from -720 to 660 minutes in steps of an hour, and even rows get 60 minutes of
    // DST. Row 5 gets (5 - 12) * 60 = -420 and 0.
    zone.bind(1, neFdn(i)).bind(2, (i % 24 - 12) * 60).bind(3, i % 2 == 0 ? 60 : 0);
    zone.Execute();
  }
  conn.Commit();
}

// What both sides build: the devices by address and the zones by NE FDN.
struct Maps {
  std::unordered_map<std::string, fmrecv::DeviceEntry> devices;
  Ovixfm::NEZoneTable zones;
};

// The baselines read columns by position, so the select order must match their indexes. Their
// emplace keeps the first row of a key, so with this ordering an address held by two devices would
// go to the lower DevID.
const char kDeviceQuery[] = "select DevID, DevType, FDN, SourceIP from %stbl_comm_device order by DevID";
const char kZoneQuery[] = "select NEFDN, ZoneMinutes, DstMinutes from %stbl_ne_timezone";

// Replaces the first "%s", which must be present: without it find gives npos and replace throws.
// An empty prefix just removes the marker.
std::string withPrefix(const char* sql, const std::string& prefix) {
  std::string out(sql);
  out.replace(out.find("%s"), 2, prefix);
  return out;
}

// Shared by the SQLite and PostgreSQL cases, which differ only in the configuration text. Setup
// stays before the loop, so only readDeviceSnapshot and the size check are timed.
void ours(benchmark::State& state, const std::string& fmdbConfig, const char* label) {
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the database singleton is shut down and the first read follows.
  std::ofstream(benchRoot() + "etc/conf/fmdb.cfg") << fmdbConfig;
  Ovixfmdb::CDBMaintain::instance()->Shutdown();
  // One snapshot serves all iterations, while the baselines build and destroy a new Maps in each
  // pass.
  fmrecv::DeviceSnapshot s;
  std::string why;
  for (auto _ : state) {
    if (!fmrecv::readDeviceSnapshot(s, why)) {
      // SkipWithError only marks the run as failed; the loop still has to be left by hand.
      state.SkipWithError(why.c_str());
      break;
    }
    // A partial load would look fast, so a wrong row count fails the run instead of giving a time.
    if (s.bySource.size() != kDevices || s.zones->size() != kDevices) {
      state.SkipWithError("not every row read");
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  // The rate counts devices only, although each iteration reads as many zone rows as well.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDevices);
  state.SetLabel(label);
}

// ---- SQLite ----

const char kSqliteLabel[] = "ours=readDeviceSnapshot;baseline=sqlite3 prepared select loop;goal=1.5";

// The benchmark library may call a benchmark function several times with different iteration
// counts; the function static makes the file once, for whichever side asks first.
const std::string& sqliteFile() {
  static const std::string path = [] {
    const std::string p = benchRoot() + "var/db/devices.sqlite";
    SAConnectOptions opts;
    opts.createIfMissing = true;
    auto conn = SAConnection::Connect("sqlite:" + p, opts);
    conn->ExecuteScript(readSource("db/commdb_schema.sql"));
    fillTables(*conn, "");
    return p;
  }();
  return path;
}

void device_snapshot_sqlite_ours(benchmark::State& state) {
  ours(state, "DB_URL=sqlite:" + sqliteFile() + "\n", kSqliteLabel);
}
BENCHMARK(device_snapshot_sqlite_ours)->Name("device_snapshot_load_sqlite_100k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

void device_snapshot_sqlite_baseline(benchmark::State& state) {
  sqlite3* db = nullptr;
  // The connection is opened outside the timed loop and used by this thread alone, which is what
  // SQLITE_OPEN_NOMUTEX requires.
  sqlite3_open_v2(sqliteFile().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  const std::string devSql = withPrefix(kDeviceQuery, ""), zoneSql = withPrefix(kZoneQuery, "");
  const auto text = [](sqlite3_stmt* st, int i) {
    // SQLite owns the column text only until the next step or finalize, so it is copied here.
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
  };
  for (auto _ : state) {
    Maps m;
    sqlite3_stmt* st = nullptr;
    // Preparing inside the loop makes statement compilation part of every timed pass.
    sqlite3_prepare_v2(db, devSql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      m.devices.emplace(text(st, 3), fmrecv::DeviceEntry{static_cast<unsigned>(sqlite3_column_int64(st, 0)),
                                                         static_cast<unsigned>(sqlite3_column_int64(st, 1)), text(st, 2)});
    }
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, zoneSql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      m.zones.emplace(text(st, 0), Ovixfm::NEZone{static_cast<long>(sqlite3_column_int64(st, 1)),
                                                  static_cast<long>(sqlite3_column_int64(st, 2))});
    }
    sqlite3_finalize(st);
    if (m.devices.size() != kDevices || m.zones.size() != kDevices) {
      state.SkipWithError("not every row read");
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  // Both statements are finalized by now, also after the break; sqlite3_close refuses a connection
  // that still has open ones.
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDevices);
  state.SetLabel(kSqliteLabel);
}
BENCHMARK(device_snapshot_sqlite_baseline)->Name("device_snapshot_load_sqlite_100k/baseline")->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- PostgreSQL ----

const char kPgLabel[] = "ours=readDeviceSnapshot;baseline=libpq select loop;goal=1.5";
const char kPgSchema[] = "device_snapshot_bench";

// On false the run is already marked as skipped, and the caller must return without entering its
// loop. The schema is filled once for both PostgreSQL benchmarks.
bool pgReady(benchmark::State& state) {
  if (benchEnv("FM_BENCH_PG_URL").empty()) {
    state.SkipWithError("no PostgreSQL server (FM_BENCH_PG_URL)");
    return false;
  }
  static const bool filled = [] {
    SAConnectOptions opts;
    opts.passFile = benchEnv("FM_BENCH_PG_PASSFILE");
    auto conn = SAConnection::Connect(benchEnv("FM_BENCH_PG_URL"), opts);
    // Dropping first clears what an earlier run left. The search_path puts unqualified names of
    // the script into this schema, but it holds for this session only, so the other connections
    // name the tables with the "device_snapshot_bench." prefix.
    conn->ExecuteScript(std::string("drop schema if exists ") + kPgSchema + " cascade; create schema " + kPgSchema +
                        "; set search_path to " + kPgSchema + ";\n" + readSource("db/commdb_schema.sql"));
    fillTables(*conn, std::string(kPgSchema) + ".");
    return true;
  }();
  return filled;
}

void device_snapshot_pg_ours(benchmark::State& state) {
  if (!pgReady(state)) return;
  ours(state,
       "DB_URL=" + benchEnv("FM_BENCH_PG_URL") + "\nTABLE_PREFIX=" + kPgSchema + ".\nDB_PASSFILE=" +
           benchEnv("FM_BENCH_PG_PASSFILE") + "\n",
       kPgLabel);
}
// Wall time is used because waiting for the server would not show in this thread's CPU time.
BENCHMARK(device_snapshot_pg_ours)->Name("device_snapshot_load_pg_100k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

void device_snapshot_pg_baseline(benchmark::State& state) {
  if (!pgReady(state)) return;
  const std::string url = benchEnv("FM_BENCH_PG_URL"), pass = benchEnv("FM_BENCH_PG_PASSFILE");
  const char* keys[] = {"dbname", "passfile", nullptr};
  const char* values[] = {url.c_str(), pass.c_str(), nullptr};
  // The last argument, 1, lets libpq expand the "dbname" value as a full connection string, so a
  // URL can be passed there.
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  const std::string prefix = std::string(kPgSchema) + ".";
  const std::string devSql = withPrefix(kDeviceQuery, prefix), zoneSql = withPrefix(kZoneQuery, prefix);
  const auto text = [](PGresult* r, int row, int col) {
    return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
  };
  for (auto _ : state) {
    Maps m;
    // PQexec holds the whole result in client memory before the loop starts, with values as text,
    // hence the strtoul calls. A failed query has no tuples, so the size check below catches it.
    PGresult* r = PQexec(conn, devSql.c_str());
    for (int i = 0, n = PQntuples(r); i < n; ++i) {
      m.devices.emplace(text(r, i, 3),
                        fmrecv::DeviceEntry{static_cast<unsigned>(std::strtoul(PQgetvalue(r, i, 0), nullptr, 10)),
                                            static_cast<unsigned>(std::strtoul(PQgetvalue(r, i, 1), nullptr, 10)),
                                            text(r, i, 2)});
    }
    // The values point into the result, so it is cleared only after the maps hold their copies.
    PQclear(r);
    r = PQexec(conn, zoneSql.c_str());
    for (int i = 0, n = PQntuples(r); i < n; ++i) {
      m.zones.emplace(text(r, i, 0), Ovixfm::NEZone{std::strtol(PQgetvalue(r, i, 1), nullptr, 10),
                                                    std::strtol(PQgetvalue(r, i, 2), nullptr, 10)});
    }
    PQclear(r);
    if (m.devices.size() != kDevices || m.zones.size() != kDevices) {
      state.SkipWithError(PQerrorMessage(conn));
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  PQfinish(conn);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDevices);
  state.SetLabel(kPgLabel);
}
BENCHMARK(device_snapshot_pg_baseline)->Name("device_snapshot_load_pg_100k/baseline")->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the lookup per trap ----

const char kLookupLabel[] = "ours=DeviceSnapshot::find;baseline=per-thread device cache lookup;goal=1.1";

// The senders of a storm, as the receive loop hands their address texts over.
const std::vector<std::string>& senders() {
  static const std::vector<std::string> s = [] {
    std::vector<std::string> out;
    // The step is 100000 / 1024 = 97, so the last sender is device 1023 * 97 = 99231: all are
    // known devices, spread over nearly the whole table.
    for (int i = 0; i < kSenders; ++i) out.push_back(address(i * (kDevices / kSenders)));
    return out;
  }();
  return s;
}

// What the dispatch takes of the device: known, type, id and the NE FDN copied into the
// thread's context.
struct Context {
  unsigned int devId = 0, devType = 0;
  std::string neFdn;
};

void device_lookup_ours(benchmark::State& state) {
  auto snapshot = std::make_shared<fmrecv::DeviceSnapshot>();
  for (int i = 0; i < kDevices; ++i) snapshot->addDevice(address(i), fmrecv::DeviceEntry{1000u + i, 12, neFdn(i)});
  std::shared_ptr<const fmrecv::DeviceSnapshot> published = snapshot;
  // Static and thread_local as in the baseline, so both sides pay the same access cost, and neFdn
  // can reuse its capacity between lookups.
  static thread_local Context ctx;
  const auto& from = senders();
  std::size_t next = 0;
  for (auto _ : state) {
    const fmrecv::DeviceEntry* dev = published->find(from[next]);
    // Wraps without a division: (1023 + 1) & 1023 is 0.
    next = (next + 1) & (kSenders - 1);
    ctx.devId = dev != nullptr ? dev->devId : 0;
    ctx.devType = dev != nullptr ? dev->devType : 0;
    if (dev != nullptr) ctx.neFdn.assign(dev->neFdn);
    benchmark::DoNotOptimize(ctx);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(kLookupLabel);
}
BENCHMARK(device_lookup_ours)->Name("device_lookup_per_trap/ours");

// The cache each receive thread kept before: the receiver it belongs to, the reload generation
// of each entry, every sender cached (no database asked).
struct CachedDevice {
  // False stands for a sender cached as having no device; the lookup then gives it zero ids.
  bool known = false;
  unsigned int devId = 0, devType = 0;
  std::string neFdn;
  // An entry counts only while this equals the current generation; otherwise the lookup treats it
  // as a miss.
  unsigned generation = 0;
};
struct DeviceCache {
  std::uint64_t owner = 0;
  std::unordered_map<std::string, CachedDevice> devices;
};

void device_lookup_baseline(benchmark::State& state) {
  static thread_local DeviceCache cache;
  static thread_local Context ctx;
  const std::uint64_t instance = 1;
  const unsigned generation = 3;
  cache.owner = instance;
  // The cache outlives a call of this function, so it is emptied before being filled again.
  cache.devices.clear();
  for (int i = 0; i < kDevices; ++i) {
    cache.devices.emplace(address(i), CachedDevice{true, 1000u + i, 12, neFdn(i), generation});
  }
  const auto& from = senders();
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& ip = from[next];
    next = (next + 1) & (kSenders - 1);
    const CachedDevice* dev = nullptr;
    // The owner and every entry were set from the same constants, so both checks pass each time:
    // the loop pays for the comparisons but never for a miss.
    if (cache.owner == instance) {
      auto it = cache.devices.find(ip);
      if (it != cache.devices.end() && it->second.generation == generation) dev = &it->second;
    }
    ctx.devId = dev != nullptr && dev->known ? dev->devId : 0;
    ctx.devType = dev != nullptr && dev->known ? dev->devType : 0;
    if (dev != nullptr) ctx.neFdn.assign(dev->neFdn);
    benchmark::DoNotOptimize(ctx);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(kLookupLabel);
}
BENCHMARK(device_lookup_baseline)->Name("device_lookup_per_trap/baseline");

}  // namespace

int main(int argc, char** argv) {
  // Has to come before Initialize, which removes its own flags from argv: the rerun passes argv on
  // and would lose them.
  if (!benchPgReadyOrRerun(argc, argv, "device_snapshot_bench")) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Shut down before the root is removed, because the SQLite file and the configuration lie under
  // it.
  Ovixfmdb::CDBMaintain::instance()->Shutdown();
  std::error_code ignored;
  // The error_code form does not throw, so a failed cleanup leaves the exit code at 0.
  std::filesystem::remove_all(benchRoot(), ignored);
  return 0;
}
