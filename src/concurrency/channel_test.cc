/*
 * Exercises Channel's blocking rules with real threads: a full buffer holds senders back, a
 * rendezvous send returns only once taken, Close releases every waiter yet leaves queued items,
 * ReceiveFor gives up, and four senders on a rendezvous lose no item. Sleeps of 10 to 20 ms give a
 * blocked thread time to reach its wait.
 */
#include "concurrency/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace concurrency {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BufferedSenderWaitsWhileFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  // Capacity 2 is reached, so TrySend refuses the third item rather than waiting for room.
  EXPECT_FALSE(ch.TrySend(3));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(3);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  // Taking item 1 frees one place, which lets the blocked Send(3) queue its item and return.
  EXPECT_EQ(1, *ch.Receive());
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(2, *ch.Receive());
  EXPECT_EQ(3, *ch.Receive());
}

TEST(ChannelTest, RendezvousHandsStraightToReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver waits";
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent) << "a rendezvous send returns only once taken";
  EXPECT_EQ(7, *ch.Receive());
  t.join();
  EXPECT_TRUE(sent);
}

TEST(ChannelTest, CloseWakesSendersAndReceiversButKeepsQueuedItems) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::thread blocked([&] { EXPECT_FALSE(ch.Send(2)); });
  std::this_thread::sleep_for(10ms);
  ch.Close();
  blocked.join();
  EXPECT_EQ(1, *ch.Receive());
  EXPECT_FALSE(ch.Receive().has_value());

  Channel<int> rv(0);
  std::thread sender([&] { EXPECT_FALSE(rv.Send(5)); });
  std::this_thread::sleep_for(10ms);
  rv.Close();
  sender.join();
}

TEST(ChannelTest, ReceiveForTimesOut) {
  Channel<int> ch(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.ReceiveFor(30ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
}

TEST(ChannelTest, ManySendersOneReceiverLoseNothing) {
  Channel<int> ch(0);
  constexpr int kSenders = 4, kEach = 500;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send(1));
    });
  }
  int total = 0;
  // Exactly kSenders * kEach receives, one per Send; each item is 1, so the total counts the items
  // taken.
  for (int i = 0; i < kSenders * kEach; ++i) total += *ch.Receive();
  for (auto& t : senders) t.join();
  EXPECT_EQ(kSenders * kEach, total);
}

}  // namespace
}  // namespace concurrency
