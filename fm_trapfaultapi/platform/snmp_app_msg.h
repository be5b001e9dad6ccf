// Message from the trap receiver application to its trap plug-ins, handed by value to the
// handler a plug-in returns from "GetAppMsgProcessDef".
#pragma once

#include <string>

#include "fm_trapfaultapi/platform/export.h"

struct OVIX_API AppToDllMsg {
  int msgType = 0;   // what is asked of the plug-in; the receiver and its plug-ins agree on values
  std::string body;  // the request's data, in a form the message type fixes
};
