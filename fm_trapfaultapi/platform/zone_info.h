// Zone and daylight-saving rules of a network element, as the common database keeps them
// (component ovix_platform_zone_info).
#pragma once

#include <cstdint>

#include "fm_trapfaultapi/platform/export.h"

// One daylight-saving rule: the moment daylight saving starts (first rule) or ends (second rule)
// in the element's local time, on a fixed date (daylightType 0: month and day) or on a weekday
// of a week of the month (daylightType 1: month, weekOfMonth 1-5 with 5 = the last,
// dayOfWeek 0 = Sunday .. 6 = Saturday).
struct OVIX_API CZoneRule {
  int32_t month = 0;        // 1-12
  int32_t weekOfMonth = 0;  // 1-5
  int32_t dayOfWeek = 0;    // 0-6
  int32_t day = 0;          // 1-31 for a fixed date, else 0-31 (not used)
  int32_t hour = 0;         // 0-23
  int32_t minute = 0;       // 0-59
  int32_t second = 0;       // 0-59
  int32_t daylightType = 0; // 0 fixed date, 1 weekday of a week of the month
};

// Eighteen 32-bit integers: the zone value, the daylight-saving value, then the two rules.
struct OVIX_API CZoneInfo {
  int32_t zoneValue = 0;       // minutes east of UTC, standard time: -720 .. 840
  int32_t daylightValue = 0;   // minutes added while daylight saving holds; 0 = none
  CZoneRule firstRule;         // daylight saving starts
  CZoneRule secondRule;        // daylight saving ends

  // Valid when the zone value lies within -720 .. 840 and either daylightValue is 0 (the rules
  // are then not looked at) or it lies within -240 .. 240 and both rules hold their ranges:
  // month 1-12, weekOfMonth 1-5, dayOfWeek 0-6, hour 0-23, minute 0-59, second 0-59,
  // daylightType 0 or 1, day 1-31 for a fixed date (0-31 otherwise).
  bool CheckSelfValid() const;
};

static_assert(sizeof(CZoneInfo) == 18 * sizeof(int32_t), "eighteen 32-bit integers, no padding");
