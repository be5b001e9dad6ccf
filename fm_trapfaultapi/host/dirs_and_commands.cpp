// Directory rights, dump file names and the server's dump directory, system and database
// commands. Paths follow this platform: absolute paths begin with "/", the separator is "/".
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/sqlclient.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovix_common_utils_chown.h"
#include "fm_trapfaultapi/platform/ovix_os.h"
#include "fm_trapfaultapi/platform/ovix_os_files.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

extern char** environ;

namespace {

constexpr int kOk = 0;
constexpr int kBadInput = 0x8FFFFC2;     // bad input, or a directory that cannot be opened
constexpr int kNoRight = 0x8FFFFC1;      // a directory that cannot be read or written
constexpr int kWrongForm = 0x8FFFFE3;    // a path of the wrong form, an unknown dump kind
constexpr const char* kTestFileName = "AlarmManualDump20080331145312-1000(20080331122920-20080331122920).html";
constexpr const char* kCharset = "UTF-8";

// Runs `args` (args[0] looked up in PATH when `searchPath`) with `envp`; stdin from `input`
// (null: inherited), stdout to /dev/null, and waits. With `errors`, the child's standard error
// goes to a pipe whose first kErrorsKept bytes land there, and `status` gets the wait status.
// Returns 0 when the program was started, else the error that kept it from starting.
constexpr std::size_t kErrorsKept = 2048;

int spawnAndWait(const std::vector<std::string>& args, bool searchPath, const char* input, char* const* envp,
                 std::string* errors = nullptr, int* status = nullptr) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int errPipe[2] = {-1, -1};
  if (errors != nullptr && ::pipe2(errPipe, O_CLOEXEC) != 0) return errno;
  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc == 0) {
    if (input != nullptr) rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input, O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0 && errors != nullptr) rc = posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    pid_t pid = -1;
    if (rc == 0) {
      rc = searchPath ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp)
                      : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (errPipe[1] >= 0) ::close(errPipe[1]);
    errPipe[1] = -1;
    if (rc == 0) {
      if (errors != nullptr) {
        char buffer[512];
        ssize_t n;
        while ((n = ::read(errPipe[0], buffer, sizeof buffer)) != 0) {
          if (n < 0) {
            if (errno == EINTR) continue;
            break;
          }
          errors->append(buffer, std::min(static_cast<std::size_t>(n), kErrorsKept - std::min(kErrorsKept, errors->size())));
        }
      }
      int waitStatus = 0;
      while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
      }
      if (status != nullptr) *status = waitStatus;
    }
  }
  for (int fd : errPipe) {
    if (fd >= 0) ::close(fd);
  }
  return rc;
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The client's error output on one line: its lines without their leading and trailing blanks,
// empty ones left out, joined by "; ".
std::string oneLine(const std::string& text) {
  std::string out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string::npos) end = text.size();
    const std::size_t first = text.find_first_not_of(" \t", begin);
    if (first < end) {
      const std::size_t last = text.find_last_not_of(" \t", end - 1);
      if (!out.empty()) out += "; ";
      out.append(text, first, last + 1 - first);
    }
    begin = end + 1;
  }
  return out;
}

}  // namespace

int DalvTools::TestDirRight(const std::string& directory) {
  if (directory.empty()) {
    ToolsRunLog("DalvTools::TestDirRight: Input para is null, fail.");
    return kBadInput;
  }
  // A "\" root has no meaning here; "/" is this platform's absolute form and is accepted.
  if (directory[0] == '\\') {
    ToolsRunLog("DalvTools::TestDirRight: On Windows,Directory error: " + directory);
    return kWrongForm;
  }
  std::string path = directory;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // A NUL would make the system test a shorter path than the one given.
  if (path.find("//") != std::string::npos || hasNul(path)) {
    ToolsRunLog("DalvTools::TestDirRight: Directory error: " + path);
    return kBadInput;
  }
  if (path.back() != '/') path += '/';

  OVIX_OS::OVIX_DIR* dir = OVIX_OS::opendir(path.c_str(), kCharset);
  if (dir == nullptr) {
    ToolsRunLog("DalvTools::TestDirRight: Open directory fail: " + path);
    return kBadInput;
  }
  OVIX_OS::OVIX_DIRENT entry;
  OVIX_OS::OVIX_DIRENT* result = nullptr;
  if (OVIX_OS::readdir_r(dir, &entry, &result, kCharset) != 0 || result == nullptr) {
    ToolsRunLog("DalvTools::TestDirRight: Open directory fail: " + path);
    OVIX_OS::closedir(dir);
    return kNoRight;
  }
  path += kTestFileName;
  // Exclusive create: a file or link planted under the test name is never truncated or followed.
  std::FILE* f = OVIX_OS::fopen(path.c_str(), "wx", kCharset);
  if (f != nullptr) {
    std::fclose(f);
    OVIX_OS::unlink(path.c_str(), kCharset);
    OVIX_OS::closedir(dir);
    return kOk;
  }
  OVIX_OS::closedir(dir);
  ToolsRunLog("DalvTools::TestDirRight: Create file fail: " + path);
  return kNoRight;
}

