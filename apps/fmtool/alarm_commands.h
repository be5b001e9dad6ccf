// fmtool's commands of the alarm service: alarms through fm_alarmd's query layer, operators'
// actions through fm_alarmd's HTTP API, and access tokens of the token store.
#pragma once

#include <string>
#include <vector>

namespace fmtool {

// True when `alarms` was given a filter option (its plain form takes at most a limit).
bool isAlarmQuery(const std::vector<std::string>& args);
// alarms [--view V] [--status S] [--level L] ... [--json] [LIMIT]
int cmdAlarmQuery(const std::vector<std::string>& args);
// ack|unack|clear ID [--token -|--token @FILE] [--url http://ADDRESS:PORT]
int cmdAlarmAction(const std::string& action, const std::vector<std::string>& args);
// token issue USER [--hours N] [--acl LIST] | token revoke
int cmdToken(const std::vector<std::string>& args);

}  // namespace fmtool
