// Private copies of the plug-in directories and the loading of one plug-in set from them.
#include "plugin_copies.h"

#include <ace/DLL.h>
#include <ace/DLL_Manager.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include "fm_apps/run_log.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "library_pins.h"

namespace fmrecv {

using fmapp::runLog;

namespace fs = std::filesystem;

namespace {

constexpr const char* kTrapDir = "common/trapreceiver/plugins/trapdll/";
constexpr const char* kMmlDir = "common/trapreceiver/plugins/mmldll/";
constexpr const char* kRunDir = "var/run/fm_trapreceiver/";
// Each generation of a plug-in is bound to its own symbols: the generations export the same
// names, and a later one must never resolve into an earlier one that is about to be unloaded.
constexpr int kOpenMode = RTLD_LAZY | RTLD_LOCAL;


template <typename Fn>
Fn lookup(ACE_DLL& dll, const char* name) {
  return reinterpret_cast<Fn>(dll.symbol(name));
}

// Entry names of `directory` in the order the system gives them, "." and ".." left out; false
// when it cannot be opened.
bool entries(const std::string& directory, std::list<std::string>& out) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return false;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool readAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The bytes of `from` (a link is followed). A file that changes while it is read (being written
// by an installer) is read again, up to three times.
bool readStable(const std::string& from, std::string& bytes, std::string& why) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat before {}, after {};
    if (::stat(from.c_str(), &before) != 0) {
      why = from + ": " + std::strerror(errno);
      return false;
    }
    if (!readAll(from, bytes)) {
      why = "cannot read " + from + ": " + std::strerror(errno);
      return false;
    }
    if (::stat(from.c_str(), &after) == 0 && sameFile(before, after) &&
        bytes.size() == static_cast<std::size_t>(before.st_size)) {
      return true;
    }
    ::usleep(50 * 1000);
  }
  why = from + " kept changing while it was copied";
  return false;
}

bool writeNew(const std::string& to, const std::string& bytes, std::string& why) {
  ::unlink(to.c_str());
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  bool ok = fd >= 0;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  if (!ok) why = "copy to " + to + ": " + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return ok;
}

// FNV-1a over the bytes, with their length: names a kept copy by its content.
std::string contentName(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char text[48];
  std::snprintf(text, sizeof text, "%016llx-%zu", static_cast<unsigned long long>(h), bytes.size());
  return text;
}

// Copies of plug-ins that stay in the process once loaded: one per content, in
// plugins-<pid>.kept/<content>/<file name> (the name is kept, metrics count by it), loaded again
// from there by every later set while the plug-in file holds that content, so that such a
// plug-in costs one mapping for good instead of one more per reload.
struct KeptCopies {
  std::mutex lock;
  std::set<std::string> reported;  // contents whose reason was logged
};

KeptCopies& kept() {
  static auto* k = new KeptCopies;
  return *k;
}

std::string keptDirectory(const std::string& root) {
  return root + kRunDir + "plugins-" + std::to_string(::getpid()) + ".kept/";
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Logs once per content why a plug-in stays in the process.
void reportKept(const std::string& source, const std::string& content, const std::string& copy,
                const std::string& why) {
  {
    std::lock_guard<std::mutex> g(kept().lock);
    if (!kept().reported.insert(content).second) return;
  }
  runLog().RunLog(1,
                     "fm_trapreceiver: plug-in %s cannot be unloaded: %s; it is loaded from one copy per content (%s), "
                     "not once more per reload",
                     source.c_str(), why.c_str(), copy.c_str());
}

// Copies the regular files of <root><sub> to <directory><sub>, or to their kept copies (see
// KeptCopies); their (source, copy, content) in directory order go to `files`. A missing
// plug-in directory gives no files.
bool copyDirectory(const std::string& root, const char* sub, const std::string& directory,
                   std::list<PluginSet::Copy>& files, std::string& why) {
  const std::string source = root + sub;
  std::list<std::string> names;
  if (!entries(source, names)) {
    runLog().RunLog(1, "fm_trapreceiver: plug-in directory %s cannot be read: %s", source.c_str(),
                       std::strerror(errno));
    return true;
  }
  const std::string target = directory + sub;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    why = "cannot make " + target + ": " + ec.message();
    return false;
  }
  std::string bytes, keptBytes;
  for (const std::string& name : names) {
    const std::string from = source + name;
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      runLog().RunLog(1, "fm_trapreceiver: %s is no plug-in file, not loaded", from.c_str());
      continue;
    }
    if (!readStable(from, bytes, why)) return false;
    PluginSet::Copy copy{from, target + name, contentName(bytes), false};
    const std::string keptPath = keptDirectory(root) + copy.content + "/" + name;
    if (readAll(keptPath, keptBytes) && keptBytes == bytes) {
      copy.path = keptPath;
      copy.kept = true;
      files.push_back(copy);
      continue;
    }
    if (!writeNew(copy.path, bytes, why)) return false;
    const std::string blockers = unloadBlockers(copy.path);
    if (!blockers.empty()) {
      fs::create_directories(keptDirectory(root) + copy.content, ec);
      if (!ec && ::rename(copy.path.c_str(), keptPath.c_str()) == 0) {
        copy.path = keptPath;
        copy.kept = true;
        reportKept(from, copy.content, keptPath, blockers);
      }
    }
    files.push_back(copy);
  }
  return true;
}

}  // namespace

