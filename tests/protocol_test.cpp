// The receiver's protocol stages: LISTEN entries and sender addresses, inform answers and the
// retransmission window, the v2c/v1 fields of notifications, and SNMPv3 through net-snmp's USM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fm_apps/text.h"
#include "informs.h"
#include "listeners.h"
#include "snmp_packets.h"
#include "snmpv3.h"
#include "trap_decoder.h"

namespace {

using fmtest::addV2Header;
using fmtest::kEnterprise;
using fmtest::kSysUpTime;
using fmtest::kTrapOid;
// Bound by reference to the shared test data, so these arrays keep their extent and `sizeof` would
// still give the whole array.
const auto& kAlarm = fmtest::kSampleAlarm;
// Passed to net-snmp below with a length of 9 arcs; trapFrom also copies nine arcs out of it
// before adding a tenth, so the array must hold at least nine.
const auto& kVar = fmtest::kFdnVar;

// Builds an encoded v1 or v2c message in the community "public", which the inform test later reads
// back out of the answer. `fill` sets the fields and bindings that the test is about.
std::vector<unsigned char> buildCommunity(long version, int command, const std::function<void(netsnmp_pdu*)>& fill) {
  return fmtest::buildPacket(version, command, "public", fill);
}

// ---- LISTEN and addresses

TEST(Listen, ParsesNetSnmpTransportSyntax) {
  const struct {
    const char* text;
    int family;
    const char* host;
    int port;
    const char* shown;
  } kCases[] = {
      {"udp:127.0.0.1:162", AF_INET, "127.0.0.1", 162, "udp:127.0.0.1:162"},
      {"udp6:[::1]:1162", AF_INET6, "::1", 1162, "udp6:[::1]:1162"},
      {"udp:0.0.0.0:162", AF_INET, "0.0.0.0", 162, "udp:0.0.0.0:162"},
      {"UDP6:[::]:162", AF_INET6, "::", 162, "udp6:[::]:162"},
      {"udp:162", AF_INET, "0.0.0.0", 162, "udp:0.0.0.0:162"},
      {"udp6:162", AF_INET6, "::", 162, "udp6:[::]:162"},
      {"10.1.2.3:16200", AF_INET, "10.1.2.3", 16200, "udp:10.1.2.3:16200"},
      {"[fe80::1]:99", AF_INET6, "fe80::1", 99, "udp6:[fe80::1]:99"},
      {"udp:10.0.0.1", AF_INET, "10.0.0.1", -1, "udp:10.0.0.1"},
      {"udp6:[2001:db8::5]", AF_INET6, "2001:db8::5", -1, "udp6:[2001:db8::5]"},
      {"udpv6:::1", AF_INET6, "::1", -1, "udp6:[::1]"},  // "::" and port 1 would be no address
      {"udp6:2001:db8::5", AF_INET6, "2001:db8::5", -1, "udp6:[2001:db8::5]"},
      {"udp6:fe80::1:ab", AF_INET6, "fe80::1:ab", -1, "udp6:[fe80::1:ab]"},  // a hex group is no port
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // A new vector for this entry, so that the size of 1 below counts what this one text produced.
    std::vector<fmrecv::ListenAddress> addresses;
    std::string why;
    ASSERT_TRUE(fmrecv::parseListen(c.text, addresses, why)) << why;
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].family, c.family);
    EXPECT_EQ(addresses[0].host, c.host);
    EXPECT_EQ(addresses[0].port, c.port);
    EXPECT_EQ(addresses[0].text(), c.shown);
  }
  std::vector<fmrecv::ListenAddress> addresses;
  std::string why;
  // Blanks around an entry and a comma after the last one are tolerated: this text gives two
  // addresses, in the order written, and no empty third one.
  ASSERT_TRUE(fmrecv::parseListen(" udp:127.0.0.1:162 , udp6:[::1]:163,", addresses, why)) << why;
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0].text() + " " + addresses[1].text(), "udp:127.0.0.1:162 udp6:[::1]:163");
}

