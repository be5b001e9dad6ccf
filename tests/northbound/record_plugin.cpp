// A remote-notify plug-in for the northbound tests: it records every record it is given, one
// line each, in <root>var/record_notify.log:
//   <changeSeq> <alarmRef> <changeKind> <status> <level> <devType> <fdn>
// and fails every call (delivering nothing) while <root>var/record_notify.fail exists. Its
// register condition is RECORD_CONDITION of <root>etc/conf/record_notify.cfg.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fm_alarmd/remote_notify.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

#define NOTIFY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string rootFile(const char* name) {
  std::string root;
  return VokGetRootPath(root) != 0 ? root + name : std::string(name);
}

int record(fmnotify::NotifyBatch* batch) {
  struct stat st;
  if (::stat(rootFile("var/record_notify.fail").c_str(), &st) == 0) {
    std::snprintf(batch->why, sizeof batch->why, "record_notify.fail is there");
    return fmnotify::kNotifyRetry;
  }
  std::string lines;
  for (unsigned int i = 0; i < batch->count; ++i) {
    const fmnotify::NotifyRecord& r = batch->records[i];
    lines += std::to_string(r.changeSeq) + " " + std::to_string(r.alarmRef) + " " + r.changeKind + " " +
             std::to_string(r.status) + " " + std::to_string(r.level) + " " + std::to_string(r.devType) + " " + r.fdn + "\n";
  }
  // One write per call: a kill between calls leaves whole lines.
  const int fd = ::open(rootFile("var/record_notify.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const bool ok = fd >= 0 && ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::snprintf(batch->why, sizeof batch->why, "cannot write record_notify.log");
    return fmnotify::kNotifyRetry;
  }
  return fmnotify::kNotifyDelivered;
}

char g_condition[1100] = "";
fmnotify::NotifyRow g_table[] = {{g_condition, record}, {nullptr, nullptr}};

}  // namespace

NOTIFY_EXPORT void* GetRemoteNotifyDllDef() {
  int length = sizeof g_condition;
  const std::string file = rootFile("etc/conf/record_notify.cfg");
  if (OvixGetRegString("RECORD_CONDITION", g_condition, length, file.c_str()) == 0) g_condition[0] = '\0';
  return g_table;
}
