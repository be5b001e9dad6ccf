// A table of README.md that a program prints: the text between its two marker lines.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace fmtest {

// Expects the README's text between `begin` (a whole line) and `end` to be `printed`; on a
// difference, says which table and prints it to paste.
inline void expectReadmeTable(const std::string& readmePath, const std::string& begin, const std::string& end,
                              const std::string& printed) {
  const std::string readme = readFile(readmePath);
  const std::size_t from = readme.find(begin + "\n");
  ASSERT_NE(from, std::string::npos) << "README.md has no line " << begin;
  const std::size_t to = readme.find(end, from);
  ASSERT_NE(to, std::string::npos) << "README.md has no line " << end;
  const std::size_t start = from + begin.size() + 1;
  EXPECT_EQ(readme.substr(start, to - start), printed) << "README.md's table after " << begin << " should read:\n"
                                                      << printed;
}

}  // namespace fmtest
