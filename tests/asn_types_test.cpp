// The ASN.1 message types: BER round trips, exact encodings, the list cursor, printing.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/asn_messages.h"

namespace {

// Encodes through the unique_ptr overload, which frees the buffer by itself. A failed encoding is
// reported and gives an empty vector, so no range is built from a null pointer.
std::vector<unsigned char> Bytes(const AsnType& value) {
  std::unique_ptr<char[]> buffer;
  std::size_t length = 99;
  EXPECT_EQ(AsnEncode(value, buffer, length), 1);
  if (!buffer) return {};
  return std::vector<unsigned char>(buffer.get(), buffer.get() + length);
}

// Encodes `value`, decodes the bytes into a fresh T and checks that all of them were read.
template <class T>
T RoundTrip(const T& value) {
  const std::vector<unsigned char> bytes = Bytes(value);
  T decoded;
  std::size_t consumed = 0;
  // EXPECT is used because the ASSERT macros need a function returning void. After a failed decode
  // the caller therefore still gets a T and goes on to compare it.
  EXPECT_EQ(AsnDecode(reinterpret_cast<const char*>(bytes.data()), bytes.size(), decoded, &consumed),
            1);
  EXPECT_EQ(consumed, bytes.size());
  return decoded;
}

// Iterates over the elements themselves and not through the list's cursor, so the current element
// stays where it was.
std::vector<int> Values(const ASNUCList& list) {
  std::vector<int> out;
  for (const AsnInt& v : list) out.push_back(v);
  return out;
}

std::vector<unsigned int> Ids(const ASNULList& list) {
  std::vector<unsigned int> out;
  // The detour through int turns the stored signed value back into the identifier with the same
  // bits: -1 becomes 4294967295.
  for (const AsnInt& v : list) out.push_back(static_cast<unsigned int>(static_cast<int>(v)));
  return out;
}

// AppendCopy makes the new element current, but copying a list drops its cursor, and returning by
// value may or may not copy. Tests that need a cursor position set it themselves after calling
// this.
template <class List>
List MakeList(const std::vector<int>& values) {
  List list;
  for (int v : values) list.AppendCopy(AsnInt(v));
  return list;
}

AsnSyncTaskReq SyncReq(int a, int b, int c, int d) {
  AsnSyncTaskReq req;
  req.value1 = a;
  req.value2 = b;
  req.value3 = c;
  req.value4 = d;
  return req;
}

TEST(AsnEncode, GivesTheBerOfTheFourSyncIntegersInOrder) {
  const AsnSyncTaskReq req = SyncReq(1, 2, 3, 4);
  // This overload hands over a raw array that the caller must release with delete[].
  char* buffer = nullptr;
  std::size_t length = 0;
  ASSERT_EQ(AsnEncode(req, buffer, length), 1);
  const std::vector<unsigned char> bytes(buffer, buffer + length);
  delete[] buffer;
  // 0x30 is the SEQUENCE tag and 0x0c its length, 12: four INTEGERs of three bytes each, made up
  // of tag 0x02, length 0x01 and the value.
  const std::vector<unsigned char> expected = {0x30, 0x0c, 0x02, 0x01, 0x01, 0x02, 0x01,
                                               0x02, 0x02, 0x01, 0x03, 0x02, 0x01, 0x04};
  EXPECT_EQ(bytes, expected);

  const AsnSyncTaskReq back = RoundTrip(req);
  EXPECT_EQ(static_cast<int>(back.value1), 1);
  EXPECT_EQ(static_cast<int>(back.value2), 2);
  EXPECT_EQ(static_cast<int>(back.value3), 3);
  EXPECT_EQ(static_cast<int>(back.value4), 4);
}

TEST(AsnEncode, RefusesAnEncodingLongerThanTheLimit) {
  AsnSyncTaskReq req;  // 14 bytes encoded
  // The limit is inclusive: 2 header bytes plus 4 * 3 content bytes make 14, so 14 passes and 13
  // is refused. A limit of 0 refuses as well; it does not mean "no limit".
  const struct {
    std::size_t maxLength;
    int result;
    std::size_t length;
  } kCases[] = {{13, 0, 0}, {14, 1, 14}, {kAsnEncodeMaxLength, 1, 14}, {0, 0, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.maxLength);
    // A refused call must set the pointer to null and the length to 0. If it left this address in
    // place, the delete[] below would free a stack object.
    char* buffer = reinterpret_cast<char*>(&req);  // must be overwritten
    std::size_t length = 77;
    EXPECT_EQ(AsnEncode(req, buffer, length, c.maxLength), c.result);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(buffer != nullptr, c.result == 1);
    delete[] buffer;
  }
}

TEST(AsnRoundTrip, DateTimeKeepsAllSixComponents) {
  // The components travel as plain integers without a calendar check, so year -1 and month 255
  // must come back unchanged.
  const struct {
    int year, month, day, hour, minute, second;
  } kCases[] = {{0, 0, 0, 0, 0, 0}, {2024, 2, 29, 23, 59, 59}, {1970, 1, 1, 0, 0, 0},
                {65535, 255, 255, 255, 255, 255}, {-1, 12, 31, 8, 30, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.year);
    AsnDalvDateTimeStrc t;
    t.year = c.year;
    t.month = c.month;
    t.day = c.day;
    t.hour = c.hour;
    t.minute = c.minute;
    t.second = c.second;
    const AsnDalvDateTimeStrc back = RoundTrip(t);
    EXPECT_EQ(static_cast<int>(back.year), c.year);
    EXPECT_EQ(static_cast<int>(back.month), c.month);
    EXPECT_EQ(static_cast<int>(back.day), c.day);
    EXPECT_EQ(static_cast<int>(back.hour), c.hour);
    EXPECT_EQ(static_cast<int>(back.minute), c.minute);
    EXPECT_EQ(static_cast<int>(back.second), c.second);
  }
}

struct Rule {
  int i1, i2, i3, i4, i5, week, dow, type;
};

// The rule is allocated on the heap because the optional rules of a zone message are pointers,
// null meaning absent. The enumerations are built from plain ints, so values outside their sets
// can be passed through as well.
AsnDayLightRuleStruc* NewRule(const Rule& r) {
  auto* rule = new AsnDayLightRuleStruc;
  rule->integer1 = r.i1;
  rule->integer2 = r.i2;
  rule->integer3 = r.i3;
  rule->integer4 = r.i4;
  rule->integer5 = r.i5;
  rule->weekOfMonth = AsnZoneWeekOfMonth(r.week);
  rule->dayOfWeek = AsnZoneDayOfWeek(r.dow);
  rule->daylightType = AsnZoneDayLightType(r.type);
  return rule;
}

// A null `want` means the rule must be absent. The ASSERT leaves this helper when presence
// differs, so `got` is not dereferenced while null.
void ExpectRule(const AsnDayLightRuleStruc* got, const Rule* want) {
  ASSERT_EQ(got != nullptr, want != nullptr);
  if (want == nullptr) return;
  EXPECT_EQ(static_cast<int>(got->integer1), want->i1);
  EXPECT_EQ(static_cast<int>(got->integer2), want->i2);
  EXPECT_EQ(static_cast<int>(got->integer3), want->i3);
  EXPECT_EQ(static_cast<int>(got->integer4), want->i4);
  EXPECT_EQ(static_cast<int>(got->integer5), want->i5);
  EXPECT_EQ(static_cast<int>(got->weekOfMonth), want->week);
  EXPECT_EQ(static_cast<int>(got->dayOfWeek), want->dow);
  EXPECT_EQ(static_cast<int>(got->daylightType), want->type);
}

TEST(AsnRoundTrip, ZoneInfoKeepsValuesAndWhichOptionalsArePresent) {
  const Rule start = {3, 2, 0, 0, 60, AsnZoneWeekOfMonth::last, AsnZoneDayOfWeek::sunday,
                      AsnZoneDayLightType::weekDay};
  const Rule end = {10, 3, 0, 0, 0, AsnZoneWeekOfMonth::first, AsnZoneDayOfWeek::saturday,
                    AsnZoneDayLightType::fixedDate};
  // The lowest int is written as -2147483647 - 1 because 2147483648 does not fit an int literal.
  const Rule outOfSet = {-5, 2147483647, -2147483647 - 1, 7, 8, 77, -1, 1000};  // no range check
  const int kDst = 60;
  // A daylight value of 0 that is present must stay distinct from one that is absent, which is why
  // the table holds pointers and not plain values.
  const int kZeroDst = 0;
  const struct {
    const char* name;
    int zone;
    const int* dst;
    const Rule* first;
    const Rule* second;
  } kCases[] = {
      {"zone only", 480, nullptr, nullptr, nullptr},
      {"daylight value 0", -300, &kZeroDst, nullptr, nullptr},
      {"first rule only", 330, &kDst, &start, nullptr},
      {"second rule only", 60, &kDst, nullptr, &end},
      {"rules without value", 0, nullptr, &start, &end},
      {"everything", 480, &kDst, &start, &end},
      {"enumerations outside their sets", -720, &kDst, &outOfSet, &outOfSet},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AsnEmsIfZoneInfo zone;
    zone.zoneValue = c.zone;
    if (c.dst != nullptr) zone.daylightSavingValue = new AsnInt(*c.dst);
    if (c.first != nullptr) zone.firstRule = NewRule(*c.first);
    // With the second rule alone present, decoding must not file it as the first: both have the
    // same type, so their position is no guide.
    if (c.second != nullptr) zone.secondRule = NewRule(*c.second);

    const AsnEmsIfZoneInfo back = RoundTrip(zone);
    EXPECT_EQ(static_cast<int>(back.zoneValue), c.zone);
    ASSERT_EQ(back.daylightSavingValue != nullptr, c.dst != nullptr);
    if (c.dst != nullptr) {
      EXPECT_EQ(static_cast<int>(*back.daylightSavingValue), *c.dst);
    }
    ExpectRule(back.firstRule, c.first);
    ExpectRule(back.secondRule, c.second);
  }
}

TEST(AsnRoundTrip, DistinguishedResourceLabelPresentOrAbsent) {
  // An empty label and a missing one are different states and must survive as such. The last label
  // shows that bytes above 0x7f pass through unaltered.
  const struct {
    const char* label;  // null: absent
  } kCases[] = {{nullptr}, {""}, {"NE=1/Board=2"}, {"\xe4\xb8\xad\xe6\x96\x87 label"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label == nullptr ? "(absent)" : c.label);
    AsnDistinguishedResource res;
    if (c.label != nullptr) res.resourceLabel = new AsnOcts(c.label);
    const AsnDistinguishedResource back = RoundTrip(res);
    ASSERT_EQ(back.resourceLabel != nullptr, c.label != nullptr);
    if (c.label != nullptr) {
      EXPECT_STREQ(back.resourceLabel->c_str(), c.label);
    }
  }
}

TEST(AsnRoundTrip, FlagAndPairLists) {
  // Flags are full integers in the encoding: 255, 256 and -3 must not be cut down to a byte or to
  // 0 and 1.
  const std::vector<std::vector<int>> kFlags = {{}, {1}, {1, 0, 1, 0}, {0, 255, 256, -3}};
  for (const auto& flags : kFlags) {
    SCOPED_TRACE(flags.size());
    const ASNUCList back = RoundTrip(MakeList<ASNUCList>(flags));
    EXPECT_EQ(back.Count(), static_cast<int>(flags.size()));
    EXPECT_EQ(Values(back), flags);
  }

  AsnAlarmIDGroupIDList pairs;
  const unsigned int kPairs[][2] = {{1, 2}, {0, 0}, {4294967295u, 2147483648u}};
  for (const auto& p : kPairs) {
    // Append returns the new element inside the list, so the fields are filled in place and no
    // second copy is made.
    AsnAlarmIDGroupID* e = pairs.Append();
    e->alarmID = static_cast<int>(p[0]);
    e->groupID = static_cast<int>(p[1]);
  }
  const AsnAlarmIDGroupIDList back = RoundTrip(pairs);
  ASSERT_EQ(back.Count(), 3);
  int i = 0;
  for (const AsnAlarmIDGroupID& e : back) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<unsigned int>(static_cast<int>(e.alarmID)), kPairs[i][0]);
    EXPECT_EQ(static_cast<unsigned int>(static_cast<int>(e.groupID)), kPairs[i][1]);
    ++i;
  }
  // An empty list is still a value: a SEQUENCE tag with length 0, not zero bytes.
  EXPECT_EQ(Bytes(AsnAlarmIDGroupIDList()), (std::vector<unsigned char>{0x30, 0x00}));
}

