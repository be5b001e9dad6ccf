// Time of network elements from their zone records, and the server's daylight saving.
#include <time.h>

#include <cstdlib>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/ne_time.h"
#include "commdb_connection.h"

namespace {

// The server's offset from UTC at `utc` in seconds, and whether daylight saving is in force.
long serverOffsetSeconds(long utc, bool& inDst) {
  const time_t t = static_cast<time_t>(utc);
  struct tm local {};
  localtime_r(&t, &local);
  inDst = local.tm_isdst > 0;
  return local.tm_gmtoff;
}

// The daylight-saving minutes of a server offset: the part beyond the zone's standard offset
// (`timezone`, set by the conversion that produced `offset`).
long serverDstMinutes(long offset, bool inDst) { return inDst ? (offset + timezone) / 60 : 0; }

struct Zone {
  long zoneMinutes;
  long dstMinutes;
};

// The zone table is read once per database configuration (it is asked for every alarm) and
// again after KtFMTimeCondMgr::reload().
struct ZoneCache {
  std::shared_mutex lock;  // shared for the lookups of the receive threads, alone to (re)load
  std::string config;  // fmdb.cfg the table was read under
  std::string rootEnv;  // OVIX_ROOT that `config` was derived from
  bool loaded = false;
  std::map<std::string, Zone> zones;
};

ZoneCache& cache() {
  static auto* c = new ZoneCache;
  return *c;
}

}  // namespace

Ovixfm::KtFMTimeCondMgr* Ovixfm::KtFMTimeCondMgr::instance() {
  static auto* mgr = new KtFMTimeCondMgr;
  return mgr;
}

void Ovixfm::KtFMTimeCondMgr::reload() {
  ZoneCache& c = cache();
  std::unique_lock<std::shared_mutex> g(c.lock);
  c.loaded = false;
  c.zones.clear();
}

int Ovixfm::KtFMTimeCondMgr::GetNECurrentTime(const std::string& neFdn, long utcTime, CMOTimeInfo& info) {
  bool found = false;
  Zone zone{0, 0};
  if (!neFdn.empty()) {
    ZoneCache& c = cache();
    // The file name follows from OVIX_ROOT alone: derive it again only when that changes, not
    // for every alarm.
    const char* env = std::getenv("OVIX_ROOT");
    const char* rootEnv = env != nullptr ? env : "";
    std::shared_lock<std::shared_mutex> reading(c.lock);
    if (!c.loaded || c.rootEnv != rootEnv) {
      reading.unlock();
      std::unique_lock<std::shared_mutex> g(c.lock);
      if (!c.loaded || c.rootEnv != rootEnv) {
        const std::string config = Ovixfmdb::DBSettings::configFile();
        c.rootEnv = rootEnv;
        if (!c.loaded || c.config != config) {
          std::map<std::string, Zone> zones;
          c.loaded = commdb::query(
              "select NEFDN, ZoneMinutes, DstMinutes from %stbl_ne_timezone", [](SACommand&) {},
              [&](SACommand& cmd) {
                zones.emplace(cmd.Field("NEFDN").asString(),
                              Zone{cmd.Field("ZoneMinutes").asLong(), cmd.Field("DstMinutes").asLong()});
              });
          c.zones.swap(zones);
          c.config = config;
        }
      }
      g.unlock();
      reading.lock();
    }
    auto it = c.zones.find(neFdn);
    if (it != c.zones.end()) {
      zone = it->second;
      found = true;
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
