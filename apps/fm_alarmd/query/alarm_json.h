// Alarms as JSON (nlohmann-json): the API's form, with every time shown converted by the
// library's time operations.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "alarm_row.h"
#include "alarm_sql.h"

namespace fmalarm {

// The texts of an occurrence: `utc` (CalendarToString), `serverLocal` (LongTmToString, the
// server's local time with daylight saving) and `neLocal` (CalendarToString of the NE time: the
// NE's own clock); "" where the library gives none.
struct OccurrenceTexts {
  std::string utc, serverLocal, neLocal;
};
OccurrenceTexts occurrenceTexts(const OccurTime& t);

// An occurrence: {"utc": seconds, "utcText": CalendarToString, "serverLocal": LongTmToString
// (the server's local time, daylight saving applied), "neLocal": the NE's own clock
// (CalendarToString of its NE time), "neDstMinutes"}; the NE's part only when `withNe`. Null
// for utc 0 (no such time).
nlohmann::json occurrenceJson(const OccurTime& t, bool withNe);

// The API's form of an alarm read from `view`.
nlohmann::json alarmJson(const AlarmRow& row, View view);

// A change as the event stream sends it: {"seq", "kind", "at", "alarm"}.
nlohmann::json changeJson(const ChangeRow& change);

// "critical", "major", "minor", "warning", or "" for another level.
const char* levelText(int level);
// "active, unacknowledged", ... "event"; "stored" for a stored alarm (status 0).
const char* statusText(int status);

// The text of `json`; bytes that are no UTF-8 become U+FFFD instead of failing.
std::string dumpJson(const nlohmann::json& json, int indent = -1);

}  // namespace fmalarm
