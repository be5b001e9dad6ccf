// A process of the end-to-end bus tests. `run` sends messages through the library's sending family
// to another process and receives what others send it, checking every message field by field
// against what its sender must have written; `forge` publishes hand-made messages with libnats.
//
//   bus_peer run [--send-to P] [--peer-handle H] [--count N] [--members all|direct|queue] [--size B]
//                [--size-vary] [--rate R] [--expect M] [--go FILE] [--record FILE] [--seconds S]
//                [--slow-us U] [--out-send] [--no-ready]
//   bus_peer forge --subject S [--from P.D.H] [--version V|none] [--bytes N] [--datalen N] [--count N]
//                  [--no-id]
//
// Identity and bus settings come from $OVIX_ROOT/etc/conf/settings.cfg. `run` prints "ready" once
// its mailbox receives from the bus, waits for FILE to exist before sending, and ends with a line
// "summary key=value ..."; it exits 0 when every message it expected came once, intact and in order.
#include <nats/nats.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace {

using Clock = std::chrono::steady_clock;

// Turns the words from index `from` on into a name-to-value map. A name takes the next word as its
// value unless that word also starts with "--"; then, or at the end of the line, its value is "1".
// So "--size 32 --no-ready" gives size=32 and no-ready=1, and "--send-to -1" still takes -1, which
// has a single dash. A word that neither starts with "--" nor follows a name is skipped, and a
// repeated name keeps its last value.
std::map<std::string, std::string> options(int argc, char** argv, int from) {
  std::map<std::string, std::string> o;
  for (int i = from; i < argc; ++i) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) continue;
    k = k.substr(2);
    if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
      o[k] = argv[++i];
    } else {
      o[k] = "1";
    }
  }
  return o;
}

// `dflt` stands in for an option that was not given. One that was given goes through atoll, so a
// bare flag reads as 1 and text that does not begin with a number reads as 0, not as `dflt`.
long long num(const std::map<std::string, std::string>& o, const char* key, long long dflt) {
  auto it = o.find(key);
  return it == o.end() ? dflt : std::atoll(it->second.c_str());
}

// ---- What a message of seq s from member k carries ----

constexpr int kMembers = 8;

// The fields are 32 bits wide whatever their width in the message, so that they compare directly
// with what field() returns.
struct Expected {
  uint32_t kind, dstDeskId, dstProcHandle, cmdCode, sendMode, sendTarget, dataLen, optA, optB, sessionEnd;
  uint32_t dstProcId;
};

// With --size-vary the data of seq s has 16 + (s * 7) % (B - 15) bytes, else B.
bool g_sizeVary = false;
// With B = 64 the modulus is 49 and the sizes run from 16 to 64: seq 7 gives 16 + 49 % 49 = 16,
// seq 10 gives 16 + 70 % 49 = 37. The size never falls below the 16 bytes dataOf() needs, provided
// B is at least 16, which run() sees to. Sender and receiver both compute it, so both must run
// with the same --size and --size-vary.
std::size_t sizeFor(std::size_t size, uint64_t seq) { return g_sizeVary ? 16 + (seq * 7) % (size - 15) : size; }

// The sum is cut to its low eight bits: seq 2 at byte 16 gives 62 + 112 + 1 = 175. Bytes shifted
// by one place, or taken from the message before, therefore differ from what is expected.
uint8_t patternByte(uint64_t seq, std::size_t j) { return static_cast<uint8_t>(seq * 31 + j * 7 + 1); }

// Builds the same bytes on both sides. The first 16 are overwritten with the sender's process id
// (4 bytes), the seq (8) and the member number (4), which is all a receiver needs to rebuild the
// rest. `size` must be at least 16, or the copies run past the vector.
std::vector<unsigned char> dataOf(uint32_t sender, uint64_t seq, uint32_t member, std::size_t size) {
  std::vector<unsigned char> d(size);
  for (std::size_t j = 0; j < size; ++j) d[j] = patternByte(seq, j);
  std::memcpy(d.data(), &sender, 4);
  std::memcpy(d.data() + 4, &seq, 8);
  std::memcpy(d.data() + 12, &member, 4);
  return d;
}

// The arguments that change from one seq to the next. sendWithMember() passes them to the library
// and expectedOf() looks for them in the header, so both must take them from paramsOf().
struct Params {
  uint16_t cmd16, target;
  uint32_t cmd32;
  uint8_t optB;
  unsigned char kind;
};

