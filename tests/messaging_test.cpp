// Messaging and request checks: the sending family's headers as delivered, the legality checks
// of requests with their log lines, task managers by identifier.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/access_check.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"
#include "test_support.h"

namespace {

// All six bytes of these ids differ, so a header field that is swapped with another or written in
// the wrong byte order cannot match by accident.
constexpr unsigned short kProcId = 0x1234, kDeskId = 0x0A0B, kProcHandle = 0x0C0D;
// Results of the refusing sends. They differ from one another and from 1, the result of an
// accepted send, so a test can tell which check stopped the call.
constexpr int kNoMessage = 0x8FFFFFD, kBadKind = 0x8FFFFFE, kNullData = 0x8FFFFF8;

// A little-endian unsigned field of the message as it lies in memory.
uint32_t field(const CmdMSG& msg, std::size_t offset, std::size_t width) {
  // Reading raw bytes instead of named members makes the tests fail if a member moves. The caller
  // must keep offset plus width inside the allocated message, and width at 4 or less, or the upper
  // bytes are shifted out of v.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&msg) + offset;
  uint32_t v = 0;
  // Goes from the highest byte down: bytes 34 12 with width 2 give 0x12 first, then 0x12 << 8 |
  // 0x34 = 0x1234. The test comes before the decrement, so the unsigned i never wraps inside the
  // body.
  for (std::size_t i = width; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// Gives the process a known identity for each test. The sends take no such arguments, yet their
// headers carry these values at offsets 8, 12 and 16, so the identity has to be set before the
// first send.
class MessageFamily : public ::testing::Test {
protected:
  void SetUp() override { OvixSetProcIdentity(kProcId, kDeskId, kProcHandle); }
  // The identity is process-wide, so it is zeroed here to keep it from reaching tests outside this
  // fixture.
  void TearDown() override { OvixSetProcIdentity(0, 0, 0); }
};

// Runs `send` with a mailbox open for `dst` and returns what arrived there (null if nothing).
std::unique_ptr<CmdMSG> sendTo(unsigned short dst, const std::function<int()>& send, int& result) {
  // The mailbox has to be open before send() runs. A message with no open mailbox for its
  // destination is freed and counted as undelivered, and there would be nothing to pop.
  OvixMailbox box(dst);
  EXPECT_TRUE(box.IsOpen());
  result = send();
  // A wait of zero works only because the message is already queued when send() returns.
  auto msg = box.Pop(std::chrono::milliseconds(0));
  // Together with the pop above, this proves that one call delivers one message at most.
  EXPECT_EQ(box.Pending(), 0u);
  return msg;
}

TEST_F(MessageFamily, WritesEachMembersHeaderAtItsOffsets) {
  char data[] = {'a', 'b', 'c', 'd', 'e'};
  // Each row pairs a call with the header it must produce. The expected numbers are those after
  // narrowing to the field's width, so an argument of 0x1FE for a one-byte field is expected as
  // 0xFE.
  struct Case {
    const char* name;
    std::function<int()> send;
    // Holds the id after the cut to 16 bits: the row that passes 0x10301 has to listen on 0x0301,
    // because that is where the message goes.
    unsigned short dst;  // dstProcId, where the message is received
    uint32_t kind, dstDeskId, dstProcHandle, cmdCode, sendMode, sendTarget, dataLen, optA, optB;
    // Equals dataLen plus 48 in each row. Kinds 10 and 11 add two bytes to the five sent, giving 7
    // + 48 = 55, while kind 0 adds none, giving 5 + 48 = 53.
    uint32_t dataSize;   // data area as allocated
    uint32_t sessionEnd;
  };
  // The members take their arguments in different orders; SendMsgBC, for one, has the command code
  // before the destination id, and SendMsgNBC's first form the reverse. Distinct values within a
  // row reveal a mix-up. The lambdas hold data by reference and run only in the loop below, while
  // the array is alive.
  const Case kCases[] = {
      {"SendNBCMsgToOther kind 10; wide dstProcId and optB cut",
       [&] { return DalvTools::SendNBCMsgToOther(data, 5, 0x1F2E, 7, 0x10301, 0x0506, 0x1FE, 0x0809, 10); },
       0x0301, 10, 0, 0x0506, 0x1F2E, 7, 0x0809, 7, 1, 0xFE, 55, 0},
      {"SendNBCMsgToOther kind 0",
       [&] { return DalvTools::SendNBCMsgToOther(data, 5, 0x1F2E, 7, 0x0302, 0x0506, 0x33, 0x0809, 0); },
       0x0302, 0, 0, 0x0506, 0x1F2E, 7, 0x0809, 5, 1, 0x33, 53, 0},
      {"SendSeverMsgBC: broadcast, handle 0",
       [&] { return DalvTools::SendSeverMsgBC(data, 5, 0x0303, 0x144, 0x2A2B, 99, 10, 0x0A0A); },
       0x0303, 10, 0, 0, 0x2A2B, 1, 0x0A0A, 7, 1, 0x44, 55, 0},
      {"SendMsgBC kind 10",
       [&] { return DalvTools::SendMsgBC(data, 5, 0x3A3B, 0x0304, 10); },
       0x0304, 10, 0, 0, 0x3A3B, 1, 0, 7, 1, 2, 55, 0},
      {"SendMsgNBC first form, 32-bit command code",
       [&] { return DalvTools::SendMsgNBC(data, 5, 0x0305, 0x0607, 0x11223344u, 4, 0, 0x0B0C); },
       0x0305, 0, 0, 0x0607, 0x11223344u, 4, 0x0B0C, 5, 1, 2, 53, 0},
      {"SendMsgBCEx: kind 11 to desk 1",
       [&] { return DalvTools::SendMsgBCEx(data, 5, 0x4A4B, 0x0306); },
       0x0306, 11, 1, 0, 0x4A4B, 1, 0, 7, 1, 2, 55, 0},
      {"SendMsgNBCEx: optA 0, session end, wide values cut",
       [&] { return DalvTools::SendMsgNBCEx(data, 5, 0x55667788u, 3, 0x20307, 0x1AB, 0x10077, 0x30044, true); },
       0x0307, 11, 0, 0x0044, 0x55667788u, 3, 0x0077, 7, 0, 0xAB, 55, 1},
      {"SendMsgNBCEx without session end",
       [&] { return DalvTools::SendMsgNBCEx(data, 5, 9, 3, 0x0308, 4, 5, 6, false); },
       0x0308, 11, 0, 6, 9, 3, 5, 7, 0, 4, 55, 0},
      {"SendMsgNBC second form, send target 0: mode 6",
       [&] { return DalvTools::SendMsgNBC(0x0309, 0x0708, 0xC1, 0x99AABBCCu, data, 5, 0); },
       0x0309, 10, 0, 0x0708, 0x99AABBCCu, 6, 0, 7, 1, 0xC1, 55, 0},
      {"SendMsgNBC second form, send target 9: mode 7",
       [&] { return DalvTools::SendMsgNBC(0x030A, 0x0708, 0xC2, 17, data, 5, 9); },
       0x030A, 10, 0, 0x0708, 17, 7, 9, 7, 1, 0xC2, 55, 0},
      {"SendMsgRecover: kind 11, mode 6, target written",
       [&] { return DalvTools::SendMsgRecover(0x030B, 0x0809, 0xD3, 0x5A5B, data, 5, 0x0E0F); },
       0x030B, 11, 0, 0x0809, 0x5A5B, 6, 0x0E0F, 7, 1, 0xD3, 55, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int result = 0;
    auto msg = sendTo(c.dst, c.send, result);
    EXPECT_EQ(result, 1);
    // Must be an ASSERT, since the lines below dereference the message. A failure ends the whole
    // test, not just this row.
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(field(*msg, 0, 1), c.kind);
    EXPECT_EQ(field(*msg, 4, 4), 0u);  // clientIP
    EXPECT_EQ(field(*msg, 8, 2), kDeskId);
    EXPECT_EQ(field(*msg, 10, 2), c.dstDeskId);
    EXPECT_EQ(field(*msg, 12, 2), kProcHandle);
    EXPECT_EQ(field(*msg, 14, 2), c.dstProcHandle);
    EXPECT_EQ(field(*msg, 16, 2), kProcId);
    EXPECT_EQ(field(*msg, 18, 2), c.dst);
    EXPECT_EQ(field(*msg, 20, 4), c.cmdCode);
    EXPECT_EQ(field(*msg, 24, 1), c.sendMode);
    EXPECT_EQ(field(*msg, 25, 1), c.sessionEnd);
    EXPECT_EQ(field(*msg, 38, 2), 0u);  // syncMark
    EXPECT_EQ(field(*msg, 40, 2), c.sendTarget);
    EXPECT_EQ(field(*msg, 44, 4), c.dataLen);
    EXPECT_EQ(field(*msg, 48, 1), c.optA);
    EXPECT_EQ(field(*msg, 49, 1), c.optB);
    EXPECT_EQ(std::memcmp(msg->data(), data, 5), 0);
    EXPECT_EQ(msg->dataCapacity(), c.dataSize);
    // Bytes no member writes stay as made: zero.
    for (std::size_t off : {1u, 2u, 3u, 26u, 30u, 37u, 42u, 43u}) EXPECT_EQ(field(*msg, off, 1), 0u) << off;
    // Kinds 10 and 11 declare two bytes past the data; they are reserved, not written.
    if (c.kind != 0) {
      // The data begins at offset 50 and is five bytes long, so the two reserved bytes lie at 55
      // and 56. dataLen counts them, which is why it is 7.
      EXPECT_EQ(field(*msg, 55, 2), 0u);
    }
    EXPECT_EQ(OvixMsgGetOrigin(msg.get()), OVIX_ORIGIN_SERVER);
  }
}

TEST_F(MessageFamily, KindZeroWithoutDataSendsAnEmptyMessage) {
  int result = 0;
  // Null data is accepted by this member, and kind 0 reserves no extra bytes, so dataLen stays 0
  // and only the constant 48 bytes of the data area remain.
  auto msg = sendTo(0x0310, [] { return DalvTools::SendMsgBC(nullptr, 0, 1, 0x0310, 0); }, result);
  EXPECT_EQ(result, 1);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->dataLen, 0u);
  EXPECT_EQ(msg->dataCapacity(), 48u);
}

TEST_F(MessageFamily, RefusesBeforeMakingAMessage) {
  char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    std::function<int()> send;
    int result;
    std::vector<std::string> log;
  };
  // In the wrapping row the length is 4294967285. Adding 2 reserved bytes and 48 more gives
  // 4294967335, which is 39 in 32 bits, so an unchecked sum would allocate a tiny area for a huge
  // copy. In the last row the length equals the limit itself, and the added bytes push the area
  // over it.
  const Case kCases[] = {
      {"null data refused by SendNBCMsgToOther, logged",
       [] { return DalvTools::SendNBCMsgToOther(nullptr, 0, 1, 1, 0x0320, 0, 0, 0, 10); },
       kNullData, {"SendNBCMsgToOther  fail, NULL == pData!"}},
      {"null data is tested before the kind",
       [] { return DalvTools::SendNBCMsgToOther(nullptr, 4, 1, 1, 0x0320, 0, 0, 0, 5); },
       kNullData, {"SendNBCMsgToOther  fail, NULL == pData!"}},
      {"kind 5 to SendMsgNBC", [&] { return DalvTools::SendMsgNBC(data, 8, 0x0320, 0, 1, 6, 5, 0); }, kBadKind, {}},
      {"kind 11 is not a caller's kind", [&] { return DalvTools::SendMsgBC(data, 8, 1, 0x0320, 11); }, kBadKind, {}},
      {"kind 1 to SendSeverMsgBC", [&] { return DalvTools::SendSeverMsgBC(data, 8, 0x0320, 0, 1, 0, 1, 0); }, kBadKind, {}},
      {"kind 255 to SendNBCMsgToOther",
       [&] { return DalvTools::SendNBCMsgToOther(data, 8, 1, 1, 0x0320, 0, 0, 0, 255); }, kBadKind, {}},
      // A negative or oversized length would copy past the data area; no message is made.
      {"negative length", [&] { return DalvTools::SendMsgBCEx(data, -1, 1, 0x0320); }, kNoMessage, {}},
      {"length whose data size wraps 32 bits",
       [&] { return DalvTools::SendNBCMsgToOther(data, UINT_MAX - 10, 1, 1, 0x0320, 0, 0, 0, 10); }, kNoMessage, {}},
      {"data area above the task manager's limit",
       [&] { return DalvTools::SendMsgRecover(0x0320, 0, 0, 1, data, static_cast<int>(OvixCmdMSG::kMaxDataSize), 0); },
       kNoMessage, {}},
  };
  // Every row addresses 0x0320, so a message sent despite the refusal would show up as pending
  // here. One sent to any other id would raise the undelivered count instead.
  OvixMailbox box(0x0320);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row keeps the lines of earlier rows out of the comparison.
    fmtest::LogCapture log;
    // The count belongs to the shared manager and keeps growing across tests, so only the change
    // around the call means anything.
    const std::size_t undelivered = OvixAppMgr::Instance()->UndeliveredCount();
    EXPECT_EQ(c.send(), c.result);
    EXPECT_EQ(log.texts(), c.log);
    EXPECT_EQ(box.Pending(), 0u);
    EXPECT_EQ(OvixAppMgr::Instance()->UndeliveredCount(), undelivered);
  }
}

TEST_F(MessageFamily, OtherMembersSendNullDataWithAZeroedArea) {
  fmtest::LogCapture log;
  int result = 0;
  // Unlike SendNBCMsgToOther, this member takes a null pointer with a nonzero length. The message
  // still declares 4 + 2 = 6 bytes, and the four data bytes stay zero because nothing is copied.
  auto msg = sendTo(0x0330, [] { return DalvTools::SendMsgBC(nullptr, 4, 1, 0x0330, 10); }, result);
  EXPECT_EQ(result, 1);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->dataLen, 6u);
  EXPECT_EQ(field(*msg, 50, 4), 0u);
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(MessageFamily, SendsWithNoReceiverAreFreedAndCounted) {
  char data[4] = {1, 2, 3, 4};
  // Read first because earlier tests may already have raised the count.
  const std::size_t before = OvixAppMgr::Instance()->UndeliveredCount();
  EXPECT_EQ(DalvTools::SendMsgBC(data, 4, 1, 0x0340, 10), 1);  // asynchronous: no result from delivery
  EXPECT_EQ(OvixAppMgr::Instance()->UndeliveredCount(), before + 1);
}

// ---- Request legality ----

constexpr uint32_t kCode = 77;
// A fixed starting time for the replaced clock, so that token expiry can be tested to the exact
// second.
constexpr int64_t kNow = 1800000000;

// A client's request as the receiving side of outside connections records it.
std::unique_ptr<CmdMSG> clientRequest(const std::string& source, const std::string& scheme, const std::string& value) {
  std::unique_ptr<CmdMSG> msg(new (16) OvixCmdMSG);
  msg->cmdCode = kCode;
  OvixMsgMarkFromClient(msg.get(), source);
  // An empty scheme leaves the message with no credential at all, which the lookup reports as -1
  // for an outside client.
  if (!scheme.empty()) OvixMsgSetCredential(msg.get(), scheme, value);
  return msg;
}

// A request of one of the server's own processes, as delivered.
std::unique_ptr<CmdMSG> serverRequest(const std::string& token) {
  // Opened before the send so that the message lands here and is not freed as undelivered.
  OvixMailbox box(0x0350);
  std::unique_ptr<CmdMSG> sent(new (16) OvixCmdMSG);
  sent->cmdCode = kCode;
  sent->dstProcId = 0x0350;
  // Only the token is attached and no source address is recorded. A valid token sent this way
  // therefore passes the token check and fails at the address step.
  if (!token.empty()) OvixMsgSetCredential(sent.get(), OVIX_CRED_TOKEN, token);
  // release() hands the message over to the manager. The caller gets it back through the mailbox,
  // with ownership in the returned pointer.
  OvixAppMgr::Instance()->OvixSendAsynMsgToMDP(sent.release());
  return box.Pop(std::chrono::milliseconds(0));
}

// Replaces the token service's clock with m_now and issues two tokens that differ in lifetime and
// admitted addresses. Tests advance time by assigning m_now; nothing here waits.
class RequestChecks : public ::testing::Test {
protected:
  void SetUp() override {
    // Installed before the tokens are issued so that their lifetimes count from kNow. The lambda
    // holds this, so TearDown has to remove it before the fixture is destroyed.
    ovix_access::setClock([this] { return m_now; });
    m_token = ovix_access::tokenService().issue("operator1", 600, {"10.20.0.0/16", "2001:db8:5::/48"});
    m_shortToken = ovix_access::tokenService().issue("operator2", 60, {"10.20.0.0/16"});
    // The tests rely on this length: the unknown token is built with the same 96 characters, and
    // the log test cuts tokens at position 32. A failed ASSERT in SetUp skips the test body.
    ASSERT_EQ(m_token.size(), 96u);
    ASSERT_EQ(m_shortToken.size(), 96u);
  }
  void TearDown() override {
    // Expiry goes by user, so this also covers further tokens that a test issued to operator1.
    ovix_access::tokenService().expireUser("operator1");
    ovix_access::tokenService().expireUser("operator2");
    ovix_access::setClock(nullptr);
  }
  int64_t m_now = kNow;
  std::string m_token, m_shortToken;
};

struct LogLine {
  char level;
  std::string text;
  // EXPECT_EQ on vectors of LogLine compares elements with this operator.
  bool operator==(const LogLine& o) const { return level == o.level && text == o.text; }
};

std::vector<LogLine> linesOf(const fmtest::LogCapture& log) {
  std::vector<LogLine> out;
  for (const auto& c : log.calls()) out.push_back({c.level, c.text});
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in LogLine's namespace. The
// level is cast to int because a char of value 3 would print as an unreadable control character.
void PrintTo(const LogLine& l, std::ostream* os) { *os << int(l.level) << ":" << l.text; }

TEST_F(RequestChecks, DecideInOrderWithTheirLogLines) {
  // The log lines reveal how far a check got: the token line comes first, and the address lines
  // follow only when iRet is 0.
  const std::string kValid = "request have Token to check, code: 77, iRet: 0.";
  const std::string kInvalid = "request have Token to check, code: 77, iRet: 76541952.";
  const std::string kCheckFailed = "checkTokenAndIPConsistent check failed, CmdCode: 77.";
  struct Case {
    const char* name;
    std::function<std::unique_ptr<CmdMSG>()> make;
    // Counted from the moment of issue. With the 60-second token, a step of 59 is still valid and
    // a step of 60 is already expired.
    int64_t clockStep;  // seconds the clock moves on before the check
    int legal;
    std::vector<LogLine> legalLog;
    // Is 1 only for a lookup result of 0, a server process without a token. A valid token gives 1
    // as its lookup result and is still refused here, though isLegalMsgToken accepts it.
    int fromDomain;
    LogLine domainLog;
  };
  const Case kCases[] = {
      {"server process without token: lookup 0",
       [] { return serverRequest(""); }, 0,
       1, {{3, "request is from credential Domain, code 77"}},
       1, {3, "Server Request from credential domain!, code 77"}},
      {"valid token from an admitted IPv4 address: lookup 1",
       [&] { return clientRequest("10.20.3.4", OVIX_CRED_TOKEN, m_token); }, 0,
       1, {{3, kValid}},
       0, {1, "Illegal Request, ret is 1, rejected!, code 77"}},
      {"valid token from an admitted IPv6 address",
       [&] { return clientRequest("2001:db8:5:1::9", OVIX_CRED_TOKEN, m_token); }, 0,
       1, {{3, kValid}},
       0, {1, "Illegal Request, ret is 1, rejected!, code 77"}},
      {"unknown token",
       [&] { return clientRequest("10.20.3.4", OVIX_CRED_TOKEN, std::string(96, 'a')); }, 0,
       0, {{3, kInvalid}, {3, "isValidToken false"}},
       0, {1, "Illegal Request, ret is 1, rejected!, code 77"}},
      {"token altered in its last character",
       [&] { std::string t = m_token; t.back() = t.back() == '0' ? '1' : '0';
             // The copy always differs from the issued token in exactly one character: a final '0'
             // became '1', and anything else became '0'.
             return clientRequest("10.20.3.4", OVIX_CRED_TOKEN, t); }, 0,
       0, {{3, kInvalid}, {3, "isValidToken false"}},
       0, {1, "Illegal Request, ret is 1, rejected!, code 77"}},
      {"expired token: its lifetime has just run out",
       [&] { return clientRequest("10.20.3.4", OVIX_CRED_TOKEN, m_shortToken); }, 60,
       0, {{3, kInvalid}, {3, "isValidToken false"}},
       0, {1, "Illegal Request, ret is 1, rejected!, code 77"}},
      {"token one second before expiry is still valid",
       [&] { return clientRequest("10.20.3.4", OVIX_CRED_TOKEN, m_shortToken); }, 59,
       1, {{3, kValid}},
       0, {1, "Illegal Request, ret is 1, rejected!, code 77"}},
      {"valid token, no source address",
       [&] { return serverRequest(m_token); }, 0,
       0, {{3, kValid}, {1, "DalvTools::checkTokenAndIPConsistent :OvixMsgGetIP failed, CmdCode 77"}, {1, kCheckFailed}},
       0, {1, "Illegal Request, ret is 1, rejected!, code 77"}},
      {"valid token from an address outside its list",
       [&] { return clientRequest("10.21.0.1", OVIX_CRED_TOKEN, m_token); }, 0,
       0, {{3, kValid}, {1, "DalvTools::checkTokenAndIPConsistent match IP failed!"}, {1, kCheckFailed}},
       0, {1, "Illegal Request, ret is 1, rejected!, code 77"}},
      {"outside client without token: lookup -1",
       [] { return clientRequest("10.20.3.4", "", ""); }, 0,
       0, {{3, "OvixMsgGetToken failed rejected this request, code 77"}},
       0, {1, "Illegal Request, ret is -1, rejected!, code 77"}},
      {"unsupported credential scheme: lookup 2",
       [&] { return clientRequest("10.20.3.4", "basic", m_token); }, 0,
       0, {{3, "OvixMsgGetToken failed unsupported retValue, code: 77, iRet: 2."}},
       0, {1, "Illegal Request, ret is 2, rejected!, code 77"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Undoes the step of the previous row; without this, the row after the expired one would start
    // 60 seconds late.
    m_now = kNow;
    auto msg = c.make();
    ASSERT_NE(msg, nullptr);
    m_now = kNow + c.clockStep;
    {
      // Each check gets its own capture in its own scope, so the expected lists hold the lines of
      // one function only.
      fmtest::LogCapture log;
      EXPECT_EQ(DalvTools::isLegalMsgToken(msg.get()), c.legal);
      EXPECT_EQ(linesOf(log), c.legalLog);
    }
    {
      fmtest::LogCapture log;
      // Runs on the same message as the check before, so the expected lookup result also shows
      // that the first check left the credential in place.
      EXPECT_EQ(DalvTools::isReqFromCredentialDomain(msg.get()), c.fromDomain);
      EXPECT_EQ(linesOf(log), std::vector<LogLine>{c.domainLog});
    }
  }
}

TEST_F(RequestChecks, NullMessageIsRejected) {
  fmtest::LogCapture log;
  EXPECT_EQ(DalvTools::isLegalMsgToken(nullptr), 0);
  EXPECT_EQ(DalvTools::isReqFromCredentialDomain(nullptr), 0);
  EXPECT_FALSE(DalvTools::checkTokenAndIPConsistent(m_token, nullptr));
  // The three calls log one line each, in call order, and report command code 0 because there is
  // no message to read it from.
  EXPECT_EQ(linesOf(log), (std::vector<LogLine>{
                              {3, "OvixMsgGetToken failed rejected this request, code 0"},
                              {1, "Illegal Request, ret is -1, rejected!, code 0"},
                              {1, "DalvTools::checkTokenAndIPConsistent :OvixMsgGetIP failed, CmdCode 0"}}));
}

TEST_F(RequestChecks, TokenValidForOneAddressIsRefusedFromAnother) {
  const std::string hostToken = ovix_access::tokenService().issue("operator1", 600, {"192.0.2.10"});
  ASSERT_FALSE(hostToken.empty());
  const struct {
    const char* source;
    bool admitted;
  } kCases[] = {
      {"192.0.2.10", true},
      {"::ffff:192.0.2.10", true},  // the same host as a dual-stack socket reports it
      {"192.0.2.11", false},
      {"192.0.2.1", false},
      {"10.20.3.4", false},         // admitted for the other token, not this one
      {"2001:db8:5::1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    auto msg = clientRequest(c.source, OVIX_CRED_TOKEN, hostToken);
    EXPECT_EQ(DalvTools::checkTokenAndIPConsistent(hostToken, msg.get()), c.admitted);
    EXPECT_EQ(DalvTools::isLegalMsgToken(msg.get()), c.admitted ? 1 : 0);
  }
}

TEST_F(RequestChecks, TokenNeverAppearsInTheLog) {
  fmtest::LogCapture log;
  fmtest::TraceCapture trace;
  // One address that both tokens admit, one that neither does, and an empty one, so that the
  // accepting and the refusing paths both get to write their log lines.
  const std::vector<std::string> sources = {"10.20.3.4", "10.99.0.1", ""};
  for (const std::string& token : {m_token, m_shortToken}) {
    for (const std::string& source : sources) {
      auto msg = clientRequest(source, OVIX_CRED_TOKEN, token);
      DalvTools::isLegalMsgToken(msg.get());
      DalvTools::isReqFromCredentialDomain(msg.get());
      DalvTools::checkTokenAndIPConsistent(token, msg.get());
      msg = clientRequest(source, "basic", token);
      DalvTools::isLegalMsgToken(msg.get());
    }
    // Takes effect for the second pass: 100 seconds exceed the 60 of m_shortToken but not the 600
    // of m_token.
    m_now = kNow + 100;  // the short token expired: its refusal must not show it either
  }
  // Without this, an empty log would let the search below pass without checking anything.
  ASSERT_FALSE(log.calls().empty());
  for (const auto& call : log.calls()) {
    for (const std::string& token : {m_token, m_shortToken}) {
      // Neither the whole token nor either of its halves.
      EXPECT_EQ(call.text.find(token.substr(0, 32)), std::string::npos) << call.text;
      // Covers the remaining 64 of the 96 characters. Searching for the two pieces separately also
      // catches a line that holds only one of them.
      EXPECT_EQ(call.text.find(token.substr(32)), std::string::npos) << call.text;
    }
  }
  for (const auto& t : trace.calls()) {
    EXPECT_EQ(t.body.find(m_token.substr(0, 32)), std::string::npos);
  }
}

// ---- Task managers ----

TEST(GetTaskMgrByID, FindsRunningRerunsHaltedAndReportsNone) {
  OvixAppMgr* app = OvixAppMgr::Instance();
  struct Case {
    const char* name;
    int id;
    bool create, halt;
    // Filled only when the first lookup finds no running manager, which is the case for a halted
    // one as well as for one that was never created.
    std::vector<std::string> lineHeads;  // texts before the final "is:" line
  };
  const Case kCases[] = {
      {"running: one line, no restart", 21, true, false, {}},
      {"halted: rerun and returned", 22, true, true, {"DalvTools::GetTaskMgrByID not found the taskmgrID:22 in Appmgr"}},
      {"nowhere: null", 23, false, false, {"DalvTools::GetTaskMgrByID not found the taskmgrID:23 in Appmgr"}},
      {"300 is looked up as 44", 300, true, true, {"DalvTools::GetTaskMgrByID not found the taskmgrID:300 in Appmgr"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Managers are keyed by one byte, so 300 becomes 300 - 256 = 44. The log lines still show the
    // full 300, which is why c.id is used for the texts and key for the manager calls.
    const unsigned char key = static_cast<unsigned char>(c.id);
    OvixTaskMgr* made = c.create ? app->CreateTaskMgr(key, "task") : nullptr;
    if (c.create) {
      ASSERT_NE(made, nullptr);
    }
    if (c.halt) {
      ASSERT_EQ(app->HaltTaskMgr(key), 1);
    }
    fmtest::LogCapture log;
    OvixTaskMgr* got = DalvTools::GetTaskMgrByID(c.id);
    // Expects the very object created above, not a replacement, and null for the row that creates
    // none.
    EXPECT_EQ(got, made);
    std::vector<std::string> expected = c.lineHeads;
    char last[128];
    // The pointer is cut to int for the expected text, so on a 64-bit platform only its low 32
    // bits appear. A null pointer prints as 0.
    std::snprintf(last, sizeof last, "DalvTools::GetTaskMgrByID taskmgrID:%d is:%d", c.id,
                  static_cast<int>(reinterpret_cast<intptr_t>(made)));
    expected.push_back(last);
    EXPECT_EQ(log.texts(3), expected);
    // The line above compares level 3 only; equal totals prove that nothing was logged at another
    // level.
    EXPECT_EQ(log.texts().size(), expected.size());
    if (made != nullptr) {
      EXPECT_FALSE(made->IsHalted());
      // Creation counts as the first run, so a halted manager that was started again shows 2 and
      // one that kept running shows 1.
      EXPECT_EQ(made->GetRunCount(), c.halt ? 2u : 1u);
      EXPECT_EQ(app->FindTaskMgrByID(key), made);
    }
    // The manager list is shared by the whole process, so each id is cleared for later tests. This
    // also runs for id 23, which was never created.
    app->RemoveTaskMgr(key);
  }
}

}  // namespace
