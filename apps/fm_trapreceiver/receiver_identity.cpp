// The receiver id: configured, or made once and kept in receiver-id.
#include "receiver_identity.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fm_apps/files.h"
#include "fm_apps/run_log.h"
#include "fm_apps/text.h"

namespace fmrecv {

bool validReceiverId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string receiverIdentity(const std::string& dir, const std::string& configured, std::string& why, bool* made) {
  if (made != nullptr) *made = false;
  if (!configured.empty()) {
    if (validReceiverId(configured)) return configured;
    why = "RECEIVER_ID must be 1 to 64 letters, digits, '.', '_' or '-': " + configured;
    return "";
  }
  if (!fmapp::makeDirectories(dir, fmapp::kSpoolDirectoryMode, why)) return "";
  const std::string path = dir + "/receiver-id";
  std::string id;
  int error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fmapp::readSmallFile(path, id, error, 128)) {
      if (validReceiverId(id)) return id;
      why = path + " holds no valid receiver id (remove it to make a new one, or set RECEIVER_ID)";
      return "";
    }
    if (error != ENOENT) {
      why = "cannot read " + path + ": " + std::strerror(error);
      return "";
    }
    unsigned char random[16];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      why = std::string("no random bytes for a receiver id: ") + std::strerror(errno);
      return "";
    }
    id = fmapp::hexText(random, sizeof random);
    // Linked into place only where none is: a crash leaves no half id, and of two receivers
    // starting at once on one root, one id wins (the other reads it on the next turn).
    std::string writeWhy;
    int writeError = 0;
    if (fmapp::writeSmallFile(path, id + "\n", 0640, fmapp::Place::Create, writeWhy, &writeError)) {
      fmapp::runLog().RunLog(1, "fm_trapreceiver: new receiver id %s kept in %s", id.c_str(), path.c_str());
      if (made != nullptr) *made = true;
      return id;
    }
    if (writeError != EEXIST) {
      why = writeWhy;
      return "";
    }
  }
  why = "cannot settle the receiver id in " + path;
  return "";
}

}  // namespace fmrecv
