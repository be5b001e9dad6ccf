// Directories, small files written whole, and their reading back.
#include "fm_apps/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fmapp {

// Makes directories and reads or writes small files, reporting a failure by a false result and,
// where the signature has room for it, an errno. A write runs in a fixed order: temporary file
// beside the target, fsync, rename or link, then a sync of the directory entry. That order keeps
// the final name from pointing at bytes not yet synced. The functions share no state.
bool makeDirectories(const std::string& dir, mode_t mode, std::string& why, int* error) {
  // Starts at 1, so the leading slash of "/a/b" is never tried alone: the parts made are "/a",
  // then "/a/b".
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      const int e = errno;
      why = "cannot create " + part + ": " + std::strerror(e);
      if (error != nullptr) *error = e;
      return false;
    }
  }
  // mkdir gives EEXIST for a regular file too, so only this check proves a directory. An empty
  // `dir` skips the loop and fails here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = dir + " is no directory";
    if (error != nullptr) *error = ENOTDIR;
    return false;
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // For "/x" the slash is at 0 and one character is kept, giving "/" rather than an empty string.
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

namespace {

bool syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool syncDirectory(const std::string& dir) { return syncPath(dir, O_DIRECTORY); }

bool syncFile(const std::string& path) { return syncPath(path, O_NOFOLLOW); }

bool writeSmallFile(const std::string& path, const std::string& bytes, mode_t mode, Place place, std::string& why,
                    int* error) {
  const auto fail = [&](const std::string& what, int e) {
    why = what + ": " + std::strerror(e);
    if (error != nullptr) *error = e;
    return false;
  };
  // Create: a name of this process's own, so that two writers never share the half-written file.
  const std::string temp = path + ".new" + (place == Place::Create ? "." + std::to_string(::getpid()) : "");
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail("cannot create " + temp, errno);
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  // Saved at once, because close and unlink may overwrite errno.
  const int writeError = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return fail("cannot write " + temp, writeError);
  }
  // rename replaces an existing target, while link fails with EEXIST, which gives Create its
  // single winner.
  const bool placed = place == Place::Replace ? ::rename(temp.c_str(), path.c_str()) == 0
                                              : ::link(temp.c_str(), path.c_str()) == 0;
  const int placeError = errno;
  // After a link the temporary name is a second name of the same file; after a successful rename
  // it is gone already.
  if (place == Place::Create || !placed) ::unlink(temp.c_str());
  if (!placed) return fail("cannot write " + path, placeError);
  syncDirectory(directoryOf(path));
  return true;
}

bool readSmallFile(const std::string& path, std::string& out, int& error, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = errno;
    return false;
  }
  out.resize(limit);
  std::size_t got = 0;
  ssize_t n = 0;
  while (got < limit && (n = ::read(fd, &out[got], limit - got)) > 0) got += static_cast<std::size_t>(n);
  // `n` still holds the last read's result: negative for an error, 0 at end of file or for a zero
  // limit.
  error = n < 0 ? errno : 0;
  ::close(fd);
  if (n < 0) {
    out.clear();
    return false;
  }
  out.resize(got);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\r')) out.pop_back();
  return true;
}

}  // namespace fmapp
