// fm_alarmd's run log.
#include "alarmd_log.h"

#include <cstdio>
#include <ctime>

#include "fm_apps/run_log.h"
#include "fm_trapfaultapi/platform/debugkit.h"

namespace fmalarm {

void logLine(int level, const std::string& text, bool alsoStdout) {
  // A database's error text may hold several lines: the run log keeps one line per event.
  const std::string line = ovix_debug::oneLine(text);
  fmapp::runLog().RunLog(static_cast<char>(level), "fm_alarmd: %s", line.c_str());
  if (alsoStdout) {
    std::printf("fm_alarmd: %s\n", line.c_str());
    std::fflush(stdout);
  }
}

bool LogLimit::allow(long long& suppressed) {
  const long long now = static_cast<long long>(std::time(nullptr));
  if (now != m_second) {
    m_second = now;
    m_lines = 0;
  }
  if (m_perSecond > 0 && m_lines >= m_perSecond) {
    ++m_held;
    return false;
  }
  ++m_lines;
  suppressed = m_held;
  m_held = 0;
  return true;
}

}  // namespace fmalarm
