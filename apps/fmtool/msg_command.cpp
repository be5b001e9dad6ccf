// fmtool msg: command messages on the bus. listen prints what is sent to a process (without
// taking it from that process), send hands one message to the task manager, nkey makes a key.
#include <fcntl.h>
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics.h"
#include "fm_apps/text.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

// Picks one of three functions by the first word. Listening and sending both parse their options
// first and read the bus settings after that, so a mistyped command line is reported before
// anything is opened. While listening, NATS threads print and count messages in a Listener that
// lives on the stack of msgListen, whose own thread sleeps on the condition variable until a
// count, a deadline, a signal or a permission error ends the loop. Sending judges its outcome by
// comparing the bus drop counters before and after, together with the flush result. Making a key
// needs no bus settings and no connection.
int cmdMsg(const std::vector<std::string>& args);

namespace {

using fmtool::kOk;
using fmtool::kRefused;
using fmtool::usage;

// The bus settings of $OVIX_ROOT; false (with the reason on standard error) when there is none.
bool busSettings(ovix_bus::BusSettings& settings) {
  // The path itself is not used here; a return of 0 is what marks the root as unset.
  std::string root;
  if (VokGetRootPath(root) == 0) {
    std::fprintf(stderr, "fmtool: OVIX_ROOT is not set\n");
    return false;
  }
  // Tells a file that was read but names no bus apart from one that could not be read, so the two
  // get different messages.
  bool enabled = false;
  std::string why;
  if (!ovix_bus::readBusSettings(VokGetSettingsFile(), settings, enabled, why)) {
    std::fprintf(stderr, "fmtool: %s: %s\n", VokGetSettingsFile().c_str(), why.c_str());
    return false;
  }
  if (!enabled) {
    std::fprintf(stderr, "fmtool: no BUS_URL in %s: messages stay inside each process\n", VokGetSettingsFile().c_str());
    return false;
  }
  return true;
}

// Options of the form --name VALUE, each a number within its bounds.
struct Option {
  // Stored without the leading dashes; readOptions puts them in front when it compares.
  const char* name;
  long long low, high;
  // Holds the default until the option is given, such as 6 for mode and 10 for kind in msgSend.
  long long value;
  // Needed because 0 is a legal value: "--proc 0" and a missing --proc both leave value at 0.
  bool given;
};

// Parses args from index `from` on, which is 1 for both callers because args[0] is the subcommand.
// A null data or noWait means the caller does not take that option, so msg listen refuses --data
// as unknown. When an option is repeated, the last value wins.
bool readOptions(const std::vector<std::string>& args, std::size_t from, std::vector<Option>& numbers,
                 std::string* data, bool* noWait, std::string& error) {
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Tested before the check for a following value, since this option stands alone and may be the
    // last word.
    if (noWait != nullptr && a == "--no-wait") {
      *noWait = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      error = a + " needs a value";
      return false;
    }
    // Takes the next word whatever it looks like and moves i past it, so it is not read as an
    // option name.
    const std::string& v = args[++i];
    if (data != nullptr && a == "--data") {
      *data = v;
      continue;
    }
    bool known = false;
    for (Option& o : numbers) {
      if (a != std::string("--") + o.name) continue;
      known = true;
      // Out of bounds is an error, not clamped: "--proc 70000" ends with "--proc is 0..65535".
      if (!fmapp::parseInteger(v, o.low, o.high, o.value, fmapp::Sign::None)) {
        error = std::string("--") + o.name + " is " + std::to_string(o.low) + ".." + std::to_string(o.high);
        return false;
      }
      o.given = true;
    }
    if (!known) {
      error = "unknown option " + a;
      return false;
    }
  }
  return true;
}

// At file scope because the signal handlers are lambdas without captures and can reach no local
// variable.
std::atomic<bool> g_stop{false};

// Shared between msgListen and the NATS callbacks. prefix and maxBytes are set before the
// subscription exists and are just read afterwards; seen and complete change while the callbacks
// run, so they are used under lock.
struct Listener {
  std::string prefix;
  std::size_t maxBytes = 0;
  std::mutex lock;
  std::condition_variable changed;
  long long seen = 0;
  bool complete = false;  // the subscription delivers nothing more
};

// Runs on a library thread once the subscription has ended, and wakes the last wait in msgListen.
void onListenComplete(void* closure) {
  auto* l = static_cast<Listener*>(closure);
  std::lock_guard<std::mutex> g(l->lock);
  l->complete = true;
  l->changed.notify_all();
}

