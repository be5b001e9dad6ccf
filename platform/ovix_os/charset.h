// Internal to the operating-system layer: names on this system are bytes, so UTF-8 (or the
// system's own names, null) pass through unchanged and any other charset is refused.
#pragma once

#include <cstring>

namespace ovix_os_detail {

inline bool supportedCharset(const char* charset) {
  return charset == nullptr || std::strcmp(charset, "UTF-8") == 0 || std::strcmp(charset, "utf-8") == 0;
}

}  // namespace ovix_os_detail
