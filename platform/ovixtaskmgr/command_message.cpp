// Command messages: allocation with their envelope, header defaults, the process's identity, and
// what a receiver asks of a message (session end, origin, credential, source address).
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"
#include "message_envelope.h"

namespace ovix_taskmgr {

namespace {

// Allocates a command message as one zeroed block that holds an envelope, then the header, then
// the data area, and hands out the address of the header. The envelope is found by stepping back a
// fixed distance from that address, so the accessors work only on messages made by the class's own
// operator new. The process identity kept here fills the source fields of new messages and should
// be set before they are created. Origin and credential live in the envelope, and the getters
// judge a message by them and not by its header.
constexpr std::size_t kEnvelopeSize = sizeof(Envelope);  // a multiple of 16: keeps the header aligned

std::atomic<unsigned short> g_procId{0};
std::atomic<unsigned short> g_deskId{0};
std::atomic<unsigned short> g_procHandle{static_cast<unsigned short>(::getpid() & 0xFFFF)};
// Where the process id came from; a mailbox may give it only while nothing else did.
enum IdSource : int { kIdDefault = 0, kIdMailbox, kIdSettings, kIdExplicit };
std::atomic<int> g_procIdSource{kIdDefault};
std::atomic<bool> g_handleConfigured{false};
std::once_flag g_identityRead;

// A setting of 0..65535; false when absent or not such a number (the bus settings check names it).
bool settingNumber(const std::string& file, const char* key, unsigned short& out) {
  char value[32] = {0};
  int len = sizeof value;
  if (file.empty() || OvixGetRegString(key, value, len, file.c_str()) == 0 || len == 0) return false;
  unsigned long v = 0;
  for (int i = 0; i < len; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
    v = v * 10 + static_cast<unsigned long>(value[i] - '0');
    if (v > 0xFFFF) return false;
  }
  out = static_cast<unsigned short>(v);
  return true;
}

// PROC_ID, DESK_ID and PROC_HANDLE of the settings file, read once before the identity is first used.
void readIdentity() {
  std::call_once(g_identityRead, [] {
    const std::string file = VokGetSettingsFile();
    unsigned short v = 0;
    int expected = kIdDefault;
    if (settingNumber(file, "PROC_ID", v) && g_procIdSource.compare_exchange_strong(expected, kIdSettings)) {
      g_procId = v;
    }
    if (g_procIdSource.load() == kIdExplicit) return;
    if (settingNumber(file, "DESK_ID", v)) g_deskId = v;
    if (settingNumber(file, "PROC_HANDLE", v)) {
      g_procHandle = v;
      g_handleConfigured = true;
    }
  });
}

void freeMessage(void* p) {
  if (p == nullptr) return;
  unsigned char* raw = static_cast<unsigned char*>(p) - kEnvelopeSize;
  // The envelope was built with placement new, so its strings must be destroyed by hand before the
  // raw block is freed.
  reinterpret_cast<Envelope*>(raw)->~Envelope();
  std::free(raw);
}

}  // namespace

Envelope& envelopeOf(const CmdMSG* msg) {
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(msg) - kEnvelopeSize;
  return *reinterpret_cast<Envelope*>(const_cast<unsigned char*>(raw));
}

}  // namespace ovix_taskmgr

using ovix_taskmgr::envelopeOf;

void* OvixCmdMSG::operator new(std::size_t size, unsigned int dataSize) noexcept {
  if (dataSize > kMaxDataSize) return nullptr;
  // Zero-filled, so data bytes a sender declares but does not write never show old heap bytes.
  // (malloc and memset rather than calloc: glibc's calloc passes by the thread's cache of small
  // blocks and takes the arena's lock, which other threads freeing into it hold at a high rate.)
  const std::size_t bytes = ovix_taskmgr::kEnvelopeSize + size + dataSize;
  void* raw = std::malloc(bytes);
  if (raw == nullptr) return nullptr;
  std::memset(raw, 0, bytes);
  new (raw) ovix_taskmgr::Envelope(dataSize);
  return static_cast<unsigned char*>(raw) + ovix_taskmgr::kEnvelopeSize;
}

