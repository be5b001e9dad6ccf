// Time of network elements and the server's daylight saving (part of the common database
// component: the NE zones are a table of the alarm database).
//
// Table tbl_ne_timezone: NEFDN (text), ZoneMinutes (minutes east of UTC, standard time),
// DstMinutes (daylight-saving offset in minutes now in force for the element, 0 for none).
// An element's local time is UTC + ZoneMinutes + DstMinutes. An element without a row keeps the
// server's own zone and daylight saving. The table is read once and kept (see reload()), or
// given whole by the caller (useZoneTable()).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "fm_trapfaultapi/platform/export.h"

namespace Ovixfm {

// The time of a network element at one instant.
struct CMOTimeInfo {
  long neTime = 0;     // the NE's local time, as seconds since 1970-01-01 00:00 of its clock
  long dstOffset = 0;  // the NE's daylight-saving offset then, minutes
};

// One row of tbl_ne_timezone.
struct NEZone {
  long zoneMinutes = 0;
  long dstMinutes = 0;
  bool operator==(const NEZone& o) const { return zoneMinutes == o.zoneMinutes && dstMinutes == o.dstMinutes; }
};
using NEZoneTable = std::unordered_map<std::string, NEZone>;  // by NEFDN

// Time of network elements, from the table of NE zones (see KtFMTimeCondMgr in
// platform/commdb/ne_time.cpp for the table and the rules).
class OVIX_API KtFMTimeCondMgr {
public:
  static KtFMTimeCondMgr* instance();
  // Fills `info` for the NE named `neFdn` at `utcTime`; 0 when the NE has a zone record, -1
  // when it has none (then the server's own zone and daylight saving are used).
  int GetNECurrentTime(const std::string& neFdn, long utcTime, CMOTimeInfo& info);
  // The zone table is read on first need and kept; reload() makes the next call read it again.
  void reload();
  // From now on GetNECurrentTime answers from `table` alone and never asks the database (for a
  // caller that keeps its own copy of the zones, such as a receive path that must not wait for
  // a database); a later call replaces it at once. Null, or reload(), goes back to reading the
  // database on the next need.
  void useZoneTable(std::shared_ptr<const NEZoneTable> table);
  // Reads the whole zone table from the database: true with `out` filled, false with the
  // database's reason in `why` (no run-log line).
  static bool ReadZoneTable(NEZoneTable& out, std::string& why);

private:
  KtFMTimeCondMgr() = default;
};

class OVIX_API KtFMTimeUtil {
public:
  // The server's daylight-saving offset in minutes at `utcTime` (0 outside daylight saving).
  static long GetSvrCurrentDstOffset(long utcTime);
  // The daylight-saving value stored with an alarm: the element's own offset, since the alarm's
  // NE time was computed with it; the server's offset is used only for an element without a
  // zone record, which GetNECurrentTime reports with the server's offset already.
  static long HabuDstOffset(long neOffset, long svrOffset);
};

}  // namespace Ovixfm
