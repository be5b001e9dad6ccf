// Platform common utilities: locale charset to UTF-8.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "fm_trapfaultapi/platform/ovix_common_utils.h"

namespace {

// Switches LC_CTYPE for one scope.
class CtypeLocale {
public:
  // Passing null asks for the current locale without changing it. The answer is copied into a
  // string because the next setlocale call may overwrite the storage it points to.
  explicit CtypeLocale(const char* name) : m_old(std::setlocale(LC_CTYPE, nullptr)) { m_ok = std::setlocale(LC_CTYPE, name) != nullptr; }
  ~CtypeLocale() { std::setlocale(LC_CTYPE, m_old.c_str()); }
  // A locale missing on the host leaves the old one active, so tests check this before they rely
  // on the conversion.
  bool ok() const { return m_ok; }

private:
  std::string m_old;
  bool m_ok = false;
};

TEST(LOC2UTF8, ConvertsAndReplacesInvalidBytes) {
  const struct {
    const char* name;
    const char* locale;
    std::string text;
    std::string utf8;
  } kCases[] = {
      {"empty", "C", "", ""},
      {"ASCII in the C locale", "C", "libx.so: cannot open", "libx.so: cannot open"},
      {"a high byte is not ASCII", "C", "a\xE9z", "a?z"},
      {"valid UTF-8 passes", "C.UTF-8", "\xE4\xB8\xAD/x\xC3\xA9", "\xE4\xB8\xAD/x\xC3\xA9"},
      {"invalid byte inside", "C.UTF-8", "a\xFF" "b", "a?b"},
      {"sequence cut at the end: one mark per byte", "C.UTF-8", "ab\xE4\xB8", "ab??"},
      {"lone continuation bytes", "C.UTF-8", "\x80\x80x", "??x"},
      {"embedded zero byte is kept", "C.UTF-8", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The guard is created per row, so the rows can switch between "C" and "C.UTF-8" and the old
    // locale returns after each one.
    CtypeLocale locale(c.locale);
    ASSERT_TRUE(locale.ok()) << c.locale;
    EXPECT_EQ(OvixCommonUtils::LOC2UTF8(c.text), c.utf8);
  }
}

TEST(LOC2UTF8, LongTextCrossesTheWorkBuffer) {
  CtypeLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "\xE4\xB8\xAD";  // 3000 bytes, sequences straddle every chunk
  text += "\xFF";
  // The 3000 valid bytes must come back unchanged, and the single bad byte at the end becomes one
  // mark, giving 3001 bytes.
  EXPECT_EQ(OvixCommonUtils::LOC2UTF8(text), text.substr(0, 3000) + "?");
}

}  // namespace
