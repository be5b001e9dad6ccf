// Dump files of ASN.1 values: one whole block per call, all dumps of the process one at a time.
#include <ace/Guard_T.h>
#include <ace/OS_NS_stdio.h>
#include <ace/Thread_Mutex.h>
#include <asn-incl.h>

#include <cstdint>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/tools_log.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovix_common_utils_chown.h"
#include "fm_trapfaultapi/platform/ovix_os_stream.h"
#include "fm_trapfaultapi/platform/ovix_time.h"

namespace {

constexpr int kOpenAppend = 10;  // output | append: existing content kept
constexpr int kShareAll = 64;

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

  // Cut to 32-bit calendar seconds; a time the text writer refuses leaves the line empty.
  std::string now;
  LongTmToString(static_cast<int32_t>(OVIX_TIME::now()), now);
  out << "++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++\n";
  out << now << "\n";
  value->Print(out);
  out << "----------------------------------------------------------------------\n";
}
