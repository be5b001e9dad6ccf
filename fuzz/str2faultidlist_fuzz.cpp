// libFuzzer target: any text given to VokCvtStr2FaultIDList. Besides not crashing, an accepted
// text holds only digits and commas and reads back the same set after being written out by
// VokCvtFaultIDList2Str, and no text adds more identifiers than it has pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "fm_trapfaultapi/dalv_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::set<unsigned int> ids;
  const int result = DalvTools::VokCvtStr2FaultIDList(text, ids);
  if (result != 0 && result != 1) std::abort();
  if (result == 1) {
    if (text.find_first_not_of("0123456789,") != std::string::npos) std::abort();
    std::string written;
    DalvTools::VokCvtFaultIDList2Str(ids, written);
    std::set<unsigned int> back;
    if (DalvTools::VokCvtStr2FaultIDList(written, back) != 1 || back != ids) std::abort();
  }
  // Every piece adds at most one identifier.
  std::size_t pieces = 1;
  for (char c : text) pieces += c == ',' ? 1 : 0;
  if (ids.size() > pieces) std::abort();
  return 0;
}
