// Task-manager services: the command message, the calling process's identity, and what the task
// manager knows of a received message (origin, credential, source address).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fm_trapfaultapi/platform/export.h"

// A command message: a 50-byte header of little-endian fields at fixed offsets, followed by the
// data area. Messages are made only with `new (dataSize) OvixCmdMSG` and freed with `delete`;
// each carries, outside its header, its data capacity, origin, credential and source address.
class OVIX_API OvixCmdMSG {
public:
  static constexpr std::size_t kHeaderSize = 50;          // the data area starts here
  static constexpr unsigned int kMaxDataSize = 64u << 20;  // largest data area handed out

  // Zero-filled memory for a header of `size` bytes followed by a data area of `dataSize`
  // bytes; null when dataSize exceeds kMaxDataSize or memory is short.
  static void* operator new(std::size_t size, unsigned int dataSize) noexcept;
  // Gives the memory back when the constructor throws; `dataSize` as given to operator new.
  static void operator delete(void* p, unsigned int dataSize) noexcept;
  // Frees a message made by operator new, with everything it carries.
  static void operator delete(void* p) noexcept;

  // Every header byte 0, except srcDeskId, srcProcHandle and srcProcId: the calling process.
  OvixCmdMSG();
  OvixCmdMSG(const OvixCmdMSG&) = delete;
  OvixCmdMSG& operator=(const OvixCmdMSG&) = delete;

  unsigned char* data() { return reinterpret_cast<unsigned char*>(this) + kHeaderSize; }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(this) + kHeaderSize; }
  // Bytes of the data area as allocated; a receiver reads at most min(dataLen, dataCapacity()).
  unsigned int dataCapacity() const;

  uint8_t msgKind;          // 0: 0, 10 or 11
  uint8_t reserved1[3];     // 1
  uint32_t clientIP;        // 4: requesting client's IPv4 address as a number
  uint16_t srcDeskId;       // 8
  uint16_t dstDeskId;       // 10
  uint16_t srcProcHandle;   // 12
  uint16_t dstProcHandle;   // 14
  uint16_t srcProcId;       // 16
  uint16_t dstProcId;       // 18: the receiving process; the delivery queue routes by it
  uint32_t cmdCode;         // 20
  uint8_t sendMode;         // 24
  uint8_t sessionEnd;       // 25: 1 when the message ends its session (OvixMsgSetSessionEndFlag)
  uint8_t reserved2[12];    // 26
  uint16_t syncMark;        // 38
  uint16_t sendTarget;      // 40
  uint8_t reserved3[2];     // 42
  uint32_t dataLen;         // 44: bytes of data the sender declares
  uint8_t optA;             // 48
  uint8_t optB;             // 49
} __attribute__((packed));

using CmdMSG = OvixCmdMSG;

static_assert(sizeof(OvixCmdMSG) == OvixCmdMSG::kHeaderSize, "the header is 50 bytes");
static_assert(offsetof(OvixCmdMSG, msgKind) == 0 && offsetof(OvixCmdMSG, clientIP) == 4 &&
                  offsetof(OvixCmdMSG, srcDeskId) == 8 && offsetof(OvixCmdMSG, dstDeskId) == 10 &&
                  offsetof(OvixCmdMSG, srcProcHandle) == 12 && offsetof(OvixCmdMSG, dstProcHandle) == 14 &&
                  offsetof(OvixCmdMSG, srcProcId) == 16 && offsetof(OvixCmdMSG, dstProcId) == 18 &&
                  offsetof(OvixCmdMSG, cmdCode) == 20 && offsetof(OvixCmdMSG, sendMode) == 24 &&
                  offsetof(OvixCmdMSG, sessionEnd) == 25 && offsetof(OvixCmdMSG, syncMark) == 38 &&
                  offsetof(OvixCmdMSG, sendTarget) == 40 && offsetof(OvixCmdMSG, dataLen) == 44 &&
                  offsetof(OvixCmdMSG, optA) == 48 && offsetof(OvixCmdMSG, optB) == 49,
              "header fields at their wire offsets");

// Identity of the calling process: its process type, desk (host) and instance handle. Read once,
// at the first use, from PROC_ID, DESK_ID and PROC_HANDLE of <root>etc/conf/settings.cfg (decimal,
// 0..65535); without PROC_ID, the first OvixMailbox the process opens gives the process id. What is
// not given is 0 (process and desk) or the low 16 bits of the operating-system process id (handle).
// OvixSetProcIdentity overrides all of it.
OVIX_API unsigned short OvixGetProcId();
OVIX_API unsigned short OvixGetDeskId();
OVIX_API unsigned short OvixGetProcHandle();
OVIX_API void OvixSetProcIdentity(unsigned short procId, unsigned short deskId, unsigned short procHandle);

// Marks whether `msg` ends its session: any nonzero `flag` sets the header byte to 1, 0 clears it.
OVIX_API void OvixMsgSetSessionEndFlag(CmdMSG* msg, int flag);

// Where a message came from.
enum OvixMsgOrigin : int {
  OVIX_ORIGIN_UNKNOWN = 0,  // never sent through this task manager
  OVIX_ORIGIN_SERVER = 1,   // sent by one of the server's own processes
  OVIX_ORIGIN_CLIENT = 2,   // received from an outside client
  // received over a bus connection that does not authenticate: anyone who reaches the bus may
  // have sent it, so it is not taken as a server process's message
  OVIX_ORIGIN_BUS_UNVERIFIED = 3,
};

// The credential scheme of an access token; any other scheme is unsupported by OvixMsgGetToken.
constexpr const char* OVIX_CRED_TOKEN = "token";

// For the receiving side of outside connections: marks `msg` as a client's request that came
// from `sourceAddress` (IPv4 or IPv6 text). Sending it later does not change its origin.
OVIX_API void OvixMsgMarkFromClient(CmdMSG* msg, const std::string& sourceAddress);
// Attaches the credential a request carried, as its scheme and value.
OVIX_API void OvixMsgSetCredential(CmdMSG* msg, const std::string& scheme, const std::string& value);
OVIX_API OvixMsgOrigin OvixMsgGetOrigin(const CmdMSG* msg);

// The access token of a received message: 1 = found and written to `token`; 0 = no credential
// on a message of the server's own processes (the credential domain); -1 = failure (null
// message, an empty token, or no credential on a message not sent by a server process);
// 2 = a credential of an unsupported scheme. `token` is changed only for 1.
OVIX_API int OvixMsgGetToken(std::string& token, CmdMSG* msg);
// The source address of a client's request as text; empty when not known. Over the bus both come
// from the message's envelope (see ovixtaskmgr_bus.h), the origin only from an authenticated
// connection.
OVIX_API std::string OvixMsgGetSIP(CmdMSG* msg);
