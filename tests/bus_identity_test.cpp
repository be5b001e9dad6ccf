// The calling process's identity: from PROC_ID, DESK_ID and PROC_HANDLE of the settings, read once
// at the first use, or, without PROC_ID, from the first mailbox the process opens. Each test runs
// in a process of its own with the install root its CTest entry names (tests/cmake/bus_identity_test.cmake).
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace {

TEST(ProcessIdentity, ComesFromTheSettings) {
  EXPECT_EQ(OvixGetProcId(), 321);
  EXPECT_EQ(OvixGetDeskId(), 7);
  EXPECT_EQ(OvixGetProcHandle(), 99);
  OvixMailbox box(55);  // the settings name the process: a mailbox changes nothing
  EXPECT_EQ(OvixGetProcId(), 321);
  std::unique_ptr<CmdMSG> msg(new (0) OvixCmdMSG);
  EXPECT_EQ(msg->srcProcId, 321);
  EXPECT_EQ(msg->srcDeskId, 7);
  EXPECT_EQ(msg->srcProcHandle, 99);
  OvixSetProcIdentity(1, 2, 3);  // and an explicit identity overrides the settings
  EXPECT_EQ(OvixGetProcId(), 1);
  EXPECT_EQ(OvixGetProcHandle(), 3);
}

TEST(ProcessIdentity, ComesFromTheFirstMailboxWithoutProcId) {
  EXPECT_EQ(OvixGetProcId(), 0);
  EXPECT_EQ(OvixGetDeskId(), 7);
  EXPECT_EQ(OvixGetProcHandle(), static_cast<unsigned short>(::getpid() & 0xFFFF));
  {
    OvixMailbox first(55);
    EXPECT_EQ(OvixGetProcId(), 55);
    OvixMailbox second(56);
    EXPECT_EQ(OvixGetProcId(), 55);
  }
  OvixMailbox later(57);
  EXPECT_EQ(OvixGetProcId(), 55);
}

}  // namespace
