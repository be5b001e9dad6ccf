// The error-description table, read once from fault_errorcode.xml and looked up afterwards.
#include <climits>
#include <cctype>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/tools_log.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/xml_adapter.h"
#include "fm_trapfaultapi/platform/result_codes.h"

namespace {

// Leading decimal digits of `text` after any blanks (0 when there are none); a number too large
// for the code type is kept as the largest code rather than wrapping onto another one.
unsigned long leadingNumber(const char* text) {
  unsigned long value = 0;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p)) != 0) ++p;
  for (; std::isdigit(static_cast<unsigned char>(*p)) != 0; ++p) {
    const unsigned long digit = static_cast<unsigned long>(*p - '0');
    if (value > (ULONG_MAX - digit) / 10) return ULONG_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// Frees the tree on every way out of the reader.
struct TreeGuard {
  CSCommIniWrap* tree;
  ~TreeGuard() {
    if (tree != nullptr) tree->Delete();
  }
};

}  // namespace

int DalvTools::ReadErrorcodeFromXml() {
  std::string resDir;
  VokGetResPath(resDir, 255);
  const std::string file = resDir + "/fault_errorcode.xml";

  CSCommIniWrap* tree = nullptr;
  try {
    CSAsnXMLAdapter adapter(resDir);
    adapter.HandleXML(1, file.c_str(), nullptr);
    tree = adapter.GetCppWrap(true);
  } catch (...) {
    g_oToolsDebug.Error("Catch unknown exception when call GetCppWrap!", "");
    return ovix_result::kFailed;
  }
  if (tree == nullptr) {
    g_oToolsDebug.Error("pCppWrap is null!", "");
    return ovix_result::kFailed;
  }
  TreeGuard guard{tree};

  for (int a = 0; a < tree->GetAreaCount(); ++a) {
    const CSAreaDesc* area = tree->GetAreaByIndex(a);
    if (area == nullptr) {
      g_oToolsDebug.Error("pAeraDesc is null!", "");
      return ovix_result::kFailed;
    }
    for (int d = 0; d < area->GetDescCount(); ++d) {
      const CSDesc* desc = area->GetDescByIndex(d);
      if (desc == nullptr) {
        g_oToolsDebug.Error("pDesc is null!", "");
        return ovix_result::kFailed;
      }
      for (int p = 0; p < desc->GetParaCount(); ++p) {
        const CSPara* para = desc->GetParaByIndex(p);
        if (para == nullptr) {
          g_oToolsDebug.Error("pPara is null!", "");
          return ovix_result::kFailed;
        }
        // emplace keeps the first text of a code.
        m_mapErrorCodeDesc.emplace(leadingNumber(para->GetName()), para->GetValue());
      }
    }
  }
  return ovix_result::kDone;
}

std::string DalvTools::getErrorString(const unsigned long& code) {
  const auto it = m_mapErrorCodeDesc.find(code);
  return it != m_mapErrorCodeDesc.end() ? it->second : std::string("Unknown error");
}
