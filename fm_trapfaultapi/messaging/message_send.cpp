// The message sending family: one recipe that wraps a data block into a command message and
// hands it to the task manager; the members differ only in the header values they fix.
#include <climits>
#include <cstring>
#include <optional>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace {

// kSent means only that the message was handed to the application manager; it says nothing about
// delivery.
constexpr int kSent = 1;
constexpr int kNoMessage = 0x8FFFFFD;
constexpr int kBadKind = 0x8FFFFFE;
constexpr int kNullData = 0x8FFFFF8;

// What one member writes into the header; unset optional fields keep the constructor's value.
struct HeaderValues {
  // Stays 10 for the one member that neither takes a kind nor fixes 11, the SendMsgNBC overload
  // that starts with dstProcId.
  uint8_t kind = 10;
  // Members that fix kind 11 themselves must leave this false, because the check in sendCommand
  // would refuse 11.
  bool kindFromCaller = false;  // a caller's kind must be 0 or 10
  bool refuseNullData = false;
  std::optional<uint16_t> dstDeskId;
  uint16_t dstProcHandle = 0;
  uint16_t dstProcId = 0;
  uint32_t cmdCode = 0;
  uint8_t sendMode = 0;
  std::optional<uint16_t> sendTarget;
  // Stays 1 except in SendMsgNBCEx, which writes 0; optB below stays 2 in members that have no
  // such parameter.
  uint8_t optA = 1;
  uint8_t optB = 2;
  std::optional<int> sessionEnd;
};

// Every refusal comes before the allocation, so an error return leaves no message behind to be
// released.
int sendCommand(const HeaderValues& h, const void* data, long long length) {
  // Tested before the kind, so null data together with a bad kind reports kNullData. Members that
  // leave refuseNullData false go on and send the message without copying anything.
  if (h.refuseNullData && data == nullptr) {
    DalvTools::ToolsRunLog("SendNBCMsgToOther  fail, NULL == pData!");
    return kNullData;
  }
  if (h.kindFromCaller && h.kind != 0 && h.kind != 10) return kBadKind;
  // Kind 0 carries the data alone; kinds 10 and 11 reserve two bytes more.
  const long long dataSize = length + (h.kind == 0 ? 48 : 50);
  // The sum is formed in long long so that it cannot wrap: a length of 4294967295 with kind 10
  // gives 4294967345, which is above UINT_MAX and is refused. A negative length from the members
  // that take an int also ends here.
  if (length < 0 || dataSize > static_cast<long long>(UINT_MAX)) return kNoMessage;
  // The size goes to the class's own operator new as an extra argument: 20 data bytes ask for 68
  // with kind 0 and 70 with kind 10 or 11.
  CmdMSG* msg = new (static_cast<unsigned int>(dataSize)) OvixCmdMSG;
  if (msg == nullptr) return kNoMessage;

  msg->msgKind = h.kind;
  msg->clientIP = 0;
  msg->srcProcId = OvixGetProcId();
  msg->srcDeskId = OvixGetDeskId();
  msg->srcProcHandle = OvixGetProcHandle();
  // Left alone by SendSeverMsgBC, SendMsgRecover and the SendMsgNBC overload that starts with
  // dstProcId, so the constructor's desk stands there.
  if (h.dstDeskId) msg->dstDeskId = *h.dstDeskId;
  msg->dstProcHandle = h.dstProcHandle;
  msg->dstProcId = h.dstProcId;
  msg->cmdCode = h.cmdCode;
  msg->sendMode = h.sendMode;
  msg->syncMark = 0;
  if (h.sendTarget) msg->sendTarget = *h.sendTarget;
  msg->optA = h.optA;
  msg->optB = h.optB;
  // Counts the data and the two reserved bytes but not the other 48: a length of 20 is stored as
  // 20 for kind 0 and as 22 otherwise. The size check above guarantees that the value fits.
  msg->dataLen = static_cast<uint32_t>(h.kind == 0 ? length : length + 2);
  // The guard keeps memcpy from getting a null source, which is undefined even for zero bytes.
  if (data != nullptr && length > 0) std::memcpy(msg->data(), data, static_cast<std::size_t>(length));
  if (h.sessionEnd) OvixMsgSetSessionEndFlag(msg, *h.sessionEnd);
  // Must stay the last use of msg: the header, data and session flag have to be complete by now,
  // and nothing here touches or frees the message afterwards.
  OvixAppMgr::Instance()->OvixSendAsynMsgToMDP(msg);
  return kSent;
}

}  // namespace

// dstProcId is cut to its low 16 bits and optB to its low 8, so an optB of 258 arrives as 2.
int DalvTools::SendNBCMsgToOther(void* pData, unsigned int length, unsigned short cmdCode, unsigned char sendMode,
                                 unsigned int dstProcId, unsigned short dstProcHandle, unsigned short optB,
                                 unsigned short sendTarget, unsigned char kind) {
  HeaderValues h;
  h.kind = kind;
  h.kindFromCaller = true;
  h.refuseNullData = true;
  h.dstDeskId = 0;
  h.dstProcHandle = dstProcHandle;
  h.dstProcId = static_cast<uint16_t>(dstProcId);
  h.cmdCode = cmdCode;
  h.sendMode = sendMode;
  h.sendTarget = sendTarget;
  h.optB = static_cast<uint8_t>(optB);
  return sendCommand(h, pData, length);
}

