// Field OID texts: writers, the pair and plain readers, the VokCvt readers and the field count.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"
#include "test_support.h"

namespace {

using Pair = std::pair<int32_t, uint32_t>;
using Pairs = std::vector<Pair>;
using Numbers = std::vector<unsigned int>;

// The largest 32-bit value. The field writer writes it like any other value, but the number writer
// refuses it and the OIDToParams readers end their walk at it, so 4294967294 is the largest value
// that survives writing and reading back.
constexpr uint32_t kAllOnes = 4294967295u;

// The text defaults to empty because pairsOf turns a field with text into (-99, 0); a case gives a
// text only when the text itself matters.
FaultCommFieldStrc field(int32_t id, uint32_t value, const std::string& text = "") {
  FaultCommFieldStrc f;
  f.fieldID = id;
  f.fieldValue = value;
  f.fieldText = text;
  return f;
}

// The fields as pairs; a field with a non-empty text shows up as (-99, 0) so it fails loudly.
template <class Container>
Pairs pairsOf(const Container& fields) {
  Pairs out;
  for (const FaultCommFieldStrc& f : fields) {
    out.push_back(f.fieldText.empty() ? Pair{f.fieldID, f.fieldValue} : Pair{-99, 0});
  }
  return out;
}

// Copying into a vector lets a list be compared with the Numbers of the case tables.
Numbers numbersOf(const std::list<unsigned int>& l) { return Numbers(l.begin(), l.end()); }

TEST(ParamsToOID, Fields) {
  const struct {
    const char* name;
    std::vector<FaultCommFieldStrc> fields;
    std::string expected;
  } kCases[] = {
      {"two fields", {field(3, 25), field(7, 1)}, "3@25.7@1"},
      {"one field", {field(0, 0)}, "0@0"},
      {"negative id keeps its sign", {field(-2, 5)}, "-2@5"},
      {"extremes",
       {field(INT32_MIN, 0), field(INT32_MAX, kAllOnes)},
       "-2147483648@0.2147483647@4294967295"},
      {"text is not written", {field(1, 2, "label")}, "1@2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The out string starts with a text so that a writer which appended instead of replacing would
    // be noticed.
    std::string out = "old";
    EXPECT_EQ(-1, DalvTools::ParamsToOID(c.fields.data(), static_cast<int>(c.fields.size()), out));
    EXPECT_EQ(c.expected, out);
  }
}

// Having nothing to write counts as success: the result is still -1 and the old text is cleared.
// The null array comes with a count of 2, so the writer must not rely on the count alone before it
// reads the array.
TEST(ParamsToOID, FieldsNothingToWrite) {
  const FaultCommFieldStrc one[] = {field(3, 25)};
  const struct {
    const char* name;
    const FaultCommFieldStrc* fields;
    int count;
  } kCases[] = {{"count 0", one, 0}, {"negative count", one, -3}, {"null array", nullptr, 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = "old";
    EXPECT_EQ(-1, DalvTools::ParamsToOID(c.fields, c.count, out));
    EXPECT_EQ("", out);
  }
}

// Unlike the field writer, the number writer treats an all-ones element as a failure of the whole
// call: {1, 4294967295, 3} gives 0 and an empty text, not "1". The digit-count case places values
// on both sides of a change in length, such as 9 and 10, where a wrong digit count would lose or
// add a character.
TEST(ParamsToOID, Numbers) {
  const struct {
    const char* name;
    Numbers values;
    int count;  // -1: all of values
    // -1 when the text was written, 0 when an all-ones element made the writer give up.
    int result;
    std::string expected;
  } kCases[] = {
      {"three numbers", {1, 2, 3}, -1, -1, "1.2.3"},
      {"single zero", {0}, -1, -1, "0"},
      {"largest present value", {4294967294u}, -1, -1, "4294967294"},
      {"all ones refused", {1, kAllOnes, 3}, -1, 0, ""},
      {"all ones first", {kAllOnes}, -1, 0, ""},
      {"count 0", {1, 2}, 0, -1, ""},
      {"count shorter than the array", {1, 2, 3}, 2, -1, "1.2"},
      {"digit-count boundaries",
       {9, 10, 99, 100, 999, 1000, 9999, 10000, 99999, 100000, 9999999, 10000000, 99999999,
        100000000, 999999999, 1000000000},
       -1, -1,
       "9.10.99.100.999.1000.9999.10000.99999.100000.9999999.10000000.99999999.100000000."
       "999999999.1000000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = "old";
    // A negative count in the table only stands for the size of the vector and never reaches the
    // writer. The cases with 0 and 2 pass a count smaller than the array to show that the elements
    // after it are not written.
    const int count = c.count < 0 ? static_cast<int>(c.values.size()) : c.count;
    EXPECT_EQ(c.result, DalvTools::ParamsToOID(c.values.data(), count, out));
    EXPECT_EQ(c.expected, out);
  }
  // The null array is checked outside the table, whose cases hold vectors. The cast is needed to
  // choose the overload, since a bare nullptr would fit the field array as well.
  std::string out = "old";
  EXPECT_EQ(-1, DalvTools::ParamsToOID(static_cast<const unsigned int*>(nullptr), 3, out));
  EXPECT_EQ("", out);
}

// Long texts are written in chunks: the text must be whole, and an all-ones element found after
// the first chunk must still leave the out string empty.
TEST(ParamsToOID, LongLists) {
  Numbers values;
  std::vector<FaultCommFieldStrc> fields;
  std::string numbersText, fieldsText;
  for (unsigned i = 0; i < 300; ++i) {
    // The values run from 4000000000 to 4000000299, so each has ten digits and stays below all
    // ones; with the points between them the number text is 3299 characters long.
    const unsigned v = 4000000000u + i;
    values.push_back(v);
    // The last id is -299 * 7000000 = -2093000000, which still fits in an int32_t. The ids take
    // from 1 to 11 characters, so field boundaries fall at uneven places in the text.
    const int32_t id = -static_cast<int32_t>(i) * 7000000;
    fields.push_back(field(id, v));
    // The first element has i = 0 and gets no point before it, which leaves no leading or trailing
    // separator.
    numbersText += (i ? "." : "") + std::to_string(v);
    fieldsText += (i ? "." : "") + std::to_string(id) + "@" + std::to_string(v);
  }
  std::string out;
  EXPECT_EQ(-1, DalvTools::ParamsToOID(values.data(), 300, out));
  EXPECT_EQ(numbersText, out);
  EXPECT_EQ(-1, DalvTools::ParamsToOID(fields.data(), 300, out));
  EXPECT_EQ(fieldsText, out);
  // Element 250 comes after 250 * 11 = 2750 characters of good text. The out string also still
  // holds the field text of the call before, so the empty result proves that both the old text and
  // the part already written are gone.
  values[250] = kAllOnes;
  EXPECT_EQ(0, DalvTools::ParamsToOID(values.data(), 300, out));
  EXPECT_EQ("", out);
}

// Every digit count, both signs, and lists of any length, the longest elements included (the
// writer sizes its output for the longest and cuts it): the text is exactly the decimal one.
TEST(ParamsToOID, MatchesDecimalText) {
  Numbers values = {0, 1, 4294967294u};
  std::vector<int32_t> ids = {0, INT32_MIN, INT32_MAX};
  for (uint64_t p = 10; p <= 1000000000u; p *= 10) {
    const uint32_t v = static_cast<uint32_t>(p);
    values.insert(values.end(), {v - 1, v});
    const int32_t id = static_cast<int32_t>(p);
    ids.insert(ids.end(), {id - 1, id, -id + 1, -id});
  }
  for (const size_t count : {size_t{1}, size_t{2}, values.size(), size_t{100}}) {
    SCOPED_TRACE(count);
    Numbers numbers;
    std::vector<FaultCommFieldStrc> fields, longest;
    std::string numbersText, fieldsText, longestText;
    for (size_t i = 0; i < count; ++i) {
      const char* dot = i ? "." : "";
      numbers.push_back(values[i % values.size()]);
      fields.push_back(field(ids[i % ids.size()], values[(i + 1) % values.size()]));
      longest.push_back(field(INT32_MIN, kAllOnes));
      numbersText += dot + std::to_string(numbers.back());
      fieldsText += dot + std::to_string(fields.back().fieldID) + "@" +
                    std::to_string(fields.back().fieldValue);
      longestText += std::string(dot) + "-2147483648@4294967295";
    }
    const int n = static_cast<int>(count);
    std::string out = "old";
    EXPECT_EQ(-1, DalvTools::ParamsToOID(numbers.data(), n, out));
    EXPECT_EQ(numbersText, out);
    EXPECT_EQ(-1, DalvTools::ParamsToOID(fields.data(), n, out));
    EXPECT_EQ(fieldsText, out);
    EXPECT_EQ(-1, DalvTools::ParamsToOID(longest.data(), n, out));
    EXPECT_EQ(longestText, out);
    const Numbers widest(count, 4294967294u);
    EXPECT_EQ(-1, DalvTools::ParamsToOID(widest.data(), n, out));
    EXPECT_EQ(count * 11 - 1, out.size());
  }
}

// The pair-form reader, run through all three containers that use it: the list (replaced), the
// vector (appended to) and, for texts with an "@", the number list (values appended).
TEST(OIDToParams, PairForm) {
  const struct {
    const char* name;
    std::string text;
    // What one text must yield in each container: the list equals it, the vector holds it after
    // the element it already had, and the number list takes only the second member of each pair.
    Pairs expected;
  } kCases[] = {
      {"two fields", "3@25.7@1", {{3, 25}, {7, 1}}},
      {"tail after # ignored", "3@25#junk", {{3, 25}}},
      {"fields after # ignored", "3@25.7@1#9@9", {{3, 25}, {7, 1}}},
      {"empty identifier is 0", "@5", {{0, 5}}},
      {"empty value is 0", "3@", {{3, 0}}},
      {"empty value before .", "3@.4@1", {{3, 0}, {4, 1}}},
      {"largest identifier", "2147483647@4294967294", {{2147483647, 4294967294u}}},
      // An identifier beyond the signed range saturates; the fields around it are kept.
      {"identifier 2147483648 saturates", "2147483648@1", {{2147483647, 1}}},
      {"identifier 3000000000 saturates, next field kept", "3000000000@1.5@6", {{2147483647, 1}, {5, 6}}},
      {"identifier 4294967295 saturates", "4@4.4294967295@2", {{4, 4}, {2147483647, 2}}},
      {"19-digit identifier saturates", "9999999999999999999@3", {{2147483647, 3}}},
      {"19-digit identifier with leading zeros", "0000000000000000003@1", {{3, 1}}},
      {"18-digit value, walk goes on", "1@000000000000000025.7@1", {{1, 25}, {7, 1}}},
      // The value stops the walk at its 19th digit: it is kept, the rest is dropped.
      {"19-digit value ends the walk", "1@0000000000000000025.7@1", {{1, 25}}},
      {"19-digit value then a bad byte", "1@0000000000000000025x", {{1, 25}}},
      {"19-digit value beyond 32 bits is absent", "5@6.1@1234567890123456789.7@1", {{5, 6}}},
      // All ones ends the walk and keeps what was read.
      {"all ones after a field", "3@25.7@4294967295.8@1", {{3, 25}}},
      {"all ones at the end", "3@25.7@4294967295", {{3, 25}}},
      {"beyond 32 bits reads as all ones", "3@25.7@4294967296.8@1", {{3, 25}}},
      {"lone all ones", "3@4294967295", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The (9, 9) put in beforehand must disappear, because the list overload replaces its content.
    std::list<FaultCommFieldStrc> list = {field(9, 9)};
    DalvTools::OIDToParams(c.text, list);
    EXPECT_EQ(c.expected, pairsOf(list));

    // The vector overload appends, so the first element must survive with its text. It is checked
    // and then erased, as pairsOf would otherwise show it as (-99, 0).
    std::vector<FaultCommFieldStrc> vec = {field(9, 9, "kept")};
    DalvTools::OIDToParams(c.text, vec);
    // front and erase are undefined on an empty vector, so the test has to stop here if the
    // element was lost.
    ASSERT_FALSE(vec.empty());
    EXPECT_EQ("kept", vec.front().fieldText);
    vec.erase(vec.begin());
    EXPECT_EQ(c.expected, pairsOf(vec));

    // With an "@" in the text the number list keeps its 77 and gets the values after it; in the
    // plain form the same overload replaces the list.
    std::list<unsigned int> numbers = {77};
    DalvTools::OIDToParams(c.text, numbers);
    Numbers expectedNumbers = {77};
    for (const Pair& p : c.expected) expectedNumbers.push_back(p.second);
    EXPECT_EQ(expectedNumbers, numbersOf(numbers));
  }
}

// Bad texts: the list ends empty, the vector and the number list get nothing, nothing is logged.
TEST(OIDToParams, PairFormErrorCases) {
  const struct {
    const char* name;
    // The NUL case passes its length of 4 explicitly, because a std::string built from the bare
    // literal would end at the NUL and leave the valid text "3@2".
    std::string text;
  } kCases[] = {
      {"empty text", ""},
      {"only a tail", "#3@25"},
      {"second @ in a field", "3@25@1"},
      {"ends outside a value", "3@25."},
      {"point in an identifier", "3.25@1"},
      {"double point", "3@25..7@1"},
      {"leading point", ".3@25"},
      {"bad byte in a value", "3@25.x"},
      {"bad byte after the fields", "3@25.7@1 "},
      {"leading blank", " 3@25"},
      {"sign is not a digit", "-2@5"},
      {"byte above 127", "3@25\x80"},
      {"NUL byte", std::string("3@2\0", 4)},
      {"identifier without @", "12"},
      {"20-digit identifier", "00000000000000000003@1"},
      {"bad text after fields read", "3@25.7@1.x"},
  };
  // One capture spans the whole loop, so the check after it covers each text and each container.
  fmtest::LogCapture log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::list<FaultCommFieldStrc> list = {field(9, 9)};
    DalvTools::OIDToParams(c.text, list);
    EXPECT_TRUE(list.empty());

    std::vector<FaultCommFieldStrc> vec = {field(9, 9)};
    DalvTools::OIDToParams(c.text, vec);
    EXPECT_EQ((Pairs{{9, 9}}), pairsOf(vec));

    // Without an "@" the number list overload reads the plain form, in which the empty text and
    // "12" are valid and give 0 and 12, so those two texts are no errors here.
    if (c.text.find('@') != std::string::npos) {
      std::list<unsigned int> numbers = {77};
      DalvTools::OIDToParams(c.text, numbers);
      EXPECT_EQ(Numbers{77}, numbersOf(numbers));
    }
  }
  EXPECT_TRUE(log.calls().empty());
}

// A text without "@" is read as plain numbers, and the result replaces the list even when it is
// empty. An empty piece counts as 0, so "12.4." gives {12, 4, 0} and "." gives {0, 0}. A bad byte
// empties the list: "1.x" loses its 1. An all-ones number only ends the walk: "1.4294967295.3"
// keeps the 1 and drops the 3.
TEST(OIDToParams, PlainForm) {
  const struct {
    const char* name;
    std::string text;
    Numbers expected;  // replaces the list {77}
  } kCases[] = {
      {"three numbers", "1.2.3", {1, 2, 3}},
      {"empty text gives 0", "", {0}},
      {"trailing point gives 0", "12.4.", {12, 4, 0}},
      {"lone point", ".", {0, 0}},
      {"largest present value", "4294967294", {4294967294u}},
      {"all ones ends the walk", "1.4294967295.3", {1}},
      {"all ones alone", "4294967295", {}},
      {"beyond 32 bits reads as all ones", "1.4294967296.3", {1}},
      {"number longer than 12 digits", "1.99999999999999999999999.3", {1}},
      {"long run of leading zeros", "1.000000000000000000007", {1, 7}},
      {"# is a bad byte", "1#2", {}},
      {"letter", "1.x", {}},
      {"sign", "-1", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::list<unsigned int> numbers = {77};
    DalvTools::OIDToParams(c.text, numbers);
    EXPECT_EQ(c.expected, numbersOf(numbers));
  }
}

TEST(VokCvtStrOID2CommField, Walk) {
  const struct {
    const char* name;
    std::string text;
    // 1 for success and 0 for failure, not the -1 that the writers give on success.
    int result;
    Pairs appended;  // after the kept element (9, 9)
  } kCases[] = {
      {"one field", "9@4", 1, {{0, 4}}},
      {"tail goes to the last field", "0@25.0@1#6", 1, {{0, 25}, {6, 1}}},
      {"empty tail is 0", "9@4#", 1, {{0, 4}}},
      {"tail digits up to a non-digit", "9@4#12abc", 1, {{12, 4}}},
      {"tail read after the first #", "9@4#x#7", 1, {{0, 4}}},
      {"tail sign is not a digit", "9@4#-3", 1, {{0, 4}}},
      {"largest tail", "9@4#2147483647", 1, {{2147483647, 4}}},
      // A tail beyond the signed range saturates; the fields are kept and the result is 1.
      {"tail 2147483648 saturates", "9@4#2147483648", 1, {{2147483647, 4}}},
      {"tail 3000000000 saturates", "9@4#3000000000", 1, {{2147483647, 4}}},
      {"tail 4294967295 saturates", "1@2.9@4#4294967295", 1, {{0, 2}, {2147483647, 4}}},
      {"tail of 30 digits saturates", "9@4#" + std::string(30, '9'), 1, {{2147483647, 4}}},
      {"empty identifier", "@4", 1, {{0, 4}}},
      {"empty value before #", "9@#5", 1, {{5, 0}}},
      {"all ones before . is kept", "9@4294967295.1@2", 1, {{0, kAllOnes}, {0, 2}}},
      {"long value before . is all ones", "9@99999999999999999.1@2", 1, {{0, kAllOnes}, {0, 2}}},
      {"long run of leading zeros", "9@000000000000000000004", 1, {{0, 4}}},
      // Failures keep what was appended before them.
      {"bad end byte", "9@4$", 0, {}},
      {"empty text", "", 0, {}},
      {"ends outside a value", "9@4.", 0, {{0, 4}}},
      {"identifier digits then end", "9@4.5", 0, {{0, 4}}},
      {"# outside a value", "9@4.#", 0, {{0, 4}}},
      {"second @ in a field", "9@4@5", 0, {}},
      {"point outside a value", "9.4", 0, {}},
      {"letter in an identifier", "a@4", 0, {}},
      {"last value all ones", "9@4294967295", 0, {}},
      {"last value beyond 32 bits", "9@4294967296", 0, {}},
  };
  // The failing texts are under this capture too: the return value alone reports them.
  fmtest::LogCapture log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<FaultCommFieldStrc> out = {field(9, 9)};
    EXPECT_EQ(c.result, DalvTools::VokCvtStrOID2CommField(c.text, out));
    Pairs expected = {{9, 9}};
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(expected, pairsOf(out));
  }
  EXPECT_TRUE(log.calls().empty());
}

// The walk gives the same results as VokCvtStrOID2CommField on the texts both tests share, but the
// tail after "#" has no place in a list of numbers and may hold anything: "9@4#junk" gives 4. A
// plain text such as "1.2" fails here, although OIDToParams reads it into the same kind of list.
TEST(VokCvtStrOID2IntList, Walk) {
  const struct {
    const char* name;
    std::string text;
    int result;
    Numbers appended;  // after the kept 77
  } kCases[] = {
      {"two fields", "5@1.6@2", 1, {1, 2}},
      {"tail ignored", "9@4#junk", 1, {4}},
      {"tail beyond 32 bits ignored", "9@4#2147483648", 1, {4}},
      {"all ones before . is kept", "9@4294967295.1@2", 1, {kAllOnes, 2}},
      {"bad end byte", "9@4$", 0, {}},
      {"empty text", "", 0, {}},
      {"ends outside a value", "9@4.", 0, {4}},
      {"second @ in a field", "9@4@5", 0, {}},
      {"last value all ones", "9@4294967295", 0, {}},
      {"plain form", "1.2", 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::list<unsigned int> out = {77};
    EXPECT_EQ(c.result, DalvTools::VokCvtStrOID2IntList(c.text, out));
    Numbers expected = {77};
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(expected, numbersOf(out));
  }
}

// The count is the number of "@" characters, with no check of the text around them. "3@25#@@"
// counts 3 although OIDToParams ignores what follows the "#", so the result equals the number of
// fields only for a well-formed text without such a tail.
TEST(VokGetOIDSize, CountsAt) {
  const struct {
    std::string text;
    int expected;
  } kCases[] = {{"3@25.7@1", 2}, {"12.4", 0}, {"", 0}, {"@", 1}, {"3@25#@@", 3}, {"x@y@", 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, DalvTools::VokGetOIDSize(c.text));
  }
}

// Random field lists written and read back give the same fields, through every reader.
TEST(OIDToParams, RoundTripRandomFields) {
  // The fixed seed repeats the same fields on each run with the same standard library, so a round
  // number in a failure can be reproduced.
  std::mt19937 rng(20261222);
  const uint32_t kEdgeValues[] = {0, 1, 9, 10, 4294967294u, 2147483648u};
  // No id is negative: the writer would write the sign, but the readers take "-" for a bad byte.
  const int32_t kEdgeIds[] = {0, 1, 2147483647};
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // At least one field is needed. An empty list would be written as the empty text, which the
    // plain form reads back as a single 0 and VokCvtStrOID2IntList refuses.
    const int count = std::uniform_int_distribution<int>(1, 40)(rng);
    std::vector<FaultCommFieldStrc> fields;
    for (int i = 0; i < count; ++i) {
      // One field in eight gets an edge id and another one in eight an edge value, never both at
      // once; the remaining ones are drawn from the full allowed range, where such edges would
      // hardly ever come up.
      const unsigned pick = rng() % 8;
      const int32_t id = pick == 0 ? kEdgeIds[rng() % 3]
                                   : std::uniform_int_distribution<int32_t>(0, INT32_MAX)(rng);
      // The range stops one below all ones, which the number writer refuses and at which the
      // OIDToParams readers stop.
      const uint32_t value =
          pick == 1 ? kEdgeValues[rng() % 6]
                    : std::uniform_int_distribution<uint32_t>(0, kAllOnes - 1)(rng);
      fields.push_back(field(id, value));
    }
    Pairs expected = pairsOf(fields);
    Numbers values;
    for (const Pair& p : expected) values.push_back(p.second);

    std::string text;
    ASSERT_EQ(-1, DalvTools::ParamsToOID(fields.data(), count, text));
    // The writer puts exactly one "@" in each field, so the count must match without reading the
    // text back.
    EXPECT_EQ(count, DalvTools::VokGetOIDSize(text));

    std::list<FaultCommFieldStrc> list;
    DalvTools::OIDToParams(text, list);
    EXPECT_EQ(expected, pairsOf(list));
    std::vector<FaultCommFieldStrc> vec;
    DalvTools::OIDToParams(text, vec);
    EXPECT_EQ(expected, pairsOf(vec));
    std::list<unsigned int> numbers;
    DalvTools::OIDToParams(text, numbers);
    EXPECT_EQ(values, numbersOf(numbers));
    std::list<unsigned int> cvtNumbers;
    EXPECT_EQ(1, DalvTools::VokCvtStrOID2IntList(text, cvtNumbers));
    EXPECT_EQ(values, numbersOf(cvtNumbers));

    // The plain form of the same values reads back too.
    std::string plain;
    // This text has no "@", which makes the OIDToParams call below take the plain form although
    // the overload is the same as above.
    ASSERT_EQ(-1, DalvTools::ParamsToOID(values.data(), count, plain));
    std::list<unsigned int> plainNumbers;
    DalvTools::OIDToParams(plain, plainNumbers);
    EXPECT_EQ(values, numbersOf(plainNumbers));
  }
}

}  // namespace