TEST(AsnRoundTrip, IdentifiersAboveInt32MaxKeepTheirBitPattern) {
  // Identifiers are unsigned but are stored and encoded as signed ints, so large ones become
  // negative and may get shorter: 4294967295 is stored as -1 and takes the single content byte
  // 0xff, not five bytes. A reader has to cast back to unsigned to get the identifier.
  const struct {
    unsigned int id;
    int stored;                          // the signed value of the same bit pattern
    std::vector<unsigned char> content;  // BER content octets of the INTEGER
  } kCases[] = {
      {0u, 0, {0x00}},
      {2147483647u, 2147483647, {0x7f, 0xff, 0xff, 0xff}},
      {2147483648u, -2147483647 - 1, {0x80, 0x00, 0x00, 0x00}},
      {4294967295u, -1, {0xff}},
      {4294967294u, -2, {0xfe}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    ASNULList list;
    list.AppendCopy(AsnInt(static_cast<int>(c.id)));
    EXPECT_EQ(static_cast<int>(*list.Curr()), c.stored);

    // The outer length is the content plus 2 bytes for the INTEGER's own tag and length. For
    // 2147483647 that gives 30 06 02 04 7f ff ff ff.
    std::vector<unsigned char> expected = {0x30, static_cast<unsigned char>(c.content.size() + 2),
                                           0x02, static_cast<unsigned char>(c.content.size())};
    expected.insert(expected.end(), c.content.begin(), c.content.end());
    EXPECT_EQ(Bytes(list), expected);

    const ASNULList back = RoundTrip(list);
    EXPECT_EQ(Ids(back), std::vector<unsigned int>{c.id});
  }
}

TEST(AsnDecode, RefusesDataThatIsNotAnEncodingOfTheType) {
  const AsnSyncTaskReq req = SyncReq(1, 2, 3, 4);
  const std::vector<unsigned char> good = Bytes(req);
  AsnDalvDateTimeStrc time;
  const std::vector<unsigned char> otherType = Bytes(time);  // a SEQUENCE of six INTEGER
  // The damage is of different kinds: missing bytes, a wrong tag, six integers where four belong,
  // and lengths that promise more than is there. 0x84 announces four length bytes, here
  // 2147483647, with three bytes following.
  const struct {
    const char* name;
    std::vector<unsigned char> data;
  } kCases[] = {
      {"empty", {}},
      {"truncated", std::vector<unsigned char>(good.begin(), good.end() - 1)},
      {"header only", {0x30, 0x0c}},
      {"not a SEQUENCE", {0x02, 0x01, 0x05}},
      {"another type", otherType},
      {"length beyond the data", {0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x02, 0x01, 0x01}},
      {"integer too short", {0x30, 0x0c, 0x02, 0x05, 0x01}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AsnSyncTaskReq out;
    // Starts at a nonzero value so that the check below proves a failed decode resets it to 0.
    std::size_t consumed = 5;
    EXPECT_EQ(AsnDecode(reinterpret_cast<const char*>(c.data.data()), c.data.size(), out, &consumed),
              0);
    EXPECT_EQ(consumed, 0u);
  }

  AsnDistinguishedResource res;
  // The outer SEQUENCE is consistent with its 6 bytes; the inner length claims 2147483647 bytes
  // with none left. The decoder must refuse the claim against the data available.
  const unsigned char hugeLabel[] = {0x30, 0x06, 0x80, 0x84, 0x7f, 0xff, 0xff, 0xff};
  EXPECT_EQ(AsnDecode(reinterpret_cast<const char*>(hugeLabel), sizeof hugeLabel, res), 0);
  EXPECT_EQ(AsnDecode(nullptr, 4, res), 0);
}

TEST(AsnDecode, ReadsOneValueAndIgnoresTrailingBytes) {
  ASNUCList list = MakeList<ASNUCList>({1, 2});
  std::vector<unsigned char> data = Bytes(list);
  const std::size_t encoded = data.size();
  data.push_back(0);  // e.g. the two reserved bytes after a message's data
  data.push_back(0);
  ASNUCList out = MakeList<ASNUCList>({9, 9, 9});  // decoding replaces what it held
  std::size_t consumed = 0;
  ASSERT_EQ(AsnDecode(reinterpret_cast<const char*>(data.data()), data.size(), out, &consumed), 1);
  // The list {1, 2} takes 8 bytes; with the two added zeros 10 are offered, and 8 must be
  // reported. A caller can use this to find where the value ends.
  EXPECT_EQ(consumed, encoded);
  EXPECT_EQ(Values(out), (std::vector<int>{1, 2}));
  // Decoding leaves no current element, so a reader must position the cursor before calling Curr.
  EXPECT_EQ(out.Curr(), nullptr);
}

TEST(AsnListCursor, SetCurrElmtCountsFromZeroAndStopsAtTheLast) {
  ASNUCList list = MakeList<ASNUCList>({10, 20, 30});
  EXPECT_EQ(list.Count(), 3);
  // An index past the end is clamped to the last element, not refused: 3 and 1000 both land on
  // index 2. -1 cast to unsigned long is the largest index, so it lands there as well.
  const struct {
    unsigned long index;
    int value;
    unsigned long at;
  } kCases[] = {{0, 10, 0}, {1, 20, 1}, {2, 30, 2}, {3, 30, 2}, {1000, 30, 2},
                {static_cast<unsigned long>(-1), 30, 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.index);
    list.SetCurrElmt(c.index);
    ASSERT_NE(list.Curr(), nullptr);
    EXPECT_EQ(static_cast<int>(*list.Curr()), c.value);
    EXPECT_EQ(list.GetCurrElmtIndex(), c.at);
  }
  EXPECT_EQ(static_cast<int>(*list.SetCurrToFirst()), 10);
  EXPECT_EQ(static_cast<int>(*list.SetCurrToLast()), 30);
}

TEST(AsnListCursor, EmptyListHasNoCurrentElement) {
  ASNULList list;
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Curr(), nullptr);
  list.SetCurrElmt(0);
  EXPECT_EQ(list.Curr(), nullptr);
  list.SetCurrElmt(5);
  EXPECT_EQ(list.Curr(), nullptr);
  EXPECT_EQ(list.SetCurrToFirst(), nullptr);
  EXPECT_EQ(list.SetCurrToLast(), nullptr);
  EXPECT_EQ(list.GoNext(), nullptr);
  // "No current element" shows as an index equal to the count, which is 0 for an empty list. Index
  // 0 alone therefore does not prove that there is an element.
  EXPECT_EQ(list.GetCurrElmtIndex(), 0u);
}

TEST(AsnListCursor, GoNextWalksToTheEndThenHasNoCurrent) {
  const ASNUCList list = MakeList<ASNUCList>({7, 8, 9});  // a const list walks too
  std::vector<int> seen;
  // The cursor can be moved on a const list, so walking one changes its state even though its
  // elements stay the same.
  for (const AsnInt* e = list.SetCurrToFirst(); e != nullptr; e = list.GoNext()) seen.push_back(*e);
  EXPECT_EQ(seen, (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(list.Curr(), nullptr);
  EXPECT_EQ(list.GetCurrElmtIndex(), 3u);
  EXPECT_EQ(list.GoNext(), nullptr);

  // Walking off the end is not final: setting an index brings the cursor back. From index 1 one
  // step reaches index 2, the value 9.
  list.SetCurrElmt(1);
  EXPECT_EQ(static_cast<int>(*list.GoNext()), 9);
  EXPECT_EQ(list.GetCurrElmtIndex(), 2u);
}

TEST(AsnListCursor, AppendCopyAddsACopyAtTheEndAndMakesItCurrent) {
  ASNULList list = MakeList<ASNULList>({1, 2});
  // Moves the cursor away from the end first, so the checks below show that the append itself
  // moved it.
  list.SetCurrToFirst();
  AsnInt value(42);
  AsnInt* added = list.AppendCopy(value);
  value = 43;  // the list holds its own copy
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Curr(), added);
  EXPECT_EQ(added, &list.back());
  EXPECT_EQ(static_cast<int>(*added), 42);
  EXPECT_EQ(list.GetCurrElmtIndex(), 2u);
  EXPECT_EQ(Ids(list), (std::vector<unsigned int>{1, 2, 42}));

  // From "no current" (walked past the end) the new element becomes current as well.
  list.SetCurrToLast();
  list.GoNext();
  ASSERT_EQ(list.Curr(), nullptr);
  list.AppendCopy(AsnInt(5));
  ASSERT_NE(list.Curr(), nullptr);
  EXPECT_EQ(static_cast<int>(*list.Curr()), 5);
}

TEST(AsnListCursor, PairAppendHandsBackTheNewDefaultLastElement) {
  AsnAlarmIDGroupIDList list;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    AsnAlarmIDGroupID* added = list.Append();
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(list.Count(), i);
    EXPECT_EQ(list.Curr(), added);
    EXPECT_EQ(added, &list.back());
    // The fields are checked before they are filled, so each new element must start at 0 and not
    // take over the values of the one before it.
    EXPECT_EQ(static_cast<int>(added->alarmID), 0);
    EXPECT_EQ(static_cast<int>(added->groupID), 0);
    added->groupID = 100 + i;
    added->alarmID = i;
  }
  list.SetCurrElmt(1);
  EXPECT_EQ(static_cast<int>(list.Curr()->alarmID), 2);
  EXPECT_EQ(static_cast<int>(list.Curr()->groupID), 102);
}

TEST(AsnListCursor, FollowsCountChangesMadeThroughTheStdList) {
  ASNUCList list = MakeList<ASNUCList>({1, 2, 3});
  list.SetCurrElmt(1);
  // The cursor is a position, not a link to an element: index 1 held 2 before, and in 0, 1, 2, 3
  // it holds 1.
  list.push_front(AsnInt(0));  // the cursor stays at index 1
  EXPECT_EQ(static_cast<int>(*list.Curr()), 1);
  list.clear();
  EXPECT_EQ(list.Curr(), nullptr);
  EXPECT_EQ(list.GoNext(), nullptr);

  ASNUCList source = MakeList<ASNUCList>({4, 5});
  // Gives the source a current element, so the null cursors below show that copying and assigning
  // carry over the elements but not the position.
  source.SetCurrElmt(1);
  const ASNUCList copy(source);
  EXPECT_EQ(copy.Curr(), nullptr);
  list = source;
  EXPECT_EQ(list.Curr(), nullptr);
  EXPECT_EQ(Values(list), (std::vector<int>{4, 5}));

  std::unique_ptr<AsnType> clone(source.Clone());
  ASSERT_NE(dynamic_cast<ASNUCList*>(clone.get()), nullptr);
  EXPECT_EQ(Values(*dynamic_cast<ASNUCList*>(clone.get())), (std::vector<int>{4, 5}));
}

TEST(AsnPrint, WritesTheRuntimeTextForm) {
  AsnAlarmIDGroupID pair;
  pair.alarmID = 1;
  pair.groupID = 300;
  AsnDistinguishedResource labelled;
  labelled.resourceLabel = new AsnOcts("NE");
  const ASNUCList flags = MakeList<ASNUCList>({1, 0});
  const ASNULList none;
  // The text is compared exactly, including the trailing spaces. Integers print as the hex of
  // their content bytes, so 1 gives '01' and 300 gives '012c'. An empty list has a form of its
  // own.
  const struct {
    const char* name;
    const AsnType* value;
    const char* text;
  } kCases[] = {
      {"pair", &pair,
       "{ -- SEQUENCE --\n\talarmID '01'H  -- \n,\n\tgroupID '012c'H  -- \n\n}\n"},
      {"label", &labelled, "{ -- SEQUENCE --\n\tresourceLabel '4e45'H  -- \"NE\" --\n}\n"},
      {"flag list", &flags,
       "{ -- ASNUCList SEQUENCE OF AsnInt \n\t'01'H  -- \n\t'00'H  -- \n}\n"},
      {"empty list", &none, "{ -- ASNULList SEQUENCE OF is EMPTY\n}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ostringstream os;
    // Printed through a base class reference, so the text must come from the value's actual type.
    os << *c.value;
    EXPECT_EQ(os.str(), c.text);
  }
}

}  // namespace
