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
      ++sent;
    }
  });
  // The third send cannot finish until something is read.
  while (sent < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent.load(), 2);
  EXPECT_EQ(ch.Receive()->Text, "0");
  sender.join();
  EXPECT_EQ(sent.load(), 3);
}

TEST(EventChannelTest, AbsentChannelSendsNothing) {
  SendEvent(nullptr, "x", EventStatusStarted);  // returns at once
}

TEST(StepCounterTest, Formats) {
  EXPECT_EQ(StepCounter(1, 4, "Waiting for simulated control plane to start"),
            "[1/4]: Waiting for simulated control plane to start");
}

}  // namespace
}  // namespace qo::async
