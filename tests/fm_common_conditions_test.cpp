// Fault-management common pieces of the query conditions: the code, date and time rules of
// CAlmValidCheck, field conditions, the correlation condition and the settings.
#include <gtest/gtest.h>

#include <climits>

#include "fm_trapfaultapi/platform/fm_common.h"
#include "test_support.h"

namespace {

using Ovixfm::CAlmValidCheck;

TEST(CAlmValidCheck, CodeRules) {
  const struct {
    int code;
    bool category;
    bool level;
    bool type;
  } kCases[] = {
      {0, false, false, false},  {1, true, true, true},     {3, true, true, true},
      {4, false, true, true},    {5, false, false, true},   {10, false, false, true},
      {11, false, false, false}, {-1, false, false, false},  // 0xFF read unsigned: 255
      {0x81, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    const char code = static_cast<char>(c.code);
    EXPECT_EQ(CAlmValidCheck::isCategoryValid(code), c.category);
    EXPECT_EQ(CAlmValidCheck::isAlmLevelValid(code), c.level);
    EXPECT_EQ(CAlmValidCheck::isAlmTypeValid(code), c.type);
  }
}

TEST(CAlmValidCheck, DatesAreRealCalendarDates) {
  const struct {
    long date;
    bool valid;
  } kCases[] = {
      {19700101, true},  {20261222, true},  {99991231, true},  {20280229, true},  {20000229, true},
      {20260229, false},  // not a leap year
      {21000229, false},  // century, not a leap year
      {20260431, false}, {20260132, false}, {20260100, false}, {20260001, false}, {20261301, false},
      {19691231, false},  // before the first year
      {100000101, false}, {0, false},       {-20260101, false}, {LONG_MAX, false}, {LONG_MIN, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(CAlmValidCheck::isDateValid(c.date), c.valid);
  }
}

TEST(CAlmValidCheck, TimesAreHHMMSS) {
  const struct {
    long time;
    bool valid;
  } kCases[] = {
      {0, true},       {1, true},        {235959, true},  {120000, true},   {240000, false},
      {236000, false}, {235960, false},  {9999, false},   {-1, false},      {1000000, false},
      {LONG_MAX, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(CAlmValidCheck::isTimeValid(c.time), c.valid);
  }
}

TEST(FieldCond_t, CopiesAreIndependentAndKindIsSettable) {
  Ovixfm::FieldCond_t a("MSG_CATEGORY", "CATEGORY", 1);
  a.addValue("3");
  Ovixfm::FieldCond_t b = a;
  b.setKind(2);
  b.addValue("1");
  EXPECT_EQ(a.kind(), 1);
  EXPECT_EQ(a.values(), std::vector<std::string>{"3"});
  EXPECT_EQ(b.fieldName(), "MSG_CATEGORY");
  EXPECT_EQ(b.secondName(), "CATEGORY");
  EXPECT_EQ(b.kind(), 2);
  EXPECT_EQ(b.values(), (std::vector<std::string>{"3", "1"}));
}

TEST(setCorAlmCond, ReplacesTheValuesByTheCorrelationMask) {
  Ovixfm::FieldCond_t cond("INNER_COR_FLAG", "PARAM8BITAND", 1);
  cond.addValue("stale");
  Ovixfm::setCorAlmCond(cond);
  EXPECT_EQ(cond.values(), std::vector<std::string>{"1"});
  EXPECT_EQ(cond.kind(), 1);
}

TEST(LongToString, WritesDecimal) {
  EXPECT_EQ(Ovixfm::LongToString(0), "0");
  EXPECT_EQ(Ovixfm::LongToString(2), "2");
  EXPECT_EQ(Ovixfm::LongToString(-12), "-12");
  EXPECT_EQ(Ovixfm::LongToString(LONG_MIN), "-9223372036854775808");
}

TEST(getSendCorAlmToNBFlag, ReadsTheSettingsFile) {
  const struct {
    const char* name;
    const char* content;  // null: no file
    bool flag;
  } kCases[] = {
      {"1", "SEND_COR_ALM_TO_NB=1\n", true},
      {"TRUE in any case, blanks dropped", "# c\n  SEND_COR_ALM_TO_NB = TRUE \n", true},
      {"on", "SEND_COR_ALM_TO_NB=on\n", true},
      {"0", "SEND_COR_ALM_TO_NB=0\n", false},
      {"empty value", "SEND_COR_ALM_TO_NB=\n", false},
      {"other value", "SEND_COR_ALM_TO_NB=2\n", false},
      {"key absent", "OTHER=1\n", false},
      {"commented out", "#SEND_COR_ALM_TO_NB=1\n", false},
      {"no file", nullptr, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::InstallRoot root;
    if (c.content != nullptr) root.write("etc/conf/settings.cfg", c.content);
    EXPECT_EQ(Ovixfm::COvixSettingOP::instance()->getSendCorAlmToNBFlag(), c.flag);
  }
}

TEST(getSendCorAlmToNBFlag, FalseWithoutAnInstallRoot) {
  fmtest::EnvGuard noRoot("OVIX_ROOT", nullptr);
  EXPECT_FALSE(Ovixfm::COvixSettingOP::instance()->getSendCorAlmToNBFlag());
}

}  // namespace