// The unnamed parameter has no effect but holds its place in the argument order; sendMode is fixed
// at 1.
int DalvTools::SendSeverMsgBC(void* pData, int length, unsigned short dstProcId, unsigned short optB,
                              unsigned short cmdCode, unsigned char /*unused*/, unsigned char kind,
                              unsigned short sendTarget) {
  HeaderValues h;
  h.kind = kind;
  h.kindFromCaller = true;
  h.dstProcId = dstProcId;
  h.cmdCode = cmdCode;
  h.sendMode = 1;
  h.sendTarget = sendTarget;
  h.optB = static_cast<uint8_t>(optB);
  return sendCommand(h, pData, length);
}

int DalvTools::SendMsgBC(void* pData, int length, unsigned short cmdCode, unsigned short dstProcId,
                         unsigned char kind) {
  HeaderValues h;
  h.kind = kind;
  h.kindFromCaller = true;
  h.dstDeskId = 0;
  h.dstProcId = dstProcId;
  h.cmdCode = cmdCode;
  h.sendMode = 1;
  h.sendTarget = 0;
  return sendCommand(h, pData, length);
}

// Here dstProcId comes before cmdCode, the reverse of SendMsgBC. The overload further down is told
// apart by its first argument, a number instead of the data pointer.
int DalvTools::SendMsgNBC(void* pData, int length, unsigned short dstProcId, unsigned short dstProcHandle,
                          unsigned int cmdCode, unsigned char sendMode, unsigned char kind,
                          unsigned short sendTarget) {
  HeaderValues h;
  h.kind = kind;
  h.kindFromCaller = true;
  h.dstDeskId = 0;
  h.dstProcHandle = dstProcHandle;
  h.dstProcId = dstProcId;
  h.cmdCode = cmdCode;
  h.sendMode = sendMode;
  h.sendTarget = sendTarget;
  return sendCommand(h, pData, length);
}

// The one member that addresses desk 1.
int DalvTools::SendMsgBCEx(void* pData, int length, unsigned short cmdCode, unsigned short dstProcId) {
  HeaderValues h;
  h.kind = 11;
  h.dstDeskId = 1;
  h.dstProcId = dstProcId;
  h.cmdCode = cmdCode;
  h.sendMode = 1;
  h.sendTarget = 0;
  return sendCommand(h, pData, length);
}

int DalvTools::SendMsgNBCEx(void* pData, int length, unsigned int cmdCode, unsigned char sendMode, int dstProcId,
                            int optB, int sendTarget, unsigned int dstProcHandle, bool sessionEnd) {
  HeaderValues h;
  h.kind = 11;
  h.dstDeskId = 0;
  h.dstProcHandle = static_cast<uint16_t>(dstProcHandle);
  h.dstProcId = static_cast<uint16_t>(dstProcId);
  h.cmdCode = cmdCode;
  h.sendMode = sendMode;
  h.sendTarget = static_cast<uint16_t>(sendTarget);
  h.optA = 0;
  h.optB = static_cast<uint8_t>(optB);
  // Set for false as well, so the flag function runs for each message of this member, and for no
  // other member's.
  h.sessionEnd = sessionEnd ? 1 : 0;
  return sendCommand(h, pData, length);
}

int DalvTools::SendMsgNBC(unsigned short dstProcId, unsigned short dstProcHandle, unsigned char optB,
                          unsigned int cmdCode, void* pData, int length, unsigned short sendTarget) {
  HeaderValues h;
  h.dstProcHandle = dstProcHandle;
  h.dstProcId = dstProcId;
  h.cmdCode = cmdCode;
  // Without a target the mode is 6 and the header keeps the constructor's target; a target of 5,
  // say, gives mode 7 and is written.
  h.sendMode = sendTarget == 0 ? 6 : 7;
  if (sendTarget != 0) h.sendTarget = sendTarget;
  h.optB = optB;
  return sendCommand(h, pData, length);
}

// Unlike the overload above, this keeps mode 6 whatever the target and writes the target even when
// it is 0.
int DalvTools::SendMsgRecover(unsigned short dstProcId, unsigned short dstProcHandle, unsigned char optB,
                              unsigned short cmdCode, void* pData, int length, unsigned short sendTarget) {
  HeaderValues h;
  h.kind = 11;
  h.dstProcHandle = dstProcHandle;
  h.dstProcId = dstProcId;
  h.cmdCode = cmdCode;
  h.sendMode = 6;
  h.sendTarget = sendTarget;
  h.optB = optB;
  return sendCommand(h, pData, length);
}
