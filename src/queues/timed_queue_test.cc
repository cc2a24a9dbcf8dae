#include "queues/timed_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "concurrency/mutex.h"
#include "concurrency/testing/fake_clock.h"
#include "logging/log.h"

namespace queues {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kTick = 20ms;
constexpr auto kBound = 10s;  // no wait in these tests lasts longer

// Polls until `done` holds; false when the bound passed first.
template <class Pred>
bool WaitUntil(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Holds the runs that wait on it until Open (or the bound).
class Gate {
 public:
  void Wait() {
    concurrency::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!open_) {
      if (!cv_.WaitUntil(mu_, deadline)) return;
    }
  }
  void Open() {
    concurrency::MutexLock lock(mu_);
    open_ = true;
    cv_.SignalAll();
  }

 private:
  concurrency::Mutex mu_;
  concurrency::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

// Counts the runs of a function that are active at once.
struct Activity {
  std::atomic<int> started{0};
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};
  void Enter() {
    ++started;
    const int now = ++active;
    int seen = most_active.load();
    while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
    }
  }
  void Leave() { --active; }
};

TEST(TimedQueueTest, ASlowFunctionDelaysNeitherTheOthersNorTheNextTick) {
  concurrency::testing::FakeClock clock;
  TimedQueue queue;
  Gate gate;
  Activity slow;
  std::atomic<int> fast{0};
  queue.Add("slow", [&] {
    slow.Enter();
    gate.Wait();
    slow.Leave();
  });
  queue.Add("fast", [&] { ++fast; });
  queue.Start(kTick, clock);

  // All of this happens while the first slow run is still held.
  for (int tick = 1; tick <= 10; ++tick) {
    // A tick that comes due while the ticker is still starting the runs of
    // the one before is dropped: move the clock once it sleeps again.
    ASSERT_TRUE(clock.AwaitSleeper().has_value()) << tick;
    clock.Advance(kTick);
    ASSERT_TRUE(WaitUntil([&] { return fast >= tick && slow.started >= tick; })) << tick;
  }
  EXPECT_EQ(10, slow.most_active.load()) << "runs of one function overlap";

  gate.Open();
  queue.Stop();
  EXPECT_EQ(0, slow.active.load()) << "Stop waits for every run";
  clock.Advance(5 * kTick);
  EXPECT_EQ(10, fast.load()) << "no tick after Stop";
}

TEST(TimedQueueTest, StopTicksLeavesRunsUnderWayToTheirEnd) {
  concurrency::testing::FakeClock clock;
  TimedQueue queue;
  Gate gate;
  Activity held;
  queue.Add("appUpdate", [&] {
    held.Enter();
    gate.Wait();
    held.Leave();
  });
  queue.Start(kTick, clock);
  clock.Advance(kTick);
  ASSERT_TRUE(WaitUntil([&] { return held.started >= 1; }));
  queue.StopTicks();  // returns with the run still held
  EXPECT_EQ(1, held.active.load());
  clock.Advance(5 * kTick);
  EXPECT_EQ(1, held.started.load()) << "no tick after StopTicks";
  gate.Open();
  queue.Stop();
  EXPECT_EQ(0, held.active.load());
}

