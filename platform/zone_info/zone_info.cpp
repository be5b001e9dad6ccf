// Range rules of the zone record.
#include "fm_trapfaultapi/platform/zone_info.h"

namespace {

// Judges a zone record by inclusive ranges alone, looking at its two daylight rules when a
// daylight offset is set.
bool within(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

bool ruleValid(const CZoneRule& r) {
  if (!within(r.daylightType, 0, 1)) return false;
  // Type 0 needs a day from 1 to 31; type 1 takes 0 as well.
  const int32_t firstDay = r.daylightType == 0 ? 1 : 0;
  return within(r.month, 1, 12) && within(r.weekOfMonth, 1, 5) && within(r.dayOfWeek, 0, 6) &&
         within(r.day, firstDay, 31) && within(r.hour, 0, 23) && within(r.minute, 0, 59) &&
         within(r.second, 0, 59);
}

}  // namespace

bool CZoneInfo::CheckSelfValid() const {
  if (!within(zoneValue, -720, 840)) return false;
  if (daylightValue == 0) return true;
  return within(daylightValue, -240, 240) && ruleValid(firstRule) && ruleValid(secondRule);
}
