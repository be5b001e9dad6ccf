// A client's alarm filter (HTTP query parameters, fmtool options) turned into query conditions
// by the library's list and condition operations: ConvertToStatus for the status flags and the
// views, UCListToStrList for levels and types, CheckCategary, ConvertToNBFiltCond,
// ConvertToRootID4NB for the correlation, VokCvtStr2FaultIDList for identifier lists and
// CheckTimeRangeValid for the time range. alarm_sql.h turns the conditions into SQL.
//
// Parameters (every one optional; a repeated one counts as its values joined by ","):
//   view         current (default), history, events, stored (the alarms of tbl_alarm)
//   status       current view: active, cleared, acknowledged, unacknowledged, comma-separated;
//                within {active, cleared} and within {acknowledged, unacknowledged} a list
//                takes either, across the two it takes both (active,unacknowledged: status 1)
//   level        1..4 or critical, major, minor, warning, comma-separated
//   type         alarm types 1..10, comma-separated
//   category     the query's category code as CheckCategary reads it: 2 the events (stored
//                category 3), any other valid code the fault alarms (category 1)
//   device       device ids, comma-separated (VokCvtStr2FaultIDList)
//   alarmid      alarm ids, comma-separated
//   fdn          an object FDN prefix: the alarms whose FDN starts with it
//   since, until the first occurrence's range, both ends included: "YYYY-MM-DD HH:MM:SS" or
//                "YYYY-MM-DDTHH:MM:SS" in the server's local time, the same ending in "Z" in
//                UTC, or UTC seconds since 1970
//   nb           1: only alarms marked for the northbound side (ConvertToNBFiltCond)
//   correlation  root (root and uncorrelated alarms) or correlated (ConvertToRootID4NB)
//   limit        rows of a page, 1..maxLimit (default defaultLimit)
//   cursor       the "next" value of the previous page
#pragma once

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "alarm_row.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/fm_common_query_cond.h"

namespace fmalarm {

using Params = std::vector<std::pair<std::string, std::string>>;

// Field names of the conditions the filter builds itself, beside the library's MSG_CATEGORY,
// NBALM_FILT_FLAG and INNER_COR_FLAG. Second names: PARAM and CATEGORY (equals one of the values),
// PARAM8BITAND (the field ANDed with the mask is 0 for kind 1, not 0 for kind 2), PREFIX
// (starts with the value), RANGE (values 2..5 the UTC start date, start time, end date and end
// time as CheckTimeRangeValid reads them).
constexpr const char* kCondStatus = "ALARM_STATUS";
constexpr const char* kCondLevel = "ALARM_LEVEL";
constexpr const char* kCondType = "ALARM_TYPE";
constexpr const char* kCondDevice = "DEV_ID";
constexpr const char* kCondAlarmId = "ALARM_ID";
constexpr const char* kCondFdn = "OBJECT_FDN";
constexpr const char* kCondTime = "OCCUR_TIME";

struct FilterError {
  std::string parameter;  // the parameter refused
  std::string reason;
};

struct FilterLimits {
  int defaultLimit = 100;
  int maxLimit = 10000;
};

struct AlarmQuery {
  View view = View::Current;
  std::list<Ovixfm::FieldCond_t> conds;
  std::string fields;       // the field list the library's operations append to
  int limit = 100;
  long long before = 0;     // cursor: only alarms with AlarmRef below it; 0 for the first page
  bool hasSince = false;
  bool hasUntil = false;
  long long since = 0;      // the time range as given (UTC seconds), for per-day counts
  long long until = 0;
};

// Fills `query` from `params`; false with `error` naming the first parameter refused.
bool parseFilter(const Params& params, AlarmQuery& query, FilterError& error, const FilterLimits& limits = {});

// "YYYY-MM-DD HH:MM:SS" (or with a T between date and time) into `r`, refused past 2038 and on a
// day the month does not have; a trailing Z sets `utc`, otherwise the time is the server's local.
bool parseDateTime(const std::string& text, DalvDateTimeStrc& r, bool& utc);

// A time as the filter takes it (see since/until) into UTC seconds; false when it is none.
bool parseTimeText(const std::string& text, long long& seconds);

// The seconds of a RANGE condition's start and end, converted back from its UTC date and time
// numbers; false for a condition that holds no valid range.
bool rangeSeconds(const Ovixfm::FieldCond_t& cond, long long& start, long long& end);

}  // namespace fmalarm
