// Alarm query conditions: status values, category, level and type lists, northbound filter,
// correlation condition, time ranges, alarm-information codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/asn_messages.h"
#include "fm_trapfaultapi/platform/fm_common.h"
#include "cond_view.h"
#include "test_support.h"

namespace {

using Ovixfm::FieldCond_t;
using Strings = std::vector<std::string>;

using fmtest::CondView;
using fmtest::view;

// Expected condition for root alarms. It is the result of query kind 1, and of kinds 0, 1 and 3
// when the setting reads false. It differs from the next constant only in the third field, 1
// against 2, so that number alone tells root from correlated alarms.
const CondView kCorrelationKind1{"INNER_COR_FLAG", "PARAM8BITAND", 1, {"1"}};
const CondView kCorrelationKind2{"INNER_COR_FLAG", "PARAM8BITAND", 2, {"1"}};

using TextList = std::list<std::string>;

// Element order matters to the status tests, because position i supplies bit i of the mask. The
// values go in unreduced, so 0x103 or -1 reaches the tested method as a full integer and any cut
// to the low byte happens there.
ASNUCList flagList(const std::vector<int>& values) {
  ASNUCList list;
  for (int v : values) list.AppendCopy(AsnInt(v));
  return list;
}

// ---- ConvertToStatus ----

TEST(ConvertToStatus, EveryMaskOfFourFlags) {
  // The status values of each 4-bit mask, element i of the list carrying bit i.
  const TextList kTable[16] = {
      {"1", "2", "3"}, {"3"}, {"1", "2"}, {"1", "2", "3"}, {"2"}, {"1", "2", "3"}, {"2"}, {"2"},
      {"1", "3"},      {"3"}, {"1"},      {"1", "3"},      {"1", "2", "3"}, {"3"}, {"1", "2"}, {"1", "2", "3"},
  };
  for (int mask = 0; mask < 16; ++mask) {
    SCOPED_TRACE(mask);
    // Unpacks the mask lowest bit first. Mask 10 becomes {0, 1, 0, 1}, for which the table expects
    // only "1".
    ASNUCList flags = flagList({mask & 1, (mask >> 1) & 1, (mask >> 2) & 1, (mask >> 3) & 1});
    // The old entry must be gone afterwards, which shows that the method replaces the output list
    // and does not append to it.
    TextList values = {"stale"};
    // The capture has to exist before the call. A new one for each mask keeps the messages of
    // earlier rounds out of the comparison.
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::ConvertToStatus(1, flags, values), 33000);
    EXPECT_EQ(values, kTable[mask]);
    EXPECT_EQ(log.texts(3), Strings{"CAlmMsgQueryTask::ConvertToStatus, ucStatus = [" + std::to_string(mask) + "]"});
  }
}

// The mask is the sum of each element shifted left by its position, kept in one byte, and elements
// are not reduced to 0 or 1 first. So 2 at position 3 gives 2 << 3 = 16, and 0xFF there gives
// 2040, whose low byte is 248. A 2 at position 0 cannot be told from a 1 at position 1.
TEST(ConvertToStatus, ShortLongAndOddFlagLists) {
  // Second message, expected only when the mask is above 15. Mask 0 yields the same three values
  // without it, so the log is what separates an empty selection from an out-of-range one.
  const std::string kDefault = "CAlmMsgQueryTask::ConvertToStatus, ucStatus = default";
  const struct {
    const char* name;
    std::vector<int> flags;
    TextList values;
    Strings log;
  } kCases[] = {
      {"single flag 1: missing flags read 0", {1}, {"3"}, {"CAlmMsgQueryTask::ConvertToStatus, ucStatus = [1]"}},
      {"no flags", {}, {"1", "2", "3"}, {"CAlmMsgQueryTask::ConvertToStatus, ucStatus = [0]"}},
      {"a fifth element is ignored", {0, 1, 0, 1, 1}, {"1"}, {"CAlmMsgQueryTask::ConvertToStatus, ucStatus = [10]"}},
      {"2 at position 3 gives mask 16", {0, 0, 0, 2}, {"1", "2", "3"},
       {"CAlmMsgQueryTask::ConvertToStatus, ucStatus = [16]", kDefault}},
      {"2 at position 0 gives mask 2", {2, 0, 0, 0}, {"1", "2"}, {"CAlmMsgQueryTask::ConvertToStatus, ucStatus = [2]"}},
      {"0xFF at position 3 gives mask 248", {0, 0, 0, 0xFF}, {"1", "2", "3"},
       {"CAlmMsgQueryTask::ConvertToStatus, ucStatus = [248]", kDefault}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASNUCList flags = flagList(c.flags);
    TextList values = {"stale"};
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::ConvertToStatus(1, flags, values), 33000);
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(log.texts(3), c.log);
  }
}

