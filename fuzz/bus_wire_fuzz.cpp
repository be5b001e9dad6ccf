// libFuzzer target: any subject, NATS headers and payload as a received bus message. Input: the
// subject on the first line, then "Key: Value" header lines up to an empty line, then the payload.
// Besides not crashing, a message that decodes holds the payload's header bytes unchanged, no more
// data than its dataLen, and was sent by the process and desk its subject names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t at = text.find('\n');
  const std::string subject = text.substr(0, at);
  std::map<std::string, std::string> headers;
  while (at != std::string::npos && at + 1 <= text.size()) {
    const std::size_t next = text.find('\n', at + 1);
    const std::string line = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    at = next;
    if (line.empty()) break;
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  const std::string payload = at == std::string::npos ? std::string() : text.substr(at + 1);
  auto lookup = [&headers](const char* key) -> const char* {
    auto it = headers.find(key);
    return it == headers.end() ? nullptr : it->second.c_str();
  };
  ovix_bus::WireEnvelope env;
  ovix_bus::DropReason reason = ovix_bus::DropReason::Count;
  std::string why;
  std::unique_ptr<CmdMSG> msg =
      ovix_bus::decodeWire("fm", subject, payload.data(), payload.size(), lookup, 1 << 20, env, reason, why);
  if (!msg) {
    if (why.empty() || (reason != ovix_bus::DropReason::Malformed && reason != ovix_bus::DropReason::Impostor)) std::abort();
    return 0;
  }
  if (std::memcmp(msg.get(), payload.data(), OvixCmdMSG::kHeaderSize) != 0) std::abort();
  if (msg->dataCapacity() != payload.size() - OvixCmdMSG::kHeaderSize || msg->dataCapacity() > msg->dataLen) std::abort();
  ovix_bus::Route route;
  uint16_t proc = 0, desk = 0;
  if (!ovix_bus::parseSubject("fm", subject, route, proc, desk) || proc != env.fromProcId || desk != env.fromDeskId) {
    std::abort();
  }
  return 0;
}
