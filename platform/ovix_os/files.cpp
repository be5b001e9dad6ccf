// Files and directories of the operating-system layer, opened without following a final link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "charset.h"
#include "fm_trapfaultapi/platform/ovix_os_files.h"

namespace {

using ovix_os_detail::supportedCharset;

// Open flags for a fopen mode text; false for a mode fopen would not take.
bool flagsForMode(const char* mode, int& flags) {
  bool plus = false, exclusive = false;
  for (const char* p = mode + 1; *p != '\0'; ++p) {
    if (*p == '+') plus = true;
    else if (*p == 'x') exclusive = true;
    else if (*p != 'b') return false;
  }
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; if (exclusive) return false; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return false;
  }
  if (exclusive) flags |= O_EXCL;
  flags |= O_NOFOLLOW | O_CLOEXEC;
  return true;
}

}  // namespace

std::FILE* OVIX_OS::fopen(const char* path, const char* mode, const char* charset) {
  int flags = 0;
  if (path == nullptr || mode == nullptr || *mode == '\0' || !supportedCharset(charset) || !flagsForMode(mode, flags)) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = ::open(path, flags, 0666);
  if (fd < 0) return nullptr;
  // fdopen takes the mode without "x", which only matters at open.
  char fdMode[4] = {mode[0], '\0', '\0', '\0'};
  if (std::strchr(mode, '+') != nullptr) fdMode[1] = '+';
  std::FILE* f = ::fdopen(fd, fdMode);
  if (f == nullptr) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return f;
}

int OVIX_OS::unlink(const char* path, const char* charset) {
  if (path == nullptr || !supportedCharset(charset)) {
    errno = EINVAL;
    return -1;
  }
  return ::unlink(path);
}

int OVIX_OS::mkdir(const char* path, mode_t mode, const char* charset) {
  if (path == nullptr || !supportedCharset(charset)) {
    errno = EINVAL;
    return -1;
  }
  return ::mkdir(path, mode);
}
