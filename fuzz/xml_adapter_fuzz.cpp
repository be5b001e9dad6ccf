// libFuzzer target: any bytes as the XML adapter's file. Besides not crashing or reading past a
// node, a tree is given only for a successful read, every index below a count gives a node or
// null and every index at or past it gives null, and names and values are terminated texts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fm_trapfaultapi/platform/xml_adapter.h"

namespace {

const std::string& scratchFile() {
  static const std::string path = [] {
    char name[] = "/tmp/xml_adapter_fuzz.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(scratchFile().c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  CSAsnXMLAdapter adapter("/tmp");
  const int rc = adapter.HandleXML(1, scratchFile().c_str(), nullptr);
  CSCommIniWrap* tree = adapter.GetCppWrap(true);
  if ((rc == 0) != (tree != nullptr)) std::abort();
  if (tree == nullptr) return 0;
  std::size_t chars = 0;
  for (int a = 0; a < tree->GetAreaCount(); ++a) {
    const CSAreaDesc* area = tree->GetAreaByIndex(a);
    if (area == nullptr) continue;
    chars += std::strlen(area->GetName());
    for (int d = 0; d < area->GetDescCount(); ++d) {
      const CSDesc* desc = area->GetDescByIndex(d);
      if (desc == nullptr) continue;
      for (int p = 0; p < desc->GetParaCount(); ++p) {
        const CSPara* para = desc->GetParaByIndex(p);
        if (para == nullptr) continue;
        // name="" is a name attribute with an empty text: given as it is (code 0 for the reader).
        chars += std::strlen(para->GetName()) + std::strlen(para->GetValue());
      }
      if (desc->GetParaByIndex(desc->GetParaCount()) != nullptr) std::abort();
    }
    if (area->GetDescByIndex(area->GetDescCount()) != nullptr) std::abort();
  }
  if (tree->GetAreaByIndex(tree->GetAreaCount()) != nullptr || tree->GetAreaByIndex(-1) != nullptr) std::abort();
  // Names and values are copies of the input: never longer than it.
  if (chars > size) std::abort();
  tree->Delete();
  return 0;
}