void destroyPlugins(std::list<ACE_DLL*>& plugins) {
  for (ACE_DLL* p : plugins) delete p;
  plugins.clear();
}

PluginSet::~PluginSet() {
  // The maps point into the libraries: cleared before the libraries are unloaded.
  dispatch.clear();
  mmlDispatch.clear();
  appMsg.clear();
  bufferGroup.clear();
  destroyPlugins(plugins);
  destroyPlugins(mmlPlugins);
  // A copy still mapped now would stay so for good, as a deleted file, once more per reload:
  // it is kept instead and loaded again by the next sets (see KeptCopies).
  for (const Copy& c : m_copies) {
    if (c.kept || !stillLoaded(c.path)) continue;
    std::string why = unloadBlockers(c.path);
    if (why.empty()) why = "something in the process still holds it (a dlopen of its own, or a library it loaded)";
    const std::string keptPath = keptDirectory(m_root) + c.content + "/" + baseName(c.path);
    std::error_code ec;
    fs::create_directories(keptDirectory(m_root) + c.content, ec);
    struct stat st {};
    if (!ec && ::stat(keptPath.c_str(), &st) != 0 && ::rename(c.path.c_str(), keptPath.c_str()) == 0) {
      runLog().RunLog(1, "fm_trapreceiver: plug-in copy %s stays mapped after its unload", c.path.c_str());
      reportKept(c.source, c.content, keptPath, why);
    }
  }
  if (!directory.empty()) {
    std::error_code ec;
    fs::remove_all(directory, ec);
  }
}

bool PluginSet::load(const std::string& root, unsigned n, const std::string* reloadScript, std::string& why) {
  // ACE's per-library policy asks each plug-in for "_get_dll_unload_policy", and dlsym finds
  // ACE's own (which says "lazy": never unload) in every plug-in linked against ACE: no plug-in
  // would ever be unloaded. Each ACE_DLL closed for good unloads its library.
  static const bool eager = [] {
    ACE_DLL_Manager::instance()->unload_policy(ACE_DLL_UNLOAD_POLICY_PER_PROCESS);
    return true;
  }();
  (void)eager;
  m_root = root;
  directory = root + kRunDir + "plugins-" + std::to_string(::getpid()) + "." + std::to_string(n) + "/";
  std::error_code ec;
  fs::remove_all(directory, ec);
  std::list<Copy> trapFiles, mmlFiles;
  if (!copyDirectory(root, kTrapDir, directory, trapFiles, why) ||
      !copyDirectory(root, kMmlDir, directory, mmlFiles, why)) {
    return false;
  }
  m_copies.insert(m_copies.end(), trapFiles.begin(), trapFiles.end());
  m_copies.insert(m_copies.end(), mmlFiles.begin(), mmlFiles.end());
  for (const Copy& f : trapFiles) {
    auto* dll = new ACE_DLL(true);
    plugins.push_back(dll);
    names.push_back(f.path);
    sources.push_back(f.source);
    if (dll->open(f.path.c_str(), kOpenMode, true) != 0) {
      const char* error = dll->error();
      runLog().RunLog(1, "fm_trapreceiver: trap plug-in %s cannot be loaded: %s", f.source.c_str(),
                         error != nullptr ? error : "?");
      failed.push_back(f.source);
      continue;
    }
    opened.push_back(f.source);
    if (const auto registerNEType = lookup<void (*)()>(*dll, "RegisterNEType")) registerNEType();
    int rows = 0;
    if (reloadScript == nullptr) DalvTools::buildDevTrapProcMap(plugins.back(), rows, names.back(), dispatch);
    AppMsgFunc handler = nullptr;
    if (const auto get = lookup<AppMsgFunc (*)()>(*dll, "GetAppMsgProcessDef")) handler = get();
    appMsg.try_emplace(f.path, handler);
    if (const auto group = lookup<BufferGroupFunc>(*dll, "GetPduBufferGroupID")) bufferGroup.try_emplace(f.path, group);
  }
  if (reloadScript != nullptr) {
    std::string script = *reloadScript;
    reloadResult = DalvTools::ReloadAlmDll(plugins, names, script, dispatch);
  }
  for (const auto& byType : dispatch) {
    for (const auto& byKey : byType.second) registrations += static_cast<int>(byKey.second.size());
  }
  for (const Copy& f : mmlFiles) {
    auto* dll = new ACE_DLL(true);
    mmlPlugins.push_back(dll);
    mmlNames.push_back(f.path);
    if (dll->open(f.path.c_str(), kOpenMode, true) != 0) {
      const char* error = dll->error();
      runLog().RunLog(1, "fm_trapreceiver: MML plug-in %s cannot be loaded: %s", f.source.c_str(),
                         error != nullptr ? error : "?");
    }
  }
  runLog().RunLog(3, "fm_trapreceiver: %zu trap and %zu MML plug-ins loaded from %s, %d registrations",
                     plugins.size(), mmlPlugins.size(), directory.c_str(), registrations);
  return true;
}

void PluginSet::removeStale(const std::string& root) {
  const std::string run = root + kRunDir;
  std::list<std::string> names;
  if (!entries(run, names)) return;
  for (const std::string& name : names) {
    if (name.compare(0, 8, "plugins-") != 0) continue;
    const long pid = std::strtol(name.c_str() + 8, nullptr, 10);
    if (pid <= 0) continue;
    if (pid == ::getpid() || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      std::error_code ec;
      fs::remove_all(run + name, ec);
    }
  }
}

}  // namespace fmrecv
