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
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>

#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapfaultapi/platform/fm_common_alarm_record.h"
#include "fm_trapfaultapi/platform/fm_common_record_rules.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace {

using Rules = Ovixfm::AlmRecordRules;

bool inRange(long v, long lo, long long hi) { return v >= lo && static_cast<long long>(v) <= hi; }

// What a byte of an FDN is to its checks.
enum ByteKind : unsigned char { kPlain, kControl, kSeparator, kEquals };

// The separator characters of the install root last seen by this thread, and the kind of every
// byte under them. Read once per install root and thread: the checks run for every alarm, on
// every receive thread at once, and the separator of a running server does not change.
struct Separators {
  bool read = false;
  std::string root;
  std::string text;
  ByteKind kind[256] = {};
};

// Not inlined: inlined, the compiler would look this library's thread_local up again after every
// call that uses it (each lookup a call of its own); this way once per check.
__attribute__((noinline)) Separators& threadSeparators() {
  static thread_local Separators mine;
  return mine;
}

const Separators& separators() {
  Separators& cached = threadSeparators();
  const char* env = VokRootEnvironment();
  const char* root = env != nullptr ? env : "";
  if (cached.read && cached.root == root) return cached;
  const std::string file = VokGetSettingsFile();
  char value[16] = {0};
  int len = sizeof value;
  std::string separator = "/";
  if (!file.empty() && OvixGetRegString("NE_DN_SEPARATOR", value, len, file.c_str()) != 0 && len > 0) {
    separator.assign(value, static_cast<std::size_t>(len));
  }
  cached.read = true;
  cached.root = root;
  cached.text = separator;
  std::fill(std::begin(cached.kind), std::end(cached.kind), kPlain);
  cached.kind[static_cast<unsigned char>('=')] = kEquals;
  for (const char c : cached.text) cached.kind[static_cast<unsigned char>(c)] = kSeparator;
  for (unsigned c = 0; c < 0x20; ++c) cached.kind[c] = kControl;
  cached.kind[0x7F] = kControl;
  return cached;
}

}  // namespace

std::string Ovixfm::neDnSeparatorSetting() { return separators().text; }

bool Ovixfm::CAlmValidCheck::isNETypeValid(long neType) { return inRange(neType, 1, 65535); }
bool Ovixfm::CAlmValidCheck::isDevCsnValid(long devCsn) { return inRange(devCsn, 0, 4294967295LL); }
bool Ovixfm::CAlmValidCheck::isAlmIDValid(long alarmId) { return inRange(alarmId, 1, 4294967295LL); }
bool Ovixfm::CAlmValidCheck::isLinkTypeValid(long linkType) { return inRange(linkType, 0, 3); }
bool Ovixfm::CAlmValidCheck::isSpecialAlarmStatusValid(long status) { return inRange(status, 0, 3); }

bool Ovixfm::CAlmValidCheck::isFDNValid(const std::string& fdn) {
  if (fdn.empty() || fdn.size() > Rules::kMaxFdnLength) return false;
  const Separators& sep = separators();
  // One pass: a part is good once its first '=' has come after at least one key character; a
  // part whose first '=' is its first character, or that ends without one, spoils the FDN.
  bool keyed = false;
  std::size_t partBegin = 0;
  for (std::size_t i = 0; i < fdn.size(); ++i) {
    switch (sep.kind[static_cast<unsigned char>(fdn[i])]) {
      case kPlain:
        break;
      case kControl:
        return false;
      case kSeparator:
        if (!keyed) return false;
        keyed = false;
        partBegin = i + 1;
        break;
      case kEquals:
        if (!keyed) {
          if (i == partBegin) return false;
          keyed = true;
        }
        break;
    }
  }
  return keyed;
}

bool Ovixfm::CAlmValidCheck::isLinkOIDValid(const std::string& linkFdn) { return linkFdn.empty() || isFDNValid(linkFdn); }

bool Ovixfm::CAlmValidCheck::isFdnParent(const std::string& neName, const std::string& objectName, bool includeSelf) {
  if (neName.empty() || objectName.size() < neName.size()) return false;
  if (objectName.compare(0, neName.size(), neName) != 0) return false;
  if (objectName.size() == neName.size()) return includeSelf;
  return separators().text.find(objectName[neName.size()]) != std::string::npos;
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
