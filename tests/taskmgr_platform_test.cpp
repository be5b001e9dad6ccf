// The task manager's pieces: command messages, the delivery queue and its mailboxes, what a
// received message tells of its sender, the registry of task managers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace {

using std::chrono::milliseconds;

// The size in new (dataSize) asks for that many data bytes behind the header. It must not exceed
// kMaxDataSize, since new then yields null and the next line would write through it. Tests pass
// ownership on with release().
std::unique_ptr<CmdMSG> makeMessage(unsigned short dst, uint32_t code, unsigned int dataSize = 8) {
  std::unique_ptr<CmdMSG> msg(new (dataSize) OvixCmdMSG);
  msg->dstProcId = dst;
  msg->cmdCode = code;
  return msg;
}

TEST(OvixCmdMSG, IsMadeZeroedWithTheCallersIdentity) {
  OvixSetProcIdentity(0x0102, 0x0304, 0x0506);
  std::unique_ptr<CmdMSG> msg(new (64) OvixCmdMSG);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->dataCapacity(), 64u);
  EXPECT_EQ(msg->srcProcId, 0x0102);
  EXPECT_EQ(msg->srcDeskId, 0x0304);
  EXPECT_EQ(msg->srcProcHandle, 0x0506);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(msg.get());
  // Walks the header and the 64 data bytes, skipping just the six bytes that hold the identity set
  // above, so a stray value in any other byte fails with its offset.
  for (std::size_t i = 0; i < OvixCmdMSG::kHeaderSize + 64; ++i) {
    if (i >= 8 && i < 10) continue;    // srcDeskId
    if (i >= 12 && i < 14) continue;   // srcProcHandle
    if (i >= 16 && i < 18) continue;   // srcProcId
    EXPECT_EQ(raw[i], 0) << i;
  }
  EXPECT_EQ(msg->data(), raw + 50);
  // The identity outlives this test, so it goes back to zeros for messages made later in the
  // process.
  OvixSetProcIdentity(0, 0, 0);
}

TEST(OvixCmdMSG, RefusesDataAreasAboveTheLimit) {
  // This operator new reports refusal by returning null instead of throwing, so callers have to
  // test the pointer.
  EXPECT_EQ(new (OvixCmdMSG::kMaxDataSize + 1) OvixCmdMSG, nullptr);
  std::unique_ptr<CmdMSG> edge(new (OvixCmdMSG::kMaxDataSize) OvixCmdMSG);
  ASSERT_NE(edge, nullptr);
  edge->data()[OvixCmdMSG::kMaxDataSize - 1] = 1;  // the whole area is there
}

TEST(OvixMsgSetSessionEndFlag, SetsAndClearsTheHeaderByte) {
  auto msg = makeMessage(1, 1);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(msg.get());
  const struct {
    int flag;
    // One message goes through all the rows, so each 0 has to undo the 1 before it. The 7 is
    // stored as 1: the byte holds a yes or no, not the number passed.
    unsigned char byte;
  } kCases[] = {{1, 1}, {0, 0}, {7, 1}, {0, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flag);
    OvixMsgSetSessionEndFlag(msg.get(), c.flag);
    EXPECT_EQ(raw[25], c.byte);
  }
}

