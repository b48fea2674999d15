/*
 * Exercises the channel from both ends: order and draining on a single thread, then blocking and
 * waking with a second thread as the sender. The test thread does the reading, and a spawned
 * sender is joined before the channel it captured by reference goes out of scope.
 */
#include "internal/async/async.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace qo::async {
namespace {

TEST(EventChannelTest, KeepsOrderAndEndsAfterCloseOnceDrained) {
  EventChannel ch(10);
  SendEvent(ch, "a", EventStatusStarted);
  SendEvent(ch, "a", EventStatusSuccess);
  ch.Close();
  auto first = ch.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text, "a");
  EXPECT_EQ(first->Status, "started");
  auto second = ch.Receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Status, "success");
  EXPECT_FALSE(ch.Receive());
  EXPECT_FALSE(ch.Send({"late", "started"}));
}

TEST(EventChannelTest, SenderWaitsWhileFull) {
  EventChannel ch(2);
  std::atomic<int> sent = 0;
  std::thread sender([&] {
    for (int i = 0; i < 3; ++i) {
      SendEvent(ch, std::to_string(i), EventStatusStarted);
      // Counts sends that have returned, so with a capacity of 2 it stays at 2 while the third
      // call is blocked.
      ++sent;
    }
  });
  // The third send cannot finish until something is read.
  while (sent < 2) std::this_thread::yield();
  EXPECT_EQ(sent.load(), 2);
  // Taking "0" frees one slot, which lets the third send return and the join below finish.
  EXPECT_EQ(ch.Receive()->Text, "0");
  sender.join();
  EXPECT_EQ(sent.load(), 3);
  EXPECT_EQ(ch.Receive()->Text, "1");
  EXPECT_EQ(ch.Receive()->Text, "2");
}

// Closing wakes a sender that waits on a full channel; its event is dropped.
TEST(EventChannelTest, CloseReleasesAWaitingSender) {
  EventChannel ch(1);
  ASSERT_TRUE(SendEvent(ch, "kept", EventStatusStarted));
  std::thread sender([&] { EXPECT_FALSE(SendEvent(ch, "dropped", EventStatusStarted)); });
  // This may run before or after the sender starts waiting. Both orders give false, because "kept"
  // fills the only slot until after the join.
  ch.Close();
  sender.join();
  auto first = ch.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text, "kept");
  EXPECT_FALSE(ch.Receive());
}

TEST(EventChannelTest, AbsentChannelSendsNothing) {
  EXPECT_FALSE(SendEvent(nullptr, "x", EventStatusStarted));
  EventChannel open(1);
  EXPECT_TRUE(SendEvent(open, "x", EventStatusStarted));
  EventChannel closed(1);
  closed.Close();
  EXPECT_FALSE(SendEvent(closed, "x", EventStatusStarted));
  EXPECT_FALSE(closed.Receive());
}

TEST(StepCounterTest, Formats) {
  EXPECT_EQ(StepCounter(1, 4, "Waiting for simulated control plane to start"),
            "[1/4]: Waiting for simulated control plane to start");
}

}  // namespace
}  // namespace qo::async
