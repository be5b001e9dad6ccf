// Operator identity: the user of a request confirmed by the security service, or the system
// operator.
#include <cstring>
#include <string>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/asn_int_value.h"
#include "fm_trapfaultapi/frame/tools_log.h"
#include "fm_trapfaultapi/platform/asn_messages.h"
#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapfaultapi/platform/security_log.h"

namespace {

constexpr int kSystemOperatorId = 1;
constexpr std::size_t kNameBufferSize = OvixCommonDBUtility::kUserNameMax + 1;

// The name of user `id` into `name` (zero-filled first); < 0 when there is no such user or
// no security service.
int userNameOf(unsigned int id, char (&name)[kNameBufferSize]) {
  std::memset(name, 0, sizeof name);
  OvixCommonDBUtility* utility = OvixCommonDBUtility::Instance();
  return utility == nullptr ? -1 : utility->OvixGetUserName(id, name);
}

// The identifier of the first 511 bytes of `userName` into `id` (0 first); < 0 when there is
// no such user or no security service.
int userIdOf(const std::string& userName, unsigned int& id) {
  char name[kNameBufferSize] = {0};
  userName.copy(name, OvixCommonDBUtility::kUserNameMax);
  id = 0;
  OvixCommonDBUtility* utility = OvixCommonDBUtility::Instance();
  return utility == nullptr ? -1 : utility->OvixGetUserIDByName(name, id);
}

// An ASN.1 octet string read as a zero-terminated text, as the security service reads names.
std::string textOf(const AsnOcts& octs) {
  const char* data = octs.c_str();
  return std::string(data, ::strnlen(data, octs.Len()));
}

}  // namespace

int DalvTools::GetUserNameAndID(const AsnOcts* userName, const AsnInt* userId, Ovixfm::ClientOPInfo_t& info,
                                int& userIdOut) {
  if (g_UserMaintain == nullptr) {
    g_oToolsDebug.RunLog("GetUserNameAndID,g_UserMaintain is null.", 3, "");
    return 0;
  }
  if (userId != nullptr) {
    const int id = fm_frame::asnIntValue(*userId);
    char name[kNameBufferSize];
    if (userNameOf(static_cast<unsigned int>(id), name) >= 0) {
      userIdOut = id;
      info.userName = name;
      info.userID = g_UserMaintain->GetUserID("", info.userName);
      g_oToolsDebug.RunLog(1, "GetCorrectUser id ok,use id[%d] and name[%s].", id, name);
      return 1;
    }
  }
  g_oToolsDebug.RunLog("GetCorrectUser,user id error.", 3, "");
  if (userName != nullptr) {
    const std::string given = textOf(*userName);
    unsigned int id = 0;
    if (userIdOf(given, id) >= 0) {
      userIdOut = static_cast<int>(id);
      info.userName = given;
      info.userID = g_UserMaintain->GetUserID("", info.userName);
      // The log line carries at most the 511 bytes that were looked up.
      g_oToolsDebug.RunLog(1, "GetCorrectUser name ok,use id[%d] and name[%.511s].", userIdOut, given.c_str());
      return 1;
    }
  }
  g_oToolsDebug.RunLog("GetCorrectUser,user name error.", 3, "");
  userIdOut = kSystemOperatorId;
  info.userName = g_UserMaintain->GetAutoOperatorName();
  info.userID = -1;
  g_oToolsDebug.RunLog("GetCorrectUser,use system id and name.", 3, "");
  return 1;
}

int DalvTools::GetCorrectUser(const int& userId, int& userIdOut, std::string& userNameOut) {
  const int id = userId;  // userId may be the same object as userIdOut
  userIdOut = id;
  if (g_UserMaintain == nullptr) {
    g_oToolsDebug.RunLog("GetCorrectUser,g_UserMaintain is null.", 3, "");
    return 0;
  }
  char name[kNameBufferSize];
  const int ret = userNameOf(static_cast<unsigned int>(id), name);
  if (ret < 0) {
    g_oToolsDebug.RunLog(1, "GetCorrectUser,UserID[%d] not exist! Set SystemID! Ret[%d]", id, ret);
    userIdOut = kSystemOperatorId;
    userNameOut = g_UserMaintain->GetAutoOperatorName();
  } else {
    userNameOut = name;
  }
  return 1;
}

int DalvTools::GetCorrectUser(const std::string& userName, int& userIdOut, std::string& userNameOut) {
  const std::string given = userName;  // userName may be the same object as userNameOut
  userNameOut = given;
  if (g_UserMaintain == nullptr) {
    g_oToolsDebug.RunLog("GetCorrectUser,g_UserMaintain is null.", 3, "");
    return 0;
  }
  unsigned int id = 0;
  const int ret = userIdOf(given, id);
  if (ret >= 0) {
    userIdOut = static_cast<int>(id);
    return 1;
  }
  g_oToolsDebug.RunLog(1, "GetCorrectUser,UserName[%.511s] not exist! GetCorrectUser by ID! Ret[%d]", given.c_str(),
                       ret);
  const int byId = static_cast<int>(id);
  GetCorrectUser(byId, userIdOut, userNameOut);
  return 1;
}
