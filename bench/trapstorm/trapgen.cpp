// trapgen: sends traps or informs of the sample enterprise with net-snmp's API from one process
// (no fork per trap), at a chosen rate, for tests and the trap-storm benchmark.
//
//   trapgen --target 127.0.0.1:16200 --count N [--rate PER_SECOND] [--first-id ALARM_ID]
//           [--community C] [--fdn NE=7/Board=1] [--level L] [--category C] [--v1]
//           [--dump FILE | --prebuilt] [--sources K [--source-base IPV4]]
//           [--inform [--window N] [--timeout-ms MS] [--retries N]] [-- NET-SNMP OPTIONS]
// Each trap carries alarm id first-id + i (so every stored alarm can be told apart), the level
// (default 2) and, with --category, the category (1 fault, 2 recovery notice, 3 event; without
// it the plug-in's default, a fault). --dump
// writes the encoded datagrams (4-byte length, bytes) instead of sending them (v1, v2c).
// --prebuilt encodes every trap before the clock starts and sends them with sendmmsg, so that
// the sender's own cost per trap is the kernel's (v1, v2c traps): many such senders on one
// machine leave its cores to the receiver being measured. --source-base (with --prebuilt) binds
// source socket k to that IPv4 address plus k, so that each is a device of its own to the
// receiver (any 127.x.y.z is this host's on Linux).
// --inform sends InformRequests, up to `window` unanswered at a time, and exits 1 unless every
// one was answered. After "--" come net-snmp's own session options, as snmptrap takes them
// (-v 3 -u USER -l authPriv -a SHA -A PASS -x AES -X PASS -e ENGINEID ...); they replace
// --v1 and --community.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string target = "127.0.0.1:16200";
  long count = 1;
  double rate = 0;  // 0: as fast as possible
  double paceMs = 0;  // sleeps only when this far ahead: traps go in bursts of about this long
  long sources = 1;   // sockets (source ports) the traps take turns on, as that many senders
  std::string sourceBase;  // --source-base: the first source socket's own IPv4 address
  long firstId = 1001;
  std::string community = "public";
  std::string fdn = "NE=7/Board=1";
  long level = 2;
  long category = 0;  // 0: no category varbind
  bool v1 = false;
  std::string dump;
  bool prebuilt = false;
  bool inform = false;
  long window = 1;
  long timeoutMs = 1000;
  int retries = 3;
  std::vector<std::string> snmpArgs;  // net-snmp's session options
};

const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const oid kAlarmTrap[] = {1, 3, 6, 1, 4, 1, 99999, 0, 1};
const oid kEnterprise[] = {1, 3, 6, 1, 4, 1, 99999};
oid kVarAlarmId[] = {1, 3, 6, 1, 4, 1, 99999, 1, 1};
oid kVarFdn[] = {1, 3, 6, 1, 4, 1, 99999, 1, 2};
oid kVarLevel[] = {1, 3, 6, 1, 4, 1, 99999, 1, 3};
oid kVarCategory[] = {1, 3, 6, 1, 4, 1, 99999, 1, 4};
oid kVarTime[] = {1, 3, 6, 1, 4, 1, 99999, 1, 6};

