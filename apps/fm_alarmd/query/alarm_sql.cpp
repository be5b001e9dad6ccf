// Conditions into SQL with bound values; the list, lookup and count queries.
#include "alarm_sql.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "fm_apps/text.h"

namespace fmalarm {

namespace {

using Ovixfm::FieldCond_t;

// A condition's field name -> its column (or expression) in each view. The stored alarms of
// tbl_alarm have no status and carry neither flag: their flags read as 0.
struct FieldColumn {
  const char* field;
  const char* column;
  const char* storedColumn;  // null: not in the stored view
};

// These texts go into the statement as they stand. The stored "0" makes a flag's mask test a
// constant: the test for clear bits, (0 & ?) = 0, holds for every stored alarm, the one for set
// bits for none.
const FieldColumn kFieldColumns[] = {
    {kCondStatus, "Status", nullptr},
    {kCondLevel, "AlarmLevel", "AlarmLevel"},
    {kCondType, "AlarmType", "AlarmType"},
    {"MSG_CATEGORY", "Category", "Category"},
    {"NBALM_FILT_FLAG", "NbFiltFlag", "0"},
    {"INNER_COR_FLAG", "InnerCorFlag", "0"},
    {kCondDevice, "DevID", "DevID"},
    {kCondAlarmId, "AlarmID", "AlarmID"},
    {kCondFdn, "FDN", "FDN"},
    {kCondTime, "FirstUtc", "OccurUtc"},
};

// The stored select list renames AlarmSeq to AlarmRef, but a where clause works on the table's own
// columns, so the cursor condition needs the real name.
const char* refColumn(View view) { return view == View::Stored ? "AlarmSeq" : "AlarmRef"; }

bool integerText(const std::string& text, long long& out) {
  return fmapp::parseInteger(text, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(), out);
}

// Writes one condition into `part` and appends its values to out.params in the order of its
// placeholders. On false some values may already be appended (a list of 5 and x leaves the 5), so
// the caller must give up the whole statement.
bool conditionSql(View view, const FieldCond_t& c, SqlText& out, std::string& part, std::string& why) {
  const char* column = nullptr;
  for (const FieldColumn& f : kFieldColumns) {
    if (c.fieldName() == f.field) column = view == View::Stored ? f.storedColumn : f.column;
  }
  // Null for two reasons: the field is not in the table above, or the view has no column for it,
  // as with the status of stored alarms.
  if (column == nullptr) {
    why = "the condition " + c.fieldName() + " does not apply to the " + viewName(view) + " view";
    return false;
  }
  const std::string col = column;
  const auto& values = c.values();
  // PARAM and CheckCategary's CATEGORY: the field equals one of the values.
  if (c.secondName() == "PARAM" || c.secondName() == "CATEGORY") {
    // Without values the text would be "in ()", which standard SQL does not allow.
    if (values.empty()) {
      why = "the condition " + c.fieldName() + " has no value";
      return false;
    }
    part = col + " in (";
    for (std::size_t i = 0; i < values.size(); ++i) {
      long long v = 0;
      if (!integerText(values[i], v)) {
        why = "the condition " + c.fieldName() + " holds a value that is no number";
        return false;
      }
      part += i == 0 ? "?" : ", ?";
      out.params.push_back(integerParam(v));
    }
    part += ")";
    return true;
  }
  // With mask 4 and kind 2 a flag of 5 matches and a flag of 3 does not; any other kind turns this
  // round.
  if (c.secondName() == "PARAM8BITAND") {
    long long mask = 0;
    if (values.size() != 1 || !integerText(values[0], mask)) {
      why = "the condition " + c.fieldName() + " needs one mask";
      return false;
    }
    // Kind 1: the masked bits clear (root and uncorrelated alarms); kind 2: set.
    part = "(" + col + " & ?) " + (c.kind() == 2 ? "<> 0" : "= 0");
    out.params.push_back(integerParam(mask));
    return true;
  }
  if (c.secondName() == "PREFIX") {
    if (values.size() != 1 || values[0].empty()) {
      why = "the condition " + c.fieldName() + " needs one prefix";
      return false;
    }
    // The prefix is a value like any other: no pattern characters to escape, nothing spliced.
    part = "substr(" + col + ", 1, ?) = ?";
    // The length is bound before the text, as the placeholders stand. It is in characters: the
    // prefix "é1" gives 2, while its 3 bytes would make substr take one character too many and the
    // comparison fail on longer names.
    out.params.push_back(integerParam(utf8Length(values[0])));
    out.params.push_back(textParam(values[0]));
    return true;
  }
  if (c.secondName() == "RANGE") {
    long long start = 0, end = 0;
    if (!rangeSeconds(c, start, end)) {
      why = "the condition " + c.fieldName() + " holds no time range";
      return false;
    }
    // Both ends belong to the range; a start after the end matches nothing.
    part = col + " between ? and ?";
    out.params.push_back(integerParam(start));
    out.params.push_back(integerParam(end));
    return true;
  }
  // An unknown kind of match is refused, since leaving the condition out would return more rows
  // than were asked for.
  why = "the condition " + c.fieldName() + " is matched by " + c.secondName() + ", which this layer does not know";
  return false;
}

// Takes `why` by reference because callers fill it while the first argument is worked out; it is
// read only once both arguments are ready, whichever is evaluated first.
void requireSql(bool ok, const std::string& why) {
  if (!ok) throw std::invalid_argument(why);
}

}  // namespace

namespace {

// The changes joined with their alarms: ChangeSeq, ChangeKind, ChangeUtc, then alarmColumns().
// What a change set comes from its own row; the rest of the alarm never changes.
std::string changeSelect(const std::string& prefix) {
  std::string list = "c.ChangeSeq, c.ChangeKind, c.ChangeUtc";
  const auto& changing = changingColumns();
  for (const std::string& column : alarmColumns()) {
    // Status becomes "c.Status" and AlarmName "a.AlarmName". AlarmRef is taken from the change,
    // where it is present even when the left join finds no alarm.
    const bool own = column == "AlarmRef" || std::find(changing.begin(), changing.end(), column) != changing.end();
    list += (own ? ", c." : ", a.") + column;
  }
  return "select " + list + " from " + prefix + "tbl_alarmd_change c left join " + prefix +
         "tbl_alarmd_alarm a on a.AlarmRef = c.AlarmRef";
}

std::vector<ChangeRow> fetchChanges(SACommand& cmd) {
  std::vector<ChangeRow> rows;
  while (cmd.FetchNext()) {
    ChangeRow r;
    r.seq = cmd.Field(1).asLong();
    r.kind = cmd.Field(2).asString();
    r.at = cmd.Field(3).asLong();
    r.alarm = readAlarm(cmd, 4);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

// `after` itself is left out, so passing the seq of the last row received continues with the
// change that follows it.
std::vector<ChangeRow> readChanges(SAConnection& conn, const std::string& prefix, long long after, int limit) {
  SACommand cmd(&conn, changeSelect(prefix) + " where c.ChangeSeq > ? order by c.ChangeSeq limit ?");
  cmd.bind(1, after).bind(2, limit);
  cmd.Execute();
  return fetchChanges(cmd);
}

std::vector<ChangeRow> readMatchingChanges(SAConnection& conn, const std::string& prefix, long long after,
                                           long long upto, const std::list<Ovixfm::FieldCond_t>& conds) {
  // The joined rows carry the alarm table's column names, so the conditions read them as they
  // read the current view.
  SqlText sql;
  // Wrapping the join closes its own where, so that whereClause can add another outside. The two
  // bounds come first in the text and therefore first in params.
  sql.text = "select * from (" + changeSelect(prefix) + " where c.ChangeSeq > ? and c.ChangeSeq <= ?) x";
  sql.params = {integerParam(after), integerParam(upto)};
  std::string why;
  requireSql(whereClause(View::Current, conds, sql, why), why);
  sql.text += " order by ChangeSeq";
  SACommand cmd(&conn);
  cmd.setCommandText(sql.text);
  execute(cmd, sql);
  return fetchChanges(cmd);
}

SAParam integerParam(long long v) {
  SAParam p;
  p.setAsLong(v);
  return p;
}

SAParam textParam(const std::string& v) {
  SAParam p;
  p.setAsString(v);
  return p;
}

long long lastChangeSeq(SAConnection& conn, const std::string& prefix) {
  SACommand cmd(&conn, "select LastChangeSeq from " + prefix + "tbl_alarmd_cursor where CursorName = ?");
  cmd.bind(1, kServiceCursor);
  cmd.Execute();
  return cmd.FetchNext() ? cmd.Field(1).asLong() : 0;
}

long long utf8Length(const std::string& text) {
  long long n = 0;
  // Counts the bytes that do not continue a character (10xxxxxx): "é" is C3 A9, of which only C3
  // counts, giving 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Values are appended as the conditions are read, the text only once all of them are written. The
// statement must end where a where clause may begin, and values already in out.params must belong
// to placeholders before it.
bool whereClause(View view, const std::list<FieldCond_t>& conds, SqlText& out, std::string& why) {
  std::string where;
  for (const FieldCond_t& c : conds) {
    std::string part;
    if (!conditionSql(view, c, out, part, why)) return false;
    where += (where.empty() ? " where " : " and ") + part;
  }
  out.text += where;
  return true;
}

// The stored list must keep the order of alarmColumns(), as readAlarm goes by position and not by
// alias. Constants fill what has no source column, and the one occurrence serves as both first and
// last.
std::string selectList(View view) {
  if (view == View::Stored) {
    return "AlarmSeq as AlarmRef, DevID, DevType, AlarmID, AlarmName, AlarmLevel, Category, AlarmType, NEFDN, FDN, "
           "0 as Status, 1 as RepeatCount, OccurUtc as FirstUtc, OccurNeTime as FirstNeTime, OccurDst as FirstDst, "
           "OccurUtc as LastUtc, OccurNeTime as LastNeTime, OccurDst as LastDst, AlarmSeq as LastAlarmSeq, "
           "0 as ClearUtc, 0 as ClearNeTime, 0 as ClearDst, 0 as ClearAlarmSeq, '' as ClearedBy, 0 as AckUtc, "
           "'' as AckedBy, FieldText, ExtendInfo, SourceIP, coalesce(ReceiverID, '') as ReceiverID, 0 as NbFiltFlag, "
           "0 as InnerCorFlag, '' as Reason, 0 as RelatedRef, 0 as ChangedUtc";
  }
  std::string list;
  for (const std::string& c : alarmColumns()) list += (list.empty() ? "" : ", ") + c;
  return list;
}

bool listSql(const AlarmQuery& q, const std::string& prefix, SqlText& out, std::string& why) {
  out = SqlText();
  out.text = "select " + selectList(q.view) + " from " + viewTable(q.view, prefix);
  if (!whereClause(q.view, q.conds, out, why)) return false;
  const std::string ref = refColumn(q.view);
  if (q.before > 0) {
    // Each condition adds a part, so an empty list is the one case where no where has been written
    // yet.
    out.text += std::string(q.conds.empty() ? " where " : " and ") + ref + " < ?";
    out.params.push_back(integerParam(q.before));
  }
  // One row more than the page, to know whether another page follows.
  out.text += " order by " + ref + " desc limit ?";
  // Widened before the 1 is added, so that the largest int does not overflow.
  out.params.push_back(integerParam(static_cast<long long>(q.limit) + 1));
  return true;
}

void execute(SACommand& cmd, const SqlText& sql) {
  for (std::size_t i = 0; i < sql.params.size(); ++i) cmd.Param(static_cast<int>(i) + 1) = sql.params[i];
  cmd.Execute();
}

Page runList(SAConnection& conn, const std::string& prefix, const AlarmQuery& q) {
  SqlText sql;
  std::string why;
  requireSql(listSql(q, prefix, sql, why), why);
  SACommand cmd(&conn, sql.text);
  execute(cmd, sql);
  Page page;
  while (cmd.isResultSet() && cmd.FetchNext()) {
    if (page.rows.size() == static_cast<std::size_t>(q.limit)) {
      // With limit 2 and refs 9, 7, 4 the page holds 9 and 7, and next is 7; the following query
      // asks for refs below 7 and starts at 4.
      page.next = page.rows.back().ref;
      break;
    }
    page.rows.push_back(readAlarm(cmd));
  }
  return page;
}

// Finds the ref under any status, since the three views share the table, and tells the view from
// the row's status. When nothing is found, `where` is left as it was.
std::optional<AlarmRow> findAlarm(SAConnection& conn, const std::string& prefix, long long ref, View* where) {
  SACommand cmd(&conn, "select " + selectList(View::Current) + " from " + viewTable(View::Current, prefix) +
                           " where AlarmRef = ?");
  cmd.bind(1, ref);
  cmd.Execute();
  if (!cmd.isResultSet() || !cmd.FetchNext()) return std::nullopt;
  AlarmRow row = readAlarm(cmd);
  if (where != nullptr) *where = viewOfStatus(row.status);
  return row;
}

Counts runCounts(SAConnection& conn, const std::string& prefix, const AlarmQuery& q) {
  SqlText sql;
  const bool stored = q.view == View::Stored;
  sql.text = std::string("select AlarmLevel, ") + (stored ? "0" : "Status") + " as Status, count(*) as N from " +
             viewTable(q.view, prefix);
  std::string why;
  requireSql(whereClause(q.view, q.conds, sql, why), why);
  sql.text += stored ? " group by AlarmLevel" : " group by AlarmLevel, Status";
  SACommand cmd(&conn, sql.text);
  execute(cmd, sql);
  Counts counts;
  while (cmd.isResultSet() && cmd.FetchNext()) {
    const long long n = cmd.Field(3).asLong();
    // A level comes once for each of its statuses, so the counts are added up: rows (1, 1, 5) and
    // (1, 2, 3) give byLevel[1] = 8, byStatus[1] = 5, byStatus[2] = 3 and total = 8. For stored
    // alarms the only status key is 0.
    counts.byLevel[static_cast<int>(cmd.Field(1).asLong())] += n;
    counts.byStatus[static_cast<int>(cmd.Field(2).asLong())] += n;
    counts.total += n;
  }
  return counts;
}

}  // namespace fmalarm
