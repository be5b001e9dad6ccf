// VokGetOIDSize: the number of "@" in the whole text, never fewer than the fields read.
#include "fuzz_support.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int n = DalvTools::VokGetOIDSize(text);
  FUZZ_CHECK(n == static_cast<int>(std::count(text.begin(), text.end(), '@')));
  std::vector<FaultCommFieldStrc> fields;
  DalvTools::OIDToParams(text, fields);
  FUZZ_CHECK(fields.size() <= static_cast<size_t>(n));
  return 0;
}