// These flags form mask 5, which for kind 1 would give "1", "2", "3". None of the results here
// could come from them. Unknown kinds still succeed and still clear the list, leaving it empty.
TEST(ConvertToStatus, OtherQueryKindsIgnoreTheFlags) {
  const struct {
    int kind;
    TextList values;
  } kCases[] = {{2, {"6"}}, {3, {"4"}}, {0, {}}, {4, {}}, {-1, {}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    ASNUCList flags = flagList({1, 0, 1, 0});
    TextList values = {"stale"};
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::ConvertToStatus(c.kind, flags, values), 33000);
    EXPECT_EQ(values, c.values);
    EXPECT_TRUE(log.texts().empty());
  }
}

// ---- UCListToStrList ----

TEST(UCListToStrList, KeepsTheValidNonZeroCodes) {
  // Kind selects the accepted range: 4 passes and 5 fails as a level, 10 passes and 11 fails as a
  // type. The check works on the low byte, so 0x103 counts as 3 and -1 as 255. Order and
  // duplicates survive.
  const struct {
    const char* name;
    int kind;
    std::vector<int> values;
    TextList texts;
  } kCases[] = {
      {"levels: zeros skipped, duplicates kept", 1, {0, 3, 3}, {"3", "3"}},
      {"levels: 5 is no level", 1, {1, 5, 4, 2}, {"1", "4", "2"}},
      {"types: 10 is a type, 11 is not", 2, {5, 10, 11, 1}, {"5", "10", "1"}},
      {"low byte: 0x103 is level 3, 0x100 is skipped", 1, {0x103, 0x100}, {"3"}},
      {"negative: low byte 255 is refused", 2, {-1}, {}},
      {"unknown kind keeps nothing", 3, {1, 2, 3}, {}},
      {"empty list", 1, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASNUCList list = flagList(c.values);
    TextList texts = {"stale"};
    // Dropped elements are not an error: the result is 33000 even when nothing is kept, so callers
    // must look at the list itself to see whether any code remained.
    EXPECT_EQ(DalvTools::UCListToStrList(c.kind, list, texts), 33000);
    EXPECT_EQ(texts, c.texts);
  }
}

// ---- CheckCategary ----

TEST(CheckCategary, AppendsOneConditionPerValidCategory) {
  // Categories 1 and 3 both become value "1", while 2 becomes "3". Zero is tested on the whole
  // integer and the range on the low byte, so 0 and 0x100 take different paths, although both add
  // nothing.
  const struct {
    const char* name;
    int category;
    std::vector<CondView> conds;
  } kCases[] = {
      {"category 2 carries value 3", 2, {{"MSG_CATEGORY", "CATEGORY", 1, {"3"}}}},
      {"category 1 carries value 1", 1, {{"MSG_CATEGORY", "CATEGORY", 1, {"1"}}}},
      {"category 3 carries value 1", 3, {{"MSG_CATEGORY", "CATEGORY", 1, {"1"}}}},
      {"category 0 is no filter", 0, {}},
      {"category 4 is refused by the check", 4, {}},
      {"low byte 0x101 -> 1 is checked", 0x101, {{"MSG_CATEGORY", "CATEGORY", 1, {"1"}}}},
      {"low byte 0x100 -> 0 is refused", 0x100, {}},
      {"negative category is refused", -1, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::list<FieldCond_t> conds;
    std::string fields = "X AND ";
    DalvTools::CheckCategary(c.category, conds, fields);
    EXPECT_EQ(view(conds), c.conds);
    // The field text grows in step with the condition list: one name plus " AND " per condition,
    // and no change when the category is skipped. The trailing " AND " stays in place.
    EXPECT_EQ(fields, c.conds.empty() ? "X AND " : "X AND MSG_CATEGORY AND ");
  }
}

// Repeated calls are not merged. Both conditions remain, in call order, and the field name appears
// twice.
TEST(CheckCategary, TwoCallsAppendTwice) {
  std::list<FieldCond_t> conds;
  std::string fields;
  DalvTools::CheckCategary(2, conds, fields);
  DalvTools::CheckCategary(1, conds, fields);
  const std::vector<CondView> want = {{"MSG_CATEGORY", "CATEGORY", 1, {"3"}}, {"MSG_CATEGORY", "CATEGORY", 1, {"1"}}};
  EXPECT_EQ(view(conds), want);
  EXPECT_EQ(fields, "MSG_CATEGORY AND MSG_CATEGORY AND ");
}

// ---- ConvertToNBFiltCond ----

TEST(ConvertToNBFiltCond, AppendsTheFilterEachCall) {
  std::list<FieldCond_t> conds;
  std::string fields;
  DalvTools::ConvertToNBFiltCond(conds, fields);
  DalvTools::ConvertToNBFiltCond(conds, fields);
  // One condition holds two values, yet its field name is added to the text once per call, not
  // once per value.
  const CondView filt{"NBALM_FILT_FLAG", "PARAM", 1, {"2", "0"}};
  EXPECT_EQ(view(conds), (std::vector<CondView>{filt, filt}));
  EXPECT_EQ(fields, "NBALM_FILT_FLAG AND NBALM_FILT_FLAG AND ");
}

// ---- ConvertToRootID4NB ----

TEST(ConvertToRootID4NB, FollowsTheSettingAndTheQueryKind) {
  const std::string kAll = "DalvTools::ConvertToRootID4NB query all alarms. return";
  const std::string kNoCor =
      "DalvTools::ConvertToRootID4NB, SendCorAlmToNBFlag is false, cannot query correlative alms!";
  // With the setting true, kind 1 or 2 picks its condition and other kinds add none. With it
  // false, kind 2 fails with 33002 and the rest fall back to root alarms. A missing key and a
  // missing file both count as false.
  const struct {
    const char* name;
    const char* settings;  // content of settings.cfg; null: no file
    int queryKind;
    int result;
    std::vector<CondView> conds;
    Strings log;
  } kCases[] = {
      {"true, kind 2: correlated alarms", "SEND_COR_ALM_TO_NB=1\n", 2, 33000, {kCorrelationKind2}, {}},
      {"true, kind 1: root alarms", "SEND_COR_ALM_TO_NB=true\n", 1, 33000, {kCorrelationKind1}, {}},
      {"true, kind 3: all alarms, nothing added", "SEND_COR_ALM_TO_NB=yes\n", 3, 33000, {}, {kAll}},
      {"true, kind 0: all alarms, nothing added", "SEND_COR_ALM_TO_NB=ON\n", 0, 33000, {}, {kAll}},
      {"false, kind 2: refused", "SEND_COR_ALM_TO_NB=0\n", 2, 33002, {}, {kNoCor}},
      {"false, kind 0: root alarms", "SEND_COR_ALM_TO_NB=0\n", 0, 33000, {kCorrelationKind1}, {}},
      {"false, kind 1: root alarms", "SEND_COR_ALM_TO_NB=false\n", 1, 33000, {kCorrelationKind1}, {}},
      {"false, kind 3: root alarms", "OTHER=1\n", 3, 33000, {kCorrelationKind1}, {}},
      {"no settings file reads false", nullptr, 2, 33002, {}, {kNoCor}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own root, set up before the call that reads the setting. The cases go
    // from true to false in one process, so a setting remembered from an earlier case would break
    // the later ones.
    fmtest::InstallRoot root;
    if (c.settings != nullptr) root.write("etc/conf/settings.cfg", c.settings);
    std::list<FieldCond_t> conds;
    // A condition already in place must survive, both when the method adds its own and when it
    // refuses the query.
    conds.emplace_back("EARLIER", "PARAM", 1);
    std::string fields = "EARLIER AND ";
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::ConvertToRootID4NB(c.queryKind, conds, fields), c.result);
    std::vector<CondView> want = {{"EARLIER", "PARAM", 1, {}}};
    want.insert(want.end(), c.conds.begin(), c.conds.end());
    EXPECT_EQ(view(conds), want);
    EXPECT_EQ(fields, c.conds.empty() ? "EARLIER AND " : "EARLIER AND INNER_COR_FLAG AND ");
    EXPECT_EQ(log.texts(3), c.log);
  }
}

// ---- CheckTimeRangeValid ----

FieldCond_t timeRange(const Strings& values) {
  // Value 0 is a leading entry the range check does not use. Values 1 to 4 are start date, start
  // time, end date and end time, so a usable range needs at least five.
  FieldCond_t cond("OCCUR_TIME", "PARAM", 1);
  for (const auto& v : values) cond.addValue(v);
  return cond;
}

// Times are compared only when the dates are equal: 235959 to 000000 passes because the end date
// is a day later. A time may be written without padding, so "0" is midnight.
TEST(CheckTimeRangeValid, AcceptsOrderedValidRanges) {
  const struct {
    const char* name;
    Strings values;
  } kCases[] = {
      {"a day apart", {"x", "20260101", "235959", "20260102", "000000"}},
      {"same instant goes on to the checks and passes", {"", "20261222", "120000", "20261222", "120000"}},
      {"same day, later end time", {"", "20261222", "090000", "20261222", "170000"}},
      {"leap day", {"", "20280229", "0", "20280301", "0"}},
      {"a sixth value is not read", {"", "20260101", "0", "20260101", "1", "junk"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::CheckTimeRangeValid(timeRange(c.values)), 33000);
    EXPECT_TRUE(log.texts().empty());
  }
}

// Both stages of refusal give the same result and the same log line, so a case reaches the second
// stage only if its order is right. That is why the unreal date 20260230 is used as both start and
// end.
TEST(CheckTimeRangeValid, RefusesWithTheRangeInTheLog) {
  const struct {
    const char* name;
    Strings values;
    const char* numbers;  // the four numbers of the log line
  } kCases[] = {
      // refused by the order and sign rules, before the library checks
      {"start date after end date", {"", "20260102", "0", "20260101", "0"}, "20260102,0,20260101,0"},
      {"same date, start time after end time", {"", "20260101", "120001", "20260101", "120000"}, "20260101,120001,20260101,120000"},
      {"negative start date", {"", "-1", "0", "20260101", "0"}, "-1,0,20260101,0"},
      {"negative start time", {"", "20260101", "-1", "20260101", "0"}, "20260101,-1,20260101,0"},
      {"negative end date", {"", "20260101", "0", "-1", "0"}, "20260101,0,-1,0"},
      {"negative end time", {"", "20260101", "0", "20260102", "-1"}, "20260101,0,20260102,-1"},
      // refused by the library's date and time checks
      {"same instant, not a real date", {"", "20260230", "0", "20260230", "0"}, "20260230,0,20260230,0"},
      {"end date not a real date", {"", "20260101", "0", "20261301", "0"}, "20260101,0,20261301,0"},
      {"start time 24:00:00", {"", "20260101", "240000", "20260102", "0"}, "20260101,240000,20260102,0"},
      {"end time minute 60", {"", "20260101", "0", "20260101", "126000"}, "20260101,0,20260101,126000"},
      {"non-numbers read 0, and date 0 is no date", {"", "abc", "x", "", "0"}, "0,0,0,0"},
      // 20260101 + 2^32: a conversion cut to 32 bits would read a valid date here
      {"a date beyond 32 bits is read whole", {"", "4315227397", "0", "4315227397", "0"}, "4315227397,0,4315227397,0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    long n[4];
    // ASSERT, not EXPECT, because the numbers are used right below and would be uninitialised if
    // parsing stopped early.
    ASSERT_EQ(std::sscanf(c.numbers, "%ld,%ld,%ld,%ld", &n[0], &n[1], &n[2], &n[3]), 4);
    char line[256];
    // The log shows the converted numbers, not the original text: "abc" appears as 0. The expected
    // line is therefore built from the separate numbers column. The value 4315227397 needs a
    // 64-bit long.
    std::snprintf(line, sizeof line,
                  "CAlmMsgQueryTask::CheckTimeRangeValid, lStartDate[%ld], lStartTime[%ld],lEndDate[%ld],lEndTime[%ld]", n[0],
                  n[1], n[2], n[3]);
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::CheckTimeRangeValid(timeRange(c.values)), 33002);
    EXPECT_EQ(log.texts(3), Strings{line});
  }
}

// Four is the boundary case, one short of a full range. Every value is a real date, so only the
// count can cause the refusal, and the log names that count instead of the range.
TEST(CheckTimeRangeValid, RefusesFewerThanFiveValues) {
  for (std::size_t n : {0u, 1u, 4u}) {
    SCOPED_TRACE(n);
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::CheckTimeRangeValid(timeRange(Strings(n, "20260101"))), 33002);
    EXPECT_EQ(log.texts(3), Strings{"CAlmMsgQueryTask::CheckTimeRangeValid, failed. filter size: " + std::to_string(n)});
  }
}

// ---- getFDNAlmInfoCond ----

TEST(getFDNAlmInfoCond, MapsThePairByTheTable) {
  // Inputs outside 0 to 7 give the same pair as 0, namely 1 and 7. Within the table, 1, 6 and 7
  // give 2 when the second number is zero, and 3, 5 and 7 give 9 when it is not. So 7 maps to 2 or
  // 9.
  const struct {
    int first;
    int whenZero;
    int whenNotZero;
  } kCases[] = {
      {0, 1, 7}, {1, 2, 7}, {2, 1, 7}, {3, 1, 9}, {4, 1, 7}, {5, 1, 9}, {6, 2, 7}, {7, 2, 9},
      {8, 1, 7}, {-1, 1, 7}, {-2147483647 - 1, 1, 7}, {2147483647, 1, 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(DalvTools::getFDNAlmInfoCond(c.first, 0), c.whenZero);
    // Only zero or not zero matters for the second number. The negative and the largest value make
    // sure it is not tested as "greater than zero" or against a range.
    for (int second : {1, 5, -1, 2147483647}) {
      EXPECT_EQ(DalvTools::getFDNAlmInfoCond(c.first, second), c.whenNotZero) << "second " << second;
    }
  }
}

}  // namespace
