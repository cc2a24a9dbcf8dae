/*
 * Tests the process-wide queue's start and stop, and EventUploadQueue against the cloud test
 * environment and the local events database. Each test stores events, starts a queue on a fake
 * clock with a switchable online flag and, where needed, an events API that fails on chosen calls,
 * and then adds GUIDs. It drives ticks by advancing the clock and checks the waiting count, the
 * cloud's contents and each local event's synced flag. WaitFor covers the posts made at once on
 * poster threads.
 */
#include "queues/events/event_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "api/current_user_state.h"
#include "concurrency/testing/fake_clock.h"
#include "config/config.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "repos/api/events/testing/fail_on_nth_call.h"
#include "repos/api/testing/remote_test.h"
#include "repos/db/events_db.h"

namespace queues::events {
namespace {

using repos::api::testing::cloud;
using repos::testing::FailOnNthCall;
using RemoteEvents = repos::api::events::RemoteEventsRepository;

// Registers the cloud environment for the whole test binary; the pointer is kept only so that
// registration runs during static initialization.
const auto* const kCloud =
    ::testing::AddGlobalTestEnvironment(new repos::api::testing::CloudEnvironment);

// Polls every 10 ms and gives up after 30 s, so a poster that never finishes makes the ASSERT fail
// instead of hanging the test.
bool WaitFor(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The second Init and the second Stop must do nothing, and a new Init after a Stop must work.
TEST(EventUploadManagerTest, StartsAndStops) {
  InitEventUploadManager();
  InitEventUploadManager();
  StopEventUploadManager();
  StopEventUploadManager();
  InitEventUploadManager();
  StopEventUploadManager();
}

class EventUploadQueueTest : public repos::api::testing::RemoteRepoTest {
 protected:
  void SetUp() override {
    RemoteRepoTest::SetUp();
    if (HasFatalFailure()) return;
    current_user::testing::StoreProfile({});
    current_user::LoadFromDb();
    current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kCloud);
    ::api::UseCurrentUserState();
    SetEventProcessingPaused(false);
  }
  void TearDown() override {
    queue_.reset();
    SetEventProcessingPaused(false);
    current_user::ResetProfile();
    RemoteRepoTest::TearDown();
  }

  // Only is_online, the clock, the capacity and optionally the API are replaced. The mode still
  // comes from the stored client settings, which the tests change through ClientSettingsService.
  void Start(const RemoteEvents* events = nullptr, size_t capacity = 100) {
    EventUploadOptions o = DefaultEventUploadOptions();
    o.clock = &clock_;
    o.capacity = capacity;
    if (events != nullptr) o.events_api = events;
    o.is_online = [this] { return online_.load(); };
    queue_ = std::make_unique<EventUploadQueue>(std::move(o));
  }

  void Tick() {
    // The first wait makes sure the ticker is sleeping on the fake clock before the advance, so
    // the advance wakes exactly one run.
    ASSERT_TRUE(clock_.AwaitSleeper().has_value());
    clock_.Advance(std::chrono::seconds(config::Upload().RetryDelay));
    // The run of that tick has ended once the ticker sleeps again.
    ASSERT_TRUE(clock_.AwaitSleeper().has_value());
  }

  // Team 40 is the team these tests treat as the signed-in one; 99 stands for another team.
  void StoreEvent(const std::string& guid, int64_t team = 40) {
    models::FootballEvent e;
    e.guid = guid;
    e.name = "Game " + guid;
    e.team_id = team;
    ASSERT_TRUE(repos::db::DefaultEventsDb().SaveEvent(e).ok());
  }

  bool Synced(const std::string& guid) {
    auto e = repos::db::DefaultEventsDb().GetEvent(guid);
    return e.ok() && e->synced;
  }

  concurrency::testing::FakeClock clock_;
  std::atomic<bool> online_{true};
  std::unique_ptr<EventUploadQueue> queue_;
};

TEST_F(EventUploadQueueTest, AnEventMadeOfflineIsPostedAtTheFirstTickOnline) {
  StoreEvent("ev-1");
  online_ = false;
  Start();
  queue_->AddEventToUpload("ev-1");
  ASSERT_TRUE(WaitFor([&] { return queue_->Waiting() == 1; }));
  Tick();
  // While offline, Tick returns before popping, so the GUID stays and nothing reaches the cloud.
  EXPECT_EQ(queue_->Waiting(), 1u);
  EXPECT_FALSE(cloud->Event("ev-1").has_value());
  online_ = true;
  Tick();
  EXPECT_EQ(queue_->Waiting(), 0u);
  EXPECT_TRUE(cloud->Event("ev-1").has_value());
  EXPECT_TRUE(Synced("ev-1"));
}

TEST_F(EventUploadQueueTest, HeldWhilePausedOrInLanServerModeThenPosted) {
  StoreEvent("ev-p");
  Start();
  SetEventProcessingPaused(true);
  queue_->AddEventToUpload("ev-p");
  ASSERT_TRUE(WaitFor([&] { return queue_->Waiting() == 1; }));
  // A paused tick holds the GUID, and the next tick holds it too because lanserver mode also
  // blocks posting.
  Tick();
  current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kLanServer);
  SetEventProcessingPaused(false);
  Tick();
  EXPECT_EQ(queue_->Waiting(), 1u);
  EXPECT_FALSE(cloud->Event("ev-p").has_value());
  current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kCloud);
  Tick();
  EXPECT_EQ(queue_->Waiting(), 0u);
  EXPECT_TRUE(cloud->Event("ev-p").has_value());
}

