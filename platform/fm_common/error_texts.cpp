// Texts of the operation log: wide error descriptions from <root>etc/res/fm_errors.res, their
// narrow form and the detail-list separator.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace {

// OvixTrim edits a char buffer in place, so the text goes through a writable, NUL-terminated copy.
// The result is read back as a C string and ends at the first NUL.
std::string trimmed(const std::string& s) {
  std::vector<char> text(s.begin(), s.end());
  text.push_back('\0');
  OvixTrim(text.data());
  return text.data();
}

// UTF-8 to code points; a byte that starts no valid sequence becomes U+FFFD.
std::wstring fromUtf8(const std::string& s) {
  std::wstring out;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    // Smallest code point that needs this many bytes. It exposes overlong forms: C0 AF decodes to
    // 0x2F, below 0x80, and is refused.
    char32_t min = 0;
    if (b < 0x80) {
      len = 1, cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    // Checking the length first keeps the loop below from reading past a sequence cut off at the
    // end of the text.
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += static_cast<wchar_t>(0xFFFD);
      // Only one byte is skipped, so a valid character right after a broken sequence survives: E2
      // 82 41 gives U+FFFD, U+FFFD, 'A'.
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(cp);
    i += len;
  }
  return out;
}

// "123" or "0x7B"; false for anything else or a value outside int.
bool parseCode(const std::string& text, int& code) {
  if (text.empty()) return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.c_str() + (hex ? 2 : 0);
  if (*begin == '-' || *begin == '+') return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old value would look like a failure.
  errno = 0;
  const long long v = std::strtoll(begin, &end, hex ? 16 : 10);
  if (errno != 0 || end == begin || *end != '\0') return false;
  // Codes are written as the unsigned 32-bit pattern too (0x8FFFFFE); they read as that int.
  if (v > 0xFFFFFFFFLL) return false;
  // Values above INT_MAX wrap to negative codes: 0xFFFFFFFF is stored as -1.
  code = static_cast<int>(static_cast<unsigned int>(v));
  return true;
}

// The parsed file together with the path, time and size it was loaded under. Every member is used
// under `lock`; size -1 matches no real file, so the first lookup loads.
struct ErrorTable {
  std::mutex lock;
  std::string path;
  struct timespec mtime {};
  off_t size = -1;
  std::map<int, std::wstring> texts;
};

ErrorTable& errorTable() {
  static auto* t = new ErrorTable;  // lives to the end of the process
  return *t;
}

// The caller holds the table's lock. Lines without '=' or with an unreadable code are skipped, and
// a file that cannot be opened leaves the table empty.
void load(const std::string& path, ErrorTable& table) {
  table.texts.clear();
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trimmed(line);
    if (t.empty() || t[0] == '#') continue;
    const std::size_t eq = t.find('=');
    int code = 0;
    if (eq == std::string::npos || !parseCode(trimmed(t.substr(0, eq)), code)) continue;
    // emplace keeps the first text when a code occurs twice. The split is at the first '=', so the
    // text itself may contain more.
    table.texts.emplace(code, fromUtf8(trimmed(t.substr(eq + 1))));
  }
}

}  // namespace

Ovixfm::CErrorsMap* Ovixfm::CErrorsMap::Instance() {
  static CErrorsMap map;
  return &map;
}

// Checks the file on every call and parses it again only when its path, size or modification time
// differs, so edits show without a restart. An unknown code gives an empty string.
std::wstring Ovixfm::CErrorsMap::getErrorString(int code) {
  std::string res;
  if (VokGetResPath(res, 255) == 0) return std::wstring();
  const std::string path = res + "/fm_errors.res";
  ErrorTable& table = errorTable();
  std::lock_guard<std::mutex> guard(table.lock);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    table.texts.clear();
    // Forces a load when the file comes back, even with its old size and time.
    table.size = -1;
    return std::wstring();
  }
  if (path != table.path || st.st_size != table.size || st.st_mtim.tv_sec != table.mtime.tv_sec ||
      st.st_mtim.tv_nsec != table.mtime.tv_nsec) {
    load(path, table);
    table.path = path;
    table.size = st.st_size;
    // These values were taken before the load, so a file changed during parsing differs at the
    // next call and is read again.
    table.mtime = st.st_mtim;
  }
  const auto it = table.texts.find(code);
  return it == table.texts.end() ? std::wstring() : it->second;
}

// Encodes each wide character as UTF-8, for example U+20AC as E2 82 AC. Surrogates and values
// above 0x10FFFF become '?', and null gives an empty string.
std::string Ovixfm::WstringToString(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != L'\0'; ++text) {
    const auto cp = static_cast<char32_t>(*text);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000 && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp >= 0x10000 && cp <= 0x10FFFF) {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += '?';
    }
  }
  return out;
}

std::string Ovixfm::getSeperator(int /*kind*/) { return ", "; }
