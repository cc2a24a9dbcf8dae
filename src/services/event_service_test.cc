/*
 * Checks EventService::TimedPlayCounts against a real store and a push-channel server. A connected
 * desktop client reads the "syncedUnsynced" frame that each call pushes. The tests then check the
 * tracker from GetSyncedUnsynced and the per-event count from queues::status::GetPTUForEvent. Each
 * test's setup connects one client and waits until the server counts it.
 */
#include "services/event_service.h"

#include <gtest/gtest.h>

#include "repos/db/plays_db.h"
#include "repos/db/testing/repo_test.h"
#include "repos/socket/testing/push_channel_fixture.h"

namespace services {
namespace {

using repos::socket::testing::DesktopClient;
using repos::socket::testing::PushChannelServer;

// Nobody is signed in, so the counts are those of team 0.
class TimedPlayCountsTest : public repos::db::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A fatal failure in the base setup stops here, so no client connects to a store that is not
    // ready.
    if (HasFatalFailure()) return;
    team_id_ = 0;
    client_ = DesktopClient::Connect(server_.port());
    ASSERT_NE(nullptr, client_);
    // Waits until the server reports one connection before any test pushes a frame.
    ASSERT_TRUE(server_.WaitForLastCount(1));
  }

  void SavePlay(const std::string& guid, const std::string& event_guid, bool synced) {
    models::Play p;
    p.guid = guid;
    p.football_event_guid = event_guid;
    p.team_id = 0;
    p.synced = synced;
    // The images and videos lists are set to empty, not left absent.
    p.images.emplace();
    p.videos.emplace();
    ASSERT_TRUE(repos::db::PlaysDb(Context()).SavePlay(p).ok());
  }

  std::string Next() {
    auto f = client_->Read();
    // A missing frame yields a text that no expected message matches, so the comparison fails with
    // a readable value.
    return f ? f->text : "(no frame)";
  }

  PushChannelServer server_;
  std::unique_ptr<DesktopClient> client_;
};

TEST_F(TimedPlayCountsTest, PushesKeepsAndTracksTheCounts) {
  SavePlay("p1", "e1", true);
  SavePlay("p2", "e1", false);
  EventService{}.TimedPlayCounts();
  EXPECT_EQ(R"({"event":"syncedUnsynced","data":{"Info":[{"football_event_guid":"e1",)"
            R"("total_plays":2,"synced_plays":1,"unsynced_plays":1}],"Message":"",)"
            R"("Partial":false,"Error":false}})",
            Next());
  ASSERT_NE(nullptr, GetSyncedUnsynced());
  EXPECT_EQ(1u, GetSyncedUnsynced()->size());
  // Of p1 synced and p2 unsynced, GetPTUForEvent gives 1 for e1, the same as unsynced_plays.
  EXPECT_EQ(1, queues::status::GetPTUForEvent("e1"));
}

TEST_F(TimedPlayCountsTest, NoActivePlayPushesNullAndClearsTheTracker) {
  SavePlay("p1", "e1", false);
  EventService{}.TimedPlayCounts();
  // Consumes the first push, so the next read is the frame sent after the plays are deleted.
  Next();
  ASSERT_TRUE(::db::DeleteAll("plays", bsondoc::Document{}).ok());
  EventService{}.TimedPlayCounts();
  EXPECT_EQ(R"({"event":"syncedUnsynced","data":{"Info":null,"Message":"","Partial":false,)"
            R"("Error":false}})",
            Next());
  // With no plays left, the tracker is cleared to null and the event's count drops to 0.
  EXPECT_EQ(nullptr, GetSyncedUnsynced());
  EXPECT_EQ(0, queues::status::GetPTUForEvent("e1"));
}

}  // namespace
}  // namespace services
