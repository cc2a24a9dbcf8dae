/*
 * Tests MediaService against a database session fixture and a temporary media tree, using a real
 * delete queue with a 40 ms retry period. The images and videos folders both point at the tree's
 * media folder, so each play yields one queued path. SetUp stores team "team-guid" with id 12 and
 * event "e1". Each test saves plays, makes their folders and calls the service. It then polls
 * until folders vanish, or resets the queue, whose destructor waits for removals in flight, before
 * checking what remains.
 */
#include "queues/media/media_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "db/testing/session_fixture.h"
#include "db/typed.h"
#include "models/bson_form.h"
#include "queues/media/testing/media_tree.h"

namespace queues::media {
namespace {

using testing::Exists;
using testing::MediaTree;
using testing::WaitFor;

class MediaServiceTest : public ::db::testing::SessionTest {
 protected:
  void SetUp() override {
    ::db::testing::SessionTest::SetUp();
    // If the base fixture failed fatally, there is no session to seed.
    if (HasFatalFailure()) return;
    models::Team team;
    team.id = 12;
    team.guid = "team-guid";
    ASSERT_TRUE(::db::Upsert(repos::db::kTeamsCollection, std::nullopt, team).ok());
    models::FootballEvent event;
    event.guid = "e1";
    event.team_id = 12;
    ASSERT_TRUE(events_.SaveEvent(event).ok());
  }
  void TearDown() override {
    // The service holds a reference to the queue, so it must go first.
    service_.reset();
    queue_.reset();
    ::db::testing::SessionTest::TearDown();
  }

  MediaService& Service() {
    if (!service_) {
      queue_ = std::make_unique<MediaDeleteQueue>(MediaDeleteOptions{
          .media_roots = [this] { return std::vector<std::string>{tree_.media()}; },
          .retry_period = std::chrono::milliseconds(40),
      });
      service_ = std::make_unique<MediaService>(events_, plays_, *queue_, [this] {
        return MediaFolders{.images = tree_.media(), .videos = tree_.media()};
      });
    }
    return *service_;
  }
  void AddPlay(const std::string& guid, const std::string& event_guid = "e1",
               int64_t team_id = 12) {
    models::Play p;
    p.guid = guid;
    p.football_event_guid = event_guid;
    p.team_id = team_id;
    // Any GUID containing "deleted" makes a deleted play, which DeleteMediaForEvent must still
    // cover.
    p.deleted = guid.find("deleted") != std::string::npos;
    ASSERT_TRUE(plays_.SavePlay(p).ok()) << guid;
  }
  // Sets the folder's modification time to `age` ago.
  static void SetAge(const std::string& folder, std::chrono::seconds age) {
    // Both access and modification times are set to whole seconds. Dropping the nanoseconds makes
    // the folder up to a second older than `age`.
    const auto when = std::chrono::system_clock::now() - age;
    const auto since_epoch = when.time_since_epoch();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec =
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0) << folder;
  }

  repos::db::EventsDb events_{
      repos::db::RepoContext{[] { return 1.0; }, [] { return int64_t{12}; }}};
  repos::db::PlaysDb plays_{repos::db::RepoContext{[] { return 1.0; }, [] { return int64_t{12}; }}};
  MediaTree tree_;
  std::unique_ptr<MediaDeleteQueue> queue_;
  std::unique_ptr<MediaService> service_;
};

TEST_F(MediaServiceTest, EventMediaOfEveryPlayIsRemoved) {
  AddPlay("p1");
  AddPlay("p2");
  AddPlay("p3-deleted");
  // This play belongs to event e2, so its folder under team-guid must survive the e1 deletion.
  AddPlay("elsewhere", "e2");
  std::vector<std::string> folders;
  for (const char* p : {"p1", "p2", "p3-deleted"}) {
    folders.push_back(tree_.AddPlayFolder(std::string("team-guid/") + p));
  }
  const std::string kept = tree_.AddPlayFolder("team-guid/elsewhere");
  ASSERT_TRUE(Service().DeleteMediaForEvent("e1").ok());
  for (const auto& f : folders) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(WaitFor([&] { return !Exists(f); }));
  }
  EXPECT_TRUE(Exists(kept));
  // Only play folders are removed; the team folder above them stays.
  EXPECT_TRUE(Exists(tree_.media() + "/team-guid"));
  EXPECT_EQ(queue_->Waiting(), 0u);
}