// cmd16 stays within 1000..60999 and target within 1..65000, so neither is 0, the value of a
// header field nobody wrote. cmd32 starts at 0x10000000, so a member that cut it to 16 bits would
// be noticed. optB wraps at 256: s = 20 gives 260, stored as 4. Even seqs have kind 10 and odd
// ones kind 0.
Params paramsOf(uint64_t s) {
  return {static_cast<uint16_t>(1000 + s % 60000), static_cast<uint16_t>(1 + s % 65000),
          static_cast<uint32_t>(0x10000000u + s), static_cast<uint8_t>(s * 13),
          static_cast<unsigned char>(s % 2 == 0 ? 10 : 0)};
}

// The header fields member `k` writes for seq `s` with `len` data bytes to a process's `handle`:
// the sending family's table, from the receiver's side.
Expected expectedOf(int k, uint64_t s, std::size_t len, uint16_t handle, uint16_t dst) {
  const Params p = paramsOf(s);
  const uint32_t n = static_cast<uint32_t>(len);
  Expected e{};
  // These values hold for a member unless its case below replaces them; a field named in neither
  // place is expected to be 0. Kind 0 carries exactly the n data bytes, the other kinds two more,
  // so 64 bytes of data give a dataLen of 64 or 66.
  e.dstProcId = dst, e.optA = 1, e.optB = 2, e.kind = p.kind, e.dataLen = p.kind == 0 ? n : n + 2;
  // Each case belongs to the call with the same number in sendWithMember(). Changing an argument
  // there means changing the field here. As an example, member 0 with s = 8 must arrive with kind
  // 10, cmdCode 1008, sendTarget 9, optB 104 and sendMode 6.
  switch (k) {
    case 0: e.dstProcHandle = handle, e.cmdCode = p.cmd16, e.sendMode = 6, e.sendTarget = p.target, e.optB = p.optB; break;
    case 1: e.cmdCode = p.cmd16, e.sendMode = 1, e.sendTarget = p.target, e.optB = p.optB; break;
    case 2: e.cmdCode = p.cmd16, e.sendMode = 1; break;
    case 3: e.cmdCode = p.cmd32, e.sendMode = 7, e.sendTarget = p.target; break;
    case 4: e.kind = 11, e.dataLen = n + 2, e.dstDeskId = 1, e.cmdCode = p.cmd16, e.sendMode = 1; break;
    // The one member here that expects optA to be 0 and that can set the session-end mark, which
    // it does for each third seq.
    case 5:
      e.kind = 11, e.dataLen = n + 2, e.dstProcHandle = handle, e.cmdCode = p.cmd32, e.sendMode = 6, e.sendTarget = p.target,
      e.optA = 0, e.optB = p.optB, e.sessionEnd = s % 3 == 0;
      break;
    // A target of 0 is expected to go out with mode 6, any other with mode 7. When all members
    // take turns, this one gets s = 6, 14, 22 and so on, where s % 4 is 2; the zero target comes
    // up with --members queue or --out-send, which use this member for each seq.
    case 6:
      e.kind = 10, e.dataLen = n + 2, e.cmdCode = p.cmd32, e.optB = p.optB;
      e.sendMode = s % 4 == 0 ? 6 : 7, e.sendTarget = s % 4 == 0 ? 0 : p.target;
      break;
    default:
      e.kind = 11, e.dataLen = n + 2, e.dstProcHandle = handle, e.cmdCode = p.cmd16, e.sendMode = 6, e.sendTarget = p.target,
      e.optB = p.optB;
  }
  return e;
}

// The members that put the destination's handle in the header. For these the receiver expects its
// own handle, so the sender must have been given it as --peer-handle; for the others it expects 0.
bool toHandle(int k) { return k == 0 || k == 5 || k == 7; }

