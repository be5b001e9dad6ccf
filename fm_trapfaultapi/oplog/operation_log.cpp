// Operation log: detail texts from outcome counts, entries written through the security
// service, the log's error codes and resource texts.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/tools_log.h"
#include "fm_trapfaultapi/platform/common_client.h"
#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"
#include "fm_trapfaultapi/platform/security_log.h"
#include "fm_trapfaultapi/platform/result_codes.h"

namespace {

constexpr int kLogCategory = 5;
constexpr unsigned char kSourceModule = 201;
constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
constexpr std::size_t kDetailCutSize = 4091;  // leaves room for "..." and the terminating zero

// The named copy is needed because GetResString takes a non-const reference. A missing text comes
// back empty, so the detail then lacks its label but keeps its numbers.
std::string res(const char* key) {
  std::string k(key);
  return DalvTools::GetResString(k);
}

// The result flag stored with an entry: 0 success, 1 partial, 2 failure; log type 1 records
// them the other way round (1 for 0 or 1, 0 for 2).
unsigned char resultFlagOf(int logType, int result, int resultFlag) {
  int flag;
  if (resultFlag == 0 || resultFlag == 1) {
    flag = resultFlag;
  } else if (resultFlag != -1) {
    // Any flag other than 0, 1 and -1 counts as failure.
    flag = 2;
  } else {
    // A flag of -1 derives the outcome from the result and can only give 0 or 2; a caller that
    // wants partial success recorded must pass 1.
    flag = result != 0 ? 2 : 0;
  }
  // For example, log type 1 with result 0 and flag -1 gives 0 above and is stored as 1.
  if (logType == 1) flag = (flag == 0 || flag == 1) ? 1 : 0;
  return static_cast<unsigned char>(flag);
}

}  // namespace

// Returns 1 even for an unknown type, in which case detail is left empty.
int DalvTools::CreateOperateLog(const std::list<long>& ids, int type, int succeeded, int failed, int result,
                                std::string& detail) {
  detail.clear();
  std::stringstream text;
  // Limited before the cast so that a huge list cannot turn into a negative count.
  const int n = static_cast<int>(std::min<std::size_t>(ids.size(), 0x7FFFFFFF));
  // Type 1 with three identifiers gets the counts; with one identifier or none it goes to
  // getSingleDetail.
  if (type == 0 || (type == 1 && n > 1)) {
    getCommonDetail(result, n, succeeded, failed, text);
  } else if (type == 1) {
    getSingleDetail(ids, 1, result, text);
  } else {
    g_oToolsDebug.RunLog(3, "DalvTools::CreateOperateLog, error type:%d", type);
  }
  detail = text.str();
  return 1;
}

// With 5 in total, 3 succeeded and 2 failed, a partly failed result gives the total 5, then 3 and
// 2, each after its label and parted by the separator. An unknown result leaves just the total and
// a separator.
void DalvTools::getCommonDetail(int result, int total, int succeeded, int failed, std::stringstream& text) {
  const std::string sep = Ovixfm::getSeperator(0);
  text << res("TOTAL") << total << sep;
  switch (result) {
    case ovix_result::kDone:
      text << res("SUCCESS") << succeeded;
      break;
    case ovix_result::kPartlyFailed:
      text << res("SUCCESS") << succeeded << sep << res("FAILED") << failed;
      break;
    case ovix_result::kFailed:
      text << res("FAILED") << failed;
      break;
    default: {
      // Computed wide so that extreme counts cannot overflow.
      const long long noProcess = static_cast<long long>(total) - succeeded - failed;
      g_oToolsDebug.RunLog(3, "CreateOperateLog,error result=%d,total size=%d,succeed=%d,failed=%d,noprocess=%d.",
                           result, total, succeeded, failed, static_cast<int>(noProcess));
      break;
    }
  }
}