TEST_F(MediaServiceTest, PlayMediaAndTheEmptyOrUnsafeGuids) {
  AddPlay("p1");
  const std::string p1 = tree_.AddPlayFolder("team-guid/p1");
  ASSERT_TRUE(Service().DeleteMediaForPlay("p1").ok());
  EXPECT_TRUE(WaitFor([&] { return !Exists(p1); }));

  // No folder: removed at once, nothing waits.
  AddPlay("p2");
  // No folder exists, and removing a missing path counts as success, so nothing is left waiting.
  ASSERT_TRUE(Service().DeleteMediaForPlay("p2").ok());

  // A play whose team is not stored, or that is not stored: nothing queued,
  // not even the team-less folder media//<play>.
  AddPlay("teamless", "e1", 404);
  // This is the folder a team-less path would name. It must survive both calls below.
  const std::string sibling = tree_.AddPlayFolder("teamless");
  ASSERT_TRUE(Service().DeleteMediaForPlay("teamless").ok());
  ASSERT_TRUE(Service().DeleteMediaForPlay("never-stored").ok());

  // GUIDs that would name another folder of the tree name their own,
  // escaped as the media paths are.
  const std::string other_team = tree_.AddPlayFolder("other-team/x");
  AddPlay("..");
  AddPlay("../other-team");
  // These are the escaped names the service produces for ".." and "../other-team".
  const std::string dots = tree_.AddPlayFolder("team-guid/%2E%2E");
  const std::string slashed = tree_.AddPlayFolder("team-guid/..%2Fother-team");
  ASSERT_TRUE(Service().DeleteMediaForPlay("..").ok());
  ASSERT_TRUE(Service().DeleteMediaForPlay("../other-team").ok());
  EXPECT_TRUE(WaitFor([&] { return !Exists(dots) && !Exists(slashed); }));

  // Resetting first means every removal has ended before the checks on what was kept.
  queue_.reset();  // waits for every removal in flight
  service_.reset();
  EXPECT_TRUE(Exists(sibling));
  EXPECT_TRUE(Exists(other_team));
  EXPECT_TRUE(Exists(tree_.media() + "/team-guid"));
}

TEST_F(MediaServiceTest, OldMediaIsRemovedOnlyPastTheAge) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    const char* play;
    seconds age;
    bool removed;
  };
  // The first case is past 72 hours, and the other two are below it, including one just 5 seconds
  // under.
  const Case cases[] = {
      {"older", hours(72) + minutes(30), true},
      {"younger", hours(71), false},
      {"just-under", hours(72) - seconds(5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.play);
    AddPlay(c.play);
    const std::string folder = tree_.AddPlayFolder(std::string("team-guid/") + c.play);
    // The age is set after the folder is made, because adding its files updated the folder's
    // modification time.
    SetAge(folder, c.age);
    ASSERT_TRUE(Service().DeleteOldMediaForPlay(c.play, 72).ok());
  }
  queue_.reset();
  service_.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.play);
    EXPECT_EQ(Exists(tree_.media() + "/team-guid/" + c.play), !c.removed);
  }
  // Only the removed play is logged.
  EXPECT_NE(TakeLog().find("Deleting Play Media:older"), std::string::npos);

  // Without a video folder: the failure of examining it, nothing removed.
  AddPlay("no-folder");
  // The stat failure for the missing video folder is returned.
  EXPECT_FALSE(Service().DeleteOldMediaForPlay("no-folder", 72).ok());
}

}  // namespace
}  // namespace queues::media
