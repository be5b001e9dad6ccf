// Small files and directories of the programs: directories made with one mode, a small file
// written whole or not at all, read back, and the directory entry made durable.
#pragma once

#include <sys/types.h>

#include <string>

namespace fmapp {

// The mode of the receiver's spool and state directories (var/spool/fm_trapreceiver and the
// like): owner and group, as the files in them that the group may read (receiver-id,
// journal-epoch). Files of the owner only (engine-id, the snapshots) say so by their own mode.
constexpr mode_t kSpoolDirectoryMode = 0750;

// `dir` and every missing parent made with `mode` (then less the umask); true when `dir` is then a
// directory. False with `why` ("cannot create PART: reason" or "DIR is no directory") and
// `error` (the errno of the failure; ENOTDIR for the latter).
bool makeDirectories(const std::string& dir, mode_t mode, std::string& why, int* error = nullptr);

// The directory part of `path` ("." for a bare name, "/" for a file in the root).
std::string directoryOf(const std::string& path);
// fsync of the directory `dir`, so that a rename or a link in it survives a power cut.
bool syncDirectory(const std::string& dir);
// fsync of the file `path` (opened for reading, not through a link).
bool syncFile(const std::string& path);

// How writeSmallFile puts the file in place.
enum class Place {
  Replace,  // over whatever is there (a crash leaves the old file or the new one, whole)
  Create,   // only where none is: of two writers at once one wins, the other gets EEXIST
};
// Writes `bytes` to `path` whole: into a file of its own beside it (mode `mode`, never through a
// link), synced, then renamed (Replace) or linked (Create) into place, and the directory synced.
// False with `why` and `error` (the errno; EEXIST for Create when the file is there already).
bool writeSmallFile(const std::string& path, const std::string& bytes, mode_t mode, Place place, std::string& why,
                    int* error = nullptr);

// The first `limit` bytes of `path` (not through a link), trailing blanks and line ends taken
// off. False with `error` (the errno: ENOENT for a missing file).
bool readSmallFile(const std::string& path, std::string& out, int& error, std::size_t limit = 4096);

}  // namespace fmapp