netsnmp_pdu* makeTrap(const Options& o, long index) {
  netsnmp_pdu* pdu = snmp_pdu_create(o.v1 ? SNMP_MSG_TRAP : o.inform ? SNMP_MSG_INFORM : SNMP_MSG_TRAP2);
  if (o.v1) {
    pdu->enterprise = static_cast<oid*>(std::malloc(sizeof kEnterprise));
    std::memcpy(pdu->enterprise, kEnterprise, sizeof kEnterprise);
    pdu->enterprise_length = sizeof kEnterprise / sizeof(oid);
    pdu->trap_type = 6;
    pdu->specific_type = 1;
    pdu->time = 100;
  } else {
    long uptime = 100;
    snmp_pdu_add_variable(pdu, kSysUpTime, sizeof kSysUpTime / sizeof(oid), ASN_TIMETICKS, &uptime, sizeof uptime);
    snmp_pdu_add_variable(pdu, kSnmpTrapOid, sizeof kSnmpTrapOid / sizeof(oid), ASN_OBJECT_ID, kAlarmTrap,
                          sizeof kAlarmTrap);
  }
  long id = o.firstId + index;
  snmp_pdu_add_variable(pdu, kVarAlarmId, sizeof kVarAlarmId / sizeof(oid), ASN_INTEGER, &id, sizeof id);
  snmp_pdu_add_variable(pdu, kVarFdn, sizeof kVarFdn / sizeof(oid), ASN_OCTET_STR, o.fdn.data(), o.fdn.size());
  long level = o.level;
  snmp_pdu_add_variable(pdu, kVarLevel, sizeof kVarLevel / sizeof(oid), ASN_INTEGER, &level, sizeof level);
  if (o.category != 0) {
    long category = o.category;
    snmp_pdu_add_variable(pdu, kVarCategory, sizeof kVarCategory / sizeof(oid), ASN_INTEGER, &category, sizeof category);
  }
  long when = 1767225600 + index;
  snmp_pdu_add_variable(pdu, kVarTime, sizeof kVarTime / sizeof(oid), ASN_INTEGER, &when, sizeof when);
  return pdu;
}

// Datagrams one after another in one buffer (a million traps are a few hundred megabytes as
// separate strings).
struct Datagrams {
  std::string bytes;
  std::vector<std::size_t> ends;
  std::size_t size() const { return ends.size(); }
  const char* data(std::size_t i) const { return bytes.data() + (i == 0 ? 0 : ends[i - 1]); }
  std::size_t length(std::size_t i) const { return ends[i] - (i == 0 ? 0 : ends[i - 1]); }
};

// Appends the trap's datagram as net-snmp encodes it for `session` (v1, v2c).
bool encodeTrap(const Options& o, netsnmp_session& session, long index, Datagrams& out) {
  netsnmp_pdu* pdu = makeTrap(o, index);
  u_char* packet = nullptr;
  size_t length = 0, offset = 0;
  pdu->version = session.version;
  pdu->community = static_cast<u_char*>(std::malloc(session.community_len + 1));
  std::memcpy(pdu->community, session.community, session.community_len);
  pdu->community_len = session.community_len;
  const bool built = snmp_build(&packet, &length, &offset, &session, pdu) == 0;
  // With reverse encoding the message ends at packet + length.
  if (built) {
    out.bytes.append(reinterpret_cast<const char*>(packet + length - offset), offset);
    out.ends.push_back(out.bytes.size());
  }
  std::free(packet);
  snmp_free_pdu(pdu);
  return built;
}

