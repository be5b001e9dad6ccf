// libFuzzer target: any text as an access-list entry, a source address and a token. Besides not
// crashing, an accepted entry holds no NUL, is canonical after one pass (its canonical form reads back to
// itself) and admits its own network address; an address admitted by a list of one entry is
// admitted by that entry's canonical form too; no made-up text is a valid token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fm_trapfaultapi/platform/access_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool kMemoryStore = [] {
    ovix_access::tokenService().setStore(ovix_access::makeMemoryTokenStore());  // no database here
    return true;
  }();
  (void)kMemoryStore;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The first line is the entry, the rest the address.
  const std::size_t nl = text.find('\n');
  const std::string entry = text.substr(0, nl);
  const std::string address = nl == std::string::npos ? std::string() : text.substr(nl + 1);

  std::string canonical;
  if (ovix_access::canonicalAclEntry(entry, canonical)) {
    if (entry.find('\0') != std::string::npos) std::abort();
    std::string again;
    if (!ovix_access::canonicalAclEntry(canonical, again) || again != canonical) std::abort();
    if (!ovix_access::aclAdmits({canonical}, canonical.substr(0, canonical.find('/')))) std::abort();
    if (ovix_access::aclAdmits({entry}, address) != ovix_access::aclAdmits({canonical}, address)) std::abort();
  } else if (ovix_access::aclAdmits({entry}, address)) {
    std::abort();  // a malformed entry admits nothing
  }
  if (OvixCheckAccess::isValidToken(text) != OvixCheckAccess::kTokenInvalid) std::abort();
  if (Ovixsm::SMInfoCheckMgr::verifyTokenACL(text, address)) std::abort();
  return 0;
}
