// Request legality: credential domain, token validity, token against source address. The
// token text is never written to the log.
#include <cstdint>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/tools_log.h"
#include "fm_trapfaultapi/platform/access_check.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace {

// Lets the log lines be written for a null message, which shows as code 0.
int codeOf(const CmdMSG* msg) { return msg != nullptr ? static_cast<int>(msg->cmdCode) : 0; }

}  // namespace

// Stricter than isLegalMsgToken: only result 0 passes, so a request that carries a token of its
// own (result 1) is refused here even if that token is valid.
int DalvTools::isReqFromCredentialDomain(CmdMSG* msg) {
  std::string token;
  const int r = OvixMsgGetToken(token, msg);
  if (r == 0) {
    g_oToolsDebug.RunLog(3, "Server Request from credential domain!, code %d", codeOf(msg));
    return 1;
  }
  g_oToolsDebug.RunLog(1, "Illegal Request, ret is %d, rejected!, code %d", r, codeOf(msg));
  return 0;
}

// Returns 1 in two cases only: result 0, which needs no further check, or result 1 with a token
// that passes both the validity and the address check. Any other result is refused, so a new
// return value of OvixMsgGetToken stays rejected until a case is added.
int DalvTools::isLegalMsgToken(CmdMSG* msg) {
  std::string token;
  const int r = OvixMsgGetToken(token, msg);
  switch (r) {
    case 1: {
      const unsigned int v = OvixCheckAccess::isValidToken(token);
      g_oToolsDebug.RunLog(3, "request have Token to check, code: %d, iRet: %d.", codeOf(msg), static_cast<int>(v));
      if (v == OvixCheckAccess::kTokenInvalid) {
        g_oToolsDebug.RunLog(3, "isValidToken false");
        return 0;
      }
      if (checkTokenAndIPConsistent(token, msg)) return 1;
      g_oToolsDebug.RunLog(1, "checkTokenAndIPConsistent check failed, CmdCode: %d.", codeOf(msg));
      return 0;
    }
    case 0:
      g_oToolsDebug.RunLog(3, "request is from credential Domain, code %d", codeOf(msg));
      return 1;
    case -1:
      g_oToolsDebug.RunLog(3, "OvixMsgGetToken failed rejected this request, code %d", codeOf(msg));
      return 0;
    default:
      g_oToolsDebug.RunLog(3, "OvixMsgGetToken failed unsupported retValue, code: %d, iRet: %d.", codeOf(msg), r);
      return 0;
  }
}

// Without a source address the answer is false before the access list is asked. verifyTokenACL
// tests validity again, so a token that expires after the isValidToken call is still refused.
bool DalvTools::checkTokenAndIPConsistent(const std::string& token, CmdMSG* msg) {
  const std::string address = OvixMsgGetSIP(msg);
  if (address.empty()) {
    g_oToolsDebug.RunLog(1, "DalvTools::checkTokenAndIPConsistent :OvixMsgGetIP failed, CmdCode %d", codeOf(msg));
    return false;
  }
  if (Ovixsm::SMInfoCheckMgr::verifyTokenACL(token, address)) return true;
  g_oToolsDebug.RunLog(1, "DalvTools::checkTokenAndIPConsistent match IP failed!");
  return false;
}
