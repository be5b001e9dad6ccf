// Directory walk. Names on this system are bytes; UTF-8 (or the system's own names) passes
// through unchanged, any other charset is refused at open.
#include <dirent.h>

#include <cstring>

#include "charset.h"
#include "fm_trapfaultapi/platform/ovix_os.h"

struct OVIX_OS::OVIX_DIR {
  DIR* dir;
};

namespace {

using ovix_os_detail::supportedCharset;

}  // namespace

OVIX_OS::OVIX_DIR* OVIX_OS::opendir(const char* path, const char* charset) {
  if (path == nullptr || !supportedCharset(charset)) return nullptr;
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return nullptr;
  return new OVIX_DIR{dir};
}

int OVIX_OS::readdir_r(OVIX_DIR* dir, OVIX_DIRENT* entry, OVIX_DIRENT** result, const char* charset) {
  if (result != nullptr) *result = nullptr;
  if (dir == nullptr || entry == nullptr || result == nullptr || !supportedCharset(charset)) return -1;
  // Each handle belongs to one caller, so readdir's per-stream buffer is enough.
  const struct dirent* e = ::readdir(dir->dir);
  if (e == nullptr) return 0;
  const std::size_t len = std::strlen(e->d_name);
  if (len >= sizeof entry->d_name) return -1;
  std::memcpy(entry->d_name, e->d_name, len + 1);
  *result = entry;
  return 0;
}

int OVIX_OS::closedir(OVIX_DIR* dir) {
  if (dir == nullptr) return -1;
  const int rc = ::closedir(dir->dir);
  delete dir;
  return rc;
}
