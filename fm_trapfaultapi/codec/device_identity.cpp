// Device identity: device identifiers from field texts, the EID text of a trap PDU, real device
// types, device generations, main-type names and resource identifiers.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/commdb.h"
#include "fm_trapfaultapi/platform/common_client.h"
#include "fm_trapfaultapi/platform/snmp_ktsnmp_pdu.h"

namespace {

// Derives device numbers, type names and resource identifiers, partly by cutting up texts and
// partly by asking the database engine or the resource strings. The text readers isolate a piece
// at its separators and convert it with atoi, so a piece without leading digits reads as 0.
// Comfield2ResID always leaves exactly this many entries in its output, whatever the text holds.
constexpr int kResourceIdCount = 8;

unsigned int toNumber(const std::string& text) { return static_cast<unsigned int>(std::atoi(text.c_str())); }

}  // namespace

unsigned int VokGetDevIDByOID(std::string& oid) {
  const std::size_t at = oid.find('@');
  if (at == std::string::npos) return 0;
  const std::string rest = oid.substr(at + 1);
  const std::size_t dot = rest.find('.');
  return toNumber(dot == std::string::npos ? rest : rest.substr(0, dot));
}

// Looks at the first field only and accepts it without "@". "12.6@7" gives 12 here, but 7 in
// VokGetDevIDByOID.
unsigned int DalvTools::VokGetDevID(std::string& oid) {
  const std::string first = oid.substr(0, oid.find('.'));
  const std::size_t at = first.find('@');
  return toNumber(at == std::string::npos ? first : first.substr(at + 1));
}

std::string VokGetStringEID(KtsnmpPdu& pdu) {
  if (!pdu.hasEid() || pdu.getEidCount() == 0) return std::string();
  std::string text;
  // Eleven bytes cover the ten digits of the largest 32-bit number and its dot.
  text.reserve(static_cast<std::size_t>(pdu.getEidCount()) * 11);
  char number[20];
  for (uint32_t id : pdu.getEid()) {
    std::snprintf(number, sizeof number, "%u", id);
    text += number;
    text += '.';
  }
  // Removes the dot after the last number; pop_back needs a non-empty text, hence the count test
  // at the top.
  text.pop_back();
  return text;
}

unsigned short VokGetRealDevType(unsigned int configuredType) {
  unsigned short realType = 0;
  int mainType = 0;
  CVokCommDBEngine::Instance(CVokCommDBEngine::GetModuleName())->AdpSplitDevType(configuredType, realType, mainType);
  return realType;
}

int DalvTools::VokIsRovaByDevTypeID(unsigned short devType) {
  switch (devType) {
    case 3:
    case 5:
    case 12:
    case 13:
    case 14:
      return 1;
    default:
      return 0;
  }
}

// Type 7 is looked up as "MainType7"; when there is no such text, the bare number "7" is returned.
std::string DalvTools::VokGetMainTypeByEnum(unsigned int mainType) {
  char key[512];
  std::snprintf(key, sizeof key, "MainType%d", static_cast<int>(mainType));
  const std::string* text = OvixGetResString(key);
  if (text != nullptr) return *text;
  std::snprintf(key, sizeof key, "%d", static_cast<int>(mainType));
  return key;
}

// Collects the numeric pieces between slashes in order and skips the others. "/3/x/0/5" with
// fillMode 1 gives 3, 0, 5 and then five times -1.
void DalvTools::Comfield2ResID(int fillMode, const std::string& resource, std::vector<int>& ids) {
  ids.assign(kResourceIdCount, 0);
  // This marker overrides both the pieces and fillMode: the result is 1 followed by seven times
  // -1.
  if (resource.find("/OMC=Local NM") != std::string::npos) {
    ids.assign(kResourceIdCount, -1);
    ids[0] = 1;
    return;
  }
  std::size_t stored = 0;
  std::size_t pos = 0;
  while (pos < resource.size()) {
    std::size_t slash = resource.find('/', pos);
    if (slash == std::string::npos) slash = resource.size();
    const std::string piece = resource.substr(pos, slash - pos);
    pos = slash + 1;
    if (piece.empty()) continue;
    const int value = std::atoi(piece.c_str());
    // atoi's 0 counts only when the piece really holds a zero.
    if (value == 0 && piece.find('0') == std::string::npos) continue;
    // Numbers beyond the eighth have no entry and are dropped.
    if (stored < ids.size()) ids[stored++] = value;
  }
  // With a fillMode other than 1, unused entries are 0 and cannot be told from a zero read from
  // the text.
  const int fill = fillMode == 1 ? -1 : 0;
  for (std::size_t i = stored; i < ids.size(); ++i) ids[i] = fill;
}
