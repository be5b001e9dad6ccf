// Install root and its configuration and resource directories, from OVIX_ROOT.
#include <cstdlib>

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
