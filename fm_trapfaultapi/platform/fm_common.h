// Fault-management common services (namespace Ovixfm): named locks and the pieces of the
// fault-management common and client libraries that the library calls. Further declarations of
// this component live in fm_common_*.h beside this file and are included here.
#pragma once

#include <string>

#include "fm_trapfaultapi/platform/export.h"

namespace Ovixfm {

// Holds the process-wide mutex called `name` from construction to destruction. Locks of the
// same name are one mutex; a name's mutex lives until the process ends.
class OVIX_API CFMMutexGuard {
public:
  explicit CFMMutexGuard(const std::string& name);
  ~CFMMutexGuard();
  CFMMutexGuard(const CFMMutexGuard&) = delete;
  CFMMutexGuard& operator=(const CFMMutexGuard&) = delete;

private:
  void* m_mutex;  // std::mutex of the registry, never freed
};

}  // namespace Ovixfm
#include "fm_trapfaultapi/platform/fm_common_alarm_check.h"
#include "fm_trapfaultapi/platform/fm_common_alarm_record.h"
#include "fm_trapfaultapi/platform/fm_common_record_rules.h"
#include "fm_trapfaultapi/platform/fm_common_query_cond.h"
#include "fm_trapfaultapi/platform/fm_common_settings.h"
#include "fm_trapfaultapi/platform/fm_common_user.h"
