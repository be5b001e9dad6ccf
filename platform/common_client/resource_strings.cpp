// Resource strings from <root>etc/res/strings.res, cached per file and re-read when it changes.
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "fm_trapfaultapi/platform/common_client.h"
#include "fm_trapfaultapi/platform/msgutil.h"

namespace {

// Looks up texts by key and optional domain in a resource file that is parsed into memory and
// parsed again when its size or modification time changes. Each lookup checks the file with stat
// and works under one lock, which covers the tables, the text store and the parsing. A re-read
// replaces the maps but adds new texts beside the old ones, so memory grows with each changed file
// while earlier pointers keep their text.
std::string trimmed(const std::string& s) {
  const char* blanks = " \t\r\n";
  const std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

struct Table {
  struct timespec mtime {};
  // No real file has this size, so the first lookup always loads the file.
  off_t size = -1;
  std::map<std::string, std::map<std::string, std::string*>> domains;  // domain -> key -> text
};

// Texts are never freed, so every pointer handed out stays valid after a re-read.
std::deque<std::string>& textStore() {
  static auto* store = new std::deque<std::string>;
  return *store;
}

std::mutex& lock() {
  static auto* m = new std::mutex;
  return *m;
}

std::map<std::string, Table>& tables() {
  static auto* t = new std::map<std::string, Table>;
  return *t;
}

// Lines before the first "[...]" heading belong to the domain with the empty name, which lookup
// uses as its fallback.
void load(const std::string& path, Table& table) {
  table.domains.clear();
  std::ifstream in(path);
  std::string line;
  std::string domain;
  while (std::getline(in, line)) {
    const std::string t = trimmed(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      domain = trimmed(t.substr(1, t.size() - 2));
      continue;
    }
    // Splits at the first "=", so the text itself may contain more of them.
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimmed(t.substr(0, eq));
    auto& texts = table.domains[domain];
    if (key.empty() || texts.count(key) != 0) continue;  // the first text of a key wins
    // A deque does not move its elements when it grows at the end, which keeps the addresses
    // stored in the maps valid; a vector would not.
    textStore().push_back(trimmed(t.substr(eq + 1)));
    texts[key] = &textStore().back();
  }
}

std::string* lookup(const std::string& key, const std::string* domain) {
  std::string res;
  if (VokGetResPath(res, 255) == 0) return nullptr;
  const std::string path = res + "/strings.res";
  struct stat st {};
  std::lock_guard<std::mutex> guard(lock());
  Table& table = tables()[path];
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file drops the old entries, and the size of -1 forces a load once the file is
    // back, even with an unchanged time stamp.
    table.domains.clear();
    table.size = -1;
    return nullptr;
  }
  if (st.st_size != table.size || st.st_mtim.tv_sec != table.mtime.tv_sec ||
      st.st_mtim.tv_nsec != table.mtime.tv_nsec) {
    load(path, table);
    table.size = st.st_size;
    table.mtime = st.st_mtim;
  }
  // The named domain is tried first, then the one with the empty name. Without a domain both
  // passes look in the same place.
  for (const std::string& d : {domain != nullptr ? *domain : std::string(), std::string()}) {
    auto dit = table.domains.find(d);
    if (dit == table.domains.end()) continue;
    auto kit = dit->second.find(key);
    if (kit != dit->second.end()) return kit->second;
  }
  return nullptr;
}

}  // namespace

// The text belongs to the cache and must not be deleted by the caller. Null means that the path,
// the file or the key was not found.
std::string* OvixGetResString(const std::string& key) { return lookup(key, nullptr); }

std::string* OvixGetResString(const std::string& key, std::string& domain) { return lookup(key, &domain); }
