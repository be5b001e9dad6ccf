// KEY=VALUE configuration files and in-place trimming.
#include <cstdio>
#include <cstring>
#include <string>

#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace {

// Looks up one key in a text file of KEY=VALUE lines and trims C strings in place. The lookup
// reads from the top, strips blanks around the line, the key and the value, and stops at the first
// match. Both jobs share one notion of a blank, which includes the carriage return, so Windows
// line ends vanish too.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Reads one whole line of any length; false at the end of the file.
bool readLine(std::FILE* f, std::string& line) {
  line.clear();
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, f) != nullptr) {
    line += chunk;
    if (!line.empty() && line.back() == '\n') return true;
  }
  // A last line without a newline still counts as a line.
  return !line.empty();
}

}  // namespace

// On entry length is the size of the buffer, on success the number of characters copied without
// the terminator. On failure value and length stay unchanged.
int OvixGetRegString(const char* key, char* value, int& length, const char* file) {
  if (key == nullptr || value == nullptr || file == nullptr || length < 1) return 0;
  std::FILE* f = std::fopen(file, "r");
  if (f == nullptr) return 0;
  const std::string wanted = trimmed(key);
  std::string line;
  int found = 0;
  while (readLine(f, line)) {
    const std::string t = trimmed(line);
    if (t.empty() || t[0] == '#') continue;
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos || trimmed(t.substr(0, eq)) != wanted) continue;
    const std::string v = trimmed(t.substr(eq + 1));
    // One byte is kept for the terminator and longer values are cut: with length 4, abcdef is
    // stored as abc and length becomes 3.
    const std::size_t n = v.size() < static_cast<std::size_t>(length - 1) ? v.size() : static_cast<std::size_t>(length - 1);
    std::memcpy(value, v.data(), n);
    value[n] = '\0';
    length = static_cast<int>(n);
    found = 1;
    break;
  }
  std::fclose(f);
  return found;
}

void OvixTrim(char* text) {
  if (text == nullptr) return;
  char* begin = text;
  while (*begin != '\0' && isBlank(*begin)) ++begin;
  char* end = begin + std::strlen(begin);
  while (end > begin && isBlank(end[-1])) --end;
  const std::size_t n = static_cast<std::size_t>(end - begin);
  // Source and target overlap, so memmove is needed here and memcpy would not do.
  if (begin != text) std::memmove(text, begin, n);
  text[n] = '\0';
}