TEST(OvixMsgGetToken, AnswersByOriginAndCredential) {
  struct Case {
    const char* name;
    bool send;            // passed through the delivery queue (a server process's message)
    const char* client;   // source address when marked as a client's request
    const char* scheme;
    const char* value;
    int result;
    const char* token;    // what the output holds afterwards
    const char* sip;
  };
  // Without a credential the origin decides: 0 for a message that went through the queue unmarked,
  // -1 for one never sent or marked as a client's. With one, a non-empty token gives 1 and another
  // scheme gives 2. Only result 1 replaces the output text.
  const Case kCases[] = {
      {"server process, no credential: credential domain", true, nullptr, nullptr, nullptr, 0, "old", ""},
      {"never sent, no credential", false, nullptr, nullptr, nullptr, -1, "old", ""},
      {"client without credential", false, "192.0.2.1", nullptr, nullptr, -1, "old", "192.0.2.1"},
      {"client sent on by a server process keeps its origin", true, "192.0.2.1", nullptr, nullptr, -1, "old", "192.0.2.1"},
      {"client with token", false, "2001:db8::1", OVIX_CRED_TOKEN, "abc", 1, "abc", "2001:db8::1"},
      {"server process with token", true, nullptr, OVIX_CRED_TOKEN, "abc", 1, "abc", ""},
      {"empty token", false, "192.0.2.1", OVIX_CRED_TOKEN, "", -1, "old", "192.0.2.1"},
      {"other scheme", false, "192.0.2.1", "basic", "abc", 2, "old", "192.0.2.1"},
  };
  // Opened before the loop because a message is queued only for an id that has a mailbox.
  OvixMailbox box(0x0400);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto msg = makeMessage(0x0400, 5);
    if (c.client != nullptr) OvixMsgMarkFromClient(msg.get(), c.client);
    if (c.scheme != nullptr) OvixMsgSetCredential(msg.get(), c.scheme, c.value);
    if (c.send) {
      // The client mark is already set at this point, so the fourth row shows that passing through
      // the queue does not turn a client's request into a server process's.
      OvixAppMgr::Instance()->OvixSendAsynMsgToMDP(msg.release());
      msg = box.Pop(milliseconds(0));
      ASSERT_NE(msg, nullptr);
    }
    // The starting text makes an untouched output visible; an empty string could not be told from
    // a cleared one.
    std::string token = "old";
    EXPECT_EQ(OvixMsgGetToken(token, msg.get()), c.result);
    EXPECT_EQ(token, c.token);
    EXPECT_EQ(OvixMsgGetSIP(msg.get()), c.sip);
  }
  std::string token = "old";
  EXPECT_EQ(OvixMsgGetToken(token, nullptr), -1);
  EXPECT_EQ(OvixMsgGetSIP(nullptr), "");
}

TEST(OvixOutSendMsg, QueuesForARegisteredReceiverOnly) {
  OvixAppMgr* app = OvixAppMgr::Instance();
  // release() has already given the message up, so the test no longer owns it even though the send
  // returns 0.
  EXPECT_EQ(app->OvixOutSendMsg(makeMessage(0x0410, 1).release(), 3), 0);  // nobody receives 0x0410
  EXPECT_EQ(app->OvixOutSendMsg(nullptr, 3), 0);
  OvixMailbox box(0x0410);
  // A second mailbox on an id in use stays closed and takes nothing; the two messages sent below
  // are both counted in the first one.
  OvixMailbox taken(0x0410);
  EXPECT_TRUE(box.IsOpen());
  EXPECT_FALSE(taken.IsOpen());
  EXPECT_EQ(taken.Pop(milliseconds(0)), nullptr);
  EXPECT_EQ(app->OvixOutSendMsg(makeMessage(0x0410, 1).release(), 3), 1);
  EXPECT_EQ(app->OvixOutSendMsg(makeMessage(0x0410, 2).release(), 3), 1);
  // Refused because 0x0411 has no mailbox, and so missing from the pending count of 2.
  EXPECT_EQ(app->OvixOutSendMsg(makeMessage(0x0411, 3).release(), 3), 0);
  EXPECT_EQ(box.Pending(), 2u);
  auto first = box.Pop(milliseconds(0));
  auto second = box.Pop(milliseconds(0));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->cmdCode, 1u);  // in the order sent
  EXPECT_EQ(second->cmdCode, 2u);
  EXPECT_EQ(box.Pop(milliseconds(20)), nullptr);
}

TEST(OvixMailbox, FreesWhatIsLeftAndReleasesItsId) {
  {
    OvixMailbox box(0x0420);
    OvixAppMgr::Instance()->OvixSendAsynMsgToMDP(makeMessage(0x0420, 1).release());
    EXPECT_EQ(box.Pending(), 1u);
  }  // the queued message is freed here (the leak checker sees it otherwise)
  // Can open only if the first mailbox gave the id back when it was destroyed; the count of 0
  // shows that its unread message was not passed on.
  OvixMailbox again(0x0420);
  EXPECT_TRUE(again.IsOpen());
  EXPECT_EQ(again.Pending(), 0u);
}

