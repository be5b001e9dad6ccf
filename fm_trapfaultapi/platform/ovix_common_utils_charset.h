// Character-set conversion of texts that come from the operating system.
#pragma once

#include <string>

#include "fm_trapfaultapi/platform/export.h"

namespace OvixCommonUtils {

// `text` from the process's locale charset (LC_CTYPE, nl_langinfo(CODESET)) to UTF-8. A byte
// that is not valid in that charset, or an incomplete sequence at the end, becomes one "?";
// an unknown charset is treated as ASCII. Never fails.
OVIX_API std::string LOC2UTF8(const std::string& text);

}  // namespace OvixCommonUtils
