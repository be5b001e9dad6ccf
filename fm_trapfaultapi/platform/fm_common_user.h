// Operator identity and texts of the operation log: the user identity service g_UserMaintain,
// the client's operator record, the wide error descriptions and the detail-list separator.
#pragma once

#include <string>

#include "fm_trapfaultapi/platform/export.h"

namespace Ovixfm {

// What a serving process knows of the operator of a request.
struct OVIX_API ClientOPInfo_t {
  std::string userName;
  long userID = -1;  // CUserIDMaintain::GetUserID of the name; -1 for the system operator
};

// The user identity service. Identifiers come from the user directory that the security
// component registers when it is loaded (setUserIDLookup); without one every name is unknown.
class OVIX_API CUserIDMaintain {
public:
  // Looks a user of `domain` up by name: its identifier, or -1 when unknown.
  using UserIDLookup = long (*)(const std::string& domain, const std::string& userName);

  // The identifier of `userName` in `domain` ("" for the server's own users); -1 when the user
  // is unknown or no directory is registered.
  long GetUserID(const std::string& domain, const std::string& userName);
  // The system operator's name: AUTO_OPERATOR_NAME of the settings file (at most 511 bytes),
  // "system" when it is absent or empty. Read on each call.
  std::string GetAutoOperatorName();

  // Registers the directory behind GetUserID (null removes it); returns the previous one.
  // Safe on any thread.
  static UserIDLookup setUserIDLookup(UserIDLookup lookup);
};

// Wide error descriptions by code, from <root>etc/res/fm_errors.res: "<code>=<text>" lines
// (UTF-8; the code in decimal or 0x-hexadecimal; "#" starts a comment line; blanks around codes
// and texts dropped; the first text of a code wins). The file is re-read when it changes.
class OVIX_API CErrorsMap {
public:
  static CErrorsMap* Instance();
  // The description of `code`; "" when there is none (an unknown code, no file, no root).
  std::wstring getErrorString(int code);

  CErrorsMap(const CErrorsMap&) = delete;
  CErrorsMap& operator=(const CErrorsMap&) = delete;

private:
  CErrorsMap() = default;
};

// The wide text as UTF-8 bytes; "" for null. A value that is no Unicode scalar becomes "?".
OVIX_API std::string WstringToString(const wchar_t* text);

// The separator between the parts of an operation-log detail text: ", " (for every kind; the
// library passes 0).
OVIX_API std::string getSeperator(int kind);

}  // namespace Ovixfm

// The process's user identity service; points at the one CUserIDMaintain from load on. Null
// means no user service (callers log and stop); tests may set it so.
extern OVIX_API Ovixfm::CUserIDMaintain* g_UserMaintain;