// Sends seq `s` to process `dst` (handle `handle`) with member `k` of the family.
int sendWithMember(int k, uint16_t dst, uint16_t handle, uint64_t s, std::vector<unsigned char>& data) {
  // The order of the arguments differs from call to call, and SendMsgNBC is used in two overloads
  // (members 3 and 6) that the compiler tells apart by their argument types. Check the position of
  // each number when editing a case, since most of them convert to one another silently.
  const Params q = paramsOf(s);
  const int len = static_cast<int>(data.size());
  void* p = data.data();
  switch (k) {
    case 0: return DalvTools::SendNBCMsgToOther(p, static_cast<unsigned>(len), q.cmd16, 6, dst, handle, q.optB, q.target, q.kind);
    case 1: return DalvTools::SendSeverMsgBC(p, len, dst, q.optB, q.cmd16, 0, q.kind, q.target);
    case 2: return DalvTools::SendMsgBC(p, len, q.cmd16, dst, q.kind);
    case 3: return DalvTools::SendMsgNBC(p, len, dst, 0, q.cmd32, 7, q.kind, q.target);
    case 4: return DalvTools::SendMsgBCEx(p, len, q.cmd16, dst);
    case 5: return DalvTools::SendMsgNBCEx(p, len, q.cmd32, 6, dst, q.optB, q.target, handle, s % 3 == 0);
    case 6: return DalvTools::SendMsgNBC(dst, 0, q.optB, q.cmd32, p, len, s % 4 == 0 ? 0 : q.target);
    default: return DalvTools::SendMsgRecover(dst, handle, q.optB, q.cmd16, p, len, q.target);
  }
}

// Member `k` of the family for seq s: all eight in turn, or only those of one route.
int memberOf(const std::string& members, uint64_t s) {
  if (members == "queue") return 6;   // one instance of the destination's queue group
  if (members == "direct") return 7;  // the destination's own handle
  return static_cast<int>(s % kMembers);
}

// Reads `width` bytes at a byte offset as a little-endian number, starting from the highest byte:
// E8 03 gives 3, then 3 * 256 + 232 = 1000. Going by offset and not by member name also checks
// where each field lies in the message. `width` may be at most 4.
uint32_t field(const CmdMSG& msg, std::size_t offset, std::size_t width) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&msg) + offset;
  uint32_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// Every field of a received message against what its sender wrote; "" when it matches.
std::string checkMessage(const CmdMSG& msg, std::size_t maxSize, uint32_t& sender, uint64_t& seq) {
  uint16_t sp = 0, sd = 0, sh = 0;
  if (!ovix_bus::senderOf(&msg, sp, sd, sh)) return "no sender";
  // Must come before the copies below, which read the first 16 data bytes. `sender` and `seq` are
  // not set when the function returns here or earlier.
  if (msg.dataCapacity() < 16) return "short data";
  uint32_t member = 0;
  std::memcpy(&sender, msg.data(), 4);
  std::memcpy(&seq, msg.data() + 4, 8);
  std::memcpy(&member, msg.data() + 12, 4);
  // The sender is known from two places, the envelope and the data it wrote itself, and they must
  // agree before the data is used to work out what to expect.
  if (sender != sp) return "data names sender " + std::to_string(sender) + ", envelope " + std::to_string(sp);
  if (member >= kMembers) return "bad member";
  const std::size_t size = sizeFor(maxSize, seq);
  const std::vector<unsigned char> data = dataOf(sender, seq, member, size);
  const int k = static_cast<int>(member);
  // The expected header is rebuilt from the seq and member found in the data, with this process's
  // own id, and its own handle where the member addresses one.
  const Expected e = expectedOf(k, seq, size, toHandle(k) ? OvixGetProcHandle() : 0, OvixGetProcId());
  const struct {
    const char* name;
    std::size_t offset, width;
    uint32_t want;
  } fields[] = {
      {"msgKind", 0, 1, e.kind},         {"clientIP", 4, 4, 0},           {"srcDeskId", 8, 2, sd},
      {"dstDeskId", 10, 2, e.dstDeskId}, {"srcProcHandle", 12, 2, sh},    {"dstProcHandle", 14, 2, e.dstProcHandle},
      {"srcProcId", 16, 2, sp},
      {"dstProcId", 18, 2, e.dstProcId}, {"cmdCode", 20, 4, e.cmdCode}, {"sendMode", 24, 1, e.sendMode},
      {"sessionEnd", 25, 1, e.sessionEnd}, {"syncMark", 38, 2, 0},        {"sendTarget", 40, 2, e.sendTarget},
      {"dataLen", 44, 4, e.dataLen},     {"optA", 48, 1, e.optA},         {"optB", 49, 1, e.optB},
  };
  for (const auto& f : fields) {
    const uint32_t got = field(msg, f.offset, f.width);
    if (got != f.want) return std::string(f.name) + " " + std::to_string(got) + " != " + std::to_string(f.want);
  }
  // The wire carries dataLen bytes: the data and, for kinds 10 and 11, the two reserved ones.
  if (msg.dataCapacity() != e.dataLen) return "data area " + std::to_string(msg.dataCapacity());
  // The size check before this line keeps the comparison inside the data area: dataLen is n or n +
  // 2, so at least `size` bytes are there.
  if (std::memcmp(msg.data(), data.data(), size) != 0) return "data bytes";
  for (std::size_t j = size; j < msg.dataCapacity(); ++j) {
    if (msg.data()[j] != 0) return "reserved bytes";
  }
  return "";
}

