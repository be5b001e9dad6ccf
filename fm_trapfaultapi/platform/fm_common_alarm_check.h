// Ovixfm::CAlmValidCheck: the allowed values of an alarm's members, in one class.
//
// The rules live in two sources of platform/fm_common/, each with its rule table documented at
// the top: the code, date and time checks (category, level, type codes; YYYYMMDD dates and
// HHMMSS times) and the record checks (FDNs, NE type, DevCsn, AlarmId, link, special status,
// and the cuts of over-long members).
#pragma once

#include <string>

#include "fm_trapfaultapi/platform/export.h"

namespace Ovixfm {

class AlmRecord_t;

class OVIX_API CAlmValidCheck {
public:
  // ---- codes, dates and times ----
  static bool isCategoryValid(char category);
  static bool isAlmLevelValid(char level);
  static bool isAlmTypeValid(char type);
  static bool isDateValid(long yyyymmdd);
  static bool isTimeValid(long hhmmss);

  // ---- record members ----
  static bool isNETypeValid(long neType);
  static bool isDevCsnValid(long devCsn);
  static bool isAlmIDValid(long alarmId);
  static bool isLinkTypeValid(long linkType);
  static bool isSpecialAlarmStatusValid(long status);
  static bool isFDNValid(const std::string& fdn);
  static bool isLinkOIDValid(const std::string& linkFdn);
  // True when `neName` names an ancestor of `objectName` (or the object itself when
  // `includeSelf`).
  static bool isFdnParent(const std::string& neName, const std::string& objectName, bool includeSelf);
  // Cut the named member to its allowed length in place.
  static void resizeAgentId(AlmRecord_t& record);
  static void resizeRootId(AlmRecord_t& record);
  static void resizeHostIP(AlmRecord_t& record);
  static void resizeMOType(AlmRecord_t& record);
  static void resizeAppendInfo(AlmRecord_t& record);
};

}  // namespace Ovixfm
