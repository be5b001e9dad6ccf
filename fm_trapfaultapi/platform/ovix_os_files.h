// Operating-system layer: files and directories with names in a chosen character set ("UTF-8"
// or null for the system's own names; names on this system are bytes and pass unchanged).
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "fm_trapfaultapi/platform/export.h"

namespace OVIX_OS {

// Opens a file as std::fopen does for modes "r", "w", "a" with optional "+", "b" and "x"
// ("x": the file must not exist yet, O_EXCL). A link as the last part of the path is never
// followed (O_NOFOLLOW), and the descriptor is not inherited by spawned programs. New files get
// mode 0666 less the umask. Null on failure (errno set) or an unsupported mode or charset.
OVIX_API std::FILE* fopen(const char* path, const char* mode, const char* charset);
// 0 when removed, -1 on failure (errno set).
OVIX_API int unlink(const char* path, const char* charset);
// Makes one directory with `mode` (less the umask); 0 when made, -1 on failure (errno set).
OVIX_API int mkdir(const char* path, mode_t mode, const char* charset);

}  // namespace OVIX_OS