int run(const std::map<std::string, std::string>& o) {
  const long long sendTo = num(o, "send-to", -1);
  const long long count = num(o, "count", 0);
  const long long expect = num(o, "expect", 0);
  // Smaller sizes are raised to 16, the room for sender, seq and member at the front of the data.
  const std::size_t size = static_cast<std::size_t>(std::max<long long>(16, num(o, "size", 64)));
  const long long rate = num(o, "rate", 0);
  const long long slowUs = num(o, "slow-us", 0);
  // Counted from here, so the wait for the bus and for the --go file use up part of it. It ends
  // the receiving loop but not the sending thread, which is joined after it has handed over all
  // its messages.
  const auto deadline = Clock::now() + std::chrono::seconds(num(o, "seconds", 120));
  const std::string members = o.count("members") ? o.at("members") : "all";
  const bool outSend = o.count("out-send") != 0;
  g_sizeVary = o.count("size-vary") != 0;
  const uint16_t peerHandle = static_cast<uint16_t>(num(o, "peer-handle", 0));

  std::string why;
  if (!ovix_bus::busEnabled(&why) || !why.empty()) {
    std::printf("summary error=bus_not_enabled %s\n", why.c_str());
    return 2;
  }
  std::unique_ptr<OvixMailbox> box;
  // A process that expects nothing opens no mailbox, and the receiving loop is then skipped. The
  // mailbox is opened before "ready" is printed, because whoever reads that line may let the other
  // side start sending at once.
  if (expect > 0) box = std::make_unique<OvixMailbox>(OvixGetProcId());
  if (o.count("no-ready") == 0 && !ovix_bus::waitReady(60000)) {
    std::printf("summary error=not_ready\n");
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (o.count("go")) {
    while (::access(o.at("go").c_str(), F_OK) != 0) {
      if (Clock::now() > deadline) return 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Ids handled before a crash, kept by this handler so that it handles each message once.
  std::set<std::string> handled;
  // Each line of the record file starts with a message id; the rest of the line is for a human
  // reader and is skipped here. The file is read first and then opened for appending, so a
  // restarted process keeps the earlier lines and adds to them. On a first run there is nothing to
  // read and `handled` stays empty.
  std::FILE* record = nullptr;
  if (o.count("record")) {
    std::ifstream in(o.at("record"));
    std::string id;
    while (in >> id) {
      handled.insert(id);
      std::string rest;
      std::getline(in, rest);
    }
    record = std::fopen(o.at("record").c_str(), "a");
  }
  const long long before = static_cast<long long>(handled.size());  // count toward --expect

  std::atomic<long long> sent{0}, refused{0};
  std::thread sender;
  if (sendTo >= 0 && count > 0) {
    sender = std::thread([&] {
      const auto start = Clock::now();
      for (long long s = 0; s < count; ++s) {
        // Each send has a fixed time counted from the start: at 200 a second, seq 3 is due after
        // 15000 microseconds. One slow send does not push back the ones after it.
        if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(s * 1000000 / rate));
        // --out-send takes precedence over --members. The data then names member 6, so the
        // receiver checks the message as if that member had sent it.
        const int k = outSend ? 6 : memberOf(members, static_cast<uint64_t>(s));
        const std::size_t n = sizeFor(size, static_cast<uint64_t>(s));
        std::vector<unsigned char> data = dataOf(OvixGetProcId(), static_cast<uint64_t>(s), static_cast<uint32_t>(k), n);
        int r = 0;
        if (outSend) {
          // Asked of the task manager (as the synchronisation request is sent), with the header
          // member 6 would write.
          const Expected e = expectedOf(6, static_cast<uint64_t>(s), n, 0, static_cast<uint16_t>(sendTo));
          CmdMSG* msg = new (static_cast<unsigned>(n + 50)) OvixCmdMSG;
          msg->msgKind = static_cast<uint8_t>(e.kind), msg->dstProcId = static_cast<uint16_t>(sendTo);
          msg->cmdCode = e.cmdCode, msg->sendMode = static_cast<uint8_t>(e.sendMode);
          msg->sendTarget = static_cast<uint16_t>(e.sendTarget), msg->dataLen = e.dataLen;
          msg->optA = static_cast<uint8_t>(e.optA), msg->optB = static_cast<uint8_t>(e.optB);
          std::memcpy(msg->data(), data.data(), n);
          r = OvixAppMgr::Instance()->OvixOutSendMsg(msg, 3);
        } else {
          r = sendWithMember(k, static_cast<uint16_t>(sendTo), peerHandle, static_cast<uint64_t>(s), data);
        }
        // Any result other than 1 counts as refused. The exit status asks that sent and refused
        // together make up --count, so a refusal alone does not fail the run; the summary shows
        // how many there were.
        if (r == 1) ++sent; else ++refused;
      }
      std::printf("handed %lld\n", count);
      std::fflush(stdout);
    });
  }

  long long received = 0, duplicates = 0, replayed = 0, bad = 0, orderBreaks = 0, redelivered = 0, domain = 0;
  std::map<uint32_t, long long> last;
  std::set<std::pair<uint32_t, uint64_t>> seen;
  std::string firstBad;
  // Counts distinct intact messages, together with those recorded by an earlier run. Duplicates
  // and bad messages do not bring the end nearer. The 200 ms limit on Pop lets the deadline be
  // noticed while nothing arrives.
  while (box && before + static_cast<long long>(seen.size()) < expect && Clock::now() < deadline) {
    std::unique_ptr<CmdMSG> msg = box->Pop(std::chrono::milliseconds(200));
    if (!msg) continue;
    ++received;
    if (ovix_bus::isRedelivered(msg.get())) ++redelivered;
    const std::string id = ovix_bus::messageIdOf(msg.get());
    // `handled` also gains the ids taken in this run, so a second delivery under the same id is
    // counted here as well. What reaches the duplicate check further down is a seq seen before
    // under a different id.
    if (handled.count(id) != 0) {
      ++replayed;  // redelivered after the crash: this handler took it before
      continue;
    }
    uint32_t from = 0;
    uint64_t seq = 0;
    const std::string fault = checkMessage(*msg, size, from, seq);
    if (!fault.empty()) {
      if (firstBad.empty()) firstBad = fault;
      ++bad;
      continue;
    }
    if (DalvTools::isReqFromCredentialDomain(msg.get()) == 1) ++domain;
    if (!seen.insert({from, seq}).second) {
      ++duplicates;
      continue;
    }
    // Order is judged for each sender separately, and a gap is no break: 1, 2, 5, 4 counts one, at
    // the 4.
    auto l = last.find(from);
    if (l != last.end() && static_cast<long long>(seq) < l->second) ++orderBreaks;
    last[from] = static_cast<long long>(seq);
    if (record != nullptr) {
      std::fprintf(record, "%s %u %llu\n", id.c_str(), from, static_cast<unsigned long long>(seq));
      std::fflush(record);  // in the file before the message is acknowledged (freed below)
    }
    handled.insert(id);
    // Sleeps while the message is recorded but not yet freed. A process killed here leaves a
    // message that its successor finds in the record file if it is delivered again, and counts as
    // replayed.
    if (slowUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(slowUs));
  }
  // The thread must have ended before the flush, so that the flush covers its last message and the
  // two totals are final.
  if (sender.joinable()) sender.join();
  const bool flushed = ovix_bus::flush(30000);
  const ovix_bus::BusCounters c = ovix_bus::busCounters();
  std::printf("summary sent=%lld refused=%lld received=%lld distinct=%zu duplicates=%lld replayed=%lld bad=%lld "
              "order_breaks=%lld redelivered=%lld credential_domain=%lld flushed=%d bus_sent=%llu bus_received=%llu "
              "bus_redelivered=%llu bus_duplicates=%llu reconnects=%llu",
              sent.load(), refused.load(), received, seen.size(), duplicates, replayed, bad, orderBreaks, redelivered,
              domain, flushed ? 1 : 0, static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.received),
              static_cast<unsigned long long>(c.redelivered), static_cast<unsigned long long>(c.duplicates),
              static_cast<unsigned long long>(c.reconnects));
  for (int i = 0; i < static_cast<int>(ovix_bus::DropReason::Count); ++i) {
    std::printf(" dropped_%s=%llu", ovix_bus::dropReasonName(static_cast<ovix_bus::DropReason>(i)),
                static_cast<unsigned long long>(c.dropped[i]));
  }
  // Goes last on the line because its text contains blanks, as in "cmdCode 1001 != 1002", which
  // would upset a reader splitting the line into key=value pairs.
  std::printf("%s%s\n", firstBad.empty() ? "" : " first_bad=", firstBad.empty() ? "" : firstBad.c_str());
  std::fflush(stdout);
  if (record != nullptr) std::fclose(record);
  const bool ok = before + static_cast<long long>(seen.size()) == expect && bad == 0 && duplicates == 0 &&
                  sent.load() + refused.load() == (sendTo >= 0 ? count : 0) && flushed;
  return ok ? 0 : 1;
}

// Publishes through a connection of its own and fills payload and headers by hand, so that it can
// send what the library's own senders would not. It uses the settings file for the servers and
// credentials, and stops with status 2 if the bus is not configured.
int forge(const std::map<std::string, std::string>& o) {
  ovix_bus::BusSettings settings;
  bool enabled = false;
  std::string why;
  if (!ovix_bus::readBusSettings(VokGetSettingsFile(), settings, enabled, why) || !enabled) {
    std::fprintf(stderr, "bus_peer: %s\n", why.c_str());
    return 2;
  }
  ovix_bus::ConnectionEvents events;
  events.error = [](const std::string& text) { std::fprintf(stderr, "bus_peer: bus: %s\n", text.c_str()); };
  auto conn = ovix_bus::Connection::open(settings, "bus_peer forge", events, false, why);
  if (!conn) {
    std::fprintf(stderr, "bus_peer: %s\n", why.c_str());
    return 2;
  }
  // Waits up to 200 * 50 ms = 10 s for the connection, then goes on either way; the flush at the
  // end decides the result.
  for (int i = 0; i < 200 && !conn->isConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string subject = o.count("subject") ? o.at("subject") : "";
  const long long count = num(o, "count", 1);
  // The default of 60 is a header of 50 bytes and 10 bytes of data.
  const std::size_t bytes = static_cast<std::size_t>(num(o, "bytes", 60));
  for (long long i = 0; i < count; ++i) {
    std::vector<unsigned char> payload(bytes, 0);
    // The offsets are those checkMessage() reads: dataLen at 44 and cmdCode at 20. Without
    // --datalen the length fits the payload; with it the two can be made to disagree. A payload
    // below 50 bytes has no room for a whole header and is sent as zeros. The command code 9000 +
    // i tells the messages of one run apart.
    if (bytes >= 50) {
      const uint32_t dataLen = static_cast<uint32_t>(num(o, "datalen", static_cast<long long>(bytes - 50)));
      std::memcpy(payload.data() + 44, &dataLen, 4);
      const uint32_t cmd = static_cast<uint32_t>(9000 + i);
      std::memcpy(payload.data() + 20, &cmd, 4);
    }
    natsMsg* m = nullptr;
    natsMsg_Create(&m, subject.c_str(), nullptr, reinterpret_cast<const char*>(payload.data()), static_cast<int>(bytes));
    const std::string version = o.count("version") ? o.at("version") : "1";
    if (version != "none") natsMsgHeader_Set(m, "Ovix-Version", version.c_str());
    if (o.count("from")) natsMsgHeader_Set(m, "Ovix-From", o.at("from").c_str());
    // The process id and the counter make the id differ from message to message and between runs,
    // so that the forged messages are not taken for repeats of one another.
    if (!o.count("no-id")) natsMsgHeader_Set(m, "Nats-Msg-Id", ("forged-" + std::to_string(::getpid()) + "-" + std::to_string(i)).c_str());
    natsConnection_PublishMsg(conn->nats(), m);
    natsMsg_Destroy(m);
  }
  // The flush waits for the server's answer to a ping sent after the messages. It shows that they
  // reached the server, not that the server allowed the subject: such a refusal arrives
  // separately, as an error of the connection.
  const natsStatus s = natsConnection_FlushTimeout(conn->nats(), 5000);
  const char* last = nullptr;
  natsConnection_GetLastError(conn->nats(), &last);
  std::printf("forged %lld on %s: %s\n", count, subject.c_str(), s == NATS_OK ? "flushed" : natsStatus_GetText(s));
  return s == NATS_OK ? 0 : 1;
}

}  // namespace

// Status 2 means that the run could not start (wrong usage, no bus, not ready in time), 1 that it
// ran and its result was not the expected one.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const auto o = options(argc, argv, 2);
  if (mode == "run") return run(o);
  if (mode == "forge") return forge(o);
  return 2;
}
