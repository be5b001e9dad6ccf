// Device identity: identifiers from field texts, EID texts, generations, main-type names,
// resource identifiers, real device types.
#include <gtest/gtest.h>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/snmp_ktsnmp_pdu.h"
#include "test_support.h"

namespace {

// The two functions agree as long as an "@" comes before the first ".". VokGetDevID looks only at
// the piece before that point and takes the number after its "@", or the piece's own number when
// it has none: "1.2@7" gives 1 there and 7 from VokGetDevIDByOID.
TEST(VokGetDevID, DiffersFromVokGetDevIDByOIDAtTheEdges) {
  const struct {
    const char* text;
    unsigned int byOid;
    unsigned int devId;
  } kCases[] = {
      {"3@25.7@1", 25, 25},
      {"3@25", 25, 25},
      {"3@", 0, 0},
      {"3@.4", 0, 0},   // nothing before the "." after the "@"
      {"12.4", 0, 12},  // no "@": VokGetDevIDByOID gives 0, VokGetDevID the first number
      {"25", 0, 25},
      {"3@.4@9", 0, 0},
      {"1.2@7", 7, 1},  // VokGetDevIDByOID looks after the first "@", VokGetDevID before the first "."
      {"", 0, 0},
      {"x@y", 0, 0},
      {"4@4294967295", 4294967295u, 4294967295u},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Each function gets a copy of its own, so nothing one call does to its text can affect the
    // other.
    std::string a = c.text, b = c.text;
    EXPECT_EQ(VokGetDevIDByOID(a), c.byOid);
    EXPECT_EQ(DalvTools::VokGetDevID(b), c.devId);
  }
}

TEST(VokGetStringEID, WritesDottedSubIdentifiers) {
  KtsnmpPdu pdu;
  EXPECT_EQ(VokGetStringEID(pdu), "");  // no array
  const uint32_t ids[] = {1, 3, 6, 1, 4};
  pdu.setEid(ids, 5);
  EXPECT_EQ(VokGetStringEID(pdu), "1.3.6.1.4");
  // All ones is an ordinary sub-identifier here and is written unsigned.
  const uint32_t allOnes[] = {4294967295u};
  pdu.setEid(allOnes, 1);
  EXPECT_EQ(VokGetStringEID(pdu), "4294967295");
  pdu.setEid(ids, 0);  // array present, count 0: the empty text
  EXPECT_TRUE(pdu.hasEid());
  EXPECT_EQ(VokGetStringEID(pdu), "");
}

TEST(VokIsRovaByDevTypeID, OnlyTheFiveTypes) {
  // The counter is wider than the parameter on purpose: an unsigned short would wrap from 65535 to
  // 0 and the loop would never end.
  for (unsigned int t = 0; t <= 65535; ++t) {
    const int expected = (t == 3 || t == 5 || t == 12 || t == 13 || t == 14) ? 1 : 0;
    ASSERT_EQ(DalvTools::VokIsRovaByDevTypeID(static_cast<unsigned short>(t)), expected) << t;
  }
}

TEST(VokGetMainTypeByEnum, ResourceTextOrTheNumber) {
  fmtest::InstallRoot root;
  // The blanks around the first "=" must not become part of the text. MainType9 stands under
  // [Other] to show that the lookup does not cross domains.
  root.write("etc/res/strings.res", "# main types\nMainType7 = Optical Transport\nMainType8=\n[Other]\nMainType9=x\n");
  EXPECT_EQ(DalvTools::VokGetMainTypeByEnum(7), "Optical Transport");
  EXPECT_EQ(DalvTools::VokGetMainTypeByEnum(8), "");   // present with an empty text
  EXPECT_EQ(DalvTools::VokGetMainTypeByEnum(9), "9");  // only in another domain
  // The fallback prints the number as signed, hence "-1" for the largest value.
  EXPECT_EQ(DalvTools::VokGetMainTypeByEnum(4294967295u), "-1");
}

// The text is split at "/", and each piece that starts with a number fills the next entry; "7x"
// counts as 7, "x" is skipped. Entries left over become -1 in mode 1 and 0 in the other modes
// tried, so "2/0/x/5" in mode 1 gives 2, 0, 5 and five times -1. A piece "OMC=Local NM" overrides
// the numbers: the result is 1 followed by -1, whatever the mode.
TEST(Comfield2ResID, FillsEightEntries) {
  const struct {
    const char* name;
    int mode;
    const char* text;
    std::vector<int> ids;
  } kCases[] = {
      {"empty, mode 1", 1, "", {-1, -1, -1, -1, -1, -1, -1, -1}},
      {"empty, mode 2", 2, "", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"empty, other mode", 5, "", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"zero kept, x skipped", 1, "2/0/x/5", {2, 0, 5, -1, -1, -1, -1, -1}},
      {"empty pieces skipped", 2, "/1//2/", {1, 2, 0, 0, 0, 0, 0, 0}},
      {"local NM, mode 1", 1, "NE=1/OMC=Local NM", {1, -1, -1, -1, -1, -1, -1, -1}},
      {"local NM, mode 2", 2, "3/4/OMC=Local NM/5", {1, -1, -1, -1, -1, -1, -1, -1}},
      {"local NM, other mode", 0, "/OMC=Local NM", {1, -1, -1, -1, -1, -1, -1, -1}},
      {"more than eight numbers keep the first eight", 1, "1/2/3/4/5/6/7/8/9/10", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"negative and prefixed numbers", 1, "-3/7x/00", {-3, 7, 0, -1, -1, -1, -1, -1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The two old entries must be gone afterwards, since the vector is replaced and ends with
    // exactly eight entries.
    std::vector<int> ids = {99, 98};
    DalvTools::Comfield2ResID(c.mode, c.text, ids);
    EXPECT_EQ(ids, c.ids);
  }
}

}  // namespace
