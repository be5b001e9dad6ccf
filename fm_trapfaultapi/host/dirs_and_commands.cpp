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
constexpr int kConfigValueSize = 4096;   // longest DB_URL / password file name kept

// Runs `argv` (argv[0] looked up in PATH when `searchPath`) with `envp`; stdin from `input`
// (null: inherited), stdout to /dev/null, and waits. The exit status is not examined.
// Returns 0 when the program was started, else the posix_spawn error.
int spawnAndWait(const std::vector<std::string>& args, bool searchPath, const char* input, char* const* envp) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
  int rc = 0;
  if (input != nullptr) rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input, O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (rc == 0) {
    rc = searchPath ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp)
                    : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// One value of <conf>/fmdb.cfg; false when the file or key is missing or the value would not fit.
bool readDbSetting(const std::string& file, const char* key, std::string& value) {
  std::vector<char> buffer(kConfigValueSize, '\0');
  int length = kConfigValueSize;
  if (OvixGetRegString(key, buffer.data(), length, file.c_str()) == 0) return false;
  if (length >= kConfigValueSize - 1) return false;  // possibly cut: never use a cut value
  value.assign(buffer.data(), static_cast<std::size_t>(length));
  return true;
}

// The first line of a password file that only its owner (this process's user) can read.
bool readPasswordFile(const std::string& path, std::string& password) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
  if (ok) {
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ok = n > 0;
    if (ok) {
      password.assign(buffer, static_cast<std::size_t>(n));
      const std::size_t end = password.find_first_of("\r\n");
      if (end != std::string::npos) password.erase(end);
      ok = !password.empty();
    }
    std::memset(buffer, 0, sizeof buffer);
  }
  ::close(fd);
  return ok;
}

// Parts of postgresql://[user[:password]@]host[:port]/dbname[?...]; any password in the URL is
// dropped so that it can never reach a command line.
struct PgTarget {
  std::string user, host, port, dbname;
};

bool parsePgUrl(const std::string& url, PgTarget& target, bool& hadPassword) {
  static const std::string kSchemes[] = {"postgresql://", "postgres://"};
  std::string rest;
  for (const std::string& scheme : kSchemes) {
    if (url.compare(0, scheme.size(), scheme) == 0) rest = url.substr(scheme.size());
  }
  if (rest.empty()) return false;
  const std::size_t query = rest.find('?');
  if (query != std::string::npos) rest.erase(query);
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  target.dbname = rest.substr(slash + 1);
  std::string authority = rest.substr(0, slash);
  const std::size_t at = authority.rfind('@');
  hadPassword = false;
  if (at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    if (colon != std::string::npos) {
      hadPassword = true;
      userinfo.erase(colon);
    }
    target.user = userinfo;
    authority.erase(0, at + 1);
  }
  if (!authority.empty() && authority[0] == '[') {  // [IPv6]:port
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    target.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') target.port = authority.substr(close + 2);
  } else {
    const std::size_t colon = authority.rfind(':');
    target.host = authority.substr(0, colon);
    if (colon != std::string::npos) target.port = authority.substr(colon + 1);
  }
  return !target.host.empty() && !target.dbname.empty();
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
  std::string conf, root;
  if (VokGetConfPath(conf) == 0 || VokGetRootPath(root) == 0) {
    ToolsRunLog("DalvTools::VokExeIsqlCmd: VokGetConfPath, fail.");
    return;
  }
  const std::string cfg = conf + "/fmdb.cfg";
  std::string url;
  if (!readDbSetting(cfg, "DB_URL", url)) {
    ToolsRunLog("DalvTools::VokExeIsqlCmd: DB_URL not found in " + cfg);
    return;
  }

  std::vector<std::string> args;
  const char* input = nullptr;
  std::string password;
  if (url.compare(0, 7, "sqlite:") == 0) {
    std::string db = url.substr(7);
    if (db.empty()) {
      ToolsRunLog("DalvTools::VokExeIsqlCmd: invalid DB_URL in " + cfg);
      return;
    }
    // Relative to the install root; an absolute path never begins with "-", so it is no option.
    if (db[0] != '/') db = root + db;
    args = {"sqlite3", "-batch", "-bail", db};
    input = script.c_str();
  } else {
    PgTarget target;
    bool hadPassword = false;
    if (!parsePgUrl(url, target, hadPassword)) {
      ToolsRunLog("DalvTools::VokExeIsqlCmd: invalid DB_URL in " + cfg);
      return;
    }
    if (hadPassword) ToolsRunLog("DalvTools::VokExeIsqlCmd: password in DB_URL ignored.");
    // Each value is the argument of its option, so none can be read as an option itself.
    args = {"psql", "-X", "-q", "-w", "-v", "ON_ERROR_STOP=1", "-h", target.host, "-d", target.dbname};
    if (!target.port.empty()) args.insert(args.end(), {"-p", target.port});
    if (!target.user.empty()) args.insert(args.end(), {"-U", target.user});
    args.insert(args.end(), {"-f", script});
    input = "/dev/null";
    std::string passwordFile;
    if (std::getenv("PGPASSWORD") == nullptr && readDbSetting(cfg, "DB_PASSWORD_FILE", passwordFile)) {
      if (passwordFile[0] != '/') passwordFile = root + passwordFile;
      if (!readPasswordFile(passwordFile, password)) {
        ToolsRunLog("DalvTools::VokExeIsqlCmd: password file unreadable or open to others: " + passwordFile);
      }
    }
  }

  // The child's environment: the caller's, plus the password when it came from the file.
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  if (!password.empty()) envStore.push_back("PGPASSWORD=" + password);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  const int rc = spawnAndWait(args, true, input, envp.data());
  for (std::string& e : envStore) std::fill(e.begin(), e.end(), '\0');
  std::fill(password.begin(), password.end(), '\0');
  if (rc != 0) {
    ToolsRunLog("DalvTools::VokExeIsqlCmd: start " + args[0] + " fail: " + std::strerror(rc));
  }
}
