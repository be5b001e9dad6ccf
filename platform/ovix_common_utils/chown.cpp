// Ovixchown: the install root's owner is the server's run-time user.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovix_common_utils_chown.h"

// Gives path the user and group that stat reports for the install root, returning 0, or -1 with
// errno set; lchown changes a symbolic link itself, not its target.
int OvixCommonUtils::Ovixchown(const std::string& path) {
  std::string root;
  struct stat st {};
  if (path.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (VokGetRootPath(root) == 0) {
    errno = ENOENT;
    return -1;
  }
  if (::stat(root.c_str(), &st) != 0) return -1;
  return ::lchown(path.c_str(), st.st_uid, st.st_gid) == 0 ? 0 : -1;
}