// The full message is compared, because it has to quote the entry and say which part was refused.
// "udp6:::1:162" can mean ::1 with port 162 or the address ::1:162, so both spellings are offered;
// ":::162" and nine groups are no address, so there the message offers the port reading alone.
TEST(Listen, RefusesWhatItCannotBindExactly) {
  const struct {
    const char* text;
    const char* why;
  } kCases[] = {
      {"tcp:127.0.0.1:162", "LISTEN entry \"tcp:127.0.0.1:162\": \"tcp\" is no transport (udp, udp6) and no numeric address"},
      {"localhost:162", "LISTEN entry \"localhost:162\": \"localhost\" is no transport (udp, udp6) and no numeric address"},
      {"udp:example.org:162", "LISTEN entry \"udp:example.org:162\": \"example.org\" is no numeric IPv4 address"},
      {"udp:::1:162", "LISTEN entry \"udp:::1:162\": \"::1\" is no numeric IPv4 address"},
      // an IPv6 address with a port goes in brackets; without them the last group could be either
      {"udp6:::1:162", "LISTEN entry \"udp6:::1:162\": an IPv6 address with a port goes in brackets: "
                       "udp6:[::1]:162 (or udp6:[::1:162] for the address ::1:162)"},
      {"udp6:fe80::1:99", "LISTEN entry \"udp6:fe80::1:99\": an IPv6 address with a port goes in brackets: "
                          "udp6:[fe80::1]:99 (or udp6:[fe80::1:99] for the address fe80::1:99)"},
      {"udp6::::162", "LISTEN entry \"udp6::::162\": an IPv6 address with a port goes in brackets: udp6:[::]:162"},
      {"udp6:1:2:3:4:5:6:7:8:162", "LISTEN entry \"udp6:1:2:3:4:5:6:7:8:162\": an IPv6 address with a port goes in "
                                   "brackets: udp6:[1:2:3:4:5:6:7:8]:162"},
      {"udp:127.0.0.1:65536", "LISTEN entry \"udp:127.0.0.1:65536\": bad port \"65536\""},
      {"udp:127.0.0.1:x", "LISTEN entry \"udp:127.0.0.1:x\": bad port \"x\""},
      {"udp6:[::1:162", "unclosed [ in LISTEN entry \"udp6:[::1:162\""},
      {"udp6:[::1]x", "text after ] in LISTEN entry \"udp6:[::1]x\""},
      {" , ", "LISTEN names no listener"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::vector<fmrecv::ListenAddress> addresses;
    std::string why;
    EXPECT_FALSE(fmrecv::parseListen(c.text, addresses, why));
    EXPECT_EQ(why, c.why);
  }
}

TEST(Listen, SenderAddressesWithMappedIpv4AsIpv4) {
  const struct {
    int family;
    const char* address;
    const char* text;
  } kCases[] = {
      {AF_INET, "10.1.2.3", "10.1.2.3"},
      {AF_INET, "0.0.0.0", "0.0.0.0"},
      {AF_INET, "255.100.10.9", "255.100.10.9"},
      {AF_INET, "190.0.205.99", "190.0.205.99"},
      {AF_INET6, "::ffff:127.0.0.1", "127.0.0.1"},
      {AF_INET6, "::ffff:10.200.0.9", "10.200.0.9"},
      {AF_INET6, "::1", "::1"},
      {AF_INET6, "2001:db8::ffff:10.0.0.1", "2001:db8::ffff:a00:1"},
      {AF_INET6, "::10.0.0.1", "::10.0.0.1"},  // IPv4-compatible, not mapped
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    sockaddr_storage s{};
    // The storage is all that addressText gets besides the buffer, so the family has to be set
    // here for it to tell the two layouts apart.
    s.ss_family = static_cast<sa_family_t>(c.family);
    // The address lies at different offsets in sockaddr_in and sockaddr_in6, so inet_pton must
    // write through the view that matches the family.
    if (c.family == AF_INET) {
      inet_pton(AF_INET, c.address, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr);
    } else {
      inet_pton(AF_INET6, c.address, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr);
    }
    // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminator, and so an IPv4 text too.
    char text[INET6_ADDRSTRLEN];
    fmrecv::addressText(s, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

// Two set-ups in one test. Alone, the IPv6 wildcard socket also takes IPv4 traffic. With an IPv4
// wildcard listener on the same port it has to be limited to IPv6, since on Linux the two binds
// would otherwise collide.
TEST(Listen, WildcardIpv6TakesIpv4UnlessAnIpv4ListenerSharesThePort) {
  std::vector<fmrecv::ListenAddress> addresses;
  std::string why;
  // Port 0 lets the kernel choose a free port; boundPort tells afterwards which one it was.
  ASSERT_TRUE(fmrecv::parseListen("udp6:[::]:0", addresses, why)) << why;
  std::vector<fmrecv::Listener> listeners;
  ASSERT_TRUE(fmrecv::openListeners(addresses, 0, 1 << 16, listeners, why)) << why;
  // Starts at -1, a value the option does not have, so that the 0 expected below must come from
  // getsockopt.
  int v6only = -1;
  socklen_t len = sizeof v6only;
  ASSERT_EQ(getsockopt(listeners[0].fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 0);
  // A datagram from 127.0.0.1 arrives on the IPv6 socket as ::ffff:127.0.0.1.
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // boundPort is in host byte order and the socket address wants network order.
  to.sin_port = htons(static_cast<uint16_t>(listeners[0].boundPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  char byte = 0;
  // The wait ends after 5 seconds, so a datagram that does not arrive fails the test here instead
  // of blocking recvfrom for good.
  pollfd p{listeners[0].fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ASSERT_EQ(recvfrom(listeners[0].fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 1);
  char text[INET6_ADDRSTRLEN];
  // The family stays AF_INET6 while the text is plain IPv4, so a device has the same address text
  // whichever kind of listener its datagram came in on.
  fmrecv::addressText(from, text, sizeof text);
  EXPECT_EQ(from.ss_family, AF_INET6);
  EXPECT_STREQ(text, "127.0.0.1");
  close(sender);
  fmrecv::closeListeners(listeners);

  // Asks the kernel for a free UDP port by binding to port 0 and reading the number back. Both
  // entries below must name the same port, which two separate zeros would not give. The socket is
  // closed again so that the listeners can bind the number.
  const int port = [] {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    close(s);
    return ntohs(a.sin_port);
  }();
  const std::string both = "udp:0.0.0.0:" + std::to_string(port) + ",udp6:[::]:" + std::to_string(port);
  // `addresses` and `listeners` still hold what the first half left in them; the size of 2 below
  // holds because both calls replace the old contents instead of adding to them.
  ASSERT_TRUE(fmrecv::parseListen(both, addresses, why)) << why;
  ASSERT_TRUE(fmrecv::openListeners(addresses, 0, 1 << 16, listeners, why)) << why;
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_EQ(listeners[0].boundPort, port);
  EXPECT_EQ(listeners[1].boundPort, port);
  // Listeners keep the order of the LISTEN text, so index 1 is the udp6 entry.
  ASSERT_EQ(getsockopt(listeners[1].fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 1);
  fmrecv::closeListeners(listeners);
}

// ---- Informs

std::vector<unsigned char> informWith(long errstat, long errindex, std::size_t textLength) {
  // A v2c inform with three bindings: the two that addV2Header adds and one string of `textLength`
  // bytes. The length of the string sets how many bytes the BER lengths around it take, and the
  // request id is the one that the answer and the decoded trap must show again.
  return buildCommunity(SNMP_VERSION_2c, SNMP_MSG_INFORM, [&](netsnmp_pdu* pdu) {
    pdu->reqid = 0x12345678;
    pdu->errstat = errstat;
    pdu->errindex = errindex;
    addV2Header(pdu);
    // net-snmp copies the value into the binding, so this string may go when the lambda returns.
    const std::string text(textLength, 'x');
    snmp_pdu_add_variable(pdu, kVar, 9, ASN_OCTET_STR, text.data(), text.size());
  });
}

// The answer is checked twice: through net-snmp's parser, field by field, and then, where the
// error fields were zero already, byte by byte against the inform.
TEST(InformResponse, SameRequestIdAndBindingsErrorZero) {
  // The text sizes choose the form of the BER length. In the shortest form 8 is the single byte
  // 08, 300 is 82 01 2C and 35000 is 82 88 B8. The second case has error fields that the answer
  // must put back to zero.
  const struct {
    const char* name;
    long errstat, errindex;
    std::size_t text;
  } kCases[] = {
      {"short", 0, 0, 8},
      {"error fields set by the sender", 5, 3, 8},
      {"long-form lengths", 0, 0, 300},
      {"two-byte lengths", 0, 0, 70000 / 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto inform = informWith(c.errstat, c.errindex, c.text);
    std::vector<unsigned char> response;
    ASSERT_TRUE(fmrecv::buildV2cInformResponse(inform.data(), inform.size(), response));
    // Read back with net-snmp's parser.
    std::vector<unsigned char> copy = response;
    // `communityLength` goes in as the size of the buffer and comes back as the length of the
    // community; `rest` goes in as the whole message and comes back as what is left for the PDU.
    // Both must be set before the call.
    u_char community[64];
    size_t communityLength = sizeof community, rest = copy.size();
    long version = -1;
    u_char* pduData = snmp_comstr_parse(copy.data(), &rest, community, &communityLength, &version);
    ASSERT_NE(pduData, nullptr);
    EXPECT_EQ(version, SNMP_VERSION_2c);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(community), communityLength), "public");
    // Created with command 0, so the RESPONSE expected below can come only from the tag that
    // snmp_pdu_parse read.
    netsnmp_pdu* pdu = snmp_pdu_create(0);
    pdu->version = version;
    ASSERT_EQ(snmp_pdu_parse(pdu, pduData, &rest), 0);
    EXPECT_EQ(pdu->command, SNMP_MSG_RESPONSE);
    EXPECT_EQ(pdu->reqid, 0x12345678);
    EXPECT_EQ(pdu->errstat, 0);
    EXPECT_EQ(pdu->errindex, 0);
    int n = 0;
    for (netsnmp_variable_list* v = pdu->variables; v != nullptr; v = v->next_variable) ++n;
    EXPECT_EQ(n, 3);
    // The string is the third binding, after the two header ones; its length shows that a long
    // value came through whole.
    ASSERT_NE(pdu->variables->next_variable->next_variable, nullptr);
    EXPECT_EQ(pdu->variables->next_variable->next_variable->val_len, c.text);
    snmp_free_pdu(pdu);
    // With error fields 5 and 3 the answer differs from the inform in those bytes as well, so this
    // comparison is left to the cases that sent zeros.
    if (c.errstat == 0) {
      // Nothing to change but the PDU tag: the answer is the inform with A6 turned into A2.
      std::vector<unsigned char> expected = inform;
      // Takes the first A6 from the front as the PDU tag and stops there, so that a later byte of
      // the same value, which would be content, stays as it is.
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] == 0xA6) {
          expected[i] = 0xA2;
          break;
        }
      }
      EXPECT_EQ(response, expected);
    }
  }
}

TEST(InformResponse, RefusesWhatIsNoWellFormedV2cInform) {
  const auto inform = informWith(0, 0, 8);
  const auto trap = buildCommunity(SNMP_VERSION_2c, SNMP_MSG_TRAP2, addV2Header);
  const auto v1 = buildCommunity(SNMP_VERSION_1, SNMP_MSG_TRAP, [](netsnmp_pdu* pdu) {
    // net-snmp frees the enterprise together with the PDU, so the PDU gets a heap copy and not the
    // static array.
    pdu->enterprise = static_cast<oid*>(std::malloc(sizeof kEnterprise));
    std::memcpy(pdu->enterprise, kEnterprise, sizeof kEnterprise);
    // Counted in arcs, while the copy above is counted in bytes.
    pdu->enterprise_length = 7;
  });
  // Byte 0 is the sequence tag and the length starts at byte 1. One more there makes the header
  // promise bytes that the datagram does not have.
  std::vector<unsigned char> longer = inform;
  longer[1] = static_cast<unsigned char>(longer[1] + 1);  // outer length past the end
  const struct {
    const char* name;
    std::vector<unsigned char> data;
  } kCases[] = {
      {"empty", {}},
      {"a v2c trap", trap},
      {"a v1 trap", v1},
      {"cut short", std::vector<unsigned char>(inform.begin(), inform.end() - 1)},
      {"outer length beyond the datagram", longer},
      {"header only", std::vector<unsigned char>(inform.begin(), inform.begin() + 2)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand to show that a refusal empties the output: a caller that reuses its buffer
    // is not left with an earlier answer to send.
    std::vector<unsigned char> out{1, 2, 3};
    EXPECT_FALSE(fmrecv::buildV2cInformResponse(c.data.data(), c.data.size(), out));
    EXPECT_TRUE(out.empty());
  }
}

// Times are passed in, so the test steps through more than three minutes without sleeping. The
// limit of 1000 entries is far above the three keys used, so what leaves the window here leaves by
// age.
TEST(InformWindow, RetransmissionWithinTheWindowOnly) {
  using std::chrono::seconds;
  fmrecv::InformWindow w(seconds(60), 1000);
  const auto t0 = fmrecv::InformWindow::Clock::time_point() + seconds(1000);
  // The key joins the sender's address, the request id, the engine id and the user. `c` has the
  // address and id of `a` and still is an inform of its own, because engine and user differ.
  const std::string a = fmrecv::InformWindow::key("10.0.0.1", 7, "", "");
  const std::string b = fmrecv::InformWindow::key("10.0.0.2", 7, "", "");
  const std::string c = fmrecv::InformWindow::key("10.0.0.1", 7, "8000000001", "alice");
  // Starts as true, so the false expected after the first note must have been written by the call.
  bool answered = true;
  EXPECT_EQ(w.note(a, t0, answered), fmrecv::InformWindow::New);
  EXPECT_FALSE(answered);
  // A repeated copy is recognised before its answer went out; `answered` stays false until
  // markAnswered, so a caller can tell the two situations apart.
  EXPECT_EQ(w.note(a, t0 + seconds(1), answered), fmrecv::InformWindow::Retransmission);
  EXPECT_FALSE(answered);
  w.markAnswered(a);
  // Just inside the window. This copy does not extend it: the age counts from the first copy at
  // t0, so the next one at 60 seconds is new although this one was seen a second earlier.
  EXPECT_EQ(w.note(a, t0 + seconds(59), answered), fmrecv::InformWindow::Retransmission);
  EXPECT_TRUE(answered);
  EXPECT_EQ(w.note(b, t0 + seconds(2), answered), fmrecv::InformWindow::New);  // another sender
  EXPECT_EQ(w.note(c, t0 + seconds(2), answered), fmrecv::InformWindow::New);  // another engine and user
  // A minute after the first copy the same request-id is a new inform.
  EXPECT_EQ(w.note(a, t0 + seconds(60), answered), fmrecv::InformWindow::New);
  // The mark made by markAnswered belonged to the expired entry and does not pass to the new one
  // under the same key.
  EXPECT_FALSE(answered);
  // The new entry for `a` took the place of the old one; `b` and `c`, noted at 2 seconds, are 58
  // seconds old and still count.
  EXPECT_EQ(w.size(), 3u);
  // At 200 seconds `a` is 140 seconds old and `b` and `c` are 198, so the three expire during this
  // call and the size of 1 is the new `b` alone.
  EXPECT_EQ(w.note(b, t0 + seconds(200), answered), fmrecv::InformWindow::New);
  EXPECT_EQ(w.size(), 1u);
}

// One time for all notes, so age plays no part and the limit of 3 decides. After ids 1 to 5 the
// window holds 3, 4 and 5. Noting 1 again is new and pushes out 3, which leaves 4, 5 and 1, so 5
// is still known.
TEST(InformWindow, BoundedByItsOldestEntries) {
  fmrecv::InformWindow w(std::chrono::seconds(60), 3);
  const auto t = fmrecv::InformWindow::Clock::now();
  bool answered = false;
  for (long id = 1; id <= 5; ++id) w.note(fmrecv::InformWindow::key("s", id, "", ""), t, answered);
  EXPECT_EQ(w.size(), 3u);
  EXPECT_EQ(w.note(fmrecv::InformWindow::key("s", 1, "", ""), t, answered), fmrecv::InformWindow::New);
  EXPECT_EQ(w.note(fmrecv::InformWindow::key("s", 5, "", ""), t, answered), fmrecv::InformWindow::Retransmission);
}

// ---- Notification fields

TEST(DecodeNotification, InformAndV1AgentAddress) {
  const auto inform = informWith(0, 0, 4);
  fmrecv::Trap trap;
  std::string why;
  ASSERT_TRUE(fmrecv::decodeTrap(inform.data(), inform.size(), "10.0.0.1", trap, why)) << why;
  EXPECT_EQ(trap.version, 2);
  EXPECT_EQ(trap.pduKind, fmrecv::Trap::Inform);
  EXPECT_EQ(trap.requestId, 0x12345678);
  EXPECT_EQ(trap.key, "1.3.6.1.4.1.99999.0.1-_-_");
  // The message carries three bindings, but the uptime and the trap OID are taken out of the list,
  // which leaves the string.
  ASSERT_EQ(trap.varbinds.size(), 1u);
  EXPECT_EQ(trap.varbinds[0].text, "xxxx");

  const auto v1 = buildCommunity(SNMP_VERSION_1, SNMP_MSG_TRAP, [](netsnmp_pdu* pdu) {
    pdu->enterprise = static_cast<oid*>(std::malloc(sizeof kEnterprise));
    std::memcpy(pdu->enterprise, kEnterprise, sizeof kEnterprise);
    pdu->enterprise_length = 7;
    // Generic trap 6 is enterpriseSpecific in SNMPv1: the specific number below then identifies
    // the trap.
    pdu->trap_type = 6;
    pdu->specific_type = 1;
    const unsigned char agent[4] = {192, 168, 7, 9};
    std::memcpy(pdu->agent_addr, agent, 4);
  });
  // Decoded into the Trap that still holds the inform. A v1 trap has no request id, so the 0 below
  // also shows that the inform's id is gone. The agent address comes from the PDU and the source
  // from the argument, and the two may differ.
  ASSERT_TRUE(fmrecv::decodeTrap(v1.data(), v1.size(), "10.0.0.1", trap, why)) << why;
  EXPECT_EQ(trap.version, 1);
  EXPECT_EQ(trap.pduKind, fmrecv::Trap::Notification);
  EXPECT_EQ(trap.agentAddress, "192.168.7.9");
  EXPECT_EQ(trap.requestId, 0);
  EXPECT_EQ(trap.sourceIp, "10.0.0.1");

  // The next v2c trap into the same Trap leaves nothing of the v1 one or the inform behind.
  const auto v2 = buildCommunity(SNMP_VERSION_2c, SNMP_MSG_TRAP2, addV2Header);
  ASSERT_TRUE(fmrecv::decodeTrap(v2.data(), v2.size(), "10.0.0.2", trap, why)) << why;
  EXPECT_EQ(trap.agentAddress, "");
  EXPECT_EQ(trap.pduKind, fmrecv::Trap::Notification);
}

TEST(DecodeNotification, VersionFromTheFirstBytes) {
  const auto v1 = buildCommunity(SNMP_VERSION_1, SNMP_MSG_TRAP, [](netsnmp_pdu* pdu) {
    pdu->enterprise = static_cast<oid*>(std::malloc(sizeof kEnterprise));
    std::memcpy(pdu->enterprise, kEnterprise, sizeof kEnterprise);
    pdu->enterprise_length = 7;
  });
  const auto v2 = buildCommunity(SNMP_VERSION_2c, SNMP_MSG_TRAP2, addV2Header);
  const auto big = informWith(0, 0, 300);  // long-form outer length
  // `version` is the number on the wire: 0 for v1, 1 for v2c, 3 for v3, and -1 for what is none of
  // these. The hand-made headers claim 16 bytes and have fewer, so the function judges by the
  // first fields and not by the outer length. 02 01 03 is an integer of one byte with value 3; 02
  // 02 00 promises two bytes and has one.
  const struct {
    const char* name;
    std::vector<unsigned char> data;
    int version;
  } kCases[] = {
      {"v1", v1, 0},
      {"v2c", v2, 1},
      {"v2c, long length", big, 1},
      {"v3 header", {0x30, 0x10, 0x02, 0x01, 0x03, 0x30, 0x00}, 3},
      {"version 4", {0x30, 0x10, 0x02, 0x01, 0x04, 0x30, 0x00}, -1},
      {"negative", {0x30, 0x10, 0x02, 0x01, 0xFF, 0x30, 0x00}, -1},
      {"no sequence", {0x31, 0x10, 0x02, 0x01, 0x01, 0x30, 0x00}, -1},
      {"cut in the version", {0x30, 0x10, 0x02, 0x02, 0x00}, -1},
      {"too short", {0x30, 0x03, 0x02}, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmrecv::snmpVersion(c.data.data(), c.data.size()), c.version);
  }
  const std::vector<unsigned char> v3 = {0x30, 0x10, 0x02, 0x01, 0x03, 0x30, 0x00};
  fmrecv::Trap trap;
  std::string why;
  // The seven bytes are no complete message, yet the reason names the version: v3 is recognised
  // and turned away before the rest is read.
  EXPECT_FALSE(fmrecv::decodeTrap(v3.data(), v3.size(), "1.2.3.4", trap, why));
  EXPECT_EQ(why, "SNMPv3 message (decoded through the USM)");
}

// ---- SNMPv3

class TempDir {
public:
  // mkdtemp writes the chosen name over the six X, so the template has to be a writable array and
  // not a string literal.
  TempDir() {
    char name[] = "/tmp/fm-protocol.XXXXXX";
    m_path = mkdtemp(name);
  }
  // Removes the tree with what was put into it later, such as the state directory of a Usm.
  ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
  const std::string& path() const { return m_path; }
  // Writes or overwrites a file, sets its exact mode and returns its full path. The mode matters
  // to the callers, because the users file is refused or accepted by it.
  std::string write(const std::string& name, const std::string& text, mode_t mode) const {
    const std::string p = m_path + "/" + name;
    // The stream is a temporary, so the text is flushed and the file closed before the mode is
    // changed.
    std::ofstream(p) << text;
    // The umask does not affect chmod, so the file gets the bits that the test named.
    chmod(p.c_str(), mode);
    return p;
  }

private:
  std::string m_path;
};

TEST(UsersFile, OnlyARegularFileOfItsOwnerAlone) {
  TempDir dir;
  // A single bit for group or others is enough to be refused, even one that gives no reading, as
  // in 0620 and 0601. The owner's own bits may be fewer than 0600.
  const struct {
    const char* name;
    mode_t mode;
    bool ok;
    const char* why;
  } kCases[] = {
      {"private", 0600, true, ""},
      {"owner-read-only", 0400, true, ""},
      {"world", 0644, false, " has mode 0644: it holds pass phrases and must be readable by its owner only (chmod 600)"},
      {"group", 0640, false, " has mode 0640: it holds pass phrases and must be readable by its owner only (chmod 600)"},
      {"group-write", 0620, false,
       " has mode 0620: it holds pass phrases and must be readable by its owner only (chmod 600)"},
      {"other-exec", 0601, false,
       " has mode 0601: it holds pass phrases and must be readable by its owner only (chmod 600)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.write(c.name, "createUser a SHA abcdefgh\n", c.mode);
    bool exists = false;
    std::string why;
    EXPECT_EQ(fmrecv::checkUsersFile(p, exists, why), c.ok);
    // A refused file still exists; the caller needs this to tell a bad users file from a missing
    // one.
    EXPECT_TRUE(exists);
    EXPECT_EQ(why, c.ok ? "" : p + c.why);
  }
  const std::string target = dir.write("target", "", 0600);
  const std::string link = dir.path() + "/link";
  // The target would pass by itself, being a regular file with mode 0600, so the refusal shows
  // that the link is examined and not followed.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  bool exists = false;
  std::string why;
  EXPECT_FALSE(fmrecv::checkUsersFile(link, exists, why));
  EXPECT_EQ(why, link + " is no regular file (a link or something else): the SNMPv3 users file must be one");
  EXPECT_FALSE(fmrecv::checkUsersFile(dir.path(), exists, why));
  EXPECT_EQ(why, dir.path() + " is no regular file (a link or something else): the SNMPv3 users file must be one");
  why.clear();
  // A missing file is no error: the check succeeds and reports the absence through `exists`.
  // Usm::start relies on the same rule and comes up with no users.
  EXPECT_TRUE(fmrecv::checkUsersFile(dir.path() + "/missing", exists, why));
  EXPECT_FALSE(exists);
}

TEST(EngineIdAndLevels, ParsedStrictly) {
  // A 0x in either case and blanks around the text are accepted, and the result is compared in
  // lower case. "80000000" is 4 bytes and so one short of the minimum; "0x800" has three digits,
  // which make no whole bytes.
  const struct {
    const char* text;
    const char* hex;  // null: refused
    const char* why;
  } kCases[] = {
      {"0x8000000001020304", "8000000001020304", ""},
      {"80001F8880AABBCCDD", "80001f8880aabbccdd", ""},
      {" 0X8000000001 ", "8000000001", ""},
      {"80000000", nullptr, "an engine id has 5 to 32 bytes, not 4"},
      {"0x800", nullptr, "no even number of hexadecimal digits"},
      {"80000000zz", nullptr, "no even number of hexadecimal digits"},
      {"", nullptr, "an engine id has 5 to 32 bytes, not 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::vector<unsigned char> id;
    std::string why;
    EXPECT_EQ(fmrecv::parseEngineId(c.text, id, why), c.hex != nullptr);
    // On refusal the id is expected to be empty, so no half-parsed bytes are left in it.
    EXPECT_EQ(fmapp::hexText(id.data(), id.size()), c.hex != nullptr ? c.hex : "");
    EXPECT_EQ(why, c.why);
  }
  // The words are matched whole and without regard to case; 0 stands for no known level. The
  // numbers 1 to 3 equal net-snmp's own security levels, and the minimum level of the
  // configuration uses the same scale.
  const struct {
    const char* text;
    int level;
  } kLevels[] = {{"noAuthNoPriv", 1}, {"authNoPriv", 2}, {"AUTHPRIV", 3}, {"auth", 0}, {"", 0}};
  for (const auto& c : kLevels) EXPECT_EQ(fmrecv::securityLevelFromText(c.text), c.level) << c.text;
}

// One process holds one net-snmp USM: the sender's messages below are built against the same
// user table the receiver checks them with, as a device sharing the user's pass phrases would.
class Usm : public ::testing::Test {
protected:
  // The engine named by the createUser lines. USM derives a user's keys from the pass phrase and
  // the engine id, so a message from another engine id would not match these users.
  static constexpr const char* kEngine = "8000000001020304";

  void SetUp() override {
    // alice has a privacy protocol and can send encrypted traps; bob has authentication alone. The
    // mode 0600 is needed for the file to be read.
    users = dir.write("snmpusers.cfg",
                      "# users\n"
                      "createUser -e 0x8000000001020304 alice SHA alice-pass-1 AES alice-priv-1\n"
                      "\n"
                      "createUser -e 0x8000000001020304 bob SHA-256 bob-pass-12\n",
                      0600);
    config.usersFile = users;
    // Inside the temporary directory, so a test begins with no stored engine id or boot count.
    config.stateDir = dir.path() + "/state";
    // Level 2 is authNoPriv: bob's authenticated traps pass and his unauthenticated one does not.
    config.minLevel = 2;
  }

  // A v3 trap from engine kEngine, built with net-snmp's USM; `texts` add octet-string varbinds
  // after the alarm id, under kVar.<arc> with arcs 4294967295, 4294967294, ...
  std::vector<unsigned char> trapFrom(const char* user, int level, long id,
                                      const std::vector<std::string>& texts = {}) {
    // User, level and engine go into the session and the PDU alike, since snmp_build is given
    // both. The user must be in net-snmp's table by then, so the tests start or reload a Usm
    // first. If the message cannot be built, the result is empty.
    netsnmp_session s;
    snmp_sess_init(&s);
    s.version = SNMP_VERSION_3;
    s.securityModel = SNMP_SEC_MODEL_USM;
    s.securityName = const_cast<char*>(user);
    s.securityNameLen = std::strlen(user);
    s.securityLevel = level;
    std::vector<unsigned char> engine;
    std::string why;
    fmrecv::parseEngineId(kEngine, engine, why);
    // The session borrows these bytes and the user name. It is never opened, so net-snmp does not
    // free them, and both outlive the build.
    s.securityEngineID = engine.data();
    s.securityEngineIDLen = engine.size();
    s.contextEngineID = engine.data();
    s.contextEngineIDLen = engine.size();
    s.engineBoots = 1;
    s.engineTime = 100;
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_TRAP2);
    pdu->version = SNMP_VERSION_3;
    pdu->securityModel = SNMP_SEC_MODEL_USM;
    pdu->securityLevel = level;
    // What hangs on the PDU is freed by snmp_free_pdu, so the names and engine ids are heap
    // copies, unlike the pointers in the session.
    pdu->securityName = strdup(user);
    pdu->securityNameLen = std::strlen(user);
    pdu->securityEngineID = static_cast<u_char*>(netsnmp_memdup(engine.data(), engine.size()));
    pdu->securityEngineIDLen = engine.size();
    pdu->contextEngineID = static_cast<u_char*>(netsnmp_memdup(engine.data(), engine.size()));
    pdu->contextEngineIDLen = engine.size();
    pdu->contextName = strdup("");
    pdu->contextNameLen = 0;
    addV2Header(pdu);
    snmp_pdu_add_variable(pdu, kVar, 9, ASN_INTEGER, &id, sizeof id);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      oid name[10];
      std::copy(kVar, kVar + 9, name);
      // Counts down from 2^32 - 1, the largest value an arc can have, so the decoder must print
      // arcs unsigned: the first text gets 4294967295, the second 4294967294.
      name[9] = 4294967295u - i;
      snmp_pdu_add_variable(pdu, name, 10, ASN_OCTET_STR, texts[i].data(), texts[i].size());
    }
    u_char* packet = nullptr;
    size_t length = 0, offset = 0;
    std::vector<unsigned char> out;
    // net-snmp fills the buffer from its end, so the message is the last `offset` bytes of it.
    // With a buffer of 2048 and an offset of 200, bytes 1848 to 2047 are copied.
    if (snmp_build(&packet, &length, &offset, &s, pdu) == 0) out.assign(packet + length - offset, packet + length);
    // snmp_build allocated this buffer through the null pointer given to it; the bytes were copied
    // out above, so it can go.
    std::free(packet);
    snmp_free_pdu(pdu);
    return out;
  }

  TempDir dir;
  std::string users;
  fmrecv::Usm::Config config;
};

TEST_F(Usm, AcceptsAuthenticatedTrapsAndRefusesByReason) {
  fmrecv::Usm usm;
  std::string why;
  // Loads alice and bob into net-snmp's table. The messages below are built after this, because
  // the sender's side looks up the same users.
  ASSERT_TRUE(usm.start(config, why)) << why;
  EXPECT_EQ(usm.users(), 2u);
  // The state directory was new, so this is the first boot of the engine.
  EXPECT_EQ(usm.engineBoots(), 1u);
  const auto alice = trapFrom("alice", SNMP_SEC_LEVEL_AUTHPRIV, 41);
  const auto bob = trapFrom("bob", SNMP_SEC_LEVEL_AUTHNOPRIV, 42);
  const auto bobLow = trapFrom("bob", SNMP_SEC_LEVEL_NOAUTH, 43);
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());
  ASSERT_FALSE(bobLow.empty());

  fmrecv::Trap trap;
  std::vector<unsigned char> reply;
  // Set to Count, which none of the checks below expects, so that a matching reason must have come
  // from process.
  fmrecv::V3Refusal reason = fmrecv::V3Refusal::Count;
  ASSERT_EQ(usm.process(alice.data(), alice.size(), "10.0.0.1", trap, reply, reason, why), fmrecv::Usm::Accepted)
      << why;
  EXPECT_EQ(trap.version, 3);
  EXPECT_EQ(trap.securityName, "alice");
  EXPECT_EQ(trap.contextEngineId, kEngine);
  EXPECT_EQ(trap.sourceIp, "10.0.0.1");
  EXPECT_EQ(trap.key, "1.3.6.1.4.1.99999.0.1-_-_");
  ASSERT_EQ(trap.varbinds.size(), 1u);
  EXPECT_EQ(trap.varbinds[0].number, 41);
  EXPECT_TRUE(reply.empty());  // a trap is not answered
  ASSERT_EQ(usm.process(bob.data(), bob.size(), "10.0.0.1", trap, reply, reason, why), fmrecv::Usm::Accepted) << why;
  EXPECT_EQ(trap.varbinds[0].number, 42);

  // An unauthenticated message has level 1, below the configured minimum of 2.
  EXPECT_EQ(usm.process(bobLow.data(), bobLow.size(), "10.0.0.1", trap, reply, reason, why), fmrecv::Usm::Refused);
  EXPECT_EQ(reason, fmrecv::V3Refusal::LevelTooLow);
  EXPECT_EQ(trap.securityName, "bob");
  // An altered byte near the end breaks the digest.
  std::vector<unsigned char> altered = bob;
  // bob's message is not encrypted and ends in his alarm id, 02 01 2A. This turns the length byte
  // 01 into 00. The digest is checked before the PDU is read, so the result is an authentication
  // failure and not a decoding error.
  altered[altered.size() - 2] ^= 0x01;
  EXPECT_EQ(usm.process(altered.data(), altered.size(), "10.0.0.1", trap, reply, reason, why), fmrecv::Usm::Refused);
  EXPECT_EQ(reason, fmrecv::V3Refusal::AuthFailure);

  // One Trap decoded into again and again (as the receive thread does): a trap with fewer
  // varbinds than the last leaves exactly its own, with their texts, not the last one's.
  const auto many = trapFrom("alice", SNMP_SEC_LEVEL_AUTHPRIV, 44, {"first text of some length", "second"});
  ASSERT_EQ(usm.process(many.data(), many.size(), "10.0.0.2", trap, reply, reason, why), fmrecv::Usm::Accepted)
      << why;
  ASSERT_EQ(trap.varbinds.size(), 3u);
  EXPECT_EQ(trap.varbinds[1].oid, "1.3.6.1.4.1.99999.1.2.4294967295");
  EXPECT_EQ(trap.varbinds[1].text, "first text of some length");
  EXPECT_EQ(trap.varbinds[2].oid, "1.3.6.1.4.1.99999.1.2.4294967294");
  EXPECT_EQ(trap.varbinds[2].text, "second");
  ASSERT_EQ(usm.process(bob.data(), bob.size(), "10.0.0.1", trap, reply, reason, why), fmrecv::Usm::Accepted) << why;
  ASSERT_EQ(trap.varbinds.size(), 1u);
  EXPECT_EQ(trap.varbinds[0].oid, "1.3.6.1.4.1.99999.1.2");
  EXPECT_EQ(trap.varbinds[0].type, fmrecv::Varbind::Integer);
  EXPECT_EQ(trap.varbinds[0].number, 42);
  EXPECT_EQ(trap.varbinds[0].text, "");
  EXPECT_EQ(trap.securityName, "bob");
  EXPECT_EQ(trap.sourceIp, "10.0.0.1");

  // Read again with other pass phrases and without bob: the same messages are now refused.
  dir.write("snmpusers.cfg",
            "createUser -e 0x8000000001020304 alice SHA alice-pass-1 AES other-priv-1\n"
            "createUser -e 0x8000000001020304 carol SHA carol-pass-1\n",
            0600);
  ASSERT_TRUE(usm.reloadUsers(why)) << why;
  // alice and carol: the new file replaces the table instead of adding to it, or bob would make
  // three.
  EXPECT_EQ(usm.users(), 2u);
  EXPECT_EQ(usm.process(bob.data(), bob.size(), "10.0.0.1", trap, reply, reason, why), fmrecv::Usm::Refused);
  EXPECT_EQ(reason, fmrecv::V3Refusal::UnknownUser);
  // alice's authentication pass phrase is unchanged, so her digest still matches; the new privacy
  // pass phrase gives another key, and the message fails at decryption.
  EXPECT_EQ(usm.process(alice.data(), alice.size(), "10.0.0.1", trap, reply, reason, why), fmrecv::Usm::Refused);
  EXPECT_EQ(reason, fmrecv::V3Refusal::DecryptionError);

  // A users file turned readable by others is refused on reload; the users read before stay.
  chmod(users.c_str(), 0644);
  EXPECT_FALSE(usm.reloadUsers(why));
  EXPECT_EQ(why, users + " has mode 0644: it holds pass phrases and must be readable by its owner only (chmod 600)");
  EXPECT_EQ(usm.users(), 2u);
  // So is one with a line that makes no user: alice and carol stay, with their pass phrases.
  dir.write("snmpusers.cfg",
            "createUser -e 0x8000000001020304 alice SHA alice-pass-1 AES alice-priv-1\n"
            "createUser -e 0x8000000001020304 dave SHA short\n",
            0600);
  EXPECT_FALSE(usm.reloadUsers(why));
  EXPECT_EQ(usm.users(), 2u);
  // The refused file had alice's old privacy pass phrase in its first, valid line. That this
  // message still fails to decrypt shows that nothing of the file was taken over.
  EXPECT_EQ(usm.process(alice.data(), alice.size(), "10.0.0.1", trap, reply, reason, why), fmrecv::Usm::Refused);
  EXPECT_EQ(reason, fmrecv::V3Refusal::DecryptionError);
  // Built now, since carol came into the table with the reload; that she is accepted shows that
  // the users kept after two refused reloads still work.
  const auto carol = trapFrom("carol", SNMP_SEC_LEVEL_AUTHNOPRIV, 44);
  EXPECT_EQ(usm.process(carol.data(), carol.size(), "10.0.0.1", trap, reply, reason, why), fmrecv::Usm::Accepted)
      << why;

  // Engine id and boots are kept: a second start finds the id and counts one boot more.
  const std::string id = usm.engineIdHex();
  // 26 hexadecimal digits are 13 bytes, within the 5 to 32 that an engine id may have.
  EXPECT_EQ(id.size(), 26u);
  // The file on disk still has the line for dave, with which a start would fail, so a valid one is
  // written first.
  dir.write("snmpusers.cfg", "createUser -e 0x8000000001020304 carol SHA carol-pass-1\n", 0600);
  fmrecv::Usm again;
  ASSERT_TRUE(again.start(config, why)) << why;
  EXPECT_EQ(again.engineIdHex(), id);
  EXPECT_EQ(again.engineBoots(), 2u);
  std::ifstream boots(config.stateDir + "/engine-boots");
  std::string text;
  boots >> text;
  EXPECT_EQ(text, "2");
  // An engine id in the configuration takes precedence over the one kept in the state directory.
  config.engineId = "0x80000000aabbccddee";
  fmrecv::Usm set;
  ASSERT_TRUE(set.start(config, why)) << why;
  EXPECT_EQ(set.engineIdHex(), "80000000aabbccddee");
}

TEST_F(Usm, RefusesBadUsersFilesAtStart) {
  const struct {
    const char* name;
    const char* text;
    mode_t mode;
    std::string why;
  } kCases[] = {
      {"mode", "createUser a SHA abcdefgh\n", 0640,
       " has mode 0640: it holds pass phrases and must be readable by its owner only (chmod 600)"},
      {"not createUser", "# users\nuser a SHA abcdefgh\n", 0600, " line 2: not a createUser line"},
      {"short pass phrase", "createUser a SHA abcdefgh\ncreateUser b SHA short\n", 0600,
       " line 2: createUser b SHA ***: no user made of it: the authentication pass phrase has fewer than 8 characters"},
      {"short privacy pass phrase", "createUser -e 0x8000000001 b SHA abcdefgh AES 'ab cd'\n", 0600,
       " line 1: createUser -e 0x8000000001 b SHA *** AES ***: no user made of it: the privacy pass phrase has fewer "
       "than 8 characters"},
      // a mistyped protocol may be a pass phrase: not shown either
      {"unknown protocol", "createUser a SHA-999 abcdefgh\n", 0600,
       " line 1: createUser a *** ***: no user made of it: unknown authentication protocol"},
      // net-snmp's parser would read past the end of these lines
      {"no pass phrase", "createUser a SHA\n", 0600, " line 1: createUser a SHA: no user made of it: no authentication "
       "pass phrase"},
      {"pass phrase in the protocol's place", "createUser a abcdefgh\n", 0600,
       " line 1: createUser a ***: no user made of it: unknown authentication protocol"},
      {"key flag alone", "createUser a -m\n", 0600, " line 1: createUser a -m: no user made of it: no authentication "
       "protocol"},
      {"a user twice", "createUser a SHA abcdefgh\ncreateUser a SHA abcdefgh\n", 0600,
       " line 2: createUser a SHA ***: no user made of it: net-snmp refused it (a user once per engine)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The path is part of the expected message, so it is taken from what write returns.
    config.usersFile = dir.write(std::string(c.name) + ".cfg", c.text, c.mode);
    fmrecv::Usm usm;
    std::string why;
    EXPECT_FALSE(usm.start(config, why));
    EXPECT_EQ(why, config.usersFile + c.why);
    EXPECT_EQ(why.find("abcdefgh"), std::string::npos);  // no pass phrase in the message
  }
  config.usersFile = dir.path() + "/none.cfg";
  // The duplicate case above failed on its second line, after a first line that was valid. The
  // count of 0 here shows that no user from a refused file stays behind for the next start in this
  // process.
  fmrecv::Usm usm;
  std::string why;
  EXPECT_TRUE(usm.start(config, why)) << why;
  EXPECT_EQ(usm.users(), 0u);
}

}  // namespace