// Sends prebuilt datagrams at o.rate from o.sources sockets in turn (trap i from socket
// i % sources, so each socket's traps keep their order), every burst with one sendmmsg per socket.
int sendPrebuilt(const Options& o, const Datagrams& traps) {
  const std::size_t colon = o.target.rfind(':');
  std::string host = o.target.substr(0, colon == std::string::npos ? 0 : colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* to = nullptr;
  if (colon == std::string::npos || getaddrinfo(host.c_str(), o.target.c_str() + colon + 1, &hints, &to) != 0) {
    std::fprintf(stderr, "trapgen: --prebuilt needs a numeric HOST:PORT target\n");
    return 2;
  }
  in_addr base{};
  if (!o.sourceBase.empty() && (to->ai_family != AF_INET || inet_pton(AF_INET, o.sourceBase.c_str(), &base) != 1)) {
    std::fprintf(stderr, "trapgen: --source-base needs an IPv4 address and an IPv4 target\n");
    freeaddrinfo(to);
    return 2;
  }
  std::vector<int> sockets;
  for (long k = 0; k < o.sources; ++k) {
    const int fd = socket(to->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(ntohl(base.s_addr) + static_cast<std::uint32_t>(k));
    if (fd >= 0 && !o.sourceBase.empty() && bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
      std::perror("trapgen: bind");
      freeaddrinfo(to);
      return 1;
    }
    if (fd < 0 || connect(fd, to->ai_addr, to->ai_addrlen) != 0) {
      std::perror("trapgen: socket");
      freeaddrinfo(to);
      return 1;
    }
    sockets.push_back(fd);
  }
  freeaddrinfo(to);
  // A socket's traps of one burst go out as few messages as the kernel takes: consecutive traps
  // of one size as one UDP_SEGMENT message, which the kernel cuts into the same datagrams again
  // on their way in (so the sender pays the stack once per group, not once per trap).
  // A burst takes at most kPerCall traps per socket, so a group never has more segments than
  // the kernel takes in one UDP_SEGMENT message (64).
  constexpr std::size_t kPerCall = 64;
  constexpr std::size_t kGroupBytes = 60000;
  struct Group {
    std::vector<iovec> iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::vector<Group> groups(kPerCall);
  std::vector<mmsghdr> msgs(kPerCall);
  const long count = static_cast<long>(traps.size());
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  for (long i = 0; i < count && status == 0;) {
    long end = std::min(count, i + static_cast<long>(kPerCall) * o.sources);
    if (o.rate > 0) {
      auto dueOf = [&](long n) {
        return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(n) / o.rate));
      };
      if (dueOf(i) - std::chrono::steady_clock::now() > std::chrono::duration<double, std::milli>(o.paceMs)) {
        std::this_thread::sleep_until(dueOf(i));
      }
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      end = std::min(end, std::max(i + 1, static_cast<long>(elapsed * o.rate) + 1));
    }
    for (std::size_t k = 0; k < sockets.size() && status == 0; ++k) {
      std::size_t n = 0;  // groups
      std::size_t bytes = 0;
      for (long j = i + ((static_cast<long>(k) - i % o.sources + o.sources) % o.sources); j < end; j += o.sources) {
        const std::size_t size = traps.length(static_cast<std::size_t>(j));
        const bool joins = n > 0 && size == groups[n - 1].iov.front().iov_len && bytes + size <= kGroupBytes;
        if (!joins) {
          groups[n].iov.clear();
          bytes = 0;
          ++n;
        }
        groups[n - 1].iov.push_back(iovec{const_cast<char*>(traps.data(static_cast<std::size_t>(j))), size});
        bytes += size;
      }
      for (std::size_t g = 0; g < n; ++g) {
        msgs[g] = mmsghdr{};
        msgs[g].msg_hdr.msg_iov = groups[g].iov.data();
        msgs[g].msg_hdr.msg_iovlen = groups[g].iov.size();
        if (groups[g].iov.size() > 1) {
          msgs[g].msg_hdr.msg_control = groups[g].control;
          msgs[g].msg_hdr.msg_controllen = sizeof groups[g].control;
          cmsghdr* c = CMSG_FIRSTHDR(&msgs[g].msg_hdr);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          const uint16_t size = static_cast<uint16_t>(groups[g].iov.front().iov_len);
          std::memcpy(CMSG_DATA(c), &size, sizeof size);
        }
      }
      for (std::size_t sent = 0; sent < n;) {
        const int r = sendmmsg(sockets[k], msgs.data() + sent, static_cast<unsigned>(n - sent), 0);
        if (r > 0) {
          sent += static_cast<std::size_t>(r);
        } else if (r < 0 && errno != EINTR && errno != ENOBUFS && errno != EAGAIN) {
          std::perror("trapgen: sendmmsg");
          status = 1;
          break;
        }
      }
    }
    i = end;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status == 0) {
    std::fprintf(stderr, "trapgen: %ld traps in %.3f s (%.0f/s)\n", count, seconds,
                 count / (seconds > 0 ? seconds : 1));
  }
  for (int fd : sockets) close(fd);
  return status;
}

int usage() {
  std::fprintf(stderr,
               "usage: trapgen --target HOST:PORT --count N [--rate PER_SECOND [--pace-ms MS]] [--first-id ID]\n"
               "               [--sources K [--source-base IPV4]]\n"
               "               [--community C] [--fdn FDN] [--level L] [--category C] [--v1] [--dump FILE | --prebuilt]\n"
               "               [--inform [--window N] [--timeout-ms MS] [--retries N]] [-- NET-SNMP OPTIONS]\n");
  return 2;
}

struct InformState {
  long outstanding = 0, answered = 0, failed = 0;
};

int informAnswered(int op, netsnmp_session*, int, netsnmp_pdu* response, void* magic) {
  auto* state = static_cast<InformState*>(magic);
  if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && response != nullptr && response->command == SNMP_MSG_RESPONSE &&
      response->errstat == 0) {
    ++state->answered;
  } else {
    ++state->failed;
  }
  --state->outstanding;
  return 1;
}

