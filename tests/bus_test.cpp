// The bus pieces that need no server: destinations and their subjects, the wire form a receiver
// reads, the bus settings and credentials, user NKeys, the metrics text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>

#include <prometheus/text_serializer.h>

#include "fm_trapfaultapi/platform/ovixtaskmgr.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr_bus_prometheus.h"
#include "test_support.h"

namespace {

using ovix_bus::DropReason;

// ---- Destinations ----

TEST(SubjectOf, FollowsTheSendMode) {
  // The subject reads prefix, destination process, i or q, destination desk, destination handle,
  // sending process, sending desk. The cases show how the middle is chosen: mode 1 gives i and a
  // handle of 0 even when the message names one, while the other modes give i with a handle and q
  // without.
  const struct {
    const char* name;
    uint8_t sendMode;
    uint16_t dstProcId, dstDeskId, dstProcHandle;
    const char* subject;
  } kCases[] = {
      {"broadcast to every desk", 1, 17, 0, 0, "fm.17.i.0.0.900.3"},
      {"broadcast to desk 1; the handle does not count", 1, 17, 1, 44, "fm.17.i.1.0.900.3"},
      {"direct, mode 6, to one handle on any desk", 6, 17, 0, 44, "fm.17.i.0.44.900.3"},
      {"direct, mode 7, to one handle on desk 2", 7, 17, 2, 44, "fm.17.i.2.44.900.3"},
      {"direct without a handle: one instance of the group", 6, 56, 0, 0, "fm.56.q.0.0.900.3"},
      {"direct without a handle on desk 5", 7, 56, 5, 0, "fm.56.q.5.0.900.3"},
      {"another mode routes as a direct one", 3, 65535, 65535, 0, "fm.65535.q.65535.0.900.3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The number in parentheses is the size of the data area; routing looks at the header, so no
    // data is needed.
    std::unique_ptr<CmdMSG> msg(new (0) OvixCmdMSG);
    msg->sendMode = c.sendMode;
    msg->dstProcId = c.dstProcId;
    msg->dstDeskId = c.dstDeskId;
    msg->dstProcHandle = c.dstProcHandle;
    // The route holds the destination part. The sender, process 900 on desk 3, is given separately
    // to subjectOf() and comes back from parseSubject() in `src` and `desk`.
    const ovix_bus::Route r = ovix_bus::routeOf(*msg);
    const std::string subject = ovix_bus::subjectOf("fm", r, 900, 3);
    EXPECT_EQ(subject, c.subject);
    ovix_bus::Route back;
    uint16_t src = 0, desk = 0;
    // Reads the subject back, so that the writing and the parsing side cannot drift apart. The
    // result is compared with the route and not with the message: in the second case the message
    // names handle 44, but the route and the subject hold 0.
    ASSERT_TRUE(ovix_bus::parseSubject("fm", subject, back, src, desk));
    EXPECT_EQ(back.dstProcId, r.dstProcId);
    EXPECT_EQ(back.queue, r.queue);
    EXPECT_EQ(back.dstDeskId, r.dstDeskId);
    EXPECT_EQ(back.dstProcHandle, r.dstProcHandle);
    EXPECT_EQ(src, 900);
    EXPECT_EQ(desk, 3);
  }
}

// The texts are variations of fm.17.i.0.0.900.3, which the test above shows to be accepted.
// Numbers have one spelling, so 017 is refused although its value would be in range; otherwise two
// different subjects could mean the same destination.
TEST(ParseSubject, RefusesEveryOtherText) {
  const char* const kTexts[] = {
      "",  "fm", "fm.", "fm.17", "fm.17.i.0.0.900",   // too short
      "fm.17.i.0.0.900.3.1",                           // a token too many
      "fx.17.i.0.0.900.3", "fmx.17.i.0.0.900.3",       // another prefix
      "fm.17.x.0.0.900.3", "fm.17.ii.0.0.900.3",       // neither i nor q
      "fm.17.q.0.5.900.3",                             // a queue group has no handle
      "fm.017.i.0.0.900.3", "fm.65536.i.0.0.900.3",    // not 0..65535 as written
      "fm.-1.i.0.0.900.3", "fm.17.i.0.0.900.", "fm.17.i..0.900.3", "fm.17.i.0.0.9 0.3", "fm.*.i.0.0.900.3",
  };
  for (const char* t : kTexts) {
    SCOPED_TRACE(t);
    ovix_bus::Route r;
    // Starts at 1, a value that none of the texts contains as a sender, so the check below shows
    // that a refused subject leaves the caller's variable as it was.
    uint16_t src = 1, desk = 1;
    EXPECT_FALSE(ovix_bus::parseSubject("fm", t, r, src, desk));
    EXPECT_EQ(src, 1);
  }
}

// ---- Wire form ----

struct Wire {
  // A valid message in the form in which it arrives, which the tests then change in one respect.
  // Its parts depend on one another: the subject ends in 900.3, as the sender in Ovix-From begins,
  // and it has the q form because the message is direct and names no handle. The sender's handle,
  // 77, appears in the header alone.
  std::string subject = "fm.17.q.0.0.900.3";
  std::string payload;
  std::map<std::string, std::string> headers = {
      {"Ovix-Version", "1"}, {"Ovix-From", "900.3.77"}, {"Nats-Msg-Id", "900-3-77-00000000000000ab-5"}};

  // Fills a real message and copies its bytes, header and data in one piece, so the payload has
  // the layout the library itself uses. dataLen must equal the 7 bytes of data, or the decoder
  // would refuse the unchanged message too. With the 50-byte header the payload is 57 bytes long.
  Wire() {
    std::unique_ptr<CmdMSG> msg(new (7) OvixCmdMSG);
    msg->msgKind = 10;
    msg->clientIP = 0x01020304;
    msg->dstProcId = 17;
    msg->cmdCode = 0xA1B2C3D4;
    msg->sendMode = 6;
    msg->dataLen = 7;
    msg->optA = 1;
    msg->optB = 2;
    std::memcpy(msg->data(), "abcdefg", 7);
    payload.assign(reinterpret_cast<const char*>(msg.get()), OvixCmdMSG::kHeaderSize + 7);
  }
  // Stands in for the receiving side. A header that is missing is reported as a null pointer,
  // which is different from one that is present and empty. The pointers lead into `headers`, so
  // the map must not change while decodeWire runs. The default bound of 1048576 bytes is far above
  // the payload and plays no part unless a test lowers it.
  std::unique_ptr<CmdMSG> decode(ovix_bus::WireEnvelope& env, DropReason& reason, std::string& why,
                                 std::size_t maxBytes = 1 << 20) const {
    auto lookup = [this](const char* key) -> const char* {
      auto it = headers.find(key);
      return it == headers.end() ? nullptr : it->second.c_str();
    };
    return ovix_bus::decodeWire("fm", subject, payload.data(), payload.size(), lookup, maxBytes, env, reason, why);
  }
};

TEST(DecodeWire, GivesTheMessageAsSentWithItsEnvelope) {
  Wire w;
  // A message that came from a client needs its numeric address, and a credential needs its
  // scheme, so these four headers are added together; the refusals below take them apart.
  w.headers["Ovix-Origin"] = "client";
  w.headers["Ovix-Source-Address"] = "2001:db8::7";
  w.headers["Ovix-Cred-Scheme"] = "token";
  w.headers["Ovix-Token"] = "tok-123";
  ovix_bus::WireEnvelope env;
  DropReason reason = DropReason::Count;
  std::string why;
  auto msg = w.decode(env, reason, why);
  ASSERT_NE(msg, nullptr) << why;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(msg.get()), OvixCmdMSG::kHeaderSize),
            w.payload.substr(0, OvixCmdMSG::kHeaderSize));  // every header byte as sent
  EXPECT_EQ(msg->cmdCode, 0xA1B2C3D4u);
  // clientIP keeps the value from the message header although the envelope names an IPv6 address:
  // the two are kept side by side, and neither is written over the other.
  EXPECT_EQ(msg->clientIP, 0x01020304u);
  EXPECT_EQ(msg->dataCapacity(), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(msg->data()), 7), "abcdefg");
  EXPECT_EQ(env.version, 1);
  EXPECT_EQ(env.fromProcId, 900);
  EXPECT_EQ(env.fromDeskId, 3);
  EXPECT_EQ(env.fromProcHandle, 77);
  EXPECT_EQ(env.msgId, "900-3-77-00000000000000ab-5");
  EXPECT_FALSE(env.sessionEnd);
  EXPECT_TRUE(env.fromClient);
  EXPECT_EQ(env.sourceAddress, "2001:db8::7");
  EXPECT_EQ(env.credScheme, "token");
  EXPECT_EQ(env.credential, "tok-123");
}

