// Task-manager services: the configuration-file reader. Further declarations of this component
// live in ovixtaskmgr_*.h beside this file and are included here.
#pragma once

#include "fm_trapfaultapi/platform/export.h"

// Reads `key` from a file of KEY=VALUE lines ("#" starts a comment line; blanks around keys
// and values are dropped; the first line with the key wins). On entry `length` is the size of
// `value`; the value is written zero-terminated, cut to length - 1 bytes if longer, and
// `length` becomes the number of bytes written. Returns non-zero when found; 0 (value and
// length untouched) for a missing file or key or a buffer smaller than 1 byte.
OVIX_API int OvixGetRegString(const char* key, char* value, int& length, const char* file);

// Removes leading and trailing blanks (space, tab, CR, LF) of `text` in place. Null is ignored.
OVIX_API void OvixTrim(char* text);

#include "fm_trapfaultapi/platform/ovixtaskmgr_appmgr.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr_bus.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr_message.h"
