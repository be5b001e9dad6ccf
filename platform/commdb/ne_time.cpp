// Time of network elements from their zone records, and the server's daylight saving.
#include <time.h>

#include <cstdlib>

#include <map>
#include <atomic>
#include <memory>
#include <mutex>

#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ne_time.h"
#include "fm_trapfaultapi/platform/ovix_time.h"
#include "commdb_connection.h"

namespace {

// The server's offset from UTC at `utc` in seconds, and whether daylight saving is in force:
// from the platform's zone (no process-wide lock, as of the last OVIX_TIME::reloadZone()).
long serverOffsetSeconds(long utc, bool& inDst) {
  std::tm local{};
  if (!OVIX_TIME::localTime(utc, local)) {
    const time_t t = static_cast<time_t>(utc);
    localtime_r(&t, &local);
  }
  inDst = local.tm_isdst > 0;
  return local.tm_gmtoff;
}

// The daylight-saving minutes of a server offset: the part beyond the zone's standard offset.
long serverDstMinutes(long offset, bool inDst) {
  return inDst ? (offset - OVIX_TIME::standardOffsetMinutes() * 60) / 60 : 0;
}

using Ovixfm::NEZone;
using Ovixfm::NEZoneTable;

// The zone table is read once per database configuration (it is asked for every alarm) and
// again after KtFMTimeCondMgr::reload(), unless the caller gave one (useZoneTable). Each thread
// keeps the table it last took and takes the current one only when the generation moved: the
// lookups of many threads share no lock.
struct ZoneTable {
  std::string config;   // fmdb.cfg the table was read under
  std::string rootEnv;  // OVIX_ROOT that `config` was derived from
  bool given = false;   // from useZoneTable: valid whatever OVIX_ROOT says
  std::shared_ptr<const NEZoneTable> zones;
};

struct ZoneCache {
  std::mutex lock;                          // to read the table and to replace `table`
  std::shared_ptr<const ZoneTable> table;  // null: not read (or the read failed)
  std::atomic<std::uint64_t> generation{1};  // raised whenever `table` changes
};

ZoneCache& cache() {
  static auto* c = new ZoneCache;
  return *c;
}

bool readZones(NEZoneTable& out, std::string* why) {
  return commdb::query(
      "select NEFDN, ZoneMinutes, DstMinutes from %stbl_ne_timezone", [](SACommand&) {},
      [&](SACommand& cmd) {
        out.emplace(cmd.Field("NEFDN").asString(), NEZone{cmd.Field("ZoneMinutes").asLong(), cmd.Field("DstMinutes").asLong()});
      },
      why);
}

bool usable(const ZoneTable& t, const char* rootEnv) { return t.given || t.rootEnv == rootEnv; }

// The table for OVIX_ROOT `rootEnv`, read when missing; null when it cannot be read. The
// calling thread's copy of the pointer keeps it alive (no shared count touched per call).
const ZoneTable* currentTable(const char* rootEnv) {
  struct Seen {
    std::uint64_t generation = 0;
    std::shared_ptr<const ZoneTable> table;
  };
  static thread_local Seen seen;
  ZoneCache& c = cache();
  if (seen.generation == c.generation.load(std::memory_order_acquire) && seen.table && usable(*seen.table, rootEnv)) {
    return seen.table.get();
  }
  std::lock_guard<std::mutex> g(c.lock);
  if (!c.table || !usable(*c.table, rootEnv)) {
    // The file name follows from OVIX_ROOT alone: derive it again only when that changes, not
    // for every alarm.
    auto fresh = std::make_shared<ZoneTable>();
    fresh->config = Ovixfmdb::DBSettings::configFile();
    fresh->rootEnv = rootEnv;
    bool loaded = true;
    if (c.table && c.table->config == fresh->config) {
      fresh->zones = c.table->zones;
    } else {
      auto zones = std::make_shared<NEZoneTable>();
      loaded = readZones(*zones, nullptr);
      fresh->zones = std::move(zones);
    }
    c.table = loaded ? std::shared_ptr<const ZoneTable>(std::move(fresh)) : nullptr;
    c.generation.fetch_add(1, std::memory_order_acq_rel);
  }
  seen.table = c.table;
  seen.generation = c.generation.load(std::memory_order_acquire);
  return seen.table.get();
}

}  // namespace

Ovixfm::KtFMTimeCondMgr* Ovixfm::KtFMTimeCondMgr::instance() {
  static auto* mgr = new KtFMTimeCondMgr;
  return mgr;
}

void Ovixfm::KtFMTimeCondMgr::reload() { useZoneTable(nullptr); }

void Ovixfm::KtFMTimeCondMgr::useZoneTable(std::shared_ptr<const NEZoneTable> table) {
  std::shared_ptr<const ZoneTable> given;
  if (table) {
    auto t = std::make_shared<ZoneTable>();
    t->given = true;
    t->zones = std::move(table);
    given = std::move(t);
  }
  ZoneCache& c = cache();
  std::lock_guard<std::mutex> g(c.lock);
  c.table = std::move(given);
  c.generation.fetch_add(1, std::memory_order_acq_rel);
}

bool Ovixfm::KtFMTimeCondMgr::ReadZoneTable(NEZoneTable& out, std::string& why) { return readZones(out, &why); }

int Ovixfm::KtFMTimeCondMgr::GetNECurrentTime(const std::string& neFdn, long utcTime, CMOTimeInfo& info) {
  bool found = false;
  NEZone zone;
  if (!neFdn.empty()) {
    const char* env = VokRootEnvironment();
    if (const ZoneTable* table = currentTable(env != nullptr ? env : "")) {
      auto it = table->zones->find(neFdn);
      if (it != table->zones->end()) {
        zone = it->second;
        found = true;
      }
    }
  }
  if (found) {
    info.neTime = utcTime + (zone.zoneMinutes + zone.dstMinutes) * 60;
    info.dstOffset = zone.dstMinutes;
    return 0;
  }
  bool inDst = false;
  const long offset = serverOffsetSeconds(utcTime, inDst);
  info.neTime = utcTime + offset;
  info.dstOffset = serverDstMinutes(offset, inDst);  // one local-time conversion, not two
  return -1;
}

long Ovixfm::KtFMTimeUtil::GetSvrCurrentDstOffset(long utcTime) {
  bool inDst = false;
  const long offset = serverOffsetSeconds(utcTime, inDst);
  return serverDstMinutes(offset, inDst);
}

long Ovixfm::KtFMTimeUtil::HabuDstOffset(long neOffset, long /*svrOffset*/) { return neOffset; }
