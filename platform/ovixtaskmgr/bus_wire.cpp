// Subjects of destinations and the wire form of a message: what a receiver reads back.
#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "bus_internal.h"

// Turns a message's destination and sender into a dotted subject, and turns a received subject,
// its headers and its payload back into a message. On the sending side routeOf picks the route and
// subjectOf spells it out. On the receiving side decodeWire first runs checkWire, which parses the
// subject, holds it against the headers and the payload and fills an envelope; only then does it
// allocate and copy. Nothing is remembered between calls, and a refusal comes back as a false or
// null result with a reason and a text.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the header travels as it lies in memory, which is the wire's little-endian layout");

namespace ovix_bus {

namespace {

// A decimal token of 0..65535 without sign or leading zeros.
bool readToken16(const std::string& text, std::size_t& at, uint16_t& out, bool last) {
  // The last token runs to the end of the text, so a further dot in it fails the digit check;
  // every other token needs a dot behind it.
  const std::size_t end = last ? text.size() : text.find('.', at);
  // At most five digits keeps v at 99999 or below, so the sum cannot overflow before the range
  // check.
  if (end == std::string::npos || end == at || end - at > 5) return false;
  // One spelling per number: "0" passes, "07" does not.
  if (text[at] == '0' && end - at > 1) return false;
  unsigned long v = 0;
  for (std::size_t i = at; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<unsigned long>(text[i] - '0');
  }
  if (v > 0xFFFF) return false;
  out = static_cast<uint16_t>(v);
  // Steps over the dot, so the next call starts on the next token; on failure neither at nor out
  // has changed.
  at = end + 1;
  return true;
}

// Accepts visible ASCII only: the range starts at 0x21, so blanks and control characters fail.
bool printable(const char* s, std::size_t maxLength, bool allowEmpty) {
  const std::size_t n = std::strlen(s);
  if (n > maxLength || (n == 0 && !allowEmpty)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

const char* dropReasonName(DropReason reason) {
  static const char* const kNames[] = {"queue_full", "too_large", "no_destination", "refused", "unanswered",
                                       "bus_unusable", "malformed", "impostor", "receive_queue_full"};
  static_assert(sizeof kNames / sizeof kNames[0] == static_cast<std::size_t>(DropReason::Count), "a name per reason");
  const int i = static_cast<int>(reason);
  // A value outside the enum, such as one cast from an integer, gives "unknown" instead of an
  // index past the table.
  return i >= 0 && i < static_cast<int>(DropReason::Count) ? kNames[i] : "unknown";
}

Route routeOf(const CmdMSG& msg) {
  Route r;
  r.dstProcId = msg.dstProcId;
  r.dstDeskId = msg.dstDeskId;
  if (msg.sendMode == 1) return r;  // broadcast: every instance, the handle does not count
  r.dstProcHandle = msg.dstProcHandle;
  // Handle 0 addresses the queue; any other handle, say 42, addresses that one instance.
  r.queue = msg.dstProcHandle == 0;
  return r;
}

// With prefix "bus", a queue route to process 7, desk 1, sent by process 3, desk 2, gives
// "bus.7.q.1.0.3.2"; for handle 42 it gives "bus.7.i.1.42.3.2".
std::string subjectOf(const std::string& prefix, const Route& route, uint16_t srcProcId, uint16_t srcDeskId) {
  std::string s;
  // The part after the prefix takes at most 32 characters: five numbers of up to five digits and
  // seven separators and letters.
  s.reserve(prefix.size() + 40);
  s += prefix;
  s += '.';
  s += std::to_string(route.dstProcId);
  s += route.queue ? ".q." : ".i.";
  s += std::to_string(route.dstDeskId);
  s += '.';
  s += std::to_string(route.queue ? 0 : route.dstProcHandle);
  s += '.';
  s += std::to_string(srcProcId);
  s += '.';
  s += std::to_string(srcDeskId);
  return s;
}

// The inverse of subjectOf. It works on local copies, so the caller's route and sender ids change
// only when the whole subject is valid.
bool parseSubject(const std::string& prefix, const std::string& subject, Route& route, uint16_t& srcProcId,
                  uint16_t& srcDeskId) {
  if (subject.size() <= prefix.size() + 1 || subject.compare(0, prefix.size(), prefix) != 0 ||
      subject[prefix.size()] != '.') {
    return false;
  }
  std::size_t at = prefix.size() + 1;
  Route r;
  if (!readToken16(subject, at, r.dstProcId, false)) return false;
  // Here at stands on the route letter; the size test comes first so that the letter and its dot
  // can be read.
  if (at + 2 > subject.size() || subject[at + 1] != '.' || (subject[at] != 'i' && subject[at] != 'q')) return false;
  r.queue = subject[at] == 'q';
  at += 2;
  uint16_t src = 0, srcDesk = 0;
  if (!readToken16(subject, at, r.dstDeskId, false) || !readToken16(subject, at, r.dstProcHandle, false) ||
      !readToken16(subject, at, src, false) || !readToken16(subject, at, srcDesk, true)) {
    return false;
  }
  // subjectOf writes handle 0 for a queue, so any other handle there is refused.
  if (r.queue && r.dstProcHandle != 0) return false;
  route = r;
  srcProcId = src;
  srcDeskId = srcDesk;
  return true;
}

// Checks run from subject to credential and stop at the first failure, which may leave env partly
// filled. Without withTexts the same checks run, but the strings in env stay empty. The reason is
// preset to Malformed and stays so on success, so only the return value tells the outcome.
bool detail::checkWire(const std::string& prefix, const std::string& subject, const void* payload, std::size_t length,
                       const HeaderLookup& header, std::size_t maxBytes, WireEnvelope& env, bool withTexts,
                       DropReason& reason, std::string& why) {
  reason = DropReason::Malformed;
  env = WireEnvelope();
  Route route;
  uint16_t srcProc = 0, srcDesk = 0;
  if (!parseSubject(prefix, subject, route, srcProc, srcDesk)) {
    why = "not a message subject";
    return false;
  }
  const char* version = header(kHdrVersion);
  if (version == nullptr || std::strcmp(version, "1") != 0) {
    why = version == nullptr ? "no version mark" : "unknown version";
    return false;
  }
  env.version = kWireVersion;
  if (payload == nullptr || length < OvixCmdMSG::kHeaderSize) {
    why = "shorter than a header";
    return false;
  }
  if (length > maxBytes || length - OvixCmdMSG::kHeaderSize > OvixCmdMSG::kMaxDataSize) {
    why = "larger than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  const unsigned char* bytes = static_cast<const unsigned char*>(payload);
  const std::size_t dataBytes = length - OvixCmdMSG::kHeaderSize;
  uint32_t dataLen = 0;
  // Copied out rather than read through a cast, because the payload pointer need not be aligned
  // for a header.
  std::memcpy(&dataLen, bytes + offsetof(OvixCmdMSG, dataLen), sizeof dataLen);
  if (dataBytes > dataLen) {
    why = "more data than its dataLen";
    return false;
  }

  const char* from = header(kHdrFrom);
  if (from == nullptr) {
    why = "no sender";
    return false;
  }
  const std::string fromText = from;
  std::size_t at = 0;
  // The sender header has the form process.desk.handle, such as "3.2.42"; the subject carries only
  // the first two, so only those can be compared.
  if (!readToken16(fromText, at, env.fromProcId, false) || !readToken16(fromText, at, env.fromDeskId, false) ||
      !readToken16(fromText, at, env.fromProcHandle, true)) {
    why = "a malformed sender";
    return false;
  }
  // The server lets a connection send only on subjects of its own process: the subject is the proof.
  if (env.fromProcId != srcProc || env.fromDeskId != srcDesk) {
    reason = DropReason::Impostor;
    why = "sender " + std::to_string(env.fromProcId) + "." + std::to_string(env.fromDeskId) + " on a subject of " +
          std::to_string(srcProc) + "." + std::to_string(srcDesk);
    return false;
  }
  const char* id = header(kHdrMsgId);
  if (id == nullptr || !printable(id, kMaxMsgIdLength, false)) {
    why = "no or a malformed message id";
    return false;
  }
  if (withTexts) env.msgId = id;
  const char* end = header(kHdrSessionEnd);
  if (end != nullptr && std::strcmp(end, "1") != 0) {
    why = "a malformed session-end flag";
    return false;
  }
  env.sessionEnd = end != nullptr;
  // The flag travels twice, as a header and as a byte of the payload: a missing header demands a
  // zero byte, and "1" a non-zero one.
  if (env.sessionEnd != (bytes[offsetof(OvixCmdMSG, sessionEnd)] != 0)) {
    why = "a session-end flag other than its header's";
    return false;
  }
  const char* origin = header(kHdrOrigin);
  if (origin != nullptr && std::strcmp(origin, "unverified") == 0) {
    env.unverified = true;
  } else if (origin != nullptr) {
    if (std::strcmp(origin, "client") != 0) {
      why = "an unknown origin";
      return false;
    }
    env.fromClient = true;
    const char* address = header(kHdrSourceAddress);
    unsigned char buf[sizeof(in6_addr)];
    // 45 characters is the longest textual IPv6 address; buf has room for either family's result.
    if (address == nullptr || std::strlen(address) > 45 ||
        (::inet_pton(AF_INET, address, buf) != 1 && ::inet_pton(AF_INET6, address, buf) != 1)) {
      why = "a client's message without a numeric source address";
      return false;
    }
    if (withTexts) env.sourceAddress = address;
  }
  const char* scheme = header(kHdrCredScheme);
  const char* token = header(kHdrToken);
  // Scheme and token come together or not at all. Below, the token may be empty but the scheme may
  // not.
  if ((scheme == nullptr) != (token == nullptr)) {
    why = "a credential without its scheme, or a scheme without its credential";
    return false;
  }
  if (scheme != nullptr) {
    if (!printable(scheme, 64, false) || !printable(token, kMaxCredentialLength, true)) {
      why = "a malformed credential";
      return false;
    }
    if (withTexts) {
      env.credScheme = scheme;
      env.credential = token;
    }
  }

  return true;
}

std::unique_ptr<CmdMSG> decodeWire(const std::string& prefix, const std::string& subject, const void* payload,
                                   std::size_t length, const HeaderLookup& header, std::size_t maxBytes,
                                   WireEnvelope& env, DropReason& reason, std::string& why) {
  if (!detail::checkWire(prefix, subject, payload, length, header, maxBytes, env, true, reason, why)) return nullptr;
  const std::size_t dataBytes = length - OvixCmdMSG::kHeaderSize;
  std::unique_ptr<CmdMSG> msg(new (static_cast<unsigned int>(dataBytes)) OvixCmdMSG);
  // The class's operator new is noexcept and returns null on failure, in which case the
  // constructor is skipped and msg is null.
  if (!msg) {
    reason = DropReason::Malformed;
    why = "no memory";
    return nullptr;
  }
  const unsigned char* bytes = static_cast<const unsigned char*>(payload);
  // The constructor filled in this process's own ids as the source; the copy replaces them with
  // the sender's. The envelope in front of the header is not touched: what was learned about the
  // sender goes back in env.
  std::memcpy(static_cast<void*>(msg.get()), bytes, OvixCmdMSG::kHeaderSize);
  if (dataBytes > 0) std::memcpy(msg->data(), bytes + OvixCmdMSG::kHeaderSize, dataBytes);
  return msg;
}

}  // namespace ovix_bus
