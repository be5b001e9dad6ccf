// fm_alarmd's run log (<root>var/logs/fm_alarmd.log): a line that matters to an operator goes to
// standard output too, as one line.
#pragma once

#include <string>

namespace fmalarm {

// Level 1 (failures, role changes, start and stop) or 3; `alsoStdout` copies the line there.
void logLine(int level, const std::string& text, bool alsoStdout = false);

// Once per `key` and period: repeated lines of one reason (refused requests, say) are counted
// and the count is told with the next line let through.
class LogLimit {
public:
  explicit LogLimit(int perSecond) : m_perSecond(perSecond) {}
  // True when a line may be written now; `suppressed` is how many were held back before it.
  bool allow(long long& suppressed);

private:
  int m_perSecond;
  long long m_second = 0;
  int m_lines = 0;
  long long m_held = 0;
};

}  // namespace fmalarm
