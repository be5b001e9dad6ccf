// An operator's action on an alarm, as the HTTP API receives it: judged by the library's
// isLegalMsgToken against the token store (the request as a command message from an outside
// client, with the token as its credential and the peer's address as its source), the operator
// named by the token confirmed by the security service (GetCorrectUser), carried out by the
// processing thread, and written to the operation log by WriteOperLog.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "alarm_life.h"
#include "processor.h"

namespace fmalarm {

// Command codes of the operation-log rows the actions write.
constexpr unsigned int kCmdAck = 27001;
constexpr unsigned int kCmdUnack = 27002;
constexpr unsigned int kCmdClear = 27003;
// The command code of a sign-in check's request (it writes no row).
constexpr unsigned int kCmdSignIn = 27000;

struct ActionRequest {
  Action action = Action::Ack;
  long long ref = 0;
  std::string token;  // "" when the request carried none
  std::string peer;   // the client's address as the connection shows it
};

struct ActionReply {
  int status = 500;  // HTTP status
  nlohmann::json body;
};

struct ActionCounts {
  // by action and result (done, refused, failed)
  virtual void count(Action action, const char* result) = 0;
  virtual ~ActionCounts() = default;
};

ActionReply performAction(const ActionRequest& request, Processor& processor, const std::string& prefix,
                          ActionCounts& counts);

// Whom a token names for a client at `peer`, judged exactly as an action's token is (a sign-in
// check of the console, say): 200 with {"user", "userId", "expires"}, 401 or 403 with the
// reason. Writes no operation-log row: nothing is done to an alarm.
ActionReply checkOperator(const std::string& token, const std::string& peer);

// The text the operation-log row of an action carries: what was done to which alarm, by whom,
// then CreateOperateLog's detail (and the reason of a refusal).
std::string actionDetail(Action action, long long ref, const std::string& user, int userId, int result,
                         const std::string& why);

}  // namespace fmalarm
