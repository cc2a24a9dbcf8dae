#include "queues/media/media_delete_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "concurrency/testing/fake_clock.h"
#include "logging/log.h"
#include "queues/media/testing/media_tree.h"

namespace queues::media {
namespace {

using testing::Exists;
using testing::ImmutableFolder;
using testing::MediaTree;
using testing::WaitFor;

class MediaDeleteQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetOutputForTesting(&log_);
    logging::SetLevel(logging::Level::kDebug);
  }
  void TearDown() override {
    queue_.reset();
    logging::SetOutputForTesting(nullptr);
    logging::SetLevel(logging::Level::kInfo);
  }
  MediaDeleteQueue& Queue() {
    if (!queue_) {
      queue_ = std::make_unique<MediaDeleteQueue>(MediaDeleteOptions{
          .media_roots =
              [this] {
                return std::vector<std::string>{roots_moved_ ? tree_.base() + "/elsewhere"
                                                             : tree_.media()};
              },
          .retry_period = kPeriod,
          .capacity = 4,
          .clock = &clock_,
      });
    }
    return *queue_;
  }
  // Starts the retry task; its ticks come kPeriod apart from now.
  void StartRetries() {
    retries_from_ = clock_.Now();
    Queue().Start();
  }
  // Lets the next retry pass run and waits until it has ended.
  void RunRetryPass() {
    ++passes_;
    clock_.Advance(kPeriod);
    EXPECT_EQ(clock_.AwaitSleeper(), retries_from_ + (passes_ + 1) * kPeriod);
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // The log, read once every task that writes it has ended.
  std::string StopAndTakeLog() {
    queue_.reset();
    return log_.str();
  }

  static constexpr std::chrono::milliseconds kPeriod{5000};

  MediaTree tree_;
  std::ostringstream log_;
  concurrency::testing::FakeClock clock_;
  concurrency::Clock::TimePoint retries_from_;
  int passes_ = 0;
  std::atomic<bool> roots_moved_{false};
  std::unique_ptr<MediaDeleteQueue> queue_;
};

TEST_F(MediaDeleteQueueTest, RemovesOnlyFoldersStrictlyBelowTheRoot) {
  const std::string outside = tree_.base() + "/outside";
  std::filesystem::create_directories(outside + "/play");
  std::filesystem::create_symlink(outside, tree_.media() + "/linked-team");
  std::filesystem::create_symlink(outside, tree_.media() + "/link-entry");
  const std::string m = tree_.media();
  struct Case {
    std::string path;
    bool removed;  // ok and gone afterwards; else refused and kept
    std::string kept;
  };
  const Case cases[] = {
      {tree_.AddPlayFolder("team/play"), true, ""},
      {m + "/team/never-made", true, ""},
      {m, false, m},
      {m + "/", false, m},
      {m + "/.", false, m},
      {m + "/team/..", false, m},
      {m + "/team/../../outside", false, outside},
      {outside, false, outside},
      {m + "/linked-team/play", false, outside + "/play"},
      {"relative/path", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    apperrors::Status s = Queue().DeletePath(c.path);
    EXPECT_EQ(s.ok(), c.removed) << s.message();
    if (c.removed) {
      EXPECT_FALSE(Exists(c.path));
    }
    if (!c.kept.empty()) {
      EXPECT_TRUE(Exists(c.kept));
    }
  }
  // A link inside the tree is removed as a link; its target stays.
  EXPECT_TRUE(Queue().DeletePath(m + "/link-entry").ok());
  EXPECT_FALSE(Exists(m + "/link-entry"));
  EXPECT_TRUE(Exists(outside + "/play"));
  EXPECT_NE(StopAndTakeLog().find("Refusing to delete a path outside the media folder"),
            std::string::npos);
}

TEST_F(MediaDeleteQueueTest, FirstRemovalRunsAtOnceWithoutTheRetryTask) {
  const std::string play = tree_.AddPlayFolder("team/play");
  Queue().AddPathToDelete(play);
  Queue().AddPathToDelete("");  // ignored
  EXPECT_TRUE(WaitFor([&] { return !Exists(play); }));
  EXPECT_EQ(Queue().Waiting(), 0u);
  EXPECT_TRUE(Exists(tree_.media() + "/team"));
}

TEST_F(MediaDeleteQueueTest, FailedRemovalIsRetriedEveryTickUntilItSucceeds) {
  const std::string play = tree_.AddPlayFolder("team/play");
  ImmutableFolder stuck(play + "/0");
  if (!stuck.Supported()) {
    GTEST_SKIP() << "this file system has no immutable flag; the retry case is not run";
  }
  Queue().AddPathToDelete(play);
  Queue().WaitForFirstRemovals();
  EXPECT_EQ(Queue().Waiting(), 1u);
  // Failed paths only collect until the retry task starts.
  clock_.Advance(3 * kPeriod);
  EXPECT_EQ(Queue().Waiting(), 1u);
  StartRetries();
  Queue().Start();  // once only
  RunRetryPass();
  RunRetryPass();
  EXPECT_TRUE(Exists(play + "/0/clip.mp4"));
  EXPECT_EQ(Queue().Waiting(), 1u);

  stuck.Release();
  RunRetryPass();
  EXPECT_FALSE(Exists(play));
  EXPECT_EQ(Queue().Waiting(), 0u);
  RunRetryPass();  // nothing left to try
  const std::string log = StopAndTakeLog();
  EXPECT_EQ(2u, Count(log, "msg=\"Readding delete path to queue ")) << log;
  EXPECT_NE(log.find("path=\"" + play + "\""), std::string::npos) << log;
}

TEST_F(MediaDeleteQueueTest, ARefusedPathIsLoggedOnceAndDropped) {
  const std::string outside = tree_.base() + "/outside";
  std::filesystem::create_directories(outside);
  StartRetries();
  Queue().AddPathToDelete(outside);
  Queue().AddPathToDelete(tree_.media());
  Queue().WaitForFirstRemovals();
  EXPECT_EQ(Queue().Waiting(), 0u);
  for (int i = 0; i < 3; ++i) RunRetryPass();

  // A queued path that the roots no longer hold is dropped at its retry.
  const std::string play = tree_.AddPlayFolder("team/play");
  ImmutableFolder stuck(play + "/0");
  if (stuck.Supported()) {
    Queue().AddPathToDelete(play);
    Queue().WaitForFirstRemovals();
    EXPECT_EQ(Queue().Waiting(), 1u);
    roots_moved_ = true;
    for (int i = 0; i < 3; ++i) RunRetryPass();
    EXPECT_EQ(Queue().Waiting(), 0u);
  }

  const std::string log = StopAndTakeLog();
  const std::string refused = "msg=\"Refusing to delete a path outside the media folder\"";
  EXPECT_EQ(stuck.Supported() ? 3u : 2u, Count(log, refused)) << log;
  EXPECT_EQ(1u, Count(log, refused + " path=\"" + outside + "\"")) << log;
  EXPECT_EQ(1u, Count(log, refused + " path=\"" + tree_.media() + "\"")) << log;
  EXPECT_TRUE(Exists(outside));
}

TEST_F(MediaDeleteQueueTest, AFullQueueDoesNotStopTheRetryTask) {
  // More failing paths than the queue holds: removal tasks wait for room,
  // the retry task never waits on the queue it empties.
  constexpr int kPaths = 7;  // capacity 4
  std::vector<std::string> plays;
  std::vector<std::unique_ptr<ImmutableFolder>> stuck;
  for (int i = 0; i < kPaths; ++i) {
    plays.push_back(tree_.AddPlayFolder("team/p" + std::to_string(i)));
    stuck.push_back(std::make_unique<ImmutableFolder>(plays.back() + "/0"));
    if (!stuck.back()->Supported()) GTEST_SKIP() << "this file system has no immutable flag";
  }
  StartRetries();
  for (const auto& p : plays) Queue().AddPathToDelete(p);
  ASSERT_TRUE(WaitFor([&] { return Queue().Waiting() == kPaths; }));
  for (int i = 0; i < 3; ++i) RunRetryPass();
  for (auto& s : stuck) s->Release();
  // Each pass takes what the queue holds at its start; the paths held back
  // and those still waiting for room follow in the next passes. A removal
  // task woken by a pass may add its path only after the pass has ended, so
  // passes go on until every path is gone.
  const auto all_removed = [&] {
    for (const auto& p : plays) {
      if (Exists(p)) return false;
    }
    return Queue().Waiting() == 0;
  };
  EXPECT_TRUE(WaitFor([&] {
    if (all_removed()) return true;
    RunRetryPass();
    return false;
  }));
  EXPECT_EQ(Queue().Waiting(), 0u);
  for (const auto& p : plays) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(Exists(p));
  }
}

}  // namespace
}  // namespace queues::media
