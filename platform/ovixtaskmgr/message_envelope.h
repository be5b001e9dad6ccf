// Internal: what a command message carries outside its header, kept just before it in the same
// allocation.
#pragma once

#include <string>

#include "fm_trapfaultapi/platform/ovixtaskmgr_message.h"

namespace ovix_taskmgr {

struct alignas(16) Envelope {
  explicit Envelope(unsigned int dataSize) : capacity(dataSize) {}
  unsigned int capacity;  // bytes of the data area
  OvixMsgOrigin origin = OVIX_ORIGIN_UNKNOWN;
  std::string scheme;         // credential scheme; empty = no credential
  std::string credential;
  std::string sourceAddress;  // set for client requests only
};

// The envelope of a message made by OvixCmdMSG::operator new.
Envelope& envelopeOf(const CmdMSG* msg);

}  // namespace ovix_taskmgr
