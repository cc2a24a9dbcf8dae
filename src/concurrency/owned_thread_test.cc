/*
 * Tests that OwnedThread ends its loop by Stop, by destruction and by move-assignment, that an
 * empty one stops without effect, and that ThreadGroup joins every job and joins ended threads on
 * later starts.
 */
#include "concurrency/owned_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <utility>

#include "concurrency/channel.h"
#include "concurrency/testing/waits.h"

namespace concurrency {
namespace {

using testing::Counter;
using testing::Gate;
using testing::kWaitBound;

// A loop that reads a channel until the channel is closed.
OwnedThread Reader(Channel<int>& items, Counter& read, std::atomic<bool>& returned) {
  // The stop action closes the channel, so Receive returns nullopt and the loop ends; everything
  // captured by reference must outlive the thread.
  return OwnedThread(
      [&] {
        while (items.Receive()) read.Add();
        returned = true;
      },
      [&] { items.Close(); });
}

TEST(OwnedThreadTest, StopEndsTheLoopAndJoinsIt) {
  const struct {
    const char* name;
    void (*end)(OwnedThread&);
  } cases[] = {
      {"Stop", [](OwnedThread& t) { t.Stop(); }},
      {"destruction", [](OwnedThread& t) { OwnedThread gone = std::move(t); }},
      {"assigning another", [](OwnedThread& t) { t = OwnedThread(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> items(4);
    Counter read;
    std::atomic<bool> returned{false};
    OwnedThread thread = Reader(items, read, returned);
    EXPECT_TRUE(thread.running());
    ASSERT_TRUE(items.Send(1));
    // One read proves the body is running before it is ended.
    ASSERT_TRUE(read.AwaitAtLeast(1));
    c.end(thread);
    EXPECT_TRUE(returned.load()) << "the body had not returned";
    EXPECT_FALSE(thread.running());
    thread.Stop();  // nothing left to stop
  }
}

TEST(OwnedThreadTest, AnEmptyOneHasNothingToStop) {
  OwnedThread none;
  EXPECT_FALSE(none.running());
  none.Stop();
}

TEST(ThreadGroupTest, JoinWaitsForEveryJob) {
  ThreadGroup group;
  Gate gate;
  Counter started;
  std::atomic<int> ended{0};
  constexpr int kJobs = 5;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(group.Start([&] {
      started.Add();
      gate.Pass();
      ++ended;
    }));
  }
  // All five jobs are held at the gate, so none has ended and size counts all of them.
  ASSERT_TRUE(started.AwaitAtLeast(kJobs));
  EXPECT_EQ(size_t{kJobs}, group.size());
  auto joined = std::async(std::launch::async, [&] {
    group.Join();
    return ended.load();
  });
  gate.Open();
  ASSERT_EQ(std::future_status::ready, joined.wait_for(kWaitBound));
  EXPECT_EQ(kJobs, joined.get());
  EXPECT_EQ(0u, group.size());
}

TEST(ThreadGroupTest, EndedJobsAreJoinedByLaterStarts) {
  // One job after another: the group holds the few not yet seen as ended,
  // not every thread it ever started.
  ThreadGroup group;
  Counter done;
  constexpr int kJobs = 200;
  for (int i = 1; i <= kJobs; ++i) {
    ASSERT_TRUE(group.Start([&] { done.Add(); }));
    // Each job has counted before the next Start, which joins it if its done flag is already set;
    // only jobs not yet flagged stay held.
    ASSERT_TRUE(done.AwaitAtLeast(i));
  }
  EXPECT_LT(group.size(), size_t{kJobs / 2});
  group.Join();
  EXPECT_EQ(0u, group.size());
}

}  // namespace
}  // namespace concurrency
