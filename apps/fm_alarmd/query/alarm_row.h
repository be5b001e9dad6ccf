// One alarm as the alarm service keeps it (a row of tbl_alarmd_alarm, or a stored alarm of
// tbl_alarm read the same way), the views a query can read, and the table's column list, named
// once here for every reader and writer.
#pragma once

#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/sqlclient.h"

namespace fmalarm {

// Status values as ConvertToStatus gives them for a query: 1, 2, 3 the current alarms, 4 the
// history (query kind 3), 6 the events (query kind 2).
constexpr int kStatusActive = 1;       // active, unacknowledged
constexpr int kStatusAcknowledged = 2;  // active, acknowledged
constexpr int kStatusCleared = 3;      // cleared, unacknowledged
constexpr int kStatusHistory = 4;      // cleared and acknowledged: left the current list
constexpr int kStatusEvent = 6;        // an event, never an alarm of the current list

// Alarm categories of the stored alarms.
constexpr int kCategoryFault = 1;
constexpr int kCategoryRecovery = 2;
constexpr int kCategoryEvent = 3;

// One occurrence: UTC seconds, the NE's local time (seconds of its own clock) and the
// daylight-saving minutes the record carried.
struct OccurTime {
  long long utc = 0;
  long long neTime = 0;
  long long dst = 0;
};

struct AlarmRow {
  long long ref = 0;  // AlarmSeq of the stored alarm that raised it (or became the event)
  long long devId = 0;
  long long devType = 0;
  long long alarmId = 0;
  std::string name;
  int level = 0;
  int category = 0;
  int type = 0;
  std::string neFdn;
  std::string fdn;
  int status = 0;
  long long count = 1;  // occurrences: the raise and each repeat
  OccurTime first;
  OccurTime last;
  long long lastSeq = 0;  // AlarmSeq of the last stored alarm applied to it
  OccurTime clear;        // the notice's occurrence, or the operator's time (neTime 0)
  long long clearSeq = 0;  // AlarmSeq of the notice that cleared it, 0 for an operator
  std::string clearedBy;   // the operator who cleared it, "" for a notice
  long long ackUtc = 0;
  std::string ackedBy;
  std::string fieldText;
  std::string extendInfo;
  std::string sourceIp;
  std::string receiverId;
  int nbFiltFlag = 0;
  int innerCorFlag = 0;
  std::string reason;  // events: event, unmatched, not_clearable, category
  long long relatedRef = 0;
  long long changedUtc = 0;  // when the service last changed it
};

// The views are told apart by status (the current alarms 1 to 3, the history 4, the events 6) in
// one table; the stored view reads the receivers' tbl_alarm.
enum class View { Current, History, Events, Stored };

// "current", "history", "events", "stored".
const char* viewName(View view);
bool viewFromName(const std::string& name, View& view);
// The table of a view, with the database's table prefix.
std::string viewTable(View view, const std::string& prefix);
// The view an alarm of the service belongs to by its status.
View viewOfStatus(int status);

// Columns of the service's alarm table in the order alarmValues fills them.
const std::vector<std::string>& alarmColumns();
// The row's values in alarmColumns() order (for SAConnection::BulkInsert); `values` is resized.
void alarmValues(const AlarmRow& row, std::vector<SAParam>& values);
// The columns a change may set (status, occurrences, clear, acknowledgement); the others keep
// what the alarm was raised with. A subset of alarmColumns(), in its order.
const std::vector<std::string>& changingColumns();
// The row's values of changingColumns(), in that order; `values` is resized.
void changingValues(const AlarmRow& row, std::vector<SAParam>& values);
// The current row of a query that selected alarmColumns() in order (or aliases of those names),
// from column `first` (1-based) on.
AlarmRow readAlarm(const SACommand& cmd, int first = 1);

}  // namespace fmalarm
