// Internal: what a command message carries outside its header, kept just before it in the same
// allocation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fm_trapfaultapi/platform/ovixtaskmgr_message.h"

namespace ovix_taskmgr {

// What a message received over the bus still owes its consumer: an acknowledgement once it was
// handled (popped and then freed), or, freed unread, a prompt redelivery. Destroyed with the message.
class Delivery {
public:
  virtual ~Delivery() = default;
  // The message was handed to its receiver (OvixMailbox::Pop).
  virtual void handed() {}
};

struct alignas(16) Envelope {
  explicit Envelope(unsigned int dataSize) : capacity(dataSize) {}
  unsigned int capacity;  // bytes of the data area
  OvixMsgOrigin origin = OVIX_ORIGIN_UNKNOWN;
  std::string scheme;         // credential scheme; empty = no credential
  std::string credential;
  std::string sourceAddress;  // set for client requests only
  // Set for messages received over the bus.
  bool fromBus = false;
  bool redelivered = false;
  uint16_t senderProcId = 0, senderDeskId = 0, senderProcHandle = 0;
  std::string msgId;
  std::unique_ptr<Delivery> delivery;
};

// The envelope of a message made by OvixCmdMSG::operator new.
Envelope& envelopeOf(const CmdMSG* msg);

// The process id a mailbox serves becomes the process's own when neither the settings
// (PROC_ID) nor OvixSetProcIdentity gave one.
void adoptProcIdOfMailbox(unsigned short procId);
// Whether the identity came from PROC_HANDLE of the settings (stable across restarts).
bool procHandleIsConfigured();

}  // namespace ovix_taskmgr
