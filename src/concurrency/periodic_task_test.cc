/*
 * Drives PeriodicTask with a FakeClock: each test advances the time, waits on Counters for runs
 * and uses AwaitSleeper to read the deadline the task sleeps for next, checking whole-period
 * ticks, dropped ticks, a prompt and a waiting Stop, and runs on the real clock.
 */
#include "concurrency/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "concurrency/testing/fake_clock.h"
#include "concurrency/testing/waits.h"

namespace concurrency {
namespace {

using namespace std::chrono_literals;
using testing::Counter;
using testing::FakeClock;
using testing::Gate;
using testing::kWaitBound;

constexpr std::chrono::seconds kPeriod{10};

// One move of the fake clock, then what the task must have done: its runs
// so far and the deadline it sleeps for, both counted from its start.
struct Step {
  std::chrono::seconds advance;
  int runs;
  std::chrono::seconds next;
};

struct ScheduleCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(PeriodicTaskTest, TicksFallOnWholePeriodsFromTheStart) {
  // In the missed-ticks case, now 35 against deadline 10 gives 25/10 + 1 = 3 periods, so the next
  // deadline is 40; the 10000s jump gives 999 + 1 = 1000 periods, next 10010.
  const ScheduleCase cases[] = {
      {"one run per period", {{0s, 0, 10s}, {10s, 1, 20s}, {10s, 2, 30s}, {10s, 3, 40s}}},
      {"nothing before the first period", {{9s, 0, 10s}, {1s, 1, 20s}}},
      {"part of a period leaves the deadline", {{10s, 1, 20s}, {5s, 1, 20s}, {5s, 2, 30s}}},
      {"missed ticks run once and keep the phase", {{35s, 1, 40s}, {5s, 2, 50s}}},
      {"a jump of many periods runs once", {{10000s, 1, 10010s}, {10s, 2, 10020s}}},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const Clock::TimePoint start = clock.Now();
    Counter runs;
    PeriodicTask task(
        kPeriod, [&] { runs.Add(); }, clock);
    // For each step: advance, wait for the expected runs, then read the new deadline; AwaitSleeper
    // reports only deadlines after now, so it sees the task once its runs are done.
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      clock.Advance(step.advance);
      ASSERT_TRUE(runs.AwaitAtLeast(step.runs));
      // Asleep again: its runs for this step are done.
      std::optional<Clock::TimePoint> next = clock.AwaitSleeper();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(step.next, *next - start);
      EXPECT_EQ(step.runs, runs.value());
    }
  }
}

TEST(PeriodicTaskTest, TicksDuringARunAreDroppedNotQueued) {
  FakeClock clock;
  const Clock::TimePoint start = clock.Now();
  Counter started;
  Counter ended;
  Gate first_run;
  PeriodicTask task(
      kPeriod,
      [&] {
        started.Add();
        if (started.value() == 1) first_run.Pass();
        ended.Add();
      },
      clock);
  clock.Advance(kPeriod);
  ASSERT_TRUE(started.AwaitAtLeast(1));
  // During the held run now reaches 40; afterwards 30/10 + 1 = 4 periods put the next tick at 50,
  // with one start so far.
  clock.Advance(3 * kPeriod);  // the ticks at 20, 30 and 40 pass during the run
  first_run.Open();
  ASSERT_TRUE(ended.AwaitAtLeast(1));
  std::optional<Clock::TimePoint> next = clock.AwaitSleeper();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(50s, *next - start);
  EXPECT_EQ(1, started.value());
  clock.Advance(kPeriod);
  ASSERT_TRUE(ended.AwaitAtLeast(2));
  EXPECT_EQ(2, started.value());
}

TEST(PeriodicTaskTest, StopEndsTheWaitAtOnceAndNoRunFollows) {
  FakeClock clock;
  Counter runs;
  PeriodicTask task(
      std::chrono::hours(1), [&] { runs.Add(); }, clock);
  // The task must be asleep before Stop, so the stop action ends a real wait rather than racing
  // the thread's start.
  ASSERT_TRUE(clock.AwaitSleeper().has_value());
  // The fake time never reaches the deadline: only the stop ends the wait.
  auto stopped = std::async(std::launch::async, [&] { task.Stop(); });
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(kWaitBound));
  task.Stop();  // a second stop does nothing
  // The thread is joined, so passing three deadlines starts no run.
  clock.Advance(std::chrono::hours(3));
  EXPECT_EQ(0, runs.value());
}

TEST(PeriodicTaskTest, StopWaitsForARunUnderWay) {
  FakeClock clock;
  Counter started;
  Gate gate;
  std::atomic<bool> run_ended{false};
  PeriodicTask task(
      kPeriod,
      [&] {
        started.Add();
        gate.Pass();
        run_ended = true;
      },
      clock);
  clock.Advance(kPeriod);
  ASSERT_TRUE(started.AwaitAtLeast(1));
  // The run is held at the gate while Stop is called; the flag read right after Stop returns shows
  // whether Stop waited for it.
  auto stopped = std::async(std::launch::async, [&] {
    task.Stop();
    return run_ended.load();
  });
  gate.Open();
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(kWaitBound));
  EXPECT_TRUE(stopped.get()) << "Stop returned before the run ended";
  EXPECT_EQ(1, started.value());
}

TEST(PeriodicTaskTest, RunsOnTheSystemClock) {
  Counter runs;
  PeriodicTask task(1ms, [&] { runs.Add(); });
  // A 1ms period on the real clock should give three runs well within the wait bound.
  EXPECT_TRUE(runs.AwaitAtLeast(3));
}

}  // namespace
}  // namespace concurrency
