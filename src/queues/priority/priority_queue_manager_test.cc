#include "queues/priority/priority_queue_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/testing/fake_clock.h"
#include "concurrency/testing/waits.h"

namespace queues::priority {
namespace {

using concurrency::testing::Counter;
using concurrency::testing::Gate;
using std::chrono::seconds;

// What the items of one test did, in order.
class Journal {
 public:
  void Ran(const std::string& name) EXCLUDES(mu_) {
    {
      concurrency::MutexLock lock(mu_);
      runs_.push_back(name);
    }
    count_.Add();
  }
  std::vector<std::string> runs() const EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    return runs_;
  }
  bool AwaitRuns(int n) { return count_.AwaitAtLeast(n); }
  void Failed(const helpers::ProgressObject& record) EXCLUDES(mu_) {
    {
      concurrency::MutexLock lock(mu_);
      failed_.push_back(record);
    }
    failed_count_.Add();
  }
  std::vector<helpers::ProgressObject> failed() const EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    return failed_;
  }
  bool AwaitFailed(int n) { return failed_count_.AwaitAtLeast(n); }

 private:
  mutable concurrency::Mutex mu_;
  std::vector<std::string> runs_ GUARDED_BY(mu_);
  std::vector<helpers::ProgressObject> failed_ GUARDED_BY(mu_);
  Counter count_;
  Counter failed_count_;
};

// A queue entry that records its runs; it fails its first `failures` runs
// and, when given a gate, holds each run until the gate opens.
class TestItem final : public PQValue {
 public:
  TestItem(Journal& journal, std::string name, std::string event, int failures = 0,
           Gate* hold = nullptr, Counter* started = nullptr)
      : journal_(journal),
        name_(std::move(name)),
        event_(std::move(event)),
        failures_(failures),
        hold_(hold),
        started_(started) {}

  void cancel() override {}
  models::DownloadIdentifier getIdentifier() const override {
    models::DownloadIdentifier id;
    id.event_guid = event_;
    id.play_guid = name_;
    return id;
  }
  apperrors::Status process() override {
    if (started_) started_->Add();
    if (hold_) hold_->Pass();
    const bool fail = runs_++ < failures_;
    journal_.Ran(name_);
    return fail ? apperrors::Status::Unavailable("failed " + name_) : apperrors::Status::Ok();
  }
  bool Equals(const PQValue& other) const override {
    const auto* o = dynamic_cast<const TestItem*>(&other);
    return o != nullptr && o->name_ == name_ && o->event_ == event_;
  }

 private:
  Journal& journal_;
  const std::string name_;
  const std::string event_;
  const int failures_;
  Gate* const hold_;
  Counter* const started_;
  std::atomic<int> runs_{0};
};

class PriorityQueueManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QueueEnvironment environment;
    environment.may_retry = [this] { return may_retry_.load(); };
    environment.send_failed = [this](const helpers::ProgressObject& r) { journal_.Failed(r); };
    queue_ = &PriorityQueueManager::Initialize(kName, 1, 2, seconds(3), clock_, environment);
  }
  void TearDown() override { queue_->Stop(); }

  std::shared_ptr<TestItem> Item(const std::string& name, const std::string& event = "ev-a",
                                 int failures = 0) {
    return std::make_shared<TestItem>(journal_, name, event, failures);
  }
  void Add(std::shared_ptr<PQValue> v, bool urgent = false) {
    PriorityQueueManager::Add(kName, std::move(v), urgent);
  }
  // Starts an item that holds the worker until `gate` opens.
  void Hold(Gate& gate, const std::string& name = "blocker", const std::string& event = "ev-a",
            int failures = 0) {
    Add(std::make_shared<TestItem>(journal_, name, event, failures, &gate, &started_));
    ASSERT_TRUE(started_.AwaitAtLeast(++holds_));
  }
  // Waits (bounded) until the retry list holds `n` items.
  bool AwaitRetries(size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + concurrency::testing::kWaitBound;
    while (queue_->retry_size() != n) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Starts DeleteForEvent on a task of its own and returns once its pause
  // holds the worker off (bounded), so that the run under way is the last
  // before the removal.
  std::future<void> StartDelete(const std::string& event_guid) {
    auto deleting = std::async(std::launch::async, [this, event_guid] {
      PriorityQueueManager::DeleteForEvent(kName, event_guid);
    });
    const auto give_up = std::chrono::steady_clock::now() + concurrency::testing::kWaitBound;
    while (!queue_->paused() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(queue_->paused()) << "the removal never paused the queue";
    return deleting;
  }
  // One retry tick.
  void Tick() {
    ASSERT_TRUE(clock_.AwaitSleeper().has_value());
    clock_.Advance(seconds(3));
    ASSERT_TRUE(clock_.AwaitSleeper().has_value());  // the tick's run has ended
  }

  static constexpr char kName[] = "testQueue";
  concurrency::testing::FakeClock clock_;
  Journal journal_;
  std::atomic<bool> may_retry_{true};
  Counter started_;
  int holds_ = 0;
  PriorityQueueManager* queue_ = nullptr;
};

TEST_F(PriorityQueueManagerTest, OneQueuePerNameRestartedByEachInitialize) {
  PriorityQueueManager& images = PriorityQueueManager::Initialize("imageQueue", 1, 2, seconds(3));
  PriorityQueueManager& videos = PriorityQueueManager::Initialize("videoQueue", 1, 2, seconds(3));
  EXPECT_NE(&images, &videos);
  EXPECT_EQ("imageQueue", images.name());
  EXPECT_TRUE(images.running());
  PriorityQueueManager& again = PriorityQueueManager::Initialize("videoQueue", 5000, 4, seconds(3));
  EXPECT_EQ(&videos, &again);
  EXPECT_EQ(4, videos.max_retry_count());
  images.Stop();
  videos.Stop();
  EXPECT_FALSE(images.running());
  EXPECT_FALSE(videos.running());
}

TEST_F(PriorityQueueManagerTest, WaitingItemsRunFirstInFirstOutAndDuplicatesAreDropped) {
  Gate gate;
  Hold(gate);
  for (const char* name : {"a", "b", "c"}) Add(Item(name));
  Add(Item("b"));  // equal to a waiting one: nothing added, no signal
  gate.Open();
  ASSERT_TRUE(journal_.AwaitRuns(4));
  EXPECT_EQ((std::vector<std::string>{"blocker", "a", "b", "c"}), journal_.runs());
  // The running and finished ones are not compared: the same value runs again.
  Add(Item("a"));
  ASSERT_TRUE(journal_.AwaitRuns(5));
  EXPECT_EQ("a", journal_.runs().back());
}

TEST_F(PriorityQueueManagerTest, UrgentItemRunsNextAndWaitsForTheRunningOne) {
  Gate gate;
  Hold(gate);
  for (int i = 0; i < 100; ++i) Add(Item("n" + std::to_string(i)));
  auto urgent = std::async(std::launch::async, [&] { Add(Item("urgent"), true); });
  // Waiting beside the 100 before the running one ends.
  const auto give_up = std::chrono::steady_clock::now() + concurrency::testing::kWaitBound;
  while (queue_->waiting() < 101 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(101, queue_->waiting());
  EXPECT_EQ(std::future_status::timeout, urgent.wait_for(std::chrono::milliseconds(50)));
  gate.Open();
  urgent.get();
  ASSERT_TRUE(journal_.AwaitRuns(102));
  const auto runs = journal_.runs();
  EXPECT_EQ("urgent", runs[1]);
  EXPECT_EQ("n0", runs[2]);
  EXPECT_EQ("n99", runs[101]);
}

TEST_F(PriorityQueueManagerTest, FailedItemRunsThreeTimesThenOneDownloadFailed) {
  Add(Item("bad", "ev-a", 100));
  for (int run = 2; run <= 3; ++run) {
    ASSERT_TRUE(AwaitRetries(1));
    Tick();
    ASSERT_TRUE(journal_.AwaitRuns(run));
  }
  ASSERT_TRUE(AwaitRetries(1));
  EXPECT_TRUE(journal_.failed().empty());
  Tick();
  ASSERT_TRUE(journal_.AwaitFailed(1));
  EXPECT_EQ(3u, journal_.runs().size());
  const helpers::ProgressObject failed = journal_.failed()[0];
  EXPECT_EQ(0, failed.total);
  EXPECT_EQ(0, failed.length);
  EXPECT_EQ(0, failed.progress);
  EXPECT_EQ("bad", failed.identifier.play_guid);
  EXPECT_EQ(0u, queue_->retry_size());
}

TEST_F(PriorityQueueManagerTest, RetryAfterAFailureSucceeds) {
  Add(Item("flaky", "ev-a", 1));
  ASSERT_TRUE(AwaitRetries(1));
  Tick();
  ASSERT_TRUE(journal_.AwaitRuns(2));
  Tick();
  EXPECT_TRUE(journal_.failed().empty());
  EXPECT_EQ(0u, queue_->retry_size());
}

TEST_F(PriorityQueueManagerTest, OfflineExhaustsAtTheNextTick) {
  may_retry_ = false;
  Add(Item("bad", "ev-a", 1));
  ASSERT_TRUE(AwaitRetries(1));
  Tick();
  ASSERT_TRUE(journal_.AwaitFailed(1));
  EXPECT_EQ(1u, journal_.runs().size());
}

TEST_F(PriorityQueueManagerTest, ReturningItemKeepsItsPriority) {
  Gate gate;
  Hold(gate);
  for (int i = 0; i < 7; ++i) Add(Item("q" + std::to_string(i)));  // 0 .. -6
  Add(Item("old", "ev-a", 1));                                     // -7, fails once
  gate.Open();
  ASSERT_TRUE(journal_.AwaitRuns(9));
  ASSERT_TRUE(AwaitRetries(1));
  Gate second;
  Hold(second, "blocker2");
  // Nothing waits: the counter starts again at 0.
  for (int i = 0; i < 10; ++i) Add(Item("p" + std::to_string(i)));  // 0 .. -9
  Tick();                                                           // "old" comes back with -7
  second.Open();
  ASSERT_TRUE(journal_.AwaitRuns(21));
  const auto runs = journal_.runs();
  const std::vector<std::string> tail(runs.begin() + 10, runs.end());
  ASSERT_EQ(11u, tail.size());
  EXPECT_EQ("p0", tail[0]);
  EXPECT_EQ("p6", tail[6]);
  EXPECT_TRUE(tail[7] == "old" || tail[8] == "old") << tail[7] << " " << tail[8];
  EXPECT_EQ("p8", tail[9]);
  EXPECT_EQ("p9", tail[10]);
}

class DeleteForEventTest : public PriorityQueueManagerTest {
 protected:
  // One failed item of each of two events in the retry list, and two
  // waiting items of each behind a running one of a third event; deletes
  // `deleted` while the third runs.
  void Run(const std::string& deleted) {
    Add(Item("ra", "ev-a", 1));
    Add(Item("rb", "ev-b", 1));
    ASSERT_TRUE(AwaitRetries(2));
    Gate gate;
    Hold(gate, "blocker", "ev-c");
    Add(Item("a1", "ev-a"));
    Add(Item("b1", "ev-b"));
    Add(Item("a2", "ev-a"));
    Add(Item("b2", "ev-b"));
    auto deleting = StartDelete(deleted);
    // The call waits for the run under way.
    EXPECT_EQ(std::future_status::timeout, deleting.wait_for(std::chrono::milliseconds(50)));
    gate.Open();
    deleting.get();
    runs_before_ = 3;  // ra, rb and the blocker
  }
  std::vector<std::string> RunsSinceDelete() {
    const auto runs = journal_.runs();
    return std::vector<std::string>(runs.begin() + static_cast<long>(runs_before_), runs.end());
  }
  size_t runs_before_ = 0;
};

TEST_F(DeleteForEventTest, OneEventLeavesTheOtherInHeapAndRetryList) {
  Run("ev-a");
  EXPECT_EQ(1u, queue_->retry_size());
  ASSERT_TRUE(journal_.AwaitRuns(static_cast<int>(runs_before_) + 2));
  Tick();
  ASSERT_TRUE(journal_.AwaitRuns(static_cast<int>(runs_before_) + 3));
  EXPECT_EQ((std::vector<std::string>{"b1", "b2", "rb"}), RunsSinceDelete());
  EXPECT_EQ(0, PriorityQueueManager::CountForEvent(kName, "ev-a"));
}

TEST_F(DeleteForEventTest, EmptyGuidLeavesBothEmpty) {
  Run("");
  EXPECT_EQ(0u, queue_->retry_size());
  EXPECT_EQ(0, PriorityQueueManager::CountForEvent(kName, "ev-a"));
  EXPECT_EQ(0, PriorityQueueManager::CountForEvent(kName, "ev-b"));
  Tick();
  EXPECT_TRUE(RunsSinceDelete().empty());
}

TEST_F(PriorityQueueManagerTest, FailedRunDuringDeleteIsRemovedWithItsEvent) {
  Gate gate;
  Hold(gate, "failing", "ev-a", 1);
  auto deleting = StartDelete("ev-a");
  gate.Open();
  deleting.get();
  EXPECT_EQ(0u, queue_->retry_size());
}

// A removal (an event's, and the reset's of everything) right as the retry
// tick takes the retry list: none of the removed items is queued or runs
// after it.
TEST_F(PriorityQueueManagerTest, ARemovalAsTheTickTakesTheRetryListHolds) {
  constexpr int kItems = 2000;
  for (const std::string removed : {"ev-0", "", "ev-2"}) {
    SCOPED_TRACE("removing \"" + removed + "\"");
    const std::string event = removed.empty() ? "ev-1" : removed;
    // Each fails once: the tick brings all of them back for a second run.
    for (int i = 0; i < kItems; ++i) Add(Item(event + "-" + std::to_string(i), event, 1));
    ASSERT_TRUE(AwaitRetries(kItems));
    ASSERT_TRUE(clock_.AwaitSleeper().has_value());
    clock_.Advance(seconds(3));
    const auto give_up = std::chrono::steady_clock::now() + concurrency::testing::kWaitBound;
    while (queue_->retry_size() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    }
    PriorityQueueManager::DeleteForEvent(kName, removed);
    const size_t runs_at_removal = journal_.runs().size();
    ASSERT_TRUE(clock_.AwaitSleeper().has_value());  // the tick has ended
    EXPECT_EQ(0, PriorityQueueManager::CountForEvent(kName, event));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs_at_removal, journal_.runs().size()) << "removed items ran afterwards";
    EXPECT_EQ(0u, queue_->retry_size());
  }
}

// A worker that waits to hand a failed item to the full retry list holds
// the run lock that a removal's pause waits for; the removal still returns.
TEST_F(PriorityQueueManagerTest, ARemovalBesideAFullRetryListReturns) {
  const int items = static_cast<int>(PriorityQueueManager::kQueueCapacity) + 2;
  for (int i = 0; i < items; ++i) Add(Item("f" + std::to_string(i), "ev-a", 1000));
  ASSERT_TRUE(AwaitRetries(PriorityQueueManager::kQueueCapacity));
  ASSERT_TRUE(journal_.AwaitRuns(items - 1));  // the last failure waits to be handed over
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Detached, so that a removal that never returns fails the test rather
  // than hanging it.
  std::thread([done] {
    PriorityQueueManager::DeleteForEvent(kName, "ev-a");
    *done = true;
  }).detach();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!*done && std::chrono::steady_clock::now() < give_up) {
    if (clock_.AwaitSleeper().has_value()) clock_.Advance(seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(*done) << "the removal still waits";
  EXPECT_EQ(0, PriorityQueueManager::CountForEvent(kName, "ev-a"));
  EXPECT_EQ(0u, queue_->retry_size());
}

TEST_F(PriorityQueueManagerTest, CountForEventWaitsForTheLastRun) {
  Gate gate;
  Hold(gate, "last", "ev-a", 1);
  auto counting = std::async(std::launch::async,
                             [&] { return PriorityQueueManager::CountForEvent(kName, "ev-a"); });
  EXPECT_EQ(std::future_status::timeout, counting.wait_for(std::chrono::milliseconds(50)));
  gate.Open();
  EXPECT_EQ(0, counting.get());  // the failed item waits in the retry list, not counted
  EXPECT_EQ(1u, queue_->retry_size());
}

TEST_F(PriorityQueueManagerTest, SignalsWhilePausedAreReplayedByResume) {
  PriorityQueueManager::Pause(kName);
  Add(Item("x"));
  Add(Item("y"));
  EXPECT_EQ(2, PriorityQueueManager::CountForEvent(kName, "ev-a"));
  PriorityQueueManager::Resume(kName);
  ASSERT_TRUE(journal_.AwaitRuns(2));
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), journal_.runs());
}

TEST_F(PriorityQueueManagerTest, RetriesTickEveryRetryDelay) {
  const auto start = clock_.Now();
  EXPECT_EQ(start + seconds(3), clock_.AwaitSleeper());
  clock_.Advance(seconds(3));
  EXPECT_EQ(start + seconds(6), clock_.AwaitSleeper());
}

}  // namespace
}  // namespace queues::priority
