// Text utilities: cutting and splitting by byte size, cleaning, and the bracket flag.
#include <gtest/gtest.h>

#include <climits>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"

namespace {

// A two-byte character of the local code page (both bytes have the high bit set).
const std::string kWide = "\xB1\xED";

// A cut that falls inside a two-byte character drops its opening byte as well, so the result can
// be one byte shorter than size. Size 2 on "a" plus kWide gives "a", while size 3 takes in the
// closing byte and keeps all three.
TEST(TruncStrBySize, Cuts) {
  const struct {
    const char* name;
    std::string text;
    int size;
    std::string expected;
  } kCases[] = {
      {"ascii", "abcdef", 3, "abc"},
      {"size 0", "abcdef", 0, ""},
      {"negative size", "abcdef", -5, ""},
      {"size opens a wide character", "a" + kWide, 2, "a"},
      {"size closes a wide character", "a" + kWide, 3, "a" + kWide},
      {"shorter text kept", "abc", 10, "abc"},
      {"exact length", "abc", 3, "abc"},
      {"largest size", "abc", INT_MAX, "abc"},
      {"empty text", "", 1, ""},
      {"second wide character opened", kWide + kWide, 3, kWide},
      {"only an opening byte fits", kWide, 1, ""},
      {"last byte opens a character", "ab\xB1", 3, "ab"},
      // Parity only: a high-bit byte not yet closed keeps the flag up over an ascii byte.
      {"parity over an ascii byte", "\xB1" "a", 2, "\xB1"},
      {"parity two apart", "\xB1" "a\xED" "b", 3, "\xB1" "a\xED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, DalvTools::TruncStrBySize(c.text, c.size));
  }
}

// While at least size bytes remain, a piece ends at the last line break that starts no later than
// size, or else after size bytes, and that break is dropped. "ab\r\ncdef" with size 4 gives "ab",
// then "cdef" as a full cut, which leaves an empty last piece.
TEST(SplitStrBySize, Pieces) {
  using Pieces = std::list<std::string>;
  const struct {
    const char* name;
    std::string text;
    int size;
    Pieces expected;
  } kCases[] = {
      {"line break then size cut", "ab\r\ncdef", 4, {"ab", "cdef", ""}},
      {"shorter text", "abc", 4, {"abc"}},
      {"empty text", "", 1, {""}},
      {"by size", "abcdefgh", 3, {"abc", "def", "gh"}},
      {"last break at or before size", "a\r\nb\r\ncdef", 5, {"a\r\nb", "cdef"}},
      {"break starting at size", "abcd\r\nef", 4, {"abcd", "ef"}},
      {"break at the start", "\r\n\r\nab", 2, {"\r\n", "ab", ""}},
      {"wide character split by bytes", kWide + "\xB2", 1, {"\xB1", "\xED", "\xB2", ""}},
      // No cut could make progress with a size below 1: the whole text is the one piece.
      {"size 0", "abc", 0, {"abc"}},
      {"size 0 at a break", "\r\nabc", 0, {"\r\nabc"}},
      {"negative size", "abc", -1, {"abc"}},
      {"size 0 empty text", "", 0, {""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The list starts with an old entry to show that the call replaces the contents instead of
    // appending to them.
    Pieces pieces = {"old"};
    DalvTools::SplitStrBySize(pieces, c.text, c.size);
    EXPECT_EQ(c.expected, pieces);
  }
}

// The text is edited in place. The case with an embedded zero byte passes explicit lengths,
// because a std::string built from the bare literal would stop at that byte.
TEST(CleanEnterSymbol, RemovesLineEnds) {
  const struct {
    std::string text;
    std::string expected;
  } kCases[] = {
      {"a\r\nb\n", "ab"},
      {"", ""},
      {"\r\r\n\n", ""},
      {"abc", "abc"},
      {std::string("a\0\rb", 4), std::string("a\0b", 3)},
      {kWide + "\n" + kWide, kWide + kWide},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    DalvTools::CleanEnterSymbol(text);
    EXPECT_EQ(c.expected, text);
  }
}

// Signs, points and exponents vanish with the rest, so "1.5e-3" becomes "153": the result is a
// string of digits, not the value of the number.
TEST(FilterNotNumberChar, KeepsDigits) {
  const struct {
    std::string text;
    std::string expected;
  } kCases[] = {
      {"+86 (10) 1234-5678", "861012345678"},
      {"no digits", ""},
      {"", ""},
      {"1.5e-3", "153"},
      {kWide + "12\xB9", "12"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, DalvTools::FilterNotNumberChar(c.text));
  }
}

// The first expectation needs the flag still at its load value, so the loop ends on 1 to put that
// value back.
TEST(DelBracketFlag, SetAndGet) {
  EXPECT_EQ(1, DalvTools::GetDelBracketFlag());  // its value at load
  for (const int v : {0, -7, INT_MAX, 1}) {
    SCOPED_TRACE(v);
    DalvTools::SetDelBracketFlag(v);
    EXPECT_EQ(v, DalvTools::GetDelBracketFlag());
  }
}

// Callers set and read the flag from their own threads.
TEST(DelBracketFlag, ConcurrentCallers) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        DalvTools::SetDelBracketFlag(t);
        const int seen = DalvTools::GetDelBracketFlag();
        // Another thread may store its own number between the set and the get, so a reader can
        // expect a value from 0 to 3 but not its own t.
        ASSERT_TRUE(seen >= 0 && seen < 4) << seen;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const int last = DalvTools::GetDelBracketFlag();
  EXPECT_TRUE(last >= 0 && last < 4) << last;
  // Puts back the load value, which SetAndGet expects if it runs after this test.
  DalvTools::SetDelBracketFlag(1);
}

}  // namespace
