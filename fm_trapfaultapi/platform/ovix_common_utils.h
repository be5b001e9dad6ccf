// Common utilities of the platform (namespace OvixCommonUtils). Each piece of this component
// lives in ovix_common_utils_*.h beside this file and is included here.
#pragma once

#include "fm_trapfaultapi/platform/ovix_common_utils_charset.h"