void printMessage(Listener& l, natsMsg* m) {
  // Points into m, so it is valid until onListenMessage destroys the message.
  const char* subject = natsMsg_GetSubject(m);
  ovix_bus::WireEnvelope env;
  ovix_bus::DropReason reason = ovix_bus::DropReason::Malformed;
  std::string why;
  // A missing header becomes a null pointer, which is how decodeWire learns that it is absent.
  auto lookup = [m](const char* key) -> const char* {
    const char* value = nullptr;
    return natsMsgHeader_Get(m, key, &value) == NATS_OK ? value : nullptr;
  };
  std::unique_ptr<CmdMSG> msg =
      ovix_bus::decodeWire(l.prefix, subject != nullptr ? subject : "", natsMsg_GetData(m),
                           static_cast<std::size_t>(natsMsg_GetDataLength(m)), lookup, l.maxBytes, env, reason, why);
  // Taken after decoding, so that work does not hold up msgListen; kept to the end so that the
  // count, the printout and the wake-up belong together.
  std::lock_guard<std::mutex> g(l.lock);
  // Refused messages count too, so --count 3 can be met by two good messages and one refused.
  ++l.seen;
  if (!msg) {
    std::printf("message %lld on %.120s: refused (%s): %s\n", l.seen, subject != nullptr ? subject : "",
                ovix_bus::dropReasonName(reason), why.c_str());
  } else {
    std::printf("message %lld on %s\n", l.seen, subject);
    // Of a credential just the scheme name is printed. The joined temporary string lives until the
    // printf call ends, so its c_str() stays valid.
    std::printf("  from %u.%u.%u id %s origin %s%s%s\n", env.fromProcId, env.fromDeskId, env.fromProcHandle,
                env.msgId.c_str(), env.fromClient ? "client " : env.unverified ? "unverified" : "server",
                env.fromClient ? env.sourceAddress.c_str() : "",
                env.credScheme.empty() ? "" : (" credential " + env.credScheme + " (not shown)").c_str());
    std::printf("  msgKind %u clientIP %u srcDeskId %u dstDeskId %u srcProcHandle %u dstProcHandle %u srcProcId %u "
                "dstProcId %u\n",
                msg->msgKind, msg->clientIP, msg->srcDeskId, msg->dstDeskId, msg->srcProcHandle, msg->dstProcHandle,
                msg->srcProcId, msg->dstProcId);
    std::printf("  cmdCode %u sendMode %u sessionEnd %u syncMark %u sendTarget %u dataLen %u optA %u optB %u\n",
                msg->cmdCode, msg->sendMode, msg->sessionEnd, msg->syncMark, msg->sendTarget, msg->dataLen, msg->optA,
                msg->optB);
    // The dump is bounded by the capacity of the message, not by its dataLen field, which is
    // printed as it came.
    const unsigned n = msg->dataCapacity();
    std::printf("  data %u bytes:", n);
    for (unsigned i = 0; i < n; ++i) std::printf(" %02x", msg->data()[i]);
    std::printf("\n");
  }
  // Standard output is block buffered when it goes to a pipe or file; without this a reader there
  // would see messages late.
  std::fflush(stdout);
  l.changed.notify_all();
}

// The callback owns m and must destroy it, after printing because the subject and data belong to
// it.
void onListenMessage(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  printMessage(*static_cast<Listener*>(closure), m);
  natsMsg_Destroy(m);
}

