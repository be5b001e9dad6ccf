// CFMDebugKit: the process-wide debug kit, made once on first use and never destroyed.
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/fm_common.h"

exam::CDebugKit* CFMDebugKit::getPtr() {
  exam::CDebugKit* kit = m_pDebugKit.load(std::memory_order_acquire);
  if (kit != nullptr) return kit;
  Ovixfm::CFMMutexGuard guard("CFMDebugKit");
  kit = m_pDebugKit.load(std::memory_order_relaxed);
  if (kit == nullptr) {
    // If the construction throws, new gives the memory back and the pointer stays null.
    kit = new exam::CDebugKit("", "", "");
    m_pDebugKit.store(kit, std::memory_order_release);
  }
  return kit;
}