TEST(TimedQueueTest, AddReplacesAndDeleteRemoves) {
  // Ticks are moved by hand and each one's runs end before the next, so the
  // counts are exact however loaded the machine is.
  concurrency::testing::FakeClock clock;
  TimedQueue queue;
  std::atomic<int> ticks{0}, first{0}, second{0};
  queue.Add("clock", [&] { ++ticks; });
  queue.Add("checkOnline", [&] { ++first; });
  queue.Start(kTick, clock);
  auto tick = [&](int expected_first, int expected_second) {
    ASSERT_TRUE(clock.AwaitSleeper().has_value());
    const int next = ticks.load() + 1;
    clock.Advance(kTick);
    ASSERT_TRUE(WaitUntil(
        [&] { return ticks >= next && first >= expected_first && second >= expected_second; }));
  };
  tick(1, 0);
  tick(2, 0);

  // Registered twice under one name: still one run per tick, of the new one.
  queue.Add("checkOnline", [&] { ++second; });
  queue.Add("checkOnline", [&] { ++second; });
  for (int n = 1; n <= 3; ++n) tick(2, n);
  queue.Delete("checkOnline");
  queue.Delete("never-registered");
  for (int n = 0; n < 3; ++n) tick(2, 3);
  queue.Stop();  // every run has ended
  EXPECT_EQ(2, first.load()) << "the replaced function ran again";
  EXPECT_EQ(3, second.load()) << "one run a tick, none after Delete";
  EXPECT_EQ(8, ticks.load());
}

TEST(TimedQueueTest, AHangingFunctionIsNotStartedWithoutBound) {
  TimedQueue queue;
  Gate gate;
  Activity hanging;
  std::atomic<int> ticks{0};
  queue.Add("hanging", [&] {
    hanging.Enter();
    gate.Wait();
    hanging.Leave();
  });
  queue.Add("clock", [&] { ++ticks; });
  queue.Start(kTick);
  ASSERT_TRUE(WaitUntil([&] { return hanging.started >= TimedQueue::kMaxRunsPerFunction; }));
  const int ticks_at_cap = ticks.load();
  ASSERT_TRUE(WaitUntil([&] { return ticks >= ticks_at_cap + 5; }));
  EXPECT_EQ(TimedQueue::kMaxRunsPerFunction, hanging.started.load());
  gate.Open();
  // Once runs end, the function is started again.
  ASSERT_TRUE(WaitUntil([&] { return hanging.started > TimedQueue::kMaxRunsPerFunction; }));
  queue.Stop();
}

TEST(TimedQueueTest, StopWaitsForARunInProgress) {
  TimedQueue queue;
  Gate gate;
  Activity run;
  queue.Add("appUpdate", [&] {
    run.Enter();
    gate.Wait();
    run.Leave();
  });
  queue.Start(kTick);
  ASSERT_TRUE(WaitUntil([&] { return run.started >= 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    queue.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(5 * kTick);
  EXPECT_FALSE(stopped.load());
  gate.Open();
  stopper.join();
  EXPECT_EQ(0, run.active.load());
}

TEST(TimedQueueTest, LogsRegistrationsAndSurvivesAFailingFunction) {
  std::ostringstream log;
  const logging::Level level = logging::GetLevel();
  logging::SetLevel(logging::Level::kDebug);
  logging::SetOutputForTesting(&log);
  {
    TimedQueue queue;
    std::atomic<int> ticks{0};
    queue.Add("syncedUnsynced", [] { throw std::runtime_error("boom"); });
    queue.Add("clock", [&] { ++ticks; });
    queue.Start(kTick);
    EXPECT_TRUE(WaitUntil([&] { return ticks >= 3; }));
    queue.Delete("syncedUnsynced");
    queue.Stop();
  }
  logging::SetOutputForTesting(nullptr);
  logging::SetLevel(level);
  const std::string text = log.str();
  EXPECT_THAT(text, HasSubstr("level=debug msg=\"Added timed function\" key=syncedUnsynced"));
  EXPECT_THAT(text, HasSubstr("level=debug msg=\"Deleted timed function\" key=syncedUnsynced"));
  EXPECT_THAT(text, HasSubstr("Timed function failed: boom"));
}

TEST(TimedQueueTest, TheProcessWideQueue) {
  std::atomic<int> runs{0};
  StartTimedQueue(kTick);
  AddTimedFunction("checkOnline", [&] { ++runs; });
  EXPECT_TRUE(WaitUntil([&] { return runs >= 2; }));
  DeleteTimedFunction("checkOnline");
  StopTimedQueue();
}

}  // namespace
}  // namespace queues