TEST_F(EventUploadQueueTest, FailedPostsAreTriedOncePerTickUntilTheySucceed) {
  StoreEvent("ev-f");
  const repos::api::events::EventsApi real;
  // nth = 1, times = 2 makes the first two calls fail. The immediate post is call 1, the first
  // tick's retry is call 2 and still fails, and the second tick's call 3 succeeds.
  FailOnNthCall<RemoteEvents> events(real, {.nth = 1, .times = 2});
  Start(&events);
  queue_->AddEventToUpload("ev-f");
  ASSERT_TRUE(WaitFor([&] { return events.calls() == 1 && queue_->Waiting() == 1; }));
  Tick();
  EXPECT_EQ(events.calls(), 2);
  EXPECT_EQ(queue_->Waiting(), 1u);
  Tick();
  EXPECT_EQ(events.calls(), 3);
  EXPECT_EQ(queue_->Waiting(), 0u);
  EXPECT_TRUE(Synced("ev-f"));
}

TEST_F(EventUploadQueueTest, UnknownEventsWaitAndTakenEventsAreOverwritten) {
  // Another team's event and a GUID that names nothing keep waiting.
  StoreEvent("ev-other", 99);
  // The cloud already holds this one: the remote copy replaces the local.
  StoreEvent("ev-taken");
  // Because the cloud already has ev-taken, the post is refused as taken and the fetched remote
  // copy replaces the local one, which shows in its name and synced flag.
  cloud->PutEvent(
      repos::api::testing::Json{{"guid", "ev-taken"}, {"name", "Remote name"}, {"team_id", 40}});
  Start();
  for (const char* guid : {"ev-other", "ev-none", "ev-taken"}) queue_->AddEventToUpload(guid);
  ASSERT_TRUE(WaitFor([&] { return Synced("ev-taken"); }));
  // ev-other belongs to team 99 and ev-none is not stored, so both fail as not found and stay
  // waiting.
  ASSERT_TRUE(WaitFor([&] { return queue_->Waiting() == 2; }));
  EXPECT_EQ(repos::db::DefaultEventsDb().GetEvent("ev-taken")->name, "Remote name");
  EXPECT_EQ(queue_->EventApiOnly("ev-none").message(), kEventNotFoundText);
  Tick();
  // Both are retried once, fail again and go back, so the count is unchanged.
  EXPECT_EQ(queue_->Waiting(), 2u);
}

TEST_F(EventUploadQueueTest, TheTickNeverWaitsOnItsOwnFullQueue) {
  for (const char* guid : {"f-1", "f-2", "f-3"}) StoreEvent(guid);
  const repos::api::events::EventsApi real;
  // Every call fails. With a capacity of 1, the first failed GUID fills the queue and the other
  // two posters block in Enqueue.
  FailOnNthCall<RemoteEvents> events(real, {.nth = 1, .times = 1000});
  Start(&events, /*capacity=*/1);
  for (const char* guid : {"f-1", "f-2", "f-3"}) queue_->AddEventToUpload(guid);
  ASSERT_TRUE(WaitFor([&] { return events.calls() == 3 && queue_->Waiting() == 1; }));
  // Each tick frees room that a waiting task fills before the put-back;
  // the tick still ends, and every GUID keeps waiting.
  for (int i = 0; i < 4; ++i) Tick();
  EXPECT_GE(queue_->Waiting(), 1u);
  EXPECT_LE(queue_->Waiting(), 2u);
  queue_->Stop();  // releases the task still waiting for room
}

TEST_F(EventUploadQueueTest, TheTeamsUnsyncedEventsAreQueuedPerUser) {
  StoreEvent("u-1");
  StoreEvent("u-2");
  StoreEvent("u-other", 99);
  // Offline, so both immediate posts fail and wait; u-other is left out by the team selector and
  // is never queued.
  online_ = false;
  Start();
  queue_->AddUnsyncedToEventUploadQueuePerUser();
  ASSERT_TRUE(WaitFor([&] { return queue_->Waiting() == 2; }));
  online_ = true;
  Tick();
  EXPECT_TRUE(Synced("u-1"));
  EXPECT_TRUE(Synced("u-2"));
  EXPECT_FALSE(cloud->Event("u-other").has_value());
}

}  // namespace
}  // namespace queues::events
