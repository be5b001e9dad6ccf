// libFuzzer target: any three address texts (split at newlines). Besides not crashing, a text
// is never both families, ipLess is irreflexive, asymmetric and transitive with transitive
// equivalence, and texts that BIPEquals calls one address are equivalent under ipLess.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fm_trapfaultapi/dalv_tools.h"

namespace {

bool equivalent(const std::string& a, const std::string& b) { return !ipLess(a, b) && !ipLess(b, a); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string t[3];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t nl = i < 2 ? input.find('\n', start) : std::string::npos;
    t[i] = input.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? input.size() : nl + 1;
  }
  for (const std::string& a : t) {
    if (DalvTools::IsIPV4(a) && DalvTools::IsIPV6(a)) std::abort();
    if (ipLess(a, a)) std::abort();
    for (const std::string& b : t) {
      if (ipLess(a, b) && ipLess(b, a)) std::abort();
      if (DalvTools::BIPEquals(a, b) != DalvTools::BIPEquals(b, a)) std::abort();
      if (DalvTools::BIPEquals(a, b) == 1 && !equivalent(a, b)) std::abort();
      for (const std::string& c : t) {
        if (ipLess(a, b) && ipLess(b, c) && !ipLess(a, c)) std::abort();
        if (equivalent(a, b) && equivalent(b, c) && !equivalent(a, c)) std::abort();
      }
    }
  }
  return 0;
}
