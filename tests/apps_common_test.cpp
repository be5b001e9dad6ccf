// The helpers the programs of apps/ share: trimming and lists, whole-text integers, hex, small
// files written whole, directories made with one mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fm_apps/files.h"
#include "fm_apps/text.h"
#include "test_support.h"

namespace {

// Checks the small helpers for text, numbers, hex, directories and files, mostly by running tables
// of inputs through one call. Besides the result, the tests pin down what a refusal does to the
// output: a refused number leaves the caller's variable alone, while refused hex text empties its
// vector. The file tests work in a temporary directory of their own and check modes, error numbers
// and exact messages. No test depends on another.
TEST(Trimmed, BlanksOffBothEnds) {
  // The last text is passed as a C string, so it ends at its embedded zero byte and only "a" is
  // seen.
  const struct {
    const char* text;
    const char* want;
  } kCases[] = {
      {"", ""}, {" \t\r\n", ""}, {"a", "a"}, {"  a b \t", "a b"}, {"\ta\r\n", "a"}, {"a\0b", "a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fmapp::trimmed(c.text), c.want);
  }
  // The second argument is a set of characters, not a prefix: blanks and brackets come off both
  // ends in whatever order they stand.
  EXPECT_EQ(fmapp::trimmed(" [x] ", " []"), "x");
}

TEST(SplitList, ItemsTrimmedEmptyOnesLeftOut) {
  const struct {
    const char* text;
    std::vector<std::string> want;
  } kCases[] = {
      {"public", {"public"}},
      {"public, private", {"public", "private"}},
      {" a ,, b,\tc\t,", {"a", "b", "c"}},  // a tab is a blank too, as the List check counts it
      {",", {}},
      {"", {}},
      {"a b,c", {"a b", "c"}},  // blanks inside an item are the item's
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fmapp::splitList(c.text), c.want);
  }
  // With another separator given, the semicolon splits where the comma did.
  EXPECT_EQ(fmapp::splitList("a;b", ';'), (std::vector<std::string>{"a", "b"}));
}

TEST(ParseInteger, WholeTextWithinItsRange) {
  const struct {
    const char* text;
    long long low, high;
    bool ok;
    long long want;
  } kCases[] = {
      {"0", 0, 10, true, 0},
      {"10", 0, 10, true, 10},
      {"+7", 0, 10, true, 7},
      {"-1440", -1440, 1440, true, -1440},
      {"9223372036854775807", 0, 9223372036854775807LL, true, 9223372036854775807LL},
      // Why each is refused:
      {"11", 0, 10, false, 0},                    // above the range
      {"-1", 0, 10, false, 0},                    // below it
      {"", 0, 10, false, 0},                      // nothing
      {"+", 0, 10, false, 0},                     // a sign alone
      {"+-1", -5, 5, false, 0},                   // two signs
      {" 5", 0, 10, false, 0},                    // a blank before (values are trimmed first)
      {"5 ", 0, 10, false, 0},                    // or after
      {"5x", 0, 10, false, 0},                    // text after the digits
      {"0x10", 0, 100, false, 0},                 // decimal only
      {"9223372036854775808", 0, 9223372036854775807LL, false, 0},  // past long long
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // No accepted case expects 42, so finding it afterwards proves that a refusal did not write to
    // the output.
    long long v = 42;
    EXPECT_EQ(fmapp::parseInteger(c.text, c.low, c.high, v), c.ok);
    EXPECT_EQ(v, c.ok ? c.want : 42);
  }
  // Without a sign: digits only.
  long long n = 0;
  EXPECT_TRUE(fmapp::parseInteger("42", 0LL, 100LL, n, fmapp::Sign::None));
  EXPECT_EQ(n, 42);
  // The range reaches down to -100, so "-0" would fit as a value and is refused for its sign
  // alone.
  for (const char* signed_ : {"+42", "-0", " 42", ""}) {
    SCOPED_TRACE(signed_);
    EXPECT_FALSE(fmapp::parseInteger(signed_, -100LL, 100LL, n, fmapp::Sign::None));
  }
  int port = 0;
  EXPECT_TRUE(fmapp::parseInteger("65535", 0, 65535, port));
  EXPECT_EQ(port, 65535);
  // One past the top is refused and the int keeps 65535 from the call before.
  EXPECT_FALSE(fmapp::parseInteger("65536", 0, 65535, port));
  EXPECT_EQ(port, 65535);
}

TEST(ParsePort, DigitsWithinAPortsRange) {
  // Five digits at most are taken as a number, and only then does the range count: 99999 is
  // OutOfRange, while 000162 is NotANumber although its value would fit. The port stays -1 in
  // both.
  const struct {
    const char* text;
    fmapp::PortText want;
    int port;
  } kCases[] = {
      {"0", fmapp::PortText::Ok, 0},
      {"162", fmapp::PortText::Ok, 162},
      {"00162", fmapp::PortText::Ok, 162},
      {"65535", fmapp::PortText::Ok, 65535},
      {"65536", fmapp::PortText::OutOfRange, -1},
      {"99999", fmapp::PortText::OutOfRange, -1},
      {"000162", fmapp::PortText::NotANumber, -1},  // more than five digits
      {"+162", fmapp::PortText::NotANumber, -1},    // no sign
      {"-1", fmapp::PortText::NotANumber, -1},
      {"", fmapp::PortText::NotANumber, -1},
      {"16a", fmapp::PortText::NotANumber, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    int port = -1;
    EXPECT_EQ(fmapp::parsePort(c.text, port), c.want);
    EXPECT_EQ(port, c.port);
  }
}

TEST(Hex, BothWays) {
  // The values 0x00 and 0x1f show that leading zeros are kept, and those from 0x80 up that high
  // bytes are not treated as negative.
  const unsigned char bytes[] = {0x80, 0x00, 0x1f, 0x88, 0xab, 0xff};
  EXPECT_EQ(fmapp::hexText(bytes, sizeof bytes), "80001f88abff");
  std::string out = "kept?";
  // assignHex replaces the old text, while appendHex adds after it: the bytes at index 4 and 5
  // give "abff".
  fmapp::assignHex(out, bytes, 2);
  EXPECT_EQ(out, "8000");
  fmapp::appendHex(out, bytes + 4, 2);
  EXPECT_EQ(out, "8000abff");
  std::vector<unsigned char> back;
  EXPECT_TRUE(fmapp::parseHex("80001F88abFF", back));
  EXPECT_EQ(back, std::vector<unsigned char>(bytes, bytes + sizeof bytes));
  // Refused for an odd length, letters outside hex, a blank inside an even length, and a prefix.
  for (const char* bad : {"8", "zz", "80 0", "0x80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(fmapp::parseHex(bad, back));
    // The vector still held six bytes before the first refusal, so an empty one shows that failure
    // clears it.
    EXPECT_TRUE(back.empty());
  }
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. If
// stat fails, the zeroed struct gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(MakeDirectories, EveryMissingPartWithTheMode) {
  fmtest::TempDir dir;
  // The umask belongs to the whole process and would cut bits from new directories. It is cleared
  // to see the mode asked for, then put back before the checks.
  const mode_t old = ::umask(0);
  std::string why;
  const std::string deep = dir.file("var/spool/fm_trapreceiver");
  EXPECT_TRUE(fmapp::makeDirectories(deep, fmapp::kSpoolDirectoryMode, why)) << why;
  EXPECT_TRUE(fmapp::makeDirectories(deep, fmapp::kSpoolDirectoryMode, why)) << "made already";
  ::umask(old);
  // The parents made on the way get the same mode as the last directory.
  EXPECT_EQ(modeOf(dir.file("var")), 0750u);
  EXPECT_EQ(modeOf(deep), 0750u);
  std::ofstream(dir.file("plain")) << "x";
  int error = 0;
  // An existing path is a success only if it is a directory; a plain file there gives ENOTDIR and
  // a message of its own.
  EXPECT_FALSE(fmapp::makeDirectories(dir.file("plain"), 0750, why, &error));
  EXPECT_EQ(why, dir.file("plain") + " is no directory");
  EXPECT_EQ(error, ENOTDIR);
  EXPECT_FALSE(fmapp::makeDirectories(dir.file("plain/below"), 0750, why, &error));
  EXPECT_EQ(why, "cannot create " + dir.file("plain/below") + ": Not a directory");
}

TEST(WriteSmallFile, ReplacesWholeOrCreatesOnce) {
  fmtest::TempDir dir;
  const std::string path = dir.file("engine-boots");
  std::string why, text;
  int error = 0;
  ASSERT_TRUE(fmapp::writeSmallFile(path, "1\n", 0600, fmapp::Place::Replace, why)) << why;
  // The second write goes over an existing file, which Replace allows and Create, further down,
  // refuses.
  ASSERT_TRUE(fmapp::writeSmallFile(path, "2\n", 0600, fmapp::Place::Replace, why)) << why;
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(fmapp::readSmallFile(path, text, error));
  EXPECT_EQ(text, "2");  // the line end taken off
  // The text is written to a neighbour named with ".new" first, and that name must be gone after a
  // success.
  EXPECT_NE(::access((path + ".new").c_str(), F_OK), 0) << "no temporary file left";

  // Create: the first writer's file stays, the second is told EEXIST.
  const std::string id = dir.file("receiver-id");
  ASSERT_TRUE(fmapp::writeSmallFile(id, "first\n", 0640, fmapp::Place::Create, why)) << why;
  EXPECT_FALSE(fmapp::writeSmallFile(id, "second\n", 0640, fmapp::Place::Create, why, &error));
  EXPECT_EQ(error, EEXIST);
  ASSERT_TRUE(fmapp::readSmallFile(id, text, error));
  EXPECT_EQ(text, "first");
  EXPECT_EQ(modeOf(id), 0640u);

  // A link planted where the file goes is replaced, not written through.
  const std::string target = dir.file("elsewhere");
  std::ofstream(target) << "untouched";
  ASSERT_EQ(::symlink(target.c_str(), dir.file("mark").c_str()), 0);
  ASSERT_TRUE(fmapp::writeSmallFile(dir.file("mark"), "3 4\n", 0640, fmapp::Place::Replace, why)) << why;
  // Reading the target by its own name shows that the write through "mark" did not reach it.
  ASSERT_TRUE(fmapp::readSmallFile(target, text, error));
  EXPECT_EQ(text, "untouched");
  EXPECT_FALSE(fmapp::readSmallFile(dir.file("missing"), text, error));
  EXPECT_EQ(error, ENOENT);

  // Missing parent directories are not made here. The message names the ".new" file, since
  // creating that is the step that fails.
  EXPECT_FALSE(fmapp::writeSmallFile(dir.file("no/such/dir/file"), "x", 0600, fmapp::Place::Replace, why, &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(why, "cannot create " + dir.file("no/such/dir/file") + ".new: No such file or directory");
}

}  // namespace