// Reads answers and runs net-snmp's retransmissions until `until` (or one event when now).
void pump(std::chrono::steady_clock::time_point until) {
  do {
    int fds = 0, block = 0;
    fd_set set;
    FD_ZERO(&set);
    timeval tv{0, 0};
    snmp_select_info(&fds, &set, &tv, &block);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
    long wait = left.count() > 0 ? static_cast<long>(left.count()) : 0;
    if (!block) wait = std::min(wait, static_cast<long>(tv.tv_sec * 1000000L + tv.tv_usec));
    if (wait == 0) wait = 1000;
    timeval t{wait / 1000000L, wait % 1000000L};
    const int n = select(fds, &set, nullptr, nullptr, &t);
    if (n > 0) {
      snmp_read(&set);
    } else if (n == 0) {
      snmp_timeout();
    }
  } while (std::chrono::steady_clock::now() < until);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--") {
      o.snmpArgs.assign(argv + i + 1, argv + argc);
      break;
    } else if (a == "--v1") {
      o.v1 = true;
    } else if (a == "--inform") {
      o.inform = true;
    } else if (a == "--prebuilt") {
      o.prebuilt = true;
    } else if ((v = next()) == nullptr) {
      return usage();
    } else if (a == "--target") {
      o.target = v;
    } else if (a == "--count") {
      o.count = std::atol(v);
    } else if (a == "--rate") {
      o.rate = std::atof(v);
    } else if (a == "--pace-ms") {
      o.paceMs = std::atof(v);
    } else if (a == "--sources") {
      o.sources = std::max(1L, std::atol(v));
    } else if (a == "--source-base") {
      o.sourceBase = v;
    } else if (a == "--first-id") {
      o.firstId = std::atol(v);
    } else if (a == "--community") {
      o.community = v;
    } else if (a == "--fdn") {
      o.fdn = v;
    } else if (a == "--level") {
      o.level = std::atol(v);
    } else if (a == "--category") {
      o.category = std::atol(v);
    } else if (a == "--dump") {
      o.dump = v;
    } else if (a == "--window") {
      o.window = std::max(1L, std::atol(v));
    } else if (a == "--timeout-ms") {
      o.timeoutMs = std::atol(v);
    } else if (a == "--retries") {
      o.retries = std::atoi(v);
    } else {
      return usage();
    }
  }
  // No MIB files and no configuration are needed to build traps.
  setenv("MIBS", "", 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_session session;
  std::vector<std::string> args{"trapgen"};
  if (o.snmpArgs.empty()) {
    args.insert(args.end(), {"-v", o.v1 ? "1" : "2c", "-c", o.community});
  } else {
    args.insert(args.end(), o.snmpArgs.begin(), o.snmpArgs.end());
  }
  args.push_back(o.target);
  std::vector<char*> argvs;
  for (std::string& a : args) argvs.push_back(&a[0]);
  argvs.push_back(nullptr);
  // net-snmp's own option parser: the same options, protocols and key derivation as snmptrap.
  const int parsed = snmp_parse_args(static_cast<int>(args.size()), argvs.data(), &session, "", nullptr);
  if (parsed < 0 || (!o.sourceBase.empty() && !o.prebuilt)) return usage();
  session.peername = const_cast<char*>(o.target.c_str());
  // The option parser's copy of the community, freed on every way out.
  std::unique_ptr<u_char, decltype(&std::free)> community(session.community, &std::free);
  std::unique_ptr<u_char, decltype(&std::free)> givenEngine(session.securityEngineID, &std::free);  // -e
  o.v1 = session.version == SNMP_VERSION_1;
  if (o.v1 && o.inform) {
    std::fprintf(stderr, "trapgen: SNMPv1 has no informs\n");
    return 2;
  }
  session.callback = nullptr;
  session.timeout = o.timeoutMs * 1000;
  session.retries = o.retries;
  std::vector<u_char> engine;
  if (session.version == SNMP_VERSION_3 && !o.inform) {
    // A trap's authoritative engine is its sender's (as snmptrap does it).
    if (session.securityEngineIDLen == 0) {
      size_t n = 0;
      u_char* id = snmpv3_generate_engineID(&n);
      engine.assign(id, id + n);
      std::free(id);
      session.securityEngineID = engine.data();
      session.securityEngineIDLen = engine.size();
    }
    if (session.contextEngineIDLen == 0) {
      session.contextEngineID = session.securityEngineID;
      session.contextEngineIDLen = session.securityEngineIDLen;
    }
    if (session.engineBoots == 0) session.engineBoots = 1;
    if (session.engineTime == 0) session.engineTime = get_uptime();
  }
  InformState state;
  if (o.inform) {
    session.callback = informAnswered;
    session.callback_magic = &state;
  }

  if (!o.dump.empty() || o.prebuilt) {
    if (session.version == SNMP_VERSION_3 || (o.prebuilt && o.inform)) {
      std::fprintf(stderr, "trapgen: --dump takes v1 and v2c messages, --prebuilt v1 and v2c traps\n");
      return 2;
    }
    Datagrams traps;
    for (long i = 0; i < o.count; ++i) {
      if (!encodeTrap(o, session, i, traps)) return 1;
    }
    if (o.prebuilt) return sendPrebuilt(o, traps);
    std::FILE* out = std::fopen(o.dump.c_str(), "wb");
    if (out == nullptr) return 1;
    for (std::size_t i = 0; i < traps.size(); ++i) {
      const uint32_t n = static_cast<uint32_t>(traps.length(i));
      std::fwrite(&n, sizeof n, 1, out);
      std::fwrite(traps.data(i), 1, n, out);
    }
    std::fclose(out);
    return 0;
  }

  netsnmp_session* ss = snmp_open(&session);
  if (ss == nullptr) {
    snmp_sess_perror("trapgen", &session);
    return 1;
  }
  // Traps (not informs) may take turns on more sockets, each its own sender to the receiver.
  std::vector<netsnmp_session*> sessions{ss};
  for (long k = 1; k < o.sources && !o.inform; ++k) {
    netsnmp_session* more = snmp_open(&session);
    if (more == nullptr) {
      snmp_sess_perror("trapgen", &session);
      return 1;
    }
    sessions.push_back(more);
  }
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < o.count; ++i) {
    if (o.rate > 0) {
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(i) / o.rate));
      if (o.inform) {
        pump(due);
      } else if (o.paceMs <= 0) {
        std::this_thread::sleep_until(due);
      } else if (due - std::chrono::steady_clock::now() > std::chrono::duration<double, std::milli>(o.paceMs)) {
        // Many senders on one machine: a wake-up per trap would cost more than the trap.
        std::this_thread::sleep_until(due);
      }
    }
    while (o.inform && state.outstanding >= o.window) pump(std::chrono::steady_clock::now());
    netsnmp_pdu* pdu = makeTrap(o, i);
    if (snmp_send(sessions[static_cast<std::size_t>(i) % sessions.size()], pdu) == 0) {
      snmp_free_pdu(pdu);  // snmp_send frees the PDU only when it succeeds
      snmp_perror("trapgen: snmp_send");
      for (netsnmp_session* open : sessions) snmp_close(open);
      return 1;
    }
    if (o.inform) ++state.outstanding;
  }
  while (o.inform && state.outstanding > 0) pump(std::chrono::steady_clock::now());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double per = seconds > 0 ? seconds : 1;
  if (o.inform) {
    std::fprintf(stderr, "trapgen: %ld informs, %ld answered, %ld unanswered in %.3f s (%.0f answered/s)\n", o.count,
                 state.answered, state.failed, seconds, state.answered / per);
  } else {
    std::fprintf(stderr, "trapgen: %ld traps in %.3f s (%.0f/s)\n", o.count, seconds, o.count / per);
  }
  for (netsnmp_session* open : sessions) snmp_close(open);
  return o.inform && state.answered != o.count ? 1 : 0;
}