TEST(DecodeWire, RefusesWhatIsNotAMessageOfOurs) {
  // `spoil` makes one change to a message that would otherwise be accepted. Reason and text are
  // both compared, because many cases share the reason Malformed and the text alone shows which
  // check refused the message.
  struct Case {
    const char* name;
    std::function<void(Wire&)> spoil;
    DropReason reason;
    const char* why;
  };
  const Case kCases[] = {
      {"no version mark", [](Wire& w) { w.headers.erase("Ovix-Version"); }, DropReason::Malformed, "no version mark"},
      {"a later version", [](Wire& w) { w.headers["Ovix-Version"] = "2"; }, DropReason::Malformed, "unknown version"},
      {"not a message subject", [](Wire& w) { w.subject = "fm.17.z.0.0.900.3"; }, DropReason::Malformed,
       "not a message subject"},
      {"shorter than the header", [](Wire& w) { w.payload.resize(49); }, DropReason::Malformed, "shorter than a header"},
      {"more data than dataLen", [](Wire& w) { w.payload += "h"; }, DropReason::Malformed, "more data than its dataLen"},
      {"no sender", [](Wire& w) { w.headers.erase("Ovix-From"); }, DropReason::Malformed, "no sender"},
      {"a sender without its handle", [](Wire& w) { w.headers["Ovix-From"] = "900.3"; }, DropReason::Malformed,
       "a malformed sender"},
      {"a sender out of range", [](Wire& w) { w.headers["Ovix-From"] = "900.3.70000"; }, DropReason::Malformed,
       "a malformed sender"},
      {"another process than the subject's",
       [](Wire& w) { w.headers["Ovix-From"] = "56.3.77"; }, DropReason::Impostor, "sender 56.3 on a subject of 900.3"},
      {"another desk than the subject's",
       [](Wire& w) { w.headers["Ovix-From"] = "900.4.77"; }, DropReason::Impostor, "sender 900.4 on a subject of 900.3"},
      {"no message id", [](Wire& w) { w.headers.erase("Nats-Msg-Id"); }, DropReason::Malformed,
       "no or a malformed message id"},
      {"a message id with a blank", [](Wire& w) { w.headers["Nats-Msg-Id"] = "a b"; }, DropReason::Malformed,
       "no or a malformed message id"},
      {"a message id of 129 bytes", [](Wire& w) { w.headers["Nats-Msg-Id"] = std::string(129, 'i'); },
       DropReason::Malformed, "no or a malformed message id"},
      {"a session-end flag the header lacks", [](Wire& w) { w.headers["Ovix-Session-End"] = "1"; },
       DropReason::Malformed, "a session-end flag other than its header's"},
      {"a header's session end without the flag", [](Wire& w) { w.payload[25] = 1; }, DropReason::Malformed,
       "a session-end flag other than its header's"},
      {"an unknown origin", [](Wire& w) { w.headers["Ovix-Origin"] = "server"; }, DropReason::Malformed,
       "an unknown origin"},
      {"a client's message without its address", [](Wire& w) { w.headers["Ovix-Origin"] = "client"; },
       DropReason::Malformed, "a client's message without a numeric source address"},
      {"a client's address that is a name",
       [](Wire& w) {
         // The origin has to be "client" here, as that is what makes the address required. The
         // value is a host name, which is not taken in place of a numeric address.
         w.headers["Ovix-Origin"] = "client";
         w.headers["Ovix-Source-Address"] = "host.example";
       },
       DropReason::Malformed, "a client's message without a numeric source address"},
      {"a token without its scheme", [](Wire& w) { w.headers["Ovix-Token"] = "t"; }, DropReason::Malformed,
       "a credential without its scheme, or a scheme without its credential"},
      {"a token of 4097 bytes",
       [](Wire& w) {
         // The scheme is given as well, so that the message gets past the check for a token
         // without a scheme and is refused for the length of the token.
         w.headers["Ovix-Cred-Scheme"] = "token";
         w.headers["Ovix-Token"] = std::string(4097, 't');
       },
       DropReason::Malformed, "a malformed credential"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new message for each case, so that one case's change does not carry over into the next.
    Wire w;
    c.spoil(w);
    ovix_bus::WireEnvelope env;
    // No case expects Count, so the comparison below also shows that decodeWire set the reason
    // itself.
    DropReason reason = DropReason::Count;
    std::string why;
    EXPECT_EQ(w.decode(env, reason, why), nullptr);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(why, c.why);
  }
  // The size bound of the receiver.
  Wire w;
  // The bound covers the whole payload, header included, and is itself still allowed: 50 + 7 = 57
  // bytes pass with a bound of 57 and are refused with 56.
  ovix_bus::WireEnvelope env;
  DropReason reason = DropReason::Count;
  std::string why;
  EXPECT_NE(w.decode(env, reason, why, 57), nullptr);
  EXPECT_EQ(w.decode(env, reason, why, 56), nullptr);
  EXPECT_EQ(why, "larger than 56 bytes");
}

// ---- Settings and credentials ----

TEST(ReadBusSettings, ChecksEveryKeyAndNamesTheOneRefused) {
  // The cases with BUS_CA_FILE=etc/ca.pem need a file at that path under the install root. Its
  // content does not matter, as the reader is expected to check no more than that the file can be
  // used.
  fmtest::InstallRoot root;
  root.write("etc/ca.pem", "not checked here\n");
  // `ok` and `enabled` are separate answers. True and false mean that no bus is wanted and
  // messages stay in the process; false and true mean that a bus was asked for but its settings
  // are wrong, which a caller must not treat as "no bus". In the first case the bad BUS_DURABLE is
  // no error, because without BUS_URL the bus keys are not judged.
  struct Case {
    const char* name;
    const char* content;
    bool ok, enabled;
    std::string why;
  };
  const Case kCases[] = {
      {"no BUS_URL: in-process delivery", "PROC_ID=5\nBUS_DURABLE=maybe\n", true, false, ""},
      {"an empty BUS_URL is none", "BUS_URL=\n", true, false, ""},
      {"two servers", "BUS_URL=nats://a.example:4222, nats://[::1]:4223\n", true, true, ""},
      {"another scheme", "BUS_URL=http://a:1\n", false, true, "BUS_URL=http://a:1: http://a:1: not a nats:// or tls:// address"},
      {"a password in the address", "BUS_URL=nats://u:p@a:4222\n", false, true,
       "BUS_URL=nats://u:p@a:4222: nats://u:p@a:4222: a user or password does not belong in the address (use "
       "BUS_CREDENTIALS)"},
      {"a port out of range", "BUS_URL=nats://a:65536\n", false, true,
       "BUS_URL=nats://a:65536: nats://a:65536: the port is not 1..65535"},
      {"an empty server in the list", "BUS_URL=nats://a:1,,nats://b:2\n", false, true,
       "BUS_URL=nats://a:1,,nats://b:2: an empty server"},
      {"TLS without a CA", "BUS_URL=tls://a:4222\n", false, true,
       "BUS_URL=tls://a:4222: tls://a:4222 needs BUS_CA_FILE (the CA its certificate is checked against)"},
      {"TLS with a CA", "BUS_URL=tls://a:4222\nBUS_CA_FILE=etc/ca.pem\n", true, true, ""},
      // Any certificate of the CA would do unless its name is checked: the name must be known.
      {"TLS to several hosts", "BUS_URL=tls://a:4222,tls://b:4222\nBUS_CA_FILE=etc/ca.pem\n", false, true,
       "BUS_URL=tls://a:4222,tls://b:4222: several hosts with TLS: set BUS_TLS_SERVER_NAME to the name in the servers' "
       "certificates"},
      {"TLS to a numeric address", "BUS_URL=tls://127.0.0.1:4222\nBUS_CA_FILE=etc/ca.pem\n", false, true,
       "BUS_URL=tls://127.0.0.1:4222: a numeric address with TLS: set BUS_TLS_SERVER_NAME to the name in the servers' "
       "certificates"},
      {"TLS to several hosts with one name",
       "BUS_URL=tls://a:4222,tls://[::1]:4222\nBUS_CA_FILE=etc/ca.pem\nBUS_TLS_SERVER_NAME=bus.example\n", true, true, ""},
      {"a CA that is not there", "BUS_URL=tls://a:4222\nBUS_CA_FILE=/nonexistent/ca.pem\n", false, true,
       "BUS_CA_FILE=/nonexistent/ca.pem: No such file or directory"},
      {"durable neither on nor off", "BUS_URL=nats://a:1\nBUS_DURABLE=yes\n", false, true, "BUS_DURABLE=yes: not on or off"},
      {"too many replicas", "BUS_URL=nats://a:1\nBUS_REPLICAS=6\n", false, true, "BUS_REPLICAS=6: not a number 1..5"},
      {"a process id above 16 bits", "BUS_URL=nats://a:1\nPROC_ID=65536\n", false, true,
       "PROC_ID=65536: not a number 0..65535"},
      {"a prefix with a dot", "BUS_URL=nats://a:1\nBUS_PREFIX=fm.x\n", false, true,
       "BUS_PREFIX=fm.x: not 1-64 letters, digits, _ or -"},
      {"a certificate without its key", "BUS_URL=nats://a:1\nBUS_TLS_CERT=c.pem\n", false, true,
       "BUS_TLS_CERT and BUS_TLS_KEY go together"},
      {"a message bound below a header", "BUS_URL=nats://a:1\nBUS_MAX_MESSAGE_BYTES=49\n", false, true,
       "BUS_MAX_MESSAGE_BYTES=49: not a number 50..67108864"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case writes its settings to the same path, replacing those of the case before.
    const std::string file = root.write("etc/conf/settings.cfg", c.content);
    ovix_bus::BusSettings s;
    // Starts as the opposite of the expected value, so the test fails if the function leaves it
    // unset.
    bool enabled = !c.enabled;
    std::string why;
    EXPECT_EQ(ovix_bus::readBusSettings(file, s, enabled, why), c.ok);
    EXPECT_EQ(enabled, c.enabled);
    EXPECT_EQ(why, c.why);
  }
  // A file that is accepted, to check the values and not just the verdict. The blanks around the
  // comma must not end up in the addresses, and the numbers differ from one another so that a
  // mix-up between keys would show.
  const std::string file = root.write("etc/conf/settings.cfg",
                                      "BUS_URL=nats://a:1 , nats://b:2\nBUS_DURABLE=on\nBUS_REPLICAS=3\nBUS_QUEUE_MAX=7\n"
                                      "BUS_CREDENTIALS=etc/conf/bus.cred\nBUS_PREFIX=site-2\nBUS_ACK_WAIT_S=9\n");
  ovix_bus::BusSettings s;
  bool enabled = false;
  std::string why;
  ASSERT_TRUE(ovix_bus::readBusSettings(file, s, enabled, why)) << why;
  EXPECT_EQ(s.urls, (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
  EXPECT_TRUE(s.durable);
  EXPECT_EQ(s.replicas, 3);
  EXPECT_EQ(s.queueMax, 7u);
  EXPECT_EQ(s.credentialsFile, root.root() + "etc/conf/bus.cred");  // relative to the root
  EXPECT_EQ(s.prefix, "site-2");
  EXPECT_EQ(s.ackWaitSeconds, 9);
  EXPECT_EQ(s.sendTimeoutMs, 5000);  // a default
}

TEST(ReadCredentials, TakesAnOwnerOnlyFileOfOneForm) {
  fmtest::TempDir dir;
  // A freshly made key pair, since the reader checks that the seed is a real one and a made-up
  // text would be refused. The public half serves as the value that looks similar but must not be
  // accepted.
  std::string seed, pub;
  ASSERT_TRUE(ovix_bus::makeUserNKey(seed, pub));
  // Each message begins with the path of the file, which differs from run to run, so the table
  // holds the part after it.
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool ok;
    std::string why;  // after "<path>"
  };
  const Case kCases[] = {
      {"user and password", "# p17\nBUS_USER=p17\n BUS_PASSWORD = pass word \n", 0600, true, ""},
      {"an NKey seed", "BUS_NKEY_SEED=" + seed + "\n", 0400, true, ""},
      {"readable by the group", "BUS_USER=p17\nBUS_PASSWORD=x\n", 0640, false,
       " may be read by others (mode 640): chmod 600 it"},
      {"a misspelt key shows the key only", "BUS_USER=p17\nBUS_PASWORD=hunter2\n", 0600, false,
       ": line 2: unknown key BUS_PASWORD"},
      {"a line without a value", "BUS_USER\n", 0600, false, ": line 1 is no KEY=VALUE line"},
      {"both forms", "BUS_USER=p\nBUS_PASSWORD=x\nBUS_NKEY_SEED=" + seed + "\n", 0600, false,
       ": give either BUS_USER and BUS_PASSWORD or BUS_NKEY_SEED"},
      {"neither", "# empty\n", 0600, false, ": give either BUS_USER and BUS_PASSWORD or BUS_NKEY_SEED"},
      {"a user without a password", "BUS_USER=p\n", 0600, false, ": BUS_USER and BUS_PASSWORD go together"},
      {"a public key given as the seed", "BUS_NKEY_SEED=" + pub + "\n", 0600, false,
       ": BUS_NKEY_SEED is not a user seed (SU...)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("bus.cred", c.content);
    // The mode is set explicitly, so that the umask has no say in it. The file is removed at the
    // end of each turn: with mode 0400 its owner, unless root, could not open it again to write
    // the next case.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ovix_bus::Credentials cred;
    std::string why;
    EXPECT_EQ(ovix_bus::readCredentials(path, cred, why), c.ok);
    EXPECT_EQ(why, c.ok ? "" : path + c.why);
    // Checked in every case, though it matters for the misspelt key: the reader names the key and
    // the line but must not repeat the value, which could be a real password on its way into a
    // log.
    EXPECT_EQ(why.find("hunter2"), std::string::npos);
    ::unlink(path.c_str());
  }
  const std::string path = dir.write("bus.cred", "BUS_USER=p17\nBUS_PASSWORD= pass word \n");
  ::chmod(path.c_str(), 0600);
  ovix_bus::Credentials cred;
  std::string why;
  ASSERT_TRUE(ovix_bus::readCredentials(path, cred, why));
  EXPECT_EQ(cred.user, "p17");
  // Blanks around the value are cut off, and the one inside it stays.
  EXPECT_EQ(cred.password, "pass word");
  // A link to an owner-only file is not taken: it could point anywhere.
  const std::string link = dir.file("link.cred");
  // The target of the link has just been read without complaint, so the refusal can only come from
  // the link itself. The text expected is the system's own for ELOOP, the error open() gives for a
  // symbolic link under O_NOFOLLOW.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ovix_bus::readCredentials(link, cred, why));
  EXPECT_EQ(why, link + ": Too many levels of symbolic links");
}

TEST(UserNKey, SeedAndPublicKeyBelongTogether) {
  std::string seed, pub, again;
  ASSERT_TRUE(ovix_bus::makeUserNKey(seed, pub));
  // A seed has 58 characters and a public key 56, both from the base32 alphabet of A to Z and 2 to
  // 7. The leading letters tell them apart, so one pasted in place of the other can be noticed.
  EXPECT_TRUE(std::regex_match(seed, std::regex("SU[A-Z2-7]{56}"))) << seed;
  EXPECT_TRUE(std::regex_match(pub, std::regex("U[A-Z2-7]{55}"))) << pub;
  ASSERT_TRUE(ovix_bus::nkeyPublicFromSeed(seed, again));
  EXPECT_EQ(again, pub);
  std::string other, otherPub;
  ASSERT_TRUE(ovix_bus::makeUserNKey(other, otherPub));
  // Two calls must not give the same key, which a generator without real randomness would do.
  EXPECT_NE(other, seed);
  // One character changed: the checksum refuses it.
  std::string spoilt = seed;
  // The new character is A or B, both valid in base32, and the one chosen differs from what was
  // there. The text stays well-formed, so the alphabet check alone would let it through.
  spoilt[20] = spoilt[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(ovix_bus::nkeyPublicFromSeed(spoilt, again));
  // One character short, one too many, and a prefix in lower case: the seed is taken in its exact
  // form, without trimming or changing case.
  EXPECT_FALSE(ovix_bus::nkeyPublicFromSeed(seed.substr(0, 57), again));
  EXPECT_FALSE(ovix_bus::nkeyPublicFromSeed(seed + "A", again));
  EXPECT_FALSE(ovix_bus::nkeyPublicFromSeed("su" + seed.substr(2), again));
}

// ---- Counters ----

TEST(BusMetricsText, IsPrometheusTextThatPromtoolAccepts) {
  const std::string text = ovix_bus::busMetricsText();  // no bus here: every value 0
  // The series with a reason label must be there with 0 before anything has been dropped. A series
  // that first appeared with its first drop would have no earlier value to compare with, and a
  // rate over it would miss that drop.
  for (const char* line : {"fm_bus_messages_sent_total 0\n", "fm_bus_messages_dropped_total{reason=\"queue_full\"} 0\n",
                           "fm_bus_messages_dropped_total{reason=\"impostor\"} 0\n", "fm_bus_connected 0\n",
                           "# TYPE fm_bus_queue_waiting gauge\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // promtool reads the text from its standard input, and pclose() closes the pipe, which marks the
  // end of the text, and returns the exit status. The shell gives 127 if promtool is not
  // installed, so the test then fails instead of being skipped. Its own output is thrown away; on
  // failure the text itself is shown.
  std::FILE* p = ::popen("promtool check metrics >/dev/null 2>&1", "w");
  ASSERT_NE(p, nullptr);
  std::fwrite(text.data(), 1, text.size(), p);
  EXPECT_EQ(::pclose(p), 0) << text;
}

TEST(BusCollectable, GivesARegistryTheSameSeries) {
  // The two texts and the list below are taken one after the other, not in one step. They can be
  // compared because no bus runs in this process to change a value in between.
  const std::string ours = ovix_bus::busMetricsText();
  const std::string theirs = prometheus::TextSerializer().Serialize(ovix_bus::BusCollectable().Collect());
  // prometheus-cpp writes the same series with the same values (and help and type lines of its own).
  for (const ovix_bus::BusMetric& m : ovix_bus::busMetrics()) {
    // The name as it stands in the text, such as
    // fm_bus_messages_dropped_total{reason="queue_full"}, followed by a blank. The blank keeps a
    // series from matching a longer name that begins the same way, and the line end added below
    // keeps a value of 0 from matching 05 or 0.5.
    const std::string series =
        std::string(m.name) + (m.reason != nullptr ? std::string("{reason=\"") + m.reason + "\"}" : "") + " ";
    EXPECT_NE(ours.find(series + std::to_string(m.value) + "\n"), std::string::npos) << series;
    EXPECT_NE(theirs.find(series + std::to_string(m.value) + "\n"), std::string::npos) << series << theirs;
  }
}

}  // namespace
