// Dump files of ASN.1 values: one whole block per call, all dumps of the process one at a time.
#include <ace/Guard_T.h>
#include <ace/OS_NS_stdio.h>
#include <ace/Thread_Mutex.h>
#include <asn-incl.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/tools_log.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovix_common_utils_chown.h"
#include "fm_trapfaultapi/platform/ovix_os_stream.h"

namespace {

constexpr int kOpenAppend = 10;  // output | append: existing content kept
constexpr int kShareAll = 64;

// Local time of 32-bit calendar seconds as "YYYY-MM-DD hh:mm:ss"; "" when it cannot be converted.
std::string localTimeText(int32_t seconds) {
  const std::time_t t = seconds;
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return std::string();
  char text[64] = {0};  // room for any int fields, so nothing is cut
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace

void DalvTools::printASN2File(SNACC::AsnType* value, const std::string& name) {
  if (value == nullptr) return;
  // A name is one file name: a separator or NUL in it would write outside the dump directory.
  if (name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    ToolsRunLog("DalvTools::printASN2File, invalid name:" + name.substr(0, name.find('\0')));
    return;
  }
  ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
  std::string root;
  if (VokGetRootPath(root) == 0) {
    ACE_OS::printf("failed to get the root path, return!");
    return;
  }
  // The root ends with "/".
  const std::string path = root + "var/logs/mrblog/" + name + ".txt";
  UTF8_ofstream out(path.c_str(), kOpenAppend, kShareAll);
  OvixCommonUtils::Ovixchown(path);

  const std::string now = localTimeText(static_cast<int32_t>(std::time(nullptr)));
  out << "++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++\n";
  out << now << "\n";
  value->Print(out);
  out << "----------------------------------------------------------------------\n";
}
