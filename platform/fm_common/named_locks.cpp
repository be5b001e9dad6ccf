// Named locks: a process-wide registry of mutexes by name.
#include <map>
#include <mutex>
#include <string>

#include "fm_trapfaultapi/platform/fm_common.h"

namespace {

std::mutex* mutexNamed(const std::string& name) {
  // Leaked on purpose: guards may still be taken while static objects are destroyed.
  static std::mutex* registryLock = new std::mutex;
  static auto* registry = new std::map<std::string, std::mutex*>;
  std::lock_guard<std::mutex> lock(*registryLock);
  auto it = registry->find(name);
  if (it == registry->end()) it = registry->emplace(name, new std::mutex).first;
  return it->second;
}

}  // namespace

Ovixfm::CFMMutexGuard::CFMMutexGuard(const std::string& name) : m_mutex(mutexNamed(name)) {
  static_cast<std::mutex*>(m_mutex)->lock();
}

Ovixfm::CFMMutexGuard::~CFMMutexGuard() { static_cast<std::mutex*>(m_mutex)->unlock(); }
