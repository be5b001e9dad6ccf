// Time of network elements from their zone records, and the server's daylight saving.
#include <time.h>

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

}  // namespace

Ovixfm::KtFMTimeCondMgr* Ovixfm::KtFMTimeCondMgr::instance() {
  static auto* mgr = new KtFMTimeCondMgr;
  return mgr;
}

int Ovixfm::KtFMTimeCondMgr::GetNECurrentTime(const std::string& neFdn, long utcTime, CMOTimeInfo& info) {
  bool found = false;
  long zone = 0, dst = 0;
  if (!neFdn.empty()) {
    commdb::query(
        "select ZoneMinutes, DstMinutes from %stbl_ne_timezone where NEFDN = ?",
        [&](SACommand& cmd) { cmd.bind(1, neFdn); },
        [&](SACommand& cmd) {
          if (found) return;
          zone = cmd.Field("ZoneMinutes").asLong();
          dst = cmd.Field("DstMinutes").asLong();
          found = true;
        });
  }
  if (found) {
    info.neTime = utcTime + (zone + dst) * 60;
    info.dstOffset = dst;
    return 0;
  }
  bool inDst = false;
  info.neTime = utcTime + serverOffsetSeconds(utcTime, inDst);
  info.dstOffset = KtFMTimeUtil::GetSvrCurrentDstOffset(utcTime);
  return -1;
}

long Ovixfm::KtFMTimeUtil::GetSvrCurrentDstOffset(long utcTime) {
  bool inDst = false;
  const long offset = serverOffsetSeconds(utcTime, inDst);
  if (!inDst) return 0;
  tzset();
  // Daylight saving is the part of the offset beyond the zone's standard offset.
  return (offset + timezone) / 60;
}

long Ovixfm::KtFMTimeUtil::HabuDstOffset(long neOffset, long /*svrOffset*/) { return neOffset; }
