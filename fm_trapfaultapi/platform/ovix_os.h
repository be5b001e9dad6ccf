// Operating-system layer: directory walk with names in a chosen character set.
#pragma once

#include "fm_trapfaultapi/platform/export.h"

namespace OVIX_OS {

struct OVIX_DIR;  // an open directory

// One directory entry: only the name is kept, zero-terminated, in the requested charset.
struct OVIX_DIRENT {
  char d_name[256];
};

// Opens `path` (given in `charset`; "UTF-8" or null for the system's own names). Null when the
// directory cannot be opened or the charset is not supported.
OVIX_API OVIX_DIR* opendir(const char* path, const char* charset);
// Fills `entry` with the next entry and sets *result to it: 0 with a non-null result per entry,
// 0 with a null result at the end, non-zero on an error (*result null). A name that does not
// fit `d_name` is an error, never a cut name.
OVIX_API int readdir_r(OVIX_DIR* dir, OVIX_DIRENT* entry, OVIX_DIRENT** result, const char* charset);
OVIX_API int closedir(OVIX_DIR* dir);

}  // namespace OVIX_OS