void DalvTools::getSingleDetail(const std::list<long>& ids, int type, int result, std::stringstream& text) {
  if (type == 1 && !ids.empty()) {
    text << res("LOG_SERIAL_NUMBER") << ids.front();
    // Written only when a cause follows, so a serial number that stands alone has no trailing
    // separator.
    if (result == ovix_result::kFailed) text << Ovixfm::getSeperator(0);
  }
  if (result != ovix_result::kFailed) return;
  text << res("PROBABLE_CAUSE");
  const std::wstring cause = Ovixfm::CErrorsMap::Instance()->getErrorString(result);
  // A single blank counts as no text, and the result number is then shown in its place.
  if (!cause.empty() && cause != L" ") {
    text << Ovixfm::WstringToString(cause.c_str());
  } else {
    text << res("UNKNOW") << "(" << res("ERROR") << "=" << result << ")";
  }
}

// detail is taken by value because it is edited below; the caller's text stays as it was.
void DalvTools::WriteOperLog(CmdMSG* msg, int logType, int result, std::string detail, int resultFlag) {
  if (msg == nullptr) return;
  // A partial or full failure without a detail text is not logged at all, while other results are
  // written even with an empty detail.
  if (detail.empty() && (result == ovix_result::kPartlyFailed || result == ovix_result::kFailed)) return;

  OvixLogInfo info;
  info.logType = logType;
  info.errorCode = result;
  info.cmdCode = static_cast<int>(msg->cmdCode);
  info.hostIP = msg->clientIP;
  info.logCategory = kLogCategory;
  info.sourceModule = kSourceModule;
  info.resultFlag = resultFlagOf(logType, result, resultFlag);

  std::string key = "OperateObject";
  std::string domain = "Fault Management System";
  if (const std::string* object = OvixGetResString(key, domain)) {
    // Cut one short of the buffer to leave room for the terminating zero.
    const std::string name = object->substr(0, OvixLogInfo::kObjectNameSize - 1);
    std::snprintf(info.objectName, sizeof info.objectName, "%s", name.c_str());
  } else {
    g_oToolsDebug.RunLog("WriteOperLog, no resource text for OperateObject.", 3, "");
  }

  // Replaces one character by one, so the length tested next is unchanged.
  std::replace(detail.begin(), detail.end(), '\n', ';');
  // A detail of exactly kDetailSize characters is cut too, as its terminating zero would no longer
  // fit.
  if (detail.size() >= OvixLogInfo::kDetailSize) detail = TruncStrBySize(detail, kDetailCutSize) + "...";
  std::snprintf(info.detail, OvixLogInfo::kDetailSize, "%s", detail.c_str());

  // sendCommand writes 0 as clientIP, so an entry for a message that still holds that value is
  // recorded under the loopback address.
  if (info.hostIP == 0) info.hostIP = kLoopback;

  // Without the service the entry is dropped; the caller gets no sign of it, only the tools log
  // does.
  if (OvixCommonDBUtility* utility = OvixCommonDBUtility::Instance()) {
    utility->OvixWriteLog(&info, 0);
  } else {
    g_oToolsDebug.RunLog("exception, OvixCommonDBUtility::Instance() return NULL!", 3, "");
  }
}

// Folds related codes into one and passes unlisted codes through. Mapping twice is harmless:
// 0x8FFFFFC becomes 0x8FFFFF1, which is not listed and stays as it is.
unsigned int DalvTools::getFMMsgOperLogErrCode(unsigned int code) {
  switch (code) {
    case 0x8FFFF69:
    case 0x8FFFFAE:
      return 0x8FFFFAE;
    case 0x8FFFFE3:
      return 0x8FFFFE3;
    case 0x8FFFFEA:
    case 0x8FFFFEE:
    case 0x8FFFFEF:
    case 0x8FFFFF0:
      return 0x8FFFFF0;
    case 0x8FFFFFC:
      return 0x8FFFFF1;
    default:
      return code;
  }
}

// The key serves as its own domain, through a copy so that the caller's string is not handed on. A
// missing text and an empty one look the same to the caller.
std::string DalvTools::GetResString(std::string& key) {
  std::string copy = key;
  const std::string* text = OvixGetResString(copy, copy);
  return text == nullptr ? std::string() : *text;
}

// Hands back the pointer itself, without the null handling of GetResString, as does
// VokGetResString2.
std::string* DalvTools::VokGetResString1(const std::string& key) { return OvixGetResString(key); }

std::string* DalvTools::VokGetResString2(const std::string& key, std::string& domain) {
  return OvixGetResString(key, domain);
}
