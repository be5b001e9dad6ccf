// fm_alarmd's query layer: filters into the library's conditions, conditions into SQL with every
// value bound, run on both backends; FDNs that hold SQL do not change a query. Runs at
// TZ=Asia/Shanghai (UTC+08:00, no daylight saving), so local times are exact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alarm_filter.h"
#include "alarm_json.h"
#include "alarm_sql.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "cond_view.h"
#include "test_database.h"

namespace {

using fmalarm::AlarmQuery;
using fmalarm::FilterError;
using fmalarm::Params;

constexpr long long kT0 = 1767225600;  // 2026-01-01 00:00:00 UTC, 08:00:00 in Shanghai

using fmtest::CondView;

// Parses a filter and gives its conditions in a form that can be compared and printed. A refused
// filter is reported with EXPECT, as the ASSERT macros cannot be used in a function that returns a
// value.
std::vector<CondView> conditions(const Params& params) {
  AlarmQuery q;
  FilterError e;
  EXPECT_TRUE(fmalarm::parseFilter(params, q, e)) << e.parameter << ": " << e.reason;
  return fmtest::view(q.conds);
}

// What the current view adds in front of the other conditions when no status is asked for.
// Statuses 1 and 2 are active, 3 is cleared; 4 (history) and 6 (event) stay outside.
const CondView kAllCurrent{"ALARM_STATUS", "PARAM", 1, {"1", "2", "3"}};

TEST(AlarmFilter, ConditionsOfEachParameter) {
  // Words of one status pair are united, then the pairs intersect: active is 1,2 and
  // unacknowledged 1,3, which leaves 1, while active with cleared gives 1,2,3. A time becomes a
  // UTC date and a time of day written as HHMMSS without leading zeros: the last second,
  // 2038-01-19 03:14:07, is 20380119 and 31407.
  const struct {
    const char* name;
    Params params;
    std::vector<CondView> conds;
  } kCases[] = {
      {"no filter: every current alarm", {}, {kAllCurrent}},
      {"status active", {{"status", "active"}}, {{"ALARM_STATUS", "PARAM", 1, {"1", "2"}}}},
      {"status across the pairs intersects", {{"status", "active,unacknowledged"}}, {{"ALARM_STATUS", "PARAM", 1, {"1"}}}},
      {"status within a pair takes either", {{"status", "active"}, {"status", "cleared"}}, {kAllCurrent}},
      {"the history: status 4", {{"view", "history"}}, {{"ALARM_STATUS", "PARAM", 1, {"4"}}}},
      {"the events: status 6", {{"view", "events"}}, {{"ALARM_STATUS", "PARAM", 1, {"6"}}}},
      {"the stored alarms have no status", {{"view", "stored"}}, {}},
      {"levels by name and number", {{"level", "critical,3"}}, {kAllCurrent, {"ALARM_LEVEL", "PARAM", 1, {"1", "3"}}}},
      {"types", {{"type", "4,10"}}, {kAllCurrent, {"ALARM_TYPE", "PARAM", 1, {"4", "10"}}}},
      {"category 2 is the events' category", {{"category", "2"}}, {kAllCurrent, {"MSG_CATEGORY", "CATEGORY", 1, {"3"}}}},
      {"category 0 is no filter", {{"category", "0"}}, {kAllCurrent}},
      {"devices, sorted", {{"device", "9,7"}}, {kAllCurrent, {"DEV_ID", "PARAM", 1, {"7", "9"}}}},
      {"alarm ids", {{"alarmid", "1001"}}, {kAllCurrent, {"ALARM_ID", "PARAM", 1, {"1001"}}}},
      {"FDN prefix", {{"fdn", "NE=7/"}}, {kAllCurrent, {"OBJECT_FDN", "PREFIX", 1, {"NE=7/"}}}},
      {"northbound", {{"nb", "1"}}, {kAllCurrent, {"NBALM_FILT_FLAG", "PARAM", 1, {"2", "0"}}}},
      {"root alarms", {{"correlation", "root"}}, {kAllCurrent, {"INNER_COR_FLAG", "PARAM8BITAND", 1, {"1"}}}},
      {"time range in UTC and local time",
       {{"since", "2026-01-01T00:00:00Z"}, {"until", "2026-01-02 08:00:00"}},
       {kAllCurrent, {"OCCUR_TIME", "RANGE", 1, {"OCCUR_TIME", "20260101", "0", "20260102", "0"}}}},
      {"since alone runs to the last second",
       {{"since", "1767225601"}},
       {kAllCurrent, {"OCCUR_TIME", "RANGE", 1, {"OCCUR_TIME", "20260101", "1", "20380119", "31407"}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conditions(c.params), c.conds);
  }
}

TEST(AlarmFilter, ErrorsNameTheParameter) {
  // The wording shows which check refused the value. 5 is read as a number and then found to be no
  // level; "257" is refused as text and quoted, so it can't be cut to eight bits and pass as level
  // 1.
  const struct {
    Params params;
    const char* parameter;
    const char* reason;
  } kCases[] = {
      {{{"colour", "red"}}, "colour", "unknown parameter"},
      {{{"view", "all"}}, "view", "\"all\" is not current, history, events or stored"},
      {{{"status", "open"}}, "status", "\"open\" is not active, cleared, acknowledged or unacknowledged"},
      {{{"view", "history"}, {"status", "active"}}, "status", "applies to the current view only"},
      {{{"status", "active,"}}, "status", "an empty item in \"active,\""},
      // The library's checks decide: 0 and 5 are no levels, 11 no type.
      {{{"level", "1,5"}}, "level", "5 is not a valid alarm level"},
      {{{"level", "0"}}, "level", "0 is not a valid alarm level"},
      {{{"level", "257"}}, "level", "\"257\" is not an alarm level"},
      {{{"type", "11"}}, "type", "11 is not a valid alarm type"},
      {{{"category", "4"}}, "category", "4 is not a valid category"},
      {{{"device", "7; drop table tbl_alarm"}}, "device", "\"7; drop table tbl_alarm\" is not a comma-separated list of numbers"},
      {{{"device", "1,2,"}}, "device", "\"1,2,\" is not a comma-separated list of numbers"},
      {{{"fdn", std::string("NE=7\xff", 5)}}, "fdn", "an FDN prefix is 1 to 1024 bytes of UTF-8 text"},
      {{{"since", "2026-02-30 00:00:00"}}, "since",
       "\"2026-02-30 00:00:00\" is no time (YYYY-MM-DD HH:MM:SS, local; ...Z, UTC; or seconds)"},
      {{{"since", "2026-01-02T00:00:00Z"}, {"until", "2026-01-01T00:00:00Z"}}, "since", "the range ends before it starts"},
      {{{"correlation", "correlated"}}, "correlation", "correlated alarms are not sent northbound (SEND_COR_ALM_TO_NB)"},
      {{{"nb", "2"}}, "nb", "\"2\" is not 0 or 1"},
      {{{"limit", "10001"}}, "limit", "\"10001\" is not a number from 1 to 10000"},
      {{{"cursor", "x"}}, "cursor", "\"x\" is no cursor"},
  };
  // It must exist before the first filter is parsed: the case of correlated alarms is refused
  // because this installation does not set the option. FiltersSelectExactlyTheirAlarms sets it and
  // has the same filter accepted.
  fmtest::InstallRoot root;  // settings.cfg without SEND_COR_ALM_TO_NB
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.parameter);
    // Fresh objects for each case, so that a parameter or reason left by the case before can't
    // satisfy the checks.
    AlarmQuery q;
    FilterError e;
    EXPECT_FALSE(fmalarm::parseFilter(c.params, q, e));
    EXPECT_EQ(e.parameter, c.parameter);
    EXPECT_EQ(e.reason, c.reason);
  }
}

TEST(AlarmFilter, TimeTexts) {
  const struct {
    const char* text;
    long long seconds;
  } kCases[] = {
      {"2026-01-01 08:00:00", kT0},  // the server's local time
      {"2026-01-01T08:00:00", kT0},
      {"2026-01-01T00:00:00Z", kT0},
      {"2026-01-01 00:00:00Z", kT0},
      {"1767225600", kT0},
      {"1970-01-01T00:00:00Z", 0},
      {"2038-01-19T03:14:07Z", 2147483647},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starts at -1 and not 0, since the case of 1970 expects 0 and would otherwise pass even if
    // nothing were written.
    long long s = -1;
    EXPECT_TRUE(fmalarm::parseTimeText(c.text, s));
    EXPECT_EQ(s, c.seconds);
  }
  // Besides malformed texts these are values just outside the range: hour 24, a negative number,
  // and 2147483648 both as a number and as 03:14:08Z, one second past the last one accepted above.
  // A date without a time and a numeric zone offset are refused too.
  for (const char* bad : {"", "2026-01-01", "2026-13-01 00:00:00", "2026-01-01 24:00:00", "2026-01-01 00:00:00+01",
                          "2038-01-19T03:14:08Z", "2147483648", "-1"}) {
    SCOPED_TRACE(bad);
    long long s = 0;
    EXPECT_FALSE(fmalarm::parseTimeText(bad, s));
  }
}

TEST(AlarmJson, TimesThroughTheLibrary) {
  fmalarm::AlarmRow r;
  r.ref = 3;
  r.status = fmalarm::kStatusCleared;
  r.level = 2;
  // The three fields are UTC, NE time and daylight saving in minutes. The NE time already includes
  // the extra hour, so neLocal is 00:00 plus 9 and 1 hours, 10:00, and the 60 minutes are reported
  // beside it without being added again.
  r.first = {kT0, kT0 + 9 * 3600 + 3600, 60};  // an NE at UTC+09:00 with an hour of daylight saving
  r.last = r.first;
  r.clear = {kT0 + 60, 0, 0};  // an operator's clear: no NE time
  r.clearedBy = "alice";
  const auto j = fmalarm::alarmJson(r, fmalarm::View::Current);
  EXPECT_EQ(j["first"]["utcText"], "2026-01-01 00:00:00");
  EXPECT_EQ(j["first"]["serverLocal"], "2026-01-01 08:00:00");
  EXPECT_EQ(j["first"]["neLocal"], "2026-01-01 10:00:00");
  EXPECT_EQ(j["first"]["neDstMinutes"], 60);
  EXPECT_EQ(j["cleared"]["serverLocal"], "2026-01-01 08:01:00");
  EXPECT_EQ(j["cleared"]["by"], "alice");
  // An NE time of 0 means that there is none: the key is left out, where converting the 0 would
  // show a time in 1970.
  EXPECT_FALSE(j["cleared"].contains("neLocal"));
  // The row has no acknowledgement, which gives a null and not an object with empty fields, so a
  // reader can test the key itself.
  EXPECT_TRUE(j["acknowledged"].is_null());
  EXPECT_EQ(j["levelText"], "major");
  EXPECT_EQ(j["statusText"], "cleared, unacknowledged");
}

// FDNs that would end or change a query were they pasted into its text.
const std::string kSqlFdn = "NE=9/x'; drop table tbl_alarmd_alarm; --";
// Holds what LIKE gives a meaning to: %, _ and, at the very end, a single backslash, which is its
// default escape character in PostgreSQL. A prefix search has to take all three literally.
const std::string kPatternFdn = "NE=9/50%_off\\";

class AlarmQueries : public ::testing::TestWithParam<fmtest::DbBackend> {
protected:
  void SetUp() override {
    FM_REQUIRE_BACKEND(GetParam());
    db = std::make_unique<fmtest::TestDatabase>(GetParam(), root);
    db->execFile("db/alarm_schema.sql");
    db->execFile("db/alarmd_schema.sql");
    // The upgrade scripts run over the schema just made, so they have to cope with tables that are
    // already there, and the PostgreSQL tests query what they leave behind.
    if (GetParam() == fmtest::DbBackend::PostgreSQL) {
      db->execFile("db/alarm_upgrade.postgresql.sql");
      db->execFile("db/alarmd_upgrade.postgresql.sql");
    }
    conn = db->connect();
    // The expected refs in the tests below are worked out from this table. Refs 4 and 5 lie
    // outside the current view through status 4 and 6, and ref 6 alone has nb and cor set.
    // Changing a row or adding one shifts several lists and the counts.
    const struct {
      long long ref, dev, alarmId;
      int level, type, category, status;
      const char* fdn;
      int nb, cor;
    } kRows[] = {
        {1, 7, 1001, 1, 1, 1, 1, "NE=7/Board=1", 0, 0},
        {2, 7, 1002, 2, 4, 1, 2, "NE=7/Board=2", 0, 0},
        {3, 8, 2001, 3, 5, 1, 3, "NE=8/Fan=1", 0, 0},
        {4, 7, 1001, 1, 1, 1, 4, "NE=7/Board=1", 0, 0},
        {5, 8, 2001, 3, 1, 3, 6, "NE=8/Fan=1", 0, 0},
        {6, 7, 1003, 4, 1, 1, 1, "NE=7/Board=10", 1, 1},
        {7, 9, 1, 2, 1, 1, 1, kSqlFdn.c_str(), 0, 0},
        {8, 9, 1, 2, 1, 1, 1, kPatternFdn.c_str(), 0, 0},
    };
    std::vector<fmalarm::AlarmRow> rows;
    for (const auto& k : kRows) {
      fmalarm::AlarmRow r;
      r.ref = k.ref;
      r.devId = k.dev;
      r.devType = 12;
      r.alarmId = k.alarmId;
      r.level = k.level;
      r.type = k.type;
      r.category = k.category;
      r.status = k.status;
      // The first four characters name the NE, as in "NE=7"; this holds only while the device
      // numbers in the table have one digit.
      r.neFdn = std::string(k.fdn).substr(0, 4);
      r.fdn = k.fdn;
      // One hour apart, in the order of the refs: ref 1 at 00:00 UTC, ref 2 at 01:00, ref 8 at
      // 07:00. Newest first is therefore also highest ref first.
      r.first = {kT0 + (k.ref - 1) * 3600, 0, 0};
      r.last = r.first;
      r.nbFiltFlag = k.nb;
      r.innerCorFlag = k.cor;
      rows.push_back(r);
    }
    SABulkInsert bulk;
    bulk.table = db->prefix() + "tbl_alarmd_alarm";
    // The columns and the values that alarmValues() appends for each row must agree in number and
    // order, so both come from fmalarm and are not spelled out here.
    bulk.columns = fmalarm::alarmColumns();
    bulk.keyColumns = {"AlarmRef"};
    conn->Begin();
    conn->BulkInsert(bulk, rows.size(), [&](std::size_t i, std::vector<SAParam>& v) { fmalarm::alarmValues(rows[i], v); });
    // Two stored alarms of the receivers for the stored view.
    conn->ExecuteScript("insert into " + db->prefix() +
                        "tbl_alarm (DevID, DevType, AlarmID, AlarmLevel, Category, AlarmType, NEFDN, FDN, OccurUtc, "
                        "OccurNeTime, OccurDst) values (7, 12, 1001, 1, 1, 1, 'NE=7', 'NE=7/Board=1', 10, 10, 0), "
                        "(8, 14, 2001, 3, 2, 1, 'NE=8', 'NE=8/Fan=1', 20, 20, 0)");
    // Both inserts become visible together, and only now; other connections see none of the rows
    // before this.
    conn->Commit();
  }