TEST(OvixMailbox, PopWaitsForSendersOnOtherThreads) {
  OvixMailbox box(0x0430);
  constexpr int kSenders = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s] {
      for (int i = 0; i < kEach; ++i) {
        // The code carries sender and sequence number: message 37 of sender 2 is 2037, split again
        // below into 2 and 37. kEach must stay at or below 1000, or the ranges of two senders
        // would overlap.
        OvixAppMgr::Instance()->OvixSendAsynMsgToMDP(makeMessage(0x0430, static_cast<uint32_t>(s * 1000 + i)).release());
      }
    });
  }
  // Starts at -1 so that sequence number 0 passes the first comparison.
  std::vector<int> lastOf(kSenders, -1);
  int received = 0;
  while (received < kSenders * kEach) {
    auto msg = box.Pop(milliseconds(5000));
    ASSERT_NE(msg, nullptr) << "after " << received;
    const int s = static_cast<int>(msg->cmdCode / 1000), i = static_cast<int>(msg->cmdCode % 1000);
    // Being strictly greater also rules out duplicates. Each sender has just 50 numbers, so 200
    // messages in rising order per sender mean that none was lost.
    EXPECT_GT(i, lastOf[s]);  // each sender's messages keep their order
    lastOf[s] = i;
    ++received;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(box.Pending(), 0u);
}

// Follows one manager through create, halt, rerun and remove. Each step depends on the one before:
// a halted manager moves from one lookup to the other as the same object, and a rerun moves it
// back.
TEST(TMRerunTaskMgr, RunsHaltedTaskManagersAgain) {
  OvixAppMgr* app = OvixAppMgr::Instance();
  OvixTaskMgr* mgr = app->CreateTaskMgr(200, "alarm");
  ASSERT_NE(mgr, nullptr);
  // The id alone decides; a different name does not make 200 available again.
  EXPECT_EQ(app->CreateTaskMgr(200, "again"), nullptr);
  EXPECT_EQ(mgr->GetID(), 200);
  EXPECT_EQ(mgr->GetName(), "alarm");
  EXPECT_EQ(app->FindTaskMgrByID(200), mgr);
  EXPECT_EQ(app->FindHaltTaskMgrByID(200), nullptr);
  EXPECT_EQ(app->TMRerunTaskMgr(mgr), 0);  // running: nothing to do
  EXPECT_EQ(app->HaltTaskMgr(200), 1);
  EXPECT_EQ(app->HaltTaskMgr(200), 0);
  EXPECT_TRUE(mgr->IsHalted());
  EXPECT_EQ(app->FindTaskMgrByID(200), nullptr);
  EXPECT_EQ(app->FindHaltTaskMgrByID(200), mgr);
  // Has the same id as the halted manager, yet is refused: a matching number is not enough to be
  // rerun.
  OvixTaskMgr stranger(200, "not registered");
  EXPECT_EQ(app->TMRerunTaskMgr(&stranger), 0);
  EXPECT_EQ(app->TMRerunTaskMgr(nullptr), 0);
  EXPECT_EQ(app->TMRerunTaskMgr(mgr), 1);
  EXPECT_FALSE(mgr->IsHalted());
  // Creation counts as the first run and the successful rerun as the second; the three refused
  // calls add nothing.
  EXPECT_EQ(mgr->GetRunCount(), 2u);
  EXPECT_EQ(app->FindTaskMgrByID(200), mgr);
  // The registry is shared by the whole process, so removal also frees id 200 for other tests. mgr
  // is not used after this.
  app->RemoveTaskMgr(200);
  EXPECT_EQ(app->FindTaskMgrByID(200), nullptr);
  EXPECT_EQ(app->FindHaltTaskMgrByID(200), nullptr);
}

}  // namespace
