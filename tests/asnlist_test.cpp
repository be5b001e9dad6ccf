// ASN.1 list conversions: masks and flag lists, identifier and pair lists, fault-identifier
// texts, SQL value lists and string lists.
#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/asn_messages.h"
#include "test_support.h"

namespace {

using IdSet = std::set<unsigned int>;
using Ints = std::vector<int>;
using Strings = std::list<std::string>;

// Works for both ASNUCList and ASNULList. Each value goes in as a full AsnInt, so a case can hold
// an element such as 256, 0x1FF or -1 that no single byte could carry, and the conversions under
// test have to deal with the excess bits themselves.
template <class List>
List makeList(const Ints& values) {
  List list;
  for (int v : values) list.AppendCopy(AsnInt(v));
  return list;
}

// Reads the elements back in list order through their conversion to int, so an expectation can
// compare the whole list, earlier content included, in one step.
Ints valuesOf(const ASNUCList& list) {
  Ints out;
  for (const AsnInt& v : list) out.push_back(v);
  return out;
}

// An integer element as a peer may encode it: `bytes` big-endian two's complement.
AsnInt wideInt(const std::string& bytes) { return AsnInt(bytes.data(), bytes.size(), false); }

// ---- VokCvtUC2List / VokCvtUS2List ----

TEST(VokCvtUC2List, AppendsOneFlagPerBit) {
  const struct {
    const char* name;
    unsigned mask;
    bool wide;  // VokCvtUS2List
    int count;
    Ints appended;
  } kCases[] = {
      {"0x05, 4 flags", 0x05, false, 4, {1, 0, 1, 0}},
      {"0x05, 10 flags: past bit 7 all 0", 0x05, false, 10, {1, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"0xFF, 9 flags", 0xFF, false, 9, {1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {"count 0", 0xFF, false, 0, {}},
      {"negative count", 0xFF, false, -3, {}},
      {"16-bit 0x8001", 0x8001, true, 16, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"16-bit 0x8001, 18 flags", 0x8001, true, 18, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"16-bit, 2 flags", 0xFFFE, true, 2, {0, 1}},
      {"16-bit, negative count", 0xFFFF, true, -1, {}},
  };
  // Bit 0 comes first: 0x05 is binary 101, so four flags give 1,0,1,0. The cast to the 8-bit or
  // 16-bit type happens at the call, and the count may exceed the width, in which case zeros
  // follow.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASNUCList list = makeList<ASNUCList>({7, 8});  // never cleared: new flags follow
    const int r = c.wide ? DalvTools::VokCvtUS2List(static_cast<unsigned short>(c.mask), list, c.count)
                         : DalvTools::VokCvtUC2List(static_cast<unsigned char>(c.mask), list, c.count);
    EXPECT_EQ(r, 1);
    // The expected list starts with the two seed values, so a conversion that cleared the list or
    // put flags in front would fail. With a count of 0 or less only the seeds remain.
    Ints want = {7, 8};
    want.insert(want.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(valuesOf(list), want);
  }
}

// ---- VokCvtList2UC / VokCvtList2US ----

TEST(VokCvtList2UC, RebuildsTheMaskFromTheFirstCountElements) {
  // Each list goes through both widths. The low byte of the element at position i is shifted left
  // by i and merged, not reduced to 0 or 1 first: 2 at position 3 gives 2 << 3 = 16, and 0xFF at
  // position 7 gives 0x7F80, of which the 8-bit mask keeps 0x80.
  const struct {
    const char* name;
    Ints list;
    int count;
    unsigned mask8;
    unsigned mask16;
  } kCases[] = {
      {"1,0,1 count 8", {1, 0, 1}, 8, 5, 5},
      {"1,0,1 count 2", {1, 0, 1}, 2, 1, 1},
      {"empty list", {}, 8, 0, 0},
      {"count 0", {1, 1}, 0, 0, 0},
      {"negative count", {1, 1}, -1, 0, 0},
      {"count beyond the list is cut", {0, 1}, 1000, 2, 2},
      {"single 2 spills into bit 1", {2}, 8, 2, 2},
      {"2 at position 3 sets bit 4", {0, 0, 0, 2}, 4, 16, 16},
      {"only the low byte counts", {0x101, 0x100}, 2, 1, 1},
      {"0xFF at position 7: 8-bit mask keeps bit 7", {0, 0, 0, 0, 0, 0, 0, 0xFF}, 8, 0x80, 0x7F80},
      {"only the last of 16", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 16, 0, 0x8000},
      {"elements past the width are read and dropped", Ints(40, 1), 40, 0xFF, 0xFFFF},
      {"negative element: low byte 0xFF", {-1}, 1, 0xFF, 0xFF},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASNUCList list = makeList<ASNUCList>(c.list);
    // Both masks start with bits set, so a conversion that merged into the old value, or left it
    // alone for an empty list or a count of 0, would show up.
    unsigned char m8 = 0xAA;
    unsigned short m16 = 0xAAAA;
    EXPECT_EQ(DalvTools::VokCvtList2UC(list, m8, c.count), 1);
    EXPECT_EQ(DalvTools::VokCvtList2US(list, m16, c.count), 1);
    EXPECT_EQ(m8, c.mask8);
    EXPECT_EQ(m16, c.mask16);
  }
}

TEST(VokCvtList2US, RoundTripsEverySixteenBitMask) {
  // The counter is wider than 16 bits on purpose: an unsigned short could not exceed 0xFFFF and
  // the loop would not end. ASSERT stops at the first mismatch instead of reporting up to 65536 of
  // them.
  for (unsigned mask = 0; mask <= 0xFFFF; ++mask) {
    // A new list is needed on each pass, because VokCvtUS2List appends; with a shared one the
    // first 16 elements would stay those of mask 0.
    ASNUCList list;
    DalvTools::VokCvtUS2List(static_cast<unsigned short>(mask), list, 16);
    unsigned short back = 0;
    DalvTools::VokCvtList2US(list, back, 16);
    ASSERT_EQ(back, mask);
    // Masks that fit a byte also make the trip through the 8-bit pair of conversions.
    if (mask <= 0xFF) {
      ASNUCList small;
      DalvTools::VokCvtUC2List(static_cast<unsigned char>(mask), small, 8);
      unsigned char back8 = 0;
      DalvTools::VokCvtList2UC(small, back8, 8);
      ASSERT_EQ(back8, mask);
    }
  }
}

// ---- VokCvtListAsn2C / VokCvtListC2Asn ----

TEST(VokCvtListAsn2C, IdentifiersKeepTheirBitPattern) {
  // The values sit on both sides of the sign change: 2147483647 is the largest that stays positive
  // as an int, 2147483648 has only the top bit set, and 4294967295 has all bits set and so reads
  // as -1.
  const std::vector<unsigned int> ids = {0, 1, 2147483647u, 2147483648u, 4294967295u};
  ASNULList list = makeList<ASNULList>({5, 6, 7});  // never cleared: new identifiers follow
  EXPECT_EQ(DalvTools::VokCvtListC2Asn(ids, list), 1);
  ASSERT_EQ(list.Count(), 8);
  std::vector<unsigned int> back = {99, 98};  // cleared first
  EXPECT_EQ(DalvTools::VokCvtListAsn2C(list, back), 1);
  EXPECT_EQ(back, (std::vector<unsigned int>{5, 6, 7, 0, 1, 2147483647u, 2147483648u, 4294967295u}));
  // Stored as the signed integer of the same bits, as the message encodes it.
  EXPECT_EQ(static_cast<int>(list.back()), -1);

  ASNULList empty;
  // The vector still holds the eight identifiers from above, so an empty result shows that an
  // empty list clears it too.
  EXPECT_EQ(DalvTools::VokCvtListAsn2C(empty, back), 1);
  EXPECT_TRUE(back.empty());
}

TEST(VokCvtListAsn2C, ReadsIdentifiersWiderThan32Bits) {
  // A peer writing 4294967295 as an unsigned INTEGER needs five bytes; the low 32 bits count.
  ASNULList list;
  // The length 5 has to be given: the literal begins with a NUL, and without a length the string
  // would end there and be empty. The leading zero octet keeps the number positive.
  list.AppendCopy(wideInt(std::string("\x00\xFF\xFF\xFF\xFF", 5)));
  // These octets are 2^32 + 7 = 4294967303, so cutting to 32 bits leaves 7.
  list.AppendCopy(wideInt(std::string("\x01\x00\x00\x00\x07", 5)));
  std::vector<unsigned int> ids;
  EXPECT_EQ(DalvTools::VokCvtListAsn2C(list, ids), 1);
  EXPECT_EQ(ids, (std::vector<unsigned int>{4294967295u, 7u}));
}

TEST(VokCvtListAsn2C, PairsBothWays) {
  AsnAlarmIDGroupIDList list;
  // Append returns the element inside the list, which is filled in place. It is there before the
  // conversion so that the count of 3 below proves the two pairs were added behind it.
  AsnAlarmIDGroupID* first = list.Append();
  first->alarmID = 1;
  first->groupID = 2;
  std::vector<AlarmIDGroupID> pairs(2);
  pairs[0].reserved = 77;
  pairs[0].alarmID = 10;
  pairs[0].groupID = 20;
  pairs[1].alarmID = 4294967295u;
  pairs[1].groupID = 2147483648u;
  EXPECT_EQ(DalvTools::VokCvtListC2Asn(pairs, list), 1);
  ASSERT_EQ(list.Count(), 3);

  // Five elements beforehand and three expected afterwards: the vector is replaced, neither
  // extended nor merely overwritten from the front.
  std::vector<AlarmIDGroupID> back(5);
  EXPECT_EQ(DalvTools::VokCvtListAsn2C(list, back), 1);
  ASSERT_EQ(back.size(), 3u);
  const unsigned int want[3][2] = {{1, 2}, {10, 20}, {4294967295u, 2147483648u}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back[i].alarmID, want[i][0]);
    EXPECT_EQ(back[i].groupID, want[i][1]);
  }

  AsnAlarmIDGroupIDList empty;
  EXPECT_EQ(DalvTools::VokCvtListAsn2C(empty, back), 1);
  EXPECT_TRUE(back.empty());
}

// ---- VokCvtList2SQL ----

TEST(VokCvtList2SQL, WritesTheFlaggedItemNumbers) {
  // Numbers are positions counted from 1, not the element values. In {256, 1} the low byte of 256
  // is 0, so only position 2 is written. The blanks around the brackets belong to the text, and
  // without any flagged element the text is empty, with no brackets at all.
  const struct {
    const char* name;
    Ints flags;
    const char* sql;
  } kCases[] = {
      {"three flagged", {0, 1, 0, 1, 1}, " (2,4,5) "},
      {"single flag", {1}, " (1) "},
      {"all zero", {0, 0, 0}, ""},
      {"empty list", {}, ""},
      {"256 has a zero low byte", {256, 1}, " (2) "},
      {"any non-zero low byte counts", {0, 2, 0x1FF, -1}, " (2,3,4) "},
      {"255 elements, last flagged", [] { Ints f(255, 0); f[254] = 1; return f; }(), " (255) "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASNUCList list = makeList<ASNUCList>(c.flags);
    std::string sql = "stale";
    EXPECT_EQ(DalvTools::VokCvtList2SQL(list, sql), 1);
    EXPECT_EQ(sql, c.sql);
  }
}

// ---- VokCvtFaultIDList2Str (list) ----

TEST(VokCvtFaultIDList2Str, WritesTheListInOrder) {
  // The list stores signed integers but the text is unsigned: an element of -1 is written as
  // 4294967295. Unlike the overload for a set, this one neither sorts nor folds duplicates.
  const struct {
    Ints ids;  // stored bit patterns
    const char* text;
  } kCases[] = {
      {{12, 34}, "12,34"},
      {{-1}, "4294967295"},
      {{34, 12, 34}, "34,12,34"},  // list order and duplicates kept
      {{}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ASNULList list = makeList<ASNULList>(c.ids);
    std::string text = "stale";
    EXPECT_EQ(DalvTools::VokCvtFaultIDList2Str(list, text), 1);
    EXPECT_EQ(text, c.text);
  }
}

// ---- UCListToStringList / ULListToStringList ----

TEST(UCListToStringList, WritesEachElementSigned) {
  const struct {
    const char* name;
    Ints values;
    Strings texts;
  } kCases[] = {
      {"three values", {3, 0, 7}, {"3", "0", "7"}},
      {"empty list", {}, {}},
      {"negative and wide values", {-5, 300}, {"-5", "300"}},
  };
  // The same values go through both functions with the same expected texts. 300 stays "300" in the
  // ASNUCList too: here the whole integer is written, whereas the mask and SQL conversions look at
  // the low byte only.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASNUCList uc = makeList<ASNUCList>(c.values);
    ASNULList ul = makeList<ASNULList>(c.values);
    Strings out = {"stale"};
    EXPECT_EQ(DalvTools::UCListToStringList(&uc, out), 33000);
    EXPECT_EQ(out, c.texts);
    out = {"stale"};
    EXPECT_EQ(DalvTools::ULListToStringList(&ul, out), 33000);
    EXPECT_EQ(out, c.texts);
  }
}

// The texts differ from those of VokCvtFaultIDList2Str for the same stored bits: 4294967295
// becomes "-1" here and "4294967295" there, so the two kinds of text cannot be exchanged.
TEST(ULListToStringList, WritesLargeIdentifiersNegative) {
  ASNULList list;
  DalvTools::VokCvtListC2Asn({4294967295u, 2147483648u, 5u}, list);
  Strings out;
  EXPECT_EQ(DalvTools::ULListToStringList(&list, out), 33000);
  EXPECT_EQ(out, (Strings{"-1", "-2147483648", "5"}));
}

TEST(UCListToStringList, NullListIsReported) {
  fmtest::LogCapture log;
  Strings out = {"stale"};
  EXPECT_EQ(DalvTools::UCListToStringList(nullptr, out), 33002);
  EXPECT_TRUE(out.empty());
  out = {"stale"};
  EXPECT_EQ(DalvTools::ULListToStringList(nullptr, out), 33000);  // this one reports success
  EXPECT_TRUE(out.empty());
  // The texts are compared exactly, including the comma that only the first line has and the blank
  // that ends the second. Although the result codes differ, both functions log a line and both
  // empty the output list.
  const std::vector<std::string> lines = {"DalvTools::UCListToStringList, lstSource is NULL!",
                                          "DalvTools::ULListToStringList lstSource is NULL! "};
  EXPECT_EQ(log.texts(), lines);
  EXPECT_EQ(log.texts(3), lines);
}

// ---- VokCvtStr2FaultIDList / VokCvtFaultIDList2Str (set) ----

TEST(VokCvtStr2FaultIDList, ReadsPiecesAndStopsAtTheFirstFault) {
  // Pieces between commas are inserted one by one, so a fault leaves the earlier ones in the set:
  // "1,a" returns 0 and keeps 1. A piece is checked whole before insertion, so "12b,3" adds
  // nothing. An empty piece before a comma reads 0, but nothing after the last comma is a fault.
  // The limit is on digits, not on value: 14 zeros are refused, while 9999999999999 passes and
  // becomes 1316134911.
  const struct {
    const char* name;
    // A std::string and not a char pointer, so that the case with a NUL inside reaches the parser
    // with all three of its bytes.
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

// 1 is in the set already and appears again in the text, so it stays single; 9, absent from the
// text, is kept.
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
    // Reading the text back must give the same set. This holds for the empty set as well, since
    // empty text is accepted and adds nothing.
    IdSet back;
    EXPECT_EQ(DalvTools::VokCvtStr2FaultIDList(text, back), 1);
    EXPECT_EQ(back, c.ids);
  }
}

}  // namespace