  // Takes the whole path of a query, from the filter through SQL to the rows, and keeps the refs
  // in the order the database gave them, so a comparison checks the sorting as well.
  std::vector<long long> refs(const Params& params) {
    AlarmQuery q;
    FilterError e;
    EXPECT_TRUE(fmalarm::parseFilter(params, q, e)) << e.parameter << ": " << e.reason;
    std::vector<long long> out;
    for (const auto& r : fmalarm::runList(*conn, db->prefix(), q).rows) out.push_back(r.ref);
    return out;
  }

  long long rowCount(const std::string& table) {
    SACommand cmd(conn.get(), "select count(*) from " + db->prefix() + table);
    cmd.Execute();
    cmd.FetchNext();
    return cmd.Field(1).asLong();
  }

  // The order matters at the end of a test: members are destroyed in reverse, so the connection
  // closes before its database goes, and the install root that the database was given goes last.
  fmtest::InstallRoot root;
  std::unique_ptr<fmtest::TestDatabase> db;
  std::unique_ptr<SAConnection> conn;
};

using Refs = std::vector<long long>;

TEST_P(AlarmQueries, FiltersSelectExactlyTheirAlarms) {
  // Without this option the filter for correlated alarms is refused, as ErrorsNameTheParameter
  // shows.
  root.write("etc/conf/settings.cfg", "SEND_COR_ALM_TO_NB=true\n");
  // The hour runs from 01:00 UTC, exactly ref 2, to 10:00 local time, which is 02:00 UTC and
  // exactly ref 3, so both bounds are hit. The prefix "NE=7/Board=1" also takes Board=10 (ref 6),
  // but not ref 4, which has the same FDN and is history.
  const struct {
    const char* name;
    Params params;
    Refs refs;  // newest first
  } kCases[] = {
      {"the current alarms", {}, {8, 7, 6, 3, 2, 1}},
      {"active", {{"status", "active"}}, {8, 7, 6, 2, 1}},
      {"active and unacknowledged", {{"status", "active,unacknowledged"}}, {8, 7, 6, 1}},
      {"cleared", {{"status", "cleared"}}, {3}},
      {"acknowledged", {{"status", "acknowledged"}}, {2}},
      {"the history", {{"view", "history"}}, {4}},
      {"the events", {{"view", "events"}}, {5}},
      {"the stored alarms", {{"view", "stored"}, {"device", "7"}}, {1}},
      {"critical", {{"level", "critical"}}, {1}},
      {"critical and warning", {{"level", "1,4"}}, {6, 1}},
      {"an alarm type", {{"type", "4"}}, {2}},
      {"a device", {{"device", "8"}}, {3}},
      {"two devices, active", {{"device", "7,9"}, {"status", "active"}}, {8, 7, 6, 2, 1}},
      {"an alarm id", {{"alarmid", "1001"}}, {1}},
      {"an FDN prefix", {{"fdn", "NE=7/Board=1"}}, {6, 1}},
      {"an hour, both ends included", {{"since", "2026-01-01T01:00:00Z"}, {"until", "2026-01-01 10:00:00"}}, {3, 2}},
      {"marked for the northbound side", {{"nb", "1"}}, {8, 7, 3, 2, 1}},
      {"root alarms", {{"correlation", "root"}}, {8, 7, 3, 2, 1}},
      {"correlated alarms", {{"correlation", "correlated"}}, {6}},
      {"events of category 3", {{"view", "events"}, {"category", "2"}}, {5}},
      {"fault alarms", {{"category", "1"}}, {8, 7, 6, 3, 2, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refs(c.params), c.refs);
  }
}

TEST_P(AlarmQueries, FdnsHoldingSqlAreValuesOnly) {
  // The empty results count as much as the matches. Pasted into the text, "' or '1'='1" could
  // select every row; read as patterns, "%" would match every FDN and "NE=9/5_" would match ref 8,
  // whose FDN goes on with 50.
  const struct {
    std::string fdn;
    Refs refs;
  } kCases[] = {
      {kSqlFdn, {7}},
      {"NE=9/x'", {7}},
      {"NE=9/x' or '1'='1", {}},
      {"NE=9/x'; drop", {7}},
      {"NE=9/x'; --", {}},
      {"'; delete from tbl_alarmd_alarm; --", {}},
      {"NE=9/50%", {8}},  // % and _ are characters, not patterns
      {"NE=9/5_", {}},
      {"%", {}},
      {kPatternFdn, {8}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fdn);
    // The result shows that the value is compared literally. The check of the SQL text below shows
    // why: the value is not in it at all, so it must have been bound.
    EXPECT_EQ(refs({{"fdn", c.fdn}}), c.refs);
    AlarmQuery q;
    FilterError e;
    ASSERT_TRUE(fmalarm::parseFilter({{"fdn", c.fdn}}, q, e));
    fmalarm::SqlText sql;
    std::string why;
    ASSERT_TRUE(fmalarm::listSql(q, db->prefix(), sql, why));
    EXPECT_EQ(sql.text.find(c.fdn), std::string::npos) << sql.text;
  }
  // Counted after all the cases have run: the drop and delete statements held in the prefixes have
  // removed neither a table nor a row.
  EXPECT_EQ(rowCount("tbl_alarmd_alarm"), 8);
  EXPECT_EQ(rowCount("tbl_alarm"), 2);
}

TEST_P(AlarmQueries, PagesFollowTheirCursor) {
  std::vector<Refs> pages;
  Params params = {{"limit", "2"}};
  // Three pages are enough for the six current alarms. The bound of five ends the test with a
  // failed comparison, and not an endless loop, should the cursor never reach 0.
  for (int i = 0; i < 5; ++i) {
    AlarmQuery q;
    FilterError e;
    ASSERT_TRUE(fmalarm::parseFilter(params, q, e));
    const fmalarm::Page page = fmalarm::runList(*conn, db->prefix(), q);
    Refs refs;
    for (const auto& r : page.rows) refs.push_back(r.ref);
    pages.push_back(refs);
    // A next of 0 marks the last page. It comes with the third page although that one is full, so
    // no empty fourth page follows.
    if (page.next == 0) break;
    // The limit is given again with the cursor, as each page is a query of its own and nothing is
    // remembered between them.
    params = {{"limit", "2"}, {"cursor", std::to_string(page.next)}};
  }
  EXPECT_EQ(pages, (std::vector<Refs>{{8, 7}, {6, 3}, {2, 1}}));
}

TEST_P(AlarmQueries, CountsBySeverityAndStatus) {
  AlarmQuery q;
  FilterError e;
  ASSERT_TRUE(fmalarm::parseFilter({}, q, e));
  // Refs 4 and 5 are not current, which leaves 6 of the 8 rows. Level 2 has refs 2, 7 and 8;
  // status 1 has refs 1, 6, 7 and 8. Both maps add up to the total.
  const fmalarm::Counts c = fmalarm::runCounts(*conn, db->prefix(), q);
  EXPECT_EQ(c.total, 6);
  EXPECT_EQ(c.byLevel, (std::map<int, long long>{{1, 1}, {2, 3}, {3, 1}, {4, 1}}));
  EXPECT_EQ(c.byStatus, (std::map<int, long long>{{1, 4}, {2, 1}, {3, 1}}));
  // Starts as Current so that the History expected below must have been written by findAlarm(),
  // which looks beyond the current view and finds ref 4 there.
  fmalarm::View view = fmalarm::View::Current;
  const auto found = fmalarm::findAlarm(*conn, db->prefix(), 4, &view);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(view, fmalarm::View::History);
  // An unknown ref gives an empty optional, and the view may be left out by a caller that does not
  // need it.
  EXPECT_FALSE(fmalarm::findAlarm(*conn, db->prefix(), 99).has_value());
}

// Runs every TEST_P of this fixture once per backend. SetUp() builds the tables and rows anew each
// time, so no test depends on what another one left.
INSTANTIATE_TEST_SUITE_P(Backends, AlarmQueries, fmtest::kAllBackends, fmtest::BackendName());

}  // namespace
