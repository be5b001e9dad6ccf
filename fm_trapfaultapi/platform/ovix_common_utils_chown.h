// Common utilities: handing files to the server's run-time user.
#pragma once

#include <string>

#include "fm_trapfaultapi/platform/export.h"

namespace OvixCommonUtils {

// Gives `path` the owner and group of the install root directory (OVIX_ROOT), the server's
// run-time user. A link as the last part of the path is changed itself, never its target.
// 0 when done, -1 when there is no install root or the change is refused (errno set).
OVIX_API int Ovixchown(const std::string& path);

}  // namespace OvixCommonUtils