// Matches the operator new above and is called by the language if the constructor throws; an
// ordinary delete uses the overload below.
void OvixCmdMSG::operator delete(void* p, unsigned int /*dataSize*/) noexcept { ovix_taskmgr::freeMessage(p); }

void OvixCmdMSG::operator delete(void* p) noexcept { ovix_taskmgr::freeMessage(p); }

OvixCmdMSG::OvixCmdMSG()
    : msgKind(0), reserved1{}, clientIP(0), srcDeskId(OvixGetDeskId()), dstDeskId(0),
      srcProcHandle(OvixGetProcHandle()), dstProcHandle(0), srcProcId(OvixGetProcId()), dstProcId(0),
      cmdCode(0), sendMode(0), sessionEnd(0), reserved2{}, syncMark(0), sendTarget(0), reserved3{},
      dataLen(0), optA(0), optB(0) {}

unsigned int OvixCmdMSG::dataCapacity() const { return envelopeOf(this).capacity; }

namespace ovix_taskmgr {

void adoptProcIdOfMailbox(unsigned short procId) {
  readIdentity();
  int expected = kIdDefault;
  if (g_procIdSource.compare_exchange_strong(expected, kIdMailbox)) g_procId = procId;
}

bool procHandleIsConfigured() {
  readIdentity();
  return g_handleConfigured.load();
}

}  // namespace ovix_taskmgr

unsigned short OvixGetProcId() {
  ovix_taskmgr::readIdentity();
  return ovix_taskmgr::g_procId.load();
}
unsigned short OvixGetDeskId() {
  ovix_taskmgr::readIdentity();
  return ovix_taskmgr::g_deskId.load();
}
unsigned short OvixGetProcHandle() {
  ovix_taskmgr::readIdentity();
  return ovix_taskmgr::g_procHandle.load();
}

void OvixSetProcIdentity(unsigned short procId, unsigned short deskId, unsigned short procHandle) {
  ovix_taskmgr::g_procIdSource = ovix_taskmgr::kIdExplicit;
  ovix_taskmgr::readIdentity();  // so that a later first read of the settings changes nothing
  ovix_taskmgr::g_procId = procId;
  ovix_taskmgr::g_deskId = deskId;
  ovix_taskmgr::g_procHandle = procHandle;
}

void OvixMsgSetSessionEndFlag(CmdMSG* msg, int flag) {
  if (msg != nullptr) msg->sessionEnd = flag != 0 ? 1 : 0;
}

void OvixMsgMarkFromClient(CmdMSG* msg, const std::string& sourceAddress) {
  if (msg == nullptr) return;
  auto& env = envelopeOf(msg);
  env.origin = OVIX_ORIGIN_CLIENT;
  env.sourceAddress = sourceAddress;
}

void OvixMsgSetCredential(CmdMSG* msg, const std::string& scheme, const std::string& value) {
  if (msg == nullptr) return;
  auto& env = envelopeOf(msg);
  env.scheme = scheme;
  env.credential = value;
}

OvixMsgOrigin OvixMsgGetOrigin(const CmdMSG* msg) {
  return msg == nullptr ? OVIX_ORIGIN_UNKNOWN : envelopeOf(msg).origin;
}

// Returns 1 with the token copied, 0 for a server message without a credential, 2 for a credential
// of another scheme and -1 for a refusal. The token argument is written only when the result is 1.
int OvixMsgGetToken(std::string& token, CmdMSG* msg) {
  if (msg == nullptr) return -1;
  const auto& env = envelopeOf(msg);
  if (env.scheme.empty()) {
    // Only the server's own processes may go without a credential; anything else is refused.
    return env.origin == OVIX_ORIGIN_SERVER ? 0 : -1;
  }
  if (env.scheme != OVIX_CRED_TOKEN) return 2;
  if (env.credential.empty()) return -1;
  token = env.credential;
  return 1;
}

std::string OvixMsgGetSIP(CmdMSG* msg) {
  if (msg == nullptr) return std::string();
  const auto& env = envelopeOf(msg);
  return env.origin == OVIX_ORIGIN_CLIENT ? env.sourceAddress : std::string();
}
