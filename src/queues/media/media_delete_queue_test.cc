#include "queues/media/media_delete_queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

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
          .media_roots = [this] { return std::vector<std::string>{tree_.media()}; },
          .retry_period = std::chrono::milliseconds(40),
          .capacity = 4,
      });
    }
    return *queue_;
  }
  // The log, read once every task that writes it has ended.
  std::string StopAndTakeLog() {
    queue_.reset();
    return log_.str();
  }

  MediaTree tree_;
  std::ostringstream log_;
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
  ASSERT_TRUE(WaitFor([&] { return Queue().Waiting() == 1; }));
  // Failed paths only collect until the retry task starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Queue().Waiting(), 1u);
  Queue().Start();
  Queue().Start();                                              // once only
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a few ticks
  EXPECT_TRUE(Exists(play + "/0/clip.mp4"));
  EXPECT_EQ(Queue().Waiting(), 1u);

  stuck.Release();
  EXPECT_TRUE(WaitFor([&] { return !Exists(play); }));
  EXPECT_TRUE(WaitFor([&] { return Queue().Waiting() == 0; }));
  const std::string log = StopAndTakeLog();
  const std::string line = "msg=\"Readding delete path to queue ";
  size_t tries = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++tries;
  EXPECT_GE(tries, 2u) << log;
  EXPECT_NE(log.find("path=\"" + play + "\""), std::string::npos) << log;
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
  Queue().Start();
  for (const auto& p : plays) Queue().AddPathToDelete(p);
  ASSERT_TRUE(WaitFor([&] { return Queue().Waiting() == kPaths; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  for (auto& s : stuck) s->Release();
  for (const auto& p : plays) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(WaitFor([&] { return !Exists(p); }));
  }
  EXPECT_TRUE(WaitFor([&] { return Queue().Waiting() == 0; }));
}

}  // namespace
}  // namespace queues::media
