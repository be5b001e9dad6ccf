// FDN operations: devices and network elements of an FDN, node-path parts, the text after the
// first separator.
#include <atomic>
#include <mutex>
#include <string>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/asn_messages.h"
#include "fm_trapfaultapi/platform/commdb.h"

namespace {

CVokCommDBEngine* engine() { return CVokCommDBEngine::Instance(CVokCommDBEngine::GetModuleName()); }

std::mutex g_separatorLock;
std::atomic<bool> g_separatorFilled{false};

}  // namespace

// m_szSeparator is written once, under the lock, and only read after g_separatorFilled is
// published; until then every caller takes the lock (an empty engine answer is asked again).
std::string DalvTools::neDnSeparator() {
  if (g_separatorFilled.load(std::memory_order_acquire)) return m_szSeparator;
  std::lock_guard<std::mutex> guard(g_separatorLock);
  if (m_szSeparator.empty()) m_szSeparator = engine()->GetNEDNSeparator();
  if (!m_szSeparator.empty()) g_separatorFilled.store(true, std::memory_order_release);
  return m_szSeparator;
}

void DalvTools::VokGetDevIDByFdn(const std::string& fdn, unsigned int& devId) { engine()->AdpFDN2DevID(fdn, devId); }

void DalvTools::VokGetNeFdnByDevID(const unsigned int& devId, std::string& fdn) { engine()->AdpDevID2FDN(devId, fdn); }

void DalvTools::VokGetNeFdnByFdn(const std::string& fdn, std::string& neFdn) {
  neFdn.clear();
  if (fdn.empty()) return;
  unsigned int devId = 0;
  engine()->AdpFDN2DevID(fdn, devId);
  engine()->AdpDevID2FDN(devId, neFdn);
}

void DalvTools::VokGetLstDnByFdn(const std::string& fdn, std::list<std::string>& parts) {
  const std::string separators = neDnSeparator();
  std::string nodePath;
  engine()->AdpFDN2NodeID(fdn, nodePath);
  std::size_t begin = 0;
  for (;;) {
    const std::size_t sep = separators.empty() ? std::string::npos : nodePath.find_first_of(separators, begin);
    if (sep == std::string::npos) {
      if (begin < nodePath.size()) parts.push_back(nodePath.substr(begin));
      return;
    }
    parts.push_back(nodePath.substr(begin, sep - begin));
    begin = sep + 1;
  }
}

void DalvTools::VokGetParaDnByFdn(const std::string& fdn, std::string& out) {
  const std::string separators = neDnSeparator();
  const std::size_t sep = separators.empty() ? std::string::npos : fdn.find_first_of(separators);
  out = sep == std::string::npos ? std::string() : fdn.substr(sep + 1);
}

int DalvTools::VokGetResLabelFromResInform(AsnDistinguishedResource& resource, std::string& label) {
  label.clear();
  if (resource.resourceLabel == nullptr) return 0;
  // The label is read as a zero-terminated text: bytes after an embedded NUL are not part of it.
  const AsnOcts& octs = *resource.resourceLabel;
  const char* data = octs.c_str();
  const std::size_t n = octs.Len();
  std::size_t len = 0;
  while (len < n && data[len] != '\0') ++len;
  label.assign(data, len);
  return 1;
}
