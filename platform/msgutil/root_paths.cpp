// Install root and its configuration and resource directories, from OVIX_ROOT.
#include <cstdlib>
#include <cstring>

#include "fm_trapfaultapi/platform/msgutil.h"

namespace {

bool rootFromEnvironment(std::string& root) {
  const char* env = std::getenv("OVIX_ROOT");
  if (env == nullptr || *env == '\0') return false;
  root = env;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.back() != '/') root += '/';
  return true;
}

int subdirectory(std::string& path, const char* sub, unsigned char maxLen) {
  std::string root;
  if (!rootFromEnvironment(root)) return 0;
  root += sub;
  if (root.size() > maxLen) return 0;
  path = root;
  return 1;
}

}  // namespace

extern char** environ;

const char* VokRootEnvironment() {
  // Where the entry was found last time, per thread; a changed variable is a new string in its
  // slot (or another entry there after an unsetenv), so comparing the slot tells.
  struct Seen {
    char** table = nullptr;
    std::size_t index = 0;
    const char* entry = nullptr;
  };
  static thread_local Seen seen;
  static constexpr char kName[] = "OVIX_ROOT=";
  char** table = environ;
  if (table != nullptr && table == seen.table && seen.entry != nullptr && table[seen.index] == seen.entry) {
    return seen.entry + sizeof kName - 1;
  }
  seen = Seen();
  for (std::size_t i = 0; table != nullptr && table[i] != nullptr; ++i) {
    if (std::strncmp(table[i], kName, sizeof kName - 1) == 0) {
      seen = Seen{table, i, table[i]};
      return table[i] + sizeof kName - 1;
    }
  }
  return std::getenv("OVIX_ROOT");  // not in the table: as getenv has it (null)
}

int VokGetRootPath(std::string& path) {
  std::string root;
  if (!rootFromEnvironment(root)) return 0;
  path = root;
  return 1;
}

int VokGetConfPath(std::string& path, unsigned char maxLen) { return subdirectory(path, "etc/conf", maxLen); }

int VokGetResPath(std::string& path, unsigned char maxLen) { return subdirectory(path, "etc/res", maxLen); }

std::string VokGetSettingsFile() {
  std::string root;
  if (!rootFromEnvironment(root)) return std::string();
  return root + "etc/conf/settings.cfg";
}