int DalvTools::addSuffixToDumpFileName(int kind, std::string& name) {
  static const char* const kSuffixes[] = {"-*.txt", "-*.html", "-*.csv"};
  if (kind < 0 || kind > 2) return kWrongForm;
  name += kSuffixes[kind];
  return kOk;
}

void DalvTools::checkAddServerDump(std::string& directory, const std::string& name) {
  const std::string dumpDir = "/" + name + "/";
  // Only a directory made here is handed to the server's user, never one that already existed.
  if (TestDirRight(dumpDir) != kOk && OVIX_OS::mkdir(dumpDir.c_str(), 0755, kCharset) == 0) {
    OvixCommonUtils::Ovixchown(dumpDir);
  }
  directory = dumpDir;
}

void DalvTools::addSeparatorToPath(std::string& path) {
  if (path.empty()) return;
  if (path.back() != '\\' && path.back() != '/') path += '/';
}

void DalvTools::VokExeSysCmd(std::string& command) {
  if (hasNul(command)) return;
  // The output goes to /dev/null rather than to a pipe closed at once, so a command that writes
  // is not killed by SIGPIPE before it has done its work.
  spawnAndWait({"/bin/sh", "-c", command}, false, nullptr, environ);
}

void DalvTools::VokExeIsqlCmd(std::string& script) {
  if (script.empty() || hasNul(script)) {
    ToolsRunLog("DalvTools::VokExeIsqlCmd: invalid script file name, fail.");
    return;
  }
  // The database and its password file as the pool reads them.
  Ovixfmdb::DBSettings settings;
  std::string why;
  if (!Ovixfmdb::DBSettings::load(Ovixfmdb::DBSettings::configFile(), settings, why)) {
    ToolsRunLog("DalvTools::VokExeIsqlCmd: " + why);
    return;
  }
  SAConnectOptions options;
  options.passFile = settings.passFile;
  SAClientCommand command;
  try {
    command = SAConnection::ClientCommand(settings.url, options, script);
  } catch (const SAException& e) {
    ToolsRunLog("DalvTools::VokExeIsqlCmd: " + e.ErrText());
    return;
  }
  if (command.passwordDropped) ToolsRunLog("DalvTools::VokExeIsqlCmd: password in DB_URL ignored.");

  // The child's environment: the caller's, with the client's own settings in place of any the
  // caller had under the same names.
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(command.env.begin(), command.env.end(),
                                      [&name](const std::string& own) { return own.compare(0, name.size(), name) == 0; });
    if (!replaced) envStore.push_back(entry);
  }
  envStore.insert(envStore.end(), command.env.begin(), command.env.end());
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  std::string errors;
  int status = 0;
  const int rc = spawnAndWait(command.args, true, command.input.c_str(), envp.data(), &errors, &status);
  const std::string& program = command.args[0];
  if (rc != 0) {
    ToolsRunLog("DalvTools::VokExeIsqlCmd: start " + program + " fail: " + std::strerror(rc));
  } else if (WIFSIGNALED(status)) {
    ToolsRunLog("DalvTools::VokExeIsqlCmd: " + program + " ended by signal " + std::to_string(WTERMSIG(status)) +
                ": " + oneLine(errors));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    ToolsRunLog("DalvTools::VokExeIsqlCmd: " + program + " exited with status " +
                std::to_string(WEXITSTATUS(status)) + ": " + oneLine(errors));
  }
}
