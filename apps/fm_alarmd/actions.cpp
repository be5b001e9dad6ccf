// Operator actions: judged by the library's request checks, carried out by the processing thread,
// written to the operation log.
#include "actions.h"

#include <memory>
#include <mutex>

#include "alarm_json.h"
#include "alarm_sql.h"
#include "alarmd_log.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/access_check.h"
#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"
#include "fm_trapfaultapi/platform/result_codes.h"

namespace fmalarm {

namespace {

using nlohmann::json;

constexpr int kOperationLog = 0;  // the log type of the rows written
// The rows' result flags, given rather than derived: WriteOperLog derives 0 (success) only from a
// result of 0, and the actions' results are the outcome codes 33000 and 33002.
constexpr int kFlagSuccess = 0;
constexpr int kFlagFailure = 2;
constexpr std::chrono::seconds kActionWait{10};

struct MessageDeleter {
  void operator()(CmdMSG* msg) const { delete msg; }
};

unsigned int commandCode(Action a) {
  switch (a) {
    case Action::Ack: return kCmdAck;
    case Action::Unack: return kCmdUnack;
    case Action::Clear: return kCmdClear;
  }
  return kCmdAck;
}

const char* verb(Action a) {
  switch (a) {
    case Action::Ack: return "acknowledge";
    case Action::Unack: return "unacknowledge";
    case Action::Clear: return "clear";
  }
  return "acknowledge";
}

// The peer as the request checks read it: an IPv4-mapped IPv6 address as plain IPv4.
std::string plainAddress(const std::string& peer) {
  const std::string mapped = "::ffff:";
  if (peer.compare(0, mapped.size(), mapped) == 0 && peer.find('.') != std::string::npos) return peer.substr(mapped.size());
  return peer;
}

ActionReply reply(int status, const std::string& error) { return ActionReply{status, json{{"error", error}}}; }

std::mutex g_refusedLock;
LogLimit g_refusedLines(10);  // refusals a client can repeat at will

// A request of `peer` as the library's checks read it: a message from an outside client that
// carries `token` (if any) as its credential.
std::unique_ptr<CmdMSG, MessageDeleter> requestMessage(unsigned int cmdCode, const std::string& peer,
                                                       const std::string& token) {
  std::unique_ptr<CmdMSG, MessageDeleter> msg(new (0u) OvixCmdMSG);
  if (!msg) return msg;
  msg->cmdCode = cmdCode;
  unsigned int v4 = 0;
  if (VokCvtIPV4Dot2Ul(peer, v4) != 0) msg->clientIP = v4;
  OvixMsgMarkFromClient(msg.get(), peer);
  if (!token.empty()) OvixMsgSetCredential(msg.get(), OVIX_CRED_TOKEN, token);
  return msg;
}

// The operator of a request: 200, or 401 (no valid token for the peer) / 403 (a user the
// security service does not know) with `why`. A refused token is logged, rate-limited.
struct Judgement {
  int status = 401;
  std::string why;
  ovix_access::TokenRecord record;
  int userId = 0;
  std::string user;
};

Judgement judge(CmdMSG* msg, const std::string& token, const std::string& peer, const std::string& what) {
  Judgement j;
  if (DalvTools::isLegalMsgToken(msg) != 1 || !ovix_access::tokenService().verify(token, &j.record)) {
    j.why = "the request carries no valid token for this address";
    long long held = 0;
    std::lock_guard<std::mutex> g(g_refusedLock);
    if (g_refusedLines.allow(held)) {
      logLine(1, "refused to " + what + " for " + peer + ": no valid token for this address" +
                     (held > 0 ? " (" + std::to_string(held) + " similar lines suppressed)" : ""));
    }
    return j;
  }
  DalvTools::GetCorrectUser(j.record.user, j.userId, j.user);
  if (j.user != j.record.user) {
    // The security service does not know the token's user: no action without a real operator.
    j.status = 403;
    j.why = "the token's user " + j.record.user + " is not a known operator";
    logLine(1, "refused to " + what + " for " + peer + ": " + j.why);
    return j;
  }
  j.status = 200;
  return j;
}

}  // namespace

std::string actionDetail(Action action, long long ref, const std::string& user, int userId, int result,
                         const std::string& why) {
  const std::string sep = Ovixfm::getSeperator(0);
  std::string library;
  const bool done = result == ovix_result::kDone;
  DalvTools::CreateOperateLog({static_cast<long>(ref)}, 1, done ? 1 : 0, done ? 0 : 1, result, library);
  std::string detail = std::string(verb(action)) + " alarm " + std::to_string(ref) + sep + "operator " + user + " (" +
                       std::to_string(userId) + ")" + sep + library;
  if (!why.empty()) detail += sep + why;
  return detail;
}

ActionReply performAction(const ActionRequest& request, Processor& processor, const std::string& prefix,
                          ActionCounts& counts) {
  const std::string peer = plainAddress(request.peer);
  const auto msg = requestMessage(commandCode(request.action), peer, request.token);
  if (!msg) return reply(503, "out of memory");

  const std::string what = std::string(verb(request.action)) + " alarm " + std::to_string(request.ref);
  const Judgement who = judge(msg.get(), request.token, peer, what);
  if (who.status != 200) {
    counts.count(request.action, "refused");
    if (who.status == 403) {
      DalvTools::WriteOperLog(msg.get(), kOperationLog, ovix_result::kFailed,
                              actionDetail(request.action, request.ref, who.record.user, who.userId,
                                           ovix_result::kFailed, who.why),
                              kFlagFailure);
    }
    return reply(who.status, who.why);
  }
  const int userId = who.userId;
  const std::string& user = who.user;

  const ActionResult r = processor.submit(request.action, request.ref, user, kActionWait);
  ActionReply out;
  std::string why = r.why;
  if (r.kind == ActionResult::Done) {
    out.status = 200;
    out.body = {{"alarm", alarmJson(r.alarm, r.alarm.status == kStatusHistory ? View::History : View::Current)},
                {"changeSeq", r.changeSeq}};
  } else if (r.kind == ActionResult::NotFound) {
    // Not current: the history and the events keep their alarms, but no action changes them.
    std::optional<AlarmRow> row;
    View view = View::Current;
    try {
      Ovixfmdb::CFMThreadLimitSingle limit(__FILE__, __LINE__);
      Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
      if (db->GetDBPool() != nullptr) {
        SAPooledConnection conn = db->GetDBPool()->getConnection(db->getConnPoolTimeOut());
        row = findAlarm(*conn.connection(), prefix, request.ref, &view);
      }
    } catch (const SAException& e) {
      why = "the alarm database is unavailable: " + e.ErrText();
      out = reply(503, why);
    }
    if (out.status != 503) {
      if (!row) {
        why = "no alarm " + std::to_string(request.ref);
        out = reply(404, why);
      } else {
        why = view == View::History ? "the alarm is cleared and acknowledged (history): no action changes it"
                                    : "an event has no status to change";
        out = reply(409, why);
      }
    }
  } else if (r.kind == ActionResult::Conflict) {
    out = reply(409, why);
  } else {
    out = reply(503, why);
  }
  const bool done = r.kind == ActionResult::Done;
  counts.count(request.action, done ? "done" : "failed");
  const int result = done ? ovix_result::kDone : ovix_result::kFailed;
  DalvTools::WriteOperLog(msg.get(), kOperationLog, result,
                          actionDetail(request.action, request.ref, user, userId, result, done ? "" : why),
                          done ? kFlagSuccess : kFlagFailure);
  logLine(done ? 3 : 1, what + " for " + user + " from " + peer + ": " + (done ? "done" : why));
  return out;
}

ActionReply checkOperator(const std::string& token, const std::string& peer) {
  const std::string address = plainAddress(peer);
  const auto msg = requestMessage(kCmdSignIn, address, token);
  if (!msg) return reply(503, "out of memory");
  const Judgement who = judge(msg.get(), token, address, "sign in");
  if (who.status != 200) return reply(who.status, who.why);
  return ActionReply{200, json{{"user", who.user},
                               {"userId", who.userId},
                               {"expires", occurrenceJson(OccurTime{who.record.expiresAt, 0, 0}, false)}}};
}

}  // namespace fmalarm
