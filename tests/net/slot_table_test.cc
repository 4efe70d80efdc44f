// The slot table of the notification window, without opening sockets.
#include "socket_helpers.h"

namespace {

class SlotTableTest : public NetTest {
 protected:
  SlotTableTest() : window(&data) {}
  // Fills slots until `used` are taken; returns the indices given.
  std::vector<int32_t> Fill(int32_t used) {
    std::vector<int32_t> given;
    while (window.usedSlots < used) {
      int32_t index = -1;
      if (!window.AddSocket(&object, index)) break;
      given.push_back(index);
    }
    return given;
  }

  SocketThreadData data;
  CAsyncSocketExHelperWindow window;
  CAsyncSocketEx object;  // stands in for every socket; never notified
};

TEST_F(SlotTableTest, GrowsBy512WhenTenEntriesAreLeft) {
  EXPECT_EQ(window.slotCapacity, 512);
  Fill(502);
  EXPECT_EQ(window.slotCapacity, 512);
  int32_t index = -1;
  ASSERT_TRUE(window.AddSocket(&object, index));
  EXPECT_EQ(window.slotCapacity, 1024);
  EXPECT_EQ(index, 502);  // entries keep their indices
  EXPECT_EQ(window.slots[0], &object);
  EXPECT_EQ(window.slots[1023], nullptr);
}

TEST_F(SlotTableTest, AnIndexAlreadyGivenIsKept) {
  int32_t index = 7;
  EXPECT_TRUE(window.AddSocket(&object, index));
  EXPECT_EQ(index, 7);
  EXPECT_EQ(window.usedSlots, 0);
}

TEST_F(SlotTableTest, FreedSlotsComeBackOnlyAfterAFullRound) {
  std::vector<int32_t> given = Fill(5);
  EXPECT_EQ(given, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  int32_t first = 0;
  ASSERT_TRUE(window.RemoveSocket(first));
  EXPECT_EQ(first, -1);
  EXPECT_EQ(window.slots[0], nullptr);
  int32_t index = -1;
  window.AddSocket(&object, index);
  EXPECT_EQ(index, 5);
  int32_t none = -1;
  EXPECT_TRUE(window.RemoveSocket(none));  // nothing to free
  EXPECT_EQ(window.usedSlots, 5);
}

TEST_F(SlotTableTest, RemoveDropsTheSlotsQueuedNotifications) {
  std::vector<int32_t> given = Fill(2);
  for (int i = 0; i < 3; ++i) {
    for (int32_t slot : given) PostMessageW(window.hwnd, NotifyMessageBase + slot, 0, FD_READ);
  }
  int32_t removed = given[0];
  window.RemoveSocket(removed);
  MSG m;
  int left = 0;
  while (PeekMessageW(&m, window.hwnd, 0, 0, PM_REMOVE)) {
    EXPECT_EQ(m.message, NotifyMessageBase + given[1]);
    ++left;
  }
  EXPECT_EQ(left, 3);
}

// At the largest size every free entry is still handed out (the two reserved ones
// excepted); a full table refuses.
TEST_F(SlotTableTest, FullTableAtTheLargestSizeRefuses) {
  std::vector<int32_t> given = Fill(kMaxSlots);
  EXPECT_EQ(window.slotCapacity, kMaxSlots);
  EXPECT_EQ(window.usedSlots, kMaxSlots - 2);
  EXPECT_EQ(window.slots[kReservedSlotTlsa], nullptr);
  EXPECT_EQ(window.slots[kReservedSlotSrv], nullptr);
  EXPECT_EQ(NotifyMessageBase + kReservedSlotTlsa, TlsaResultMessage);
  EXPECT_EQ(NotifyMessageBase + kReservedSlotSrv, SrvResultMessage);
  EXPECT_EQ(NotifyMessageBase + kMaxSlots - 1, 0xBFFFu);

  int32_t index = -1;
  EXPECT_FALSE(window.AddSocket(&object, index));
  EXPECT_EQ(index, -1);
  int32_t freed = 1234;
  window.RemoveSocket(freed);
  EXPECT_TRUE(window.AddSocket(&object, index));
  EXPECT_EQ(index, 1234);
  EXPECT_EQ(window.slotCapacity, kMaxSlots);
}

}  // namespace
