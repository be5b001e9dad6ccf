// Position-info text of an alarm's static configuration: "<res>#<nonres>[#<detail>]".
#include <cctype>

#include "fm_trapfaultapi/alarmcfg/pos_info.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/tools_log.h"

namespace {

constexpr std::size_t kMaxResources = 16;

// Low 8 bits of what atoi would give: blanks, a sign, digits up to the first non-digit (none
// give 0). Counted modulo 256 so that over-long digit runs stay defined.
unsigned char lowByteOfNumber(const char* p, const char* end) {
  while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  unsigned int v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) v = (v * 10u + static_cast<unsigned int>(*p - '0')) & 0xFFu;
  return static_cast<unsigned char>(negative ? (0x100u - v) & 0xFFu : v);
}

void logNoHash(unsigned int almID, unsigned int devType, const std::string& posInfo) {
  g_oToolsDebug.RunLog(1, "VokParsePosInfo Error: position no #,AlmID[%d],DevType[%d],Posinfo[%s]",
                       static_cast<int>(almID), static_cast<int>(devType), posInfo.c_str());
}

void logTooManyResources(unsigned int almID, unsigned int devType) {
  g_oToolsDebug.RunLog(1, "VokParsePosInfo Error:Alarm trap static configuration info Posinfo error, Almid[%d],Devtype[%d].",
                       static_cast<int>(almID), static_cast<int>(devType));
}

// Calls `each(begin, end)` for every non-empty comma-separated item of [p, end).
template <typename Fn>
void forEachItem(const char* p, const char* const end, Fn each) {
  while (p <= end) {
    const char* comma = p;
    while (comma < end && *comma != ',') ++comma;
    if (comma > p) each(p, comma);
    p = comma + 1;
  }
}

}  // namespace

int fm_alarmcfg::checkPosInfo(unsigned int almID, unsigned int devType, const std::string& posInfo,
                              std::size_t& resources) {
  resources = 0;
  const std::size_t first = posInfo.find('#');
  if (first == std::string::npos) {
    logNoHash(almID, devType, posInfo);
    return 0;
  }
  forEachItem(posInfo.data(), posInfo.data() + first, [&resources](const char*, const char*) { ++resources; });
  if (resources <= kMaxResources) return 1;
  logTooManyResources(almID, devType);
  resources = 0;
  return 0;
}

int DalvTools::VokBreakStringIntoList(const std::string& text, std::list<std::string>& items) {
  if (text.empty()) return 1;
  items.clear();
  // Items are what lies between commas; empty ones (leading, trailing, doubled commas) are dropped.
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t comma = text.find(',', begin);
    if (comma == std::string::npos) comma = text.size();
    if (comma > begin) items.emplace_back(text, begin, comma - begin);
    begin = comma + 1;
  }
  return 1;
}

int DalvTools::VokParsePosInfo(unsigned int almID, unsigned int devType, const std::string& posInfo,
                               std::list<unsigned char>& resList, std::list<std::string>& nonResList,
                               std::list<std::string>& detailList) {
  resList.clear();
  nonResList.clear();
  detailList.clear();
  const std::size_t first = posInfo.find('#');
  if (first == std::string::npos) {
    logNoHash(almID, devType, posInfo);
    return 0;
  }
  const std::size_t second = posInfo.find('#', first + 1);
  if (second == std::string::npos) {
    VokBreakStringIntoList(posInfo.substr(first + 1), nonResList);
  } else {
    VokBreakStringIntoList(posInfo.substr(first + 1, second - first - 1), nonResList);
    VokBreakStringIntoList(posInfo.substr(second + 1), detailList);
  }
  // The resource part splits like any item list; each item becomes one position.
  forEachItem(posInfo.data(), posInfo.data() + first,
              [&resList](const char* b, const char* e) { resList.push_back(lowByteOfNumber(b, e)); });
  if (resList.size() <= kMaxResources) return 1;
  logTooManyResources(almID, devType);
  resList.clear();
  return 0;
}
