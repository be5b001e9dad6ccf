// Query conditions into SQL, and the queries of the alarm service. Column names come from a
// fixed table of the condition field names; every value is a bound parameter, never SQL text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "alarm_filter.h"
#include "alarm_row.h"
#include "fm_trapfaultapi/platform/sqlclient.h"

namespace fmalarm {

// A statement and its values, bound in order ("?" placeholders).
struct SqlText {
  std::string text;
  std::vector<SAParam> params;
};

// " where <conditions>" (or "" for none) of `conds` on the columns of `view`, the values appended
// to out.params; false with `why` for a condition this layer does not know or a value that is no
// number where one is needed.
bool whereClause(View view, const std::list<Ovixfm::FieldCond_t>& conds, SqlText& out, std::string& why);

// The select list of a view: alarmColumns() (aliases of tbl_alarm's columns for the stored view).
std::string selectList(View view);

// The page the query asks for, newest first (AlarmRef descending): at most query.limit rows,
// below query.before when it is set.
bool listSql(const AlarmQuery& query, const std::string& prefix, SqlText& out, std::string& why);

struct Page {
  std::vector<AlarmRow> rows;
  long long next = 0;  // the cursor of the next page; 0 when this page is the last
};

// A bound value.
SAParam integerParam(long long value);
SAParam textParam(const std::string& value);

// Runs a statement on `conn`, values bound. Throws SAException.
void execute(SACommand& cmd, const SqlText& sql);

// The page of `query`; throws SAException, or std::invalid_argument for a query that has no SQL.
Page runList(SAConnection& conn, const std::string& prefix, const AlarmQuery& query);

// The alarm `ref` of the service (current, history or events); `view` says which. Throws
// SAException.
std::optional<AlarmRow> findAlarm(SAConnection& conn, const std::string& prefix, long long ref, View* view = nullptr);

struct Counts {
  std::map<int, long long> byLevel;   // level -> alarms
  std::map<int, long long> byStatus;  // status -> alarms
  long long total = 0;
};

// Counts of the alarms the query selects (its limit and cursor do not apply). Throws
// SAException or std::invalid_argument.
Counts runCounts(SAConnection& conn, const std::string& prefix, const AlarmQuery& query);

// One row of the change log: the alarm as that change left it.
struct ChangeRow {
  long long seq = 0;
  std::string kind;
  long long at = 0;  // UTC seconds
  AlarmRow alarm;
};

// Up to `limit` changes after `after`, in order. Throws SAException.
std::vector<ChangeRow> readChanges(SAConnection& conn, const std::string& prefix, long long after, int limit);
// The changes in (after, upto] whose alarm, as each change left it, matches `conds` (conditions
// of the current view's columns), in order. Throws SAException, or std::invalid_argument for a
// condition that has no SQL.
std::vector<ChangeRow> readMatchingChanges(SAConnection& conn, const std::string& prefix, long long after,
                                           long long upto, const std::list<Ovixfm::FieldCond_t>& conds);

// The name of the service's row in tbl_alarmd_cursor.
constexpr const char* kServiceCursor = "fm_alarmd";
// The last change the service committed (0 before the first). Throws SAException.
long long lastChangeSeq(SAConnection& conn, const std::string& prefix);

// Characters of UTF-8 text (both backends' substr counts characters).
long long utf8Length(const std::string& text);

}  // namespace fmalarm
