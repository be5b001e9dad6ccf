// Zone information: the ASN.1 message form <-> the common database's record.
#include "fm_trapfaultapi/platform/zone_info.h"
#include "fm_trapfaultapi/time/asn_fields.h"
#include "fm_trapfaultapi/time/time_fields.h"

namespace {

// The record keeps week of month and day of week right after integer 1; the ASN.1 rule keeps
// them after integer 5.
bool readRule(const AsnDayLightRuleStruc& a, CZoneRule& r) {
  return fm_time::readInt(a.integer1, r.month) && fm_time::readInt(a.weekOfMonth, r.weekOfMonth) &&
         fm_time::readInt(a.dayOfWeek, r.dayOfWeek) && fm_time::readInt(a.integer2, r.day) &&
         fm_time::readInt(a.integer3, r.hour) && fm_time::readInt(a.integer4, r.minute) &&
         fm_time::readInt(a.integer5, r.second) && fm_time::readInt(a.daylightType, r.daylightType);
}

void writeRule(const CZoneRule& r, AsnDayLightRuleStruc& a) {
  a.integer1 = r.month;
  a.integer2 = r.day;
  a.integer3 = r.hour;
  a.integer4 = r.minute;
  a.integer5 = r.second;
  a.weekOfMonth = AsnZoneWeekOfMonth(r.weekOfMonth);
  a.dayOfWeek = AsnZoneDayOfWeek(r.dayOfWeek);
  a.daylightType = AsnZoneDayLightType(r.daylightType);
}

}  // namespace

bool DalvTools::ConvertZoneInfoAsnToStruct(AsnEmsIfZoneInfo& source, CZoneInfo& target) {
  int zone = 0;
  if (!fm_time::readInt(source.zoneValue, zone)) return false;  // too large: nothing written
  target.zoneValue = zone;
  int daylight = 0;
  if (source.daylightSavingValue == nullptr) return true;
  if (!fm_time::readInt(*source.daylightSavingValue, daylight)) return false;
  if (daylight == 0) return true;
  if (source.firstRule == nullptr || source.secondRule == nullptr) return false;
  // Read whole before writing, so an unreadable component leaves positions 2 to 18 as they were.
  CZoneInfo read = target;
  read.daylightValue = daylight;
  if (!readRule(*source.firstRule, read.firstRule) || !readRule(*source.secondRule, read.secondRule)) {
    return false;
  }
  target = read;
  return target.CheckSelfValid();
}

void DalvTools::ConvertZoneInfoStructToAsn(CZoneInfo& source, AsnEmsIfZoneInfo& target) {
  target.zoneValue = source.zoneValue;
  if (source.daylightValue == 0) return;  // optional components keep what they hold
  if (target.daylightSavingValue == nullptr) target.daylightSavingValue = new AsnInt();
  *target.daylightSavingValue = source.daylightValue;
  if (target.firstRule == nullptr) target.firstRule = new AsnDayLightRuleStruc();
  writeRule(source.firstRule, *target.firstRule);
  if (target.secondRule == nullptr) target.secondRule = new AsnDayLightRuleStruc();
  writeRule(source.secondRule, *target.secondRule);
}
