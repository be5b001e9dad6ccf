// Record-member checks of CAlmValidCheck, with their rule table, and the text cut.
//
//   FDN           non-empty, at most 1024 bytes, no control characters (below 0x20, or 0x7F),
//                 parts joined by a character of the NE DN separator (setting NE_DN_SEPARATOR,
//                 default "/"), each part "Key=Value" with a non-empty key
//   link FDN      empty (no link) or a valid FDN
//   NE type       1 .. 65535          DevCsn   0 .. 4294967295
//   AlarmId       1 .. 4294967295     link type 0 .. 3     special alarm status 0 .. 3
//   isFdnParent   the object's FDN is the NE's FDN, a separator character and more; or, with
//                 includeSelf, the NE's FDN itself
//   cuts          AgentId 64, RootId 64, HostIP 46, MOType 64, AppendInfo 1024 bytes
#include <cstdlib>
#include <string>

#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapfaultapi/platform/fm_common_alarm_record.h"
#include "fm_trapfaultapi/platform/fm_common_record_rules.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace {

using Rules = Ovixfm::AlmRecordRules;

bool inRange(long v, long lo, long long hi) { return v >= lo && static_cast<long long>(v) <= hi; }

bool isSeparator(char c, const std::string& separators) { return separators.find(c) != std::string::npos; }

bool validPart(const std::string& fdn, std::size_t begin, std::size_t end) {
  const std::size_t eq = fdn.find('=', begin);
  return eq != std::string::npos && eq < end && eq > begin;
}

}  // namespace

std::string Ovixfm::neDnSeparatorSetting() {
  // Read once per install root and thread: the checks run for every alarm, on every receive
  // thread at once, and the separator of a running server does not change.
  struct Cached {
    bool read = false;
    std::string root;
    std::string value;
  };
  static thread_local Cached cached;
  const char* env = VokRootEnvironment();
  const char* root = env != nullptr ? env : "";
  if (cached.read && cached.root == root) return cached.value;
  const std::string file = VokGetSettingsFile();
  char value[16] = {0};
  int len = sizeof value;
  std::string separator = "/";
  if (!file.empty() && OvixGetRegString("NE_DN_SEPARATOR", value, len, file.c_str()) != 0 && len > 0) {
    separator.assign(value, static_cast<std::size_t>(len));
  }
  cached.read = true;
  cached.root = root;
  cached.value = separator;
  return separator;
}

bool Ovixfm::CAlmValidCheck::isNETypeValid(long neType) { return inRange(neType, 1, 65535); }
bool Ovixfm::CAlmValidCheck::isDevCsnValid(long devCsn) { return inRange(devCsn, 0, 4294967295LL); }
bool Ovixfm::CAlmValidCheck::isAlmIDValid(long alarmId) { return inRange(alarmId, 1, 4294967295LL); }
bool Ovixfm::CAlmValidCheck::isLinkTypeValid(long linkType) { return inRange(linkType, 0, 3); }
bool Ovixfm::CAlmValidCheck::isSpecialAlarmStatusValid(long status) { return inRange(status, 0, 3); }

bool Ovixfm::CAlmValidCheck::isFDNValid(const std::string& fdn) {
  if (fdn.empty() || fdn.size() > Rules::kMaxFdnLength) return false;
  const std::string separators = neDnSeparatorSetting();
  std::size_t partBegin = 0;
  for (std::size_t i = 0; i <= fdn.size(); ++i) {
    if (i < fdn.size()) {
      const unsigned char c = static_cast<unsigned char>(fdn[i]);
      if (c < 0x20 || c == 0x7F) return false;
      if (!isSeparator(fdn[i], separators)) continue;
    }
    if (!validPart(fdn, partBegin, i)) return false;
    partBegin = i + 1;
  }
  return true;
}

bool Ovixfm::CAlmValidCheck::isLinkOIDValid(const std::string& linkFdn) { return linkFdn.empty() || isFDNValid(linkFdn); }

bool Ovixfm::CAlmValidCheck::isFdnParent(const std::string& neName, const std::string& objectName, bool includeSelf) {
  if (neName.empty() || objectName.size() < neName.size()) return false;
  if (objectName.compare(0, neName.size(), neName) != 0) return false;
  if (objectName.size() == neName.size()) return includeSelf;
  return isSeparator(objectName[neName.size()], neDnSeparatorSetting());
}

void Ovixfm::CAlmValidCheck::resizeAgentId(AlmRecord_t& r) { StringResize(r.getAgentId(), Rules::kAgentIdLength); }
void Ovixfm::CAlmValidCheck::resizeRootId(AlmRecord_t& r) { StringResize(r.getRootId(), Rules::kRootIdLength); }
void Ovixfm::CAlmValidCheck::resizeHostIP(AlmRecord_t& r) { StringResize(r.getHostIP(), Rules::kHostIpLength); }
void Ovixfm::CAlmValidCheck::resizeMOType(AlmRecord_t& r) { StringResize(r.getMOType(), Rules::kMoTypeLength); }
void Ovixfm::CAlmValidCheck::resizeAppendInfo(AlmRecord_t& r) {
  StringResize(r.getAppendInfo(), Rules::kAppendInfoLength);
}

void Ovixfm::StringResize(std::string& text, std::size_t length) {
  if (text.size() <= length) return;
  std::size_t cut = length;
  // Step back over UTF-8 continuation bytes so the cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}
