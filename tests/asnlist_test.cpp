// ASN.1 list conversions: masks and flag lists, identifier and pair lists, fault-identifier
// texts, SQL value lists and string lists.
#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"
#include "test_support.h"

namespace {

using IdSet = std::set<unsigned int>;

// ---- VokCvtStr2FaultIDList / VokCvtFaultIDList2Str (set) ----

TEST(VokCvtStr2FaultIDList, ReadsPiecesAndStopsAtTheFirstFault) {
  const struct {
    const char* name;
    std::string text;
    int result;
    IdSet added;  // what the set holds afterwards (it starts empty)
  } kCases[] = {
      {"three identifiers", "1,2,3", 1, {1, 2, 3}},
      {"empty text changes nothing", "", 1, {}},
      {"single identifier", "42", 1, {42}},
      {"empty piece reads 0", "1,,2", 1, {0, 1, 2}},
      {"leading comma reads 0", ",5", 1, {0, 5}},
      {"lone comma: 0 then refused", ",", 0, {0}},
      {"duplicates fold", "7,7,3", 1, {3, 7}},
      {"leading zeros", "007", 1, {7}},
      {"the largest identifier", "4294967295", 1, {4294967295u}},
      {"13 digits accepted, low 32 bits kept", "9999999999999", 1, {static_cast<unsigned int>(9999999999999ull)}},
      {"14 digits refused", "12345678901234", 0, {}},
      {"14 digits after a good piece", "5,00000000000000", 0, {5}},
      // refusals keep what was inserted before them
      {"trailing comma", "1,2,", 0, {1, 2}},
      {"letter", "1,a", 0, {1}},
      {"letter inside a piece", "12b,3", 0, {}},
      {"space between", "1, 2", 0, {1}},
      {"leading space", " 1", 0, {}},
      {"trailing space", "1 ", 0, {}},
      {"sign", "-1", 0, {}},
      {"plus sign", "+1", 0, {}},
      {"NUL byte", std::string("1\0" "2", 3), 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    IdSet ids;
    EXPECT_EQ(DalvTools::VokCvtStr2FaultIDList(c.text, ids), c.result);
    EXPECT_EQ(ids, c.added);
  }
}

TEST(VokCvtStr2FaultIDList, AddsToTheSet) {
  IdSet ids = {9, 1};
  EXPECT_EQ(DalvTools::VokCvtStr2FaultIDList("3,1", ids), 1);
  EXPECT_EQ(ids, (IdSet{1, 3, 9}));
}

TEST(VokCvtFaultIDList2Str, WritesTheSetAscending) {
  const struct {
    IdSet ids;
    const char* text;
  } kCases[] = {
      {{5, 1, 3}, "1,3,5"},
      {{}, ""},
      {{0}, "0"},
      {{4294967295u, 2147483648u}, "2147483648,4294967295"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string text = "stale";
    EXPECT_EQ(DalvTools::VokCvtFaultIDList2Str(c.ids, text), 1);
    EXPECT_EQ(text, c.text);
    IdSet back;
    EXPECT_EQ(DalvTools::VokCvtStr2FaultIDList(text, back), 1);
    EXPECT_EQ(back, c.ids);
  }
}

}  // namespace