int msgListen(const std::vector<std::string>& args) {
  // Used by position below: 0 is proc, 1 count, 2 seconds. Keep the order when adding an option.
  std::vector<Option> numbers = {{"proc", 0, 65535, 0, false}, {"count", 0, 1000000000, 0, false},
                                 {"seconds", 0, 100000000, 0, false}};
  std::string error;
  if (!readOptions(args, 1, numbers, nullptr, nullptr, error)) return usage("msg listen: " + error);
  if (!numbers[0].given) return usage("msg listen needs --proc N");
  ovix_bus::BusSettings settings;
  if (!busSettings(settings)) return kRefused;
  Listener l;
  l.prefix = settings.prefix;
  l.maxBytes = settings.maxMessageBytes;
  std::string why;
  // Atomic because the error handler may set it from a library thread while the loop below reads
  // it.
  std::atomic<bool> refused{false};
  ovix_bus::ConnectionEvents events;
  events.error = [&refused](const std::string& text) {
    std::fprintf(stderr, "fmtool: bus: %s\n", text.c_str());
    if (text.find("Permissions Violation") != std::string::npos) refused = true;
  };
  auto conn = ovix_bus::Connection::open(settings, "fmtool msg listen", events, false, why);
  if (!conn) {
    std::fprintf(stderr, "fmtool: %s\n", why.c_str());
    return kRefused;
  }
  // A plain subscription sees every message to the process, and takes none away from it.
  const std::string subject = settings.prefix + "." + std::to_string(numbers[0].value) + ".>";
  // At least ten seconds, unless --seconds asks for less: 3 gives 3000 ms, and 0 is raised to one
  // second so a connection still has a chance.
  int patienceMs = std::max(settings.sendTimeoutMs, 10000);
  if (numbers[2].given) patienceMs = static_cast<int>(std::min<long long>(patienceMs, std::max(1LL, numbers[2].value) * 1000));
  // Polls every 50 ms. Running out of patience is not handled here; the subscribe and flush below
  // then report the failure.
  for (int waited = 0; !conn->isConnected() && waited < patienceMs; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  natsSubscription* sub = nullptr;
  // Subscribing just queues the request. The flush waits for the server's answer, so "listening
  // on" is printed after the server has taken the request in.
  if (natsConnection_Subscribe(&sub, conn->nats(), subject.c_str(), onListenMessage, &l) != NATS_OK ||
      natsConnection_FlushTimeout(conn->nats(), patienceMs) != NATS_OK) {
    const char* last = nullptr;
    natsConnection_GetLastError(conn->nats(), &last);
    std::fprintf(stderr, "fmtool: cannot listen on %s (is the bus reachable, and may this user read it?)%s%s\n",
                 subject.c_str(), last != nullptr && *last != '\0' ? ": " : "", last != nullptr ? last : "");
    if (sub != nullptr) natsSubscription_Destroy(sub);
    return kRefused;
  }
  natsSubscription_SetOnCompleteCB(sub, onListenComplete, &l);
  std::printf("listening on %s\n", subject.c_str());
  std::fflush(stdout);
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  const long long count = numbers[1].value;
  // Without --seconds this is already past, which is harmless because the loop looks at it just
  // when the option was given.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(numbers[2].value);
  int result = kOk;
  std::unique_lock<std::mutex> g(l.lock);
  // A count of 0 means no limit. The count is tested before the deadline, so reaching it in the
  // last moment is still a success.
  while (!g_stop.load() && !refused.load() && (count == 0 || l.seen < count)) {
    if (numbers[2].given && std::chrono::steady_clock::now() >= deadline) {
      if (count != 0) result = kRefused;  // fewer messages came than asked for
      break;
    }
    // Releases the lock while waiting, which lets the callback print. The 100 ms limit is needed
    // because neither the signal handlers nor the error handler notify the condition variable.
    l.changed.wait_for(g, std::chrono::milliseconds(100));
  }
  // Must be released before waiting for completion, as both callbacks take the same lock.
  g.unlock();
  if (refused.load()) result = kRefused;  // this user may not read what is sent to the process
  natsSubscription_Unsubscribe(sub);
  {
    // `l` is the callback's: it goes only once the callback will not run again
    std::unique_lock<std::mutex> done(l.lock);
    l.changed.wait_for(done, std::chrono::seconds(5), [&l] { return l.complete; });
  }
  natsSubscription_Destroy(sub);
  return result;
}

int msgSend(const std::vector<std::string>& args) {
  // Used by position below: 0 proc, 1 cmd, 2 desk, 3 handle, 4 mode, 5 target, 6 kind. The bounds
  // match the width of the message fields, so the casts further down lose nothing.
  std::vector<Option> numbers = {{"proc", 0, 65535, 0, false},  {"cmd", 0, 4294967295LL, 0, false},
                                 {"desk", 0, 65535, 0, false},  {"handle", 0, 65535, 0, false},
                                 {"mode", 0, 255, 6, false},    {"target", 0, 65535, 0, false},
                                 {"kind", 0, 255, 10, false}};
  std::string data, error;
  bool noWait = false;
  if (!readOptions(args, 1, numbers, &data, &noWait, error)) return usage("msg send: " + error);
  if (!numbers[0].given || !numbers[1].given) return usage("msg send needs --proc N and --cmd C");
  std::vector<unsigned char> bytes;
  if (!fmapp::parseHex(data, bytes)) return usage("msg send: --data is hexadecimal, two digits a byte");
  // Leaves room for the two extra bytes added below, whatever the kind.
  if (bytes.size() > OvixCmdMSG::kMaxDataSize - 2) return usage("msg send: --data is too long");
  ovix_bus::BusSettings settings;
  if (!busSettings(settings)) return kRefused;
  std::string why;
  if (ovix_bus::busEnabled(&why) && !why.empty()) {
    std::fprintf(stderr, "fmtool: %s\n", why.c_str());
    return kRefused;
  }
  const unsigned kind = static_cast<unsigned>(numbers[6].value);
  // As the sending family lays a message out: kinds 10 and 11 reserve two bytes past the data.
  const unsigned dataLen = static_cast<unsigned>(bytes.size()) + (kind == 0 ? 0 : 2);
  // The payload size goes to operator new, so dataLen has to be final before the message is
  // created.
  CmdMSG* msg = new (dataLen) OvixCmdMSG;
  if (msg == nullptr) {
    std::fprintf(stderr, "fmtool: no memory for the message\n");
    return kRefused;
  }
  msg->msgKind = static_cast<uint8_t>(kind);
  msg->dstProcId = static_cast<uint16_t>(numbers[0].value);
  msg->cmdCode = static_cast<uint32_t>(numbers[1].value);
  msg->dstDeskId = static_cast<uint16_t>(numbers[2].value);
  msg->dstProcHandle = static_cast<uint16_t>(numbers[3].value);
  msg->sendMode = static_cast<uint8_t>(numbers[4].value);
  msg->sendTarget = static_cast<uint16_t>(numbers[5].value);
  msg->dataLen = dataLen;
  msg->optA = 1;
  msg->optB = 2;
  if (!bytes.empty()) std::memcpy(msg->data(), bytes.data(), bytes.size());
  // Taken before the message is handed over, so that a drop during this call shows up as a
  // difference.
  const ovix_bus::BusCounters before = ovix_bus::busCounters();
  ovix_bus::waitConnected(settings.sendTimeoutMs);
  // Stays 1 with --no-wait, where there is no result to look at; the counters and the flush then
  // decide alone.
  int sent = 1;
  if (noWait) {
    OvixAppMgr::Instance()->OvixSendAsynMsgToMDP(msg);
  } else {
    sent = OvixAppMgr::Instance()->OvixOutSendMsg(msg, 3);
  }
  // What waits for an unreachable bus leaves with this process: give it the time to go out.
  const bool flushed = ovix_bus::flush(settings.sendTimeoutMs);
  const ovix_bus::BusCounters after = ovix_bus::busCounters();
  // A rise in any drop reason means the message was refused, and is reported ahead of an
  // unreachable bus because it says more.
  for (int i = 0; i < static_cast<int>(ovix_bus::DropReason::Count); ++i) {
    if (after.dropped[i] > before.dropped[i]) {
      std::fprintf(stderr, "fmtool: not sent (%s); the run log says why\n",
                   ovix_bus::dropReasonName(static_cast<ovix_bus::DropReason>(i)));
      return kRefused;
    }
  }
  if (sent == 0 || !flushed) {
    std::fprintf(stderr, "fmtool: not sent: the bus is not reachable\n");
    return kRefused;
  }
  // Printed from the options, not from msg, which was handed over above and is not touched again.
  std::printf("sent cmdCode %u to process %u\n", static_cast<unsigned>(numbers[1].value),
              static_cast<unsigned>(numbers[0].value));
  return kOk;
}

int msgNkey(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage("msg nkey takes the file to write the seed to");
  std::string seed, pub;
  // Made before the file is opened, so a failure here leaves no empty file behind.
  if (!ovix_bus::makeUserNKey(seed, pub)) {
    std::fprintf(stderr, "fmtool: no random bytes for a key\n");
    return kRefused;
  }
  // A new file only, never through a link: the seed is a secret.
  const int fd = ::open(args[1].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Also taken when the file already exists; that file is left as it was.
  if (fd < 0) {
    std::fprintf(stderr, "fmtool: %s: %s\n", args[1].c_str(), std::strerror(errno));
    return kRefused;
  }
  const std::string text = "# BUS_CREDENTIALS of one process; its public key is " + pub + "\nBUS_NKEY_SEED=" + seed + "\n";
  // A short write counts as a failure. The fsync comes before the public key is printed, so a key
  // is not announced before its seed has been flushed to disk.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "fmtool: %s: cannot write: %s\n", args[1].c_str(), std::strerror(errno));
    ::unlink(args[1].c_str());
    return kRefused;
  }
  // Just the public half goes to standard output, ready to be captured by a script.
  std::printf("%s\n", pub.c_str());
  return kOk;
}

}  // namespace

int cmdMsg(const std::vector<std::string>& args) {
  if (args.empty()) return usage("msg takes listen, send or nkey");
  if (args[0] == "listen") return msgListen(args);
  if (args[0] == "send") return msgSend(args);
  if (args[0] == "nkey") return msgNkey(args);
  return usage("msg takes listen, send or nkey");
}
