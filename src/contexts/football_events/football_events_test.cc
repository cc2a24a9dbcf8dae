// The event use cases against the real database, the stateful fake cloud
// service, the process's event upload queue, video download queue and
// media delete queue, and against a store that fails chosen calls.
#include "contexts/football_events/football_events.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "concurrency/mutex.h"
#include "concurrency/testing/fake_clock.h"
#include "concurrency/testing/waits.h"
#include "config/config.h"
#include "contexts/testing/cloud_fixture.h"
#include "db/db.h"
#include "models/downloads.h"
#include "queues/events/event_upload.h"
#include "queues/media/media_delete_queue.h"
#include "queues/media/testing/media_tree.h"
#include "queues/priority/priority_queue_manager.h"
#include "repos/api/events/events_api.h"
#include "repos/common.h"
#include "repos/db/plays_db.h"
#include "repos/db/testing/fail_on_nth_call.h"

namespace contexts::football_events {
namespace {

using contexts::testing::cloud;
using contexts::testing::Json;
using models::FootballEvent;
using models::FootballEventPatch;
using repos::testing::FailOnNthCall;

// The media folders of the whole program, set before any thread starts.
queues::media::testing::MediaTree* media_tree = nullptr;
// Runs once around all tests. It creates one media tree and points both the image and the video
// path variables at its root, so media deletions remove folders under it. TearDown frees it after
// the last test.
class MediaRoots : public ::testing::Environment {
 public:
  void SetUp() override {
    media_tree = new queues::media::testing::MediaTree();
    ::setenv("ENV_IMAGEPATH", media_tree->media().c_str(), 1);
    ::setenv("ENV_VIDEOPATH", media_tree->media().c_str(), 1);
  }
  void TearDown() override {
    delete media_tree;
    media_tree = nullptr;
  }
};
// Registered at static initialization in declaration order, so the media roots are set up before
// the cloud environment and torn down after it. The test framework owns both objects.
const auto* const kMedia = ::testing::AddGlobalTestEnvironment(new MediaRoots);
const auto* const kCloud =
    ::testing::AddGlobalTestEnvironment(new contexts::testing::CloudEnvironment);

constexpr char kTeamGuid[] = "team-guid";  // the profile's team
// Must be the name VideoQueue() falls back to when the video queue variable is unset or empty, or
// DeleteEvent would clear a different queue from the one the test fills.
constexpr char kVideoQueue[] = "videoQueue";

// Polls every 10 ms on the real steady clock, not the fake one, and gives up after 20 seconds. A
// condition already true returns at once; a timeout returns false, so callers can assert on the
// result.
bool WaitFor(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An entry of the video download queue that notes when it runs.
class NotedDownload final : public queues::priority::PQValue {
 public:
  // Every entry built by a test shares one run log and one mutex, so the test reads, in a single
  // vector, the order in which entries ran.
  NotedDownload(std::string event_guid, std::string play_guid,
                std::shared_ptr<std::vector<std::string>> ran,
                std::shared_ptr<concurrency::Mutex> mu)
      : event_guid_(std::move(event_guid)),
        play_guid_(std::move(play_guid)),
        ran_(std::move(ran)),
        mu_(std::move(mu)) {}
  // Nothing to stop: process finishes at once.
  void cancel() override {}
  // Only the two GUIDs given at construction are filled in; every other identifier field keeps its
  // default.
  models::DownloadIdentifier getIdentifier() const override {
    models::DownloadIdentifier id;
    id.event_guid = event_guid_;
    id.play_guid = play_guid_;
    return id;
  }
  // Appends under the shared lock, because the queue runs entries on its own thread while the test
  // reads the log.
  apperrors::Status process() override {
    concurrency::MutexLock lock(*mu_);
    ran_->push_back(play_guid_);
    return apperrors::Status::Ok();
  }
  // Entries are equal when their play GUIDs match, whatever their events. Any other PQValue type
  // is never equal to this one.
  bool Equals(const PQValue& other) const override {
    const auto* o = dynamic_cast<const NotedDownload*>(&other);
    return o != nullptr && o->play_guid_ == play_guid_;
  }

 private:
  std::string event_guid_;
  std::string play_guid_;
  std::shared_ptr<std::vector<std::string>> ran_;
  std::shared_ptr<concurrency::Mutex> mu_;
};

// Forwards to the real store; after each listing read runs `after_read`,
// standing for another writer that changes the event in between.
class ChangedAfterListing final : public repos::db::EventsRepository {
 public:
  // Holds a reference to the real store, which must outlive this wrapper.
  ChangedAfterListing(const repos::db::EventsDb& real, std::function<void()> after_read)
      : real_(real), after_read_(std::move(after_read)) {}

  // Every override except GetEvents forwards unchanged, so only the listing read is followed by
  // the injected writer.
  apperrors::Result<FootballEvent> GetEvent(std::string_view guid) const override {
    return real_.GetEvent(guid);
  }
  // after_read_ runs after the read has returned but before GetEvents' caller sees the list. In
  // FootballEvents::GetEvents that point falls between the read and StampEventRevision.
  apperrors::Result<models::FootballEvents> GetEvents(int64_t revision) const override {
    auto listed = real_.GetEvents(revision);
    after_read_();
    return listed;
  }
  apperrors::Status SaveEvent(FootballEvent& event) const override {
    return real_.SaveEvent(event);
  }
  apperrors::Status PatchEvent(FootballEventPatch& patch) const override {
    return real_.PatchEvent(patch);
  }
  apperrors::Status HostEvent(std::string_view guid, bool host) const override {
    return real_.HostEvent(guid, host);
  }
  apperrors::Status StampEventRevision(std::string_view guid) const override {
    return real_.StampEventRevision(guid);
  }
  apperrors::Status MarkEventDeleted(std::string_view guid, int64_t team_id) const override {
    return real_.MarkEventDeleted(guid, team_id);
  }
  apperrors::Status SaveIncomingDelayedTrades(
      std::string_view guid, const models::FootballEvent_Trades& trades) const override {
    return real_.SaveIncomingDelayedTrades(guid, trades);
  }
  apperrors::Status SetEventTradeFailed(std::string_view trade_guid,
                                        std::string_view reason) const override {
    return real_.SetEventTradeFailed(trade_guid, reason);
  }

 private:
  const repos::db::EventsDb& real_;
  std::function<void()> after_read_;
};

class FootballEventsTest : public contexts::testing::CloudTest {
 protected:
  // Each step stops on a fatal failure of the one before. The events cursor is reset so every test
  // syncs from scratch. The upload manager starts on the fake clock, so its retries move only when
  // a test advances that clock.
  void SetUp() override {
    CloudTest::SetUp();
    if (HasFatalFailure()) return;
    StoreSignedInCoach();
    if (HasFatalFailure()) return;
    SetOnline(true);
    repos::api::events::ResetEventsCursor();
    queues::events::SetEventProcessingPaused(false);
    queues::events::InitEventUploadManager(clock_);
  }
  // Stops the upload manager and all priority queues, then waits for the media delete queue,
  // before the cloud fixture is torn down. This keeps a test's background work from reaching into
  // the next test.
  void TearDown() override {
    queues::events::StopEventUploadManager();
    queues::events::SetEventProcessingPaused(false);
    queues::priority::PriorityQueueManager::StopAll();
    queues::media::ProcessMediaDeleteQueue().WaitForFirstRemovals();
    CloudTest::TearDown();
  }

  // OnLanHost reads the mode on each call, so a switch takes effect for the next use case call.
  void Mode(current_user::ApplicationMode mode) {
    current_user::ClientSettingsService().SetMode(mode);
  }

  // Builds an event of the fixture's team, named after its GUID: Event("e1") is named "Game e1".
  // It is unsynced and hosted unless the caller says otherwise.
  FootballEvent Event(const std::string& guid, bool synced = false, bool hosted = true) {
    FootballEvent e;
    e.guid = guid;
    e.name = "Game " + guid;
    e.team_id = kTeam;
    e.event_type_id = 1;
    e.synced = synced;
    e.hosted = hosted;
    return e;
  }
  // ASSERT inside a void helper only leaves the helper; the calling test goes on.
  void Store(FootballEvent e) { ASSERT_TRUE(store_.SaveEvent(e).ok()) << e.guid; }
  // A GUID that is not stored reads as an empty record without an error. A failed read adds a
  // non-fatal failure and also yields an empty record, so callers can test guid.empty().
  FootballEvent Stored(const std::string& guid) {
    auto e = store_.GetEvent(guid);
    EXPECT_TRUE(e.ok()) << guid;
    return e.ok() ? *e : FootballEvent{};
  }
  // A synced event, known to the cloud and stored here as the cloud has it.
  void StoreSynced(const std::string& guid) {
    // The cloud's id is copied into the local record, so both sides share the id that the race
    // test compares.
    const Json remote =
        cloud->PutEvent(Json{{"guid", guid}, {"team_id", kTeam}, {"name", "Cloud"}});
    FootballEvent e = Event(guid, /*synced=*/true);
    e.id = remote["id"];
    e.name = "Cloud";
    Store(e);
  }
  // A play of the event with a media folder on disk; returns the folder.
  std::string StorePlayWithMedia(const std::string& play_guid, const std::string& event_guid) {
    // The play is stored under the event in the plays store. Its folder, kTeamGuid/play GUID under
    // the media root, is what a deletion of the event's media is expected to remove.
    models::Play p;
    p.guid = play_guid;
    p.football_event_guid = event_guid;
    p.team_id = kTeam;
    EXPECT_TRUE(repos::db::PlaysDb().SavePlay(p).ok());
    return media_tree->AddPlayFolder(std::string(kTeamGuid) + "/" + play_guid);
  }
  bool MediaGone(const std::string& folder) {
    // Each poll first waits for the delete queue's first removals, then checks the folder. It
    // gives up at WaitFor's 20-second limit.
    return WaitFor([&] {
      queues::media::ProcessMediaDeleteQueue().WaitForFirstRemovals();
      return !std::filesystem::exists(folder);
    });
  }

  // Keeps the recorded cloud requests with the given method whose path contains "football_events",
  // in the order recorded.
  std::vector<::api::testing::RecordedRequest> EventRequests(const std::string& method) {
    std::vector<::api::testing::RecordedRequest> out;
    for (auto& r : cloud->Requests()) {
      if (r.method == method && r.path.find("football_events") != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }

  // One tick of the event upload queue's retry.
  void TickEventQueue() {
    // The first wait ensures the queue is asleep on the fake clock. Advancing by the configured
    // retry delay wakes it, and the second wait ensures the pass it ran has finished and gone back
    // to sleep.
    ASSERT_TRUE(clock_.AwaitSleeper().has_value());
    clock_.Advance(std::chrono::seconds(config::Upload().RetryDelay));
    ASSERT_TRUE(clock_.AwaitSleeper().has_value());
  }

  // Shared by the event upload manager and, in the delete test, the video queue.
  concurrency::testing::FakeClock clock_;
  // Atomic because the store reads it from the upload queue's thread too. Tests set it to choose
  // the revision that saves and stamps write; it starts at 7.
  std::atomic<double> revision_{7};
  // The store filters by the same signed-in team the use cases write, so other teams' events never
  // list.
  repos::db::EventsDb store_{
      repos::db::RepoContext{.current_revision = [this] { return revision_.load(); },
                             .signed_in_team_id = [] { return repos::Common{}.GetTeamID(); }}};
  // Declared after store_, so the store is built before this reference to it is taken.
  FootballEvents use_cases_{store_};
};

TEST_F(FootballEventsTest, CreateStoresAHostedUnsyncedEventOfTheTeamAndQueuesIt) {
  // Paused, the queue keeps the GUID until a tick, so the stored event can
  // be seen before its upload.
  queues::events::SetEventProcessingPaused(true);
  // The caller's synced=true, hosted=false and team 99 must all be overridden by CreateEvent.
  FootballEvent e = Event("e1", /*synced=*/true, /*hosted=*/false);
  e.team_id = 99;
  models::FootballEvent_Trade trade;
  trade.guid = "t1";
  trade.to_team_id = 15;
  e.trades = models::FootballEvent_Trades{trade};
  ASSERT_TRUE(use_cases_.CreateEvent(e).ok());
  FootballEvent stored = Stored("e1");
  EXPECT_EQ(kTeam, stored.team_id);
  EXPECT_TRUE(stored.hosted);
  EXPECT_FALSE(stored.synced);
  EXPECT_EQ("Game e1", stored.name);

  queues::events::SetEventProcessingPaused(false);
  // Unpaused, one tick lets the queue post e1. The stored copy then turns synced once the cloud's
  // answer is stored.
  TickEventQueue();
  ASSERT_TRUE(WaitFor([] { return cloud->Event("e1").has_value(); }));
  ASSERT_TRUE(WaitFor([&] { return Stored("e1").synced; }));

  // Created again: its own fields are overwritten, hosted and trades stay,
  // it is unsynced and queued once more.
  queues::events::SetEventProcessingPaused(true);
  FootballEvent again = Event("e1", /*synced=*/true, /*hosted=*/false);
  again.name = "Renamed";
  ASSERT_TRUE(use_cases_.CreateEvent(again).ok());
  stored = Stored("e1");
  EXPECT_EQ("Renamed", stored.name);
  EXPECT_TRUE(stored.hosted);
  EXPECT_FALSE(stored.synced);
  ASSERT_TRUE(stored.trades.has_value());
  ASSERT_EQ(1u, stored.trades->size());
  EXPECT_EQ("t1", stored.trades->front().guid);
  queues::events::SetEventProcessingPaused(false);
  TickEventQueue();
  // Two POSTs: one for the first create and one for the second, since the second create left the
  // event unsynced.
  EXPECT_TRUE(WaitFor([&] { return EventRequests("POST").size() >= 2; }));
}

TEST_F(FootballEventsTest, CreateThatCannotBeStoredIsReported) {
  // nth=1 fails the first repository call, which in CreateEvent is SaveEvent, so nothing is stored
  // or queued.
  FailOnNthCall<repos::db::EventsRepository> failing(store_, {.nth = 1});
  const apperrors::Status created = FootballEvents(failing).CreateEvent(Event("e1"));
  EXPECT_FALSE(created.ok());
  EXPECT_EQ("injected failure", created.message());
  EXPECT_TRUE(Stored("e1").guid.empty());
}

// Stored as a at revision 5, then b (deleted) and x (another team) at 9, with the clock then at
// 20. x never lists, because of the team filter.
TEST_F(FootballEventsTest, ListsTheTeamsEventsFromARevisionAndStampsTheLast) {
  revision_ = 5;
  Store(Event("a"));
  revision_ = 9;
  FootballEvent deleted = Event("b");
  deleted.deleted = true;
  Store(deleted);
  FootballEvent other_team = Event("x");
  other_team.team_id = 77;
  Store(other_team);
  revision_ = 20;

  const struct {
    int64_t from;
    std::vector<std::string> want;
  } kCases[] = {{0, {"a", "b"}}, {-3, {"a", "b"}}, {9, {"b"}}, {10, {"b"}}, {21, {}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.from);
    auto listed = use_cases_.GetEvents(c.from);
    ASSERT_TRUE(listed.ok()) << listed.status().message();
    std::vector<std::string> guids;
    for (const auto& e : *listed) guids.push_back(e.guid);
    EXPECT_EQ(c.want, guids);
  }
  // The answer carries the revisions as read; the store has the new stamp.
  revision_ = 30;
  auto listed = use_cases_.GetEvents(0);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(20, listed->back().revision);
  EXPECT_EQ(30, Stored("b").revision);
  EXPECT_EQ(5, Stored("a").revision);
  EXPECT_TRUE(Stored("b").deleted);
}

TEST_F(FootballEventsTest, ListingStampsOnlyTheRevisionOfTheLastEvent) {
  Store(Event("e1"));
  // An upload stores the cloud's answer between the listing's read and its
  // stamp: the stamp must not write the copy read before it.
  ChangedAfterListing racing(store_, [&] {
    FootballEvent uploaded = Stored("e1");
    uploaded.id = 900;
    uploaded.synced = true;
    uploaded.name = "From the cloud";
    ASSERT_TRUE(store_.SaveEvent(uploaded).ok());
  });
  revision_ = 44;
  auto listed = FootballEvents(racing).GetEvents(0);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(1u, listed->size());
  EXPECT_EQ(0, listed->front().id);  // the copy as read
  const FootballEvent stored = Stored("e1");
  EXPECT_EQ(900, stored.id);
  EXPECT_TRUE(stored.synced);
  EXPECT_EQ("From the cloud", stored.name);
  // The stamp lands on top of the concurrent save without undoing it.
  EXPECT_EQ(44, stored.revision);
}

TEST_F(FootballEventsTest, ListingFailuresAreReturnedWithNoList) {
  Store(Event("e1"));
  for (int nth : {1, 2}) {  // the read, then the stamp
    SCOPED_TRACE(nth);
    // A fresh wrapper each round, so its call count starts again. The cloud sync goes through the
    // process's store, not this one.
    FailOnNthCall<repos::db::EventsRepository> failing(store_, {.nth = nth});
    auto listed = FootballEvents(failing).GetEvents(0);
    EXPECT_FALSE(listed.ok());
  }
}

// In "lanserver" mode the cloud is never asked: r1 stays unknown here and reads as an empty
// record.
TEST_F(FootballEventsTest, ListAndReadSyncTheWholeListExceptOnALanHost) {
  cloud->PutEvent(Json{{"guid", "r1"}, {"team_id", kTeam}, {"name", "Remote"}});
  Mode(current_user::ApplicationMode::kLanServer);
  auto listed = use_cases_.GetEvents(0);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  auto read = use_cases_.GetEvent("r1");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->guid.empty());
  EXPECT_TRUE(EventRequests("GET").empty());

  // Reading one event, even one that is not stored, syncs the whole list.
  Mode(current_user::ApplicationMode::kCloud);
  // A read of a GUID that is not stored still stores r1 as synced from the cloud list.
  read = use_cases_.GetEvent("not-stored");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(FootballEvent{}, *read);
  const FootballEvent synced = Stored("r1");
  EXPECT_EQ("Remote", synced.name);
  EXPECT_TRUE(synced.synced);
  listed = use_cases_.GetEvents(0);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(1u, listed->size());
  EXPECT_EQ("r1", listed->front().guid);

  // Offline, the stored events are answered.
  SetOnline(false);
  EXPECT_TRUE(use_cases_.GetEvents(0).ok());
}

// The team 99 and synced=true given in the patch are replaced by the signed-in team and the
// unstored record's false. No PATCH goes to the cloud.
TEST_F(FootballEventsTest, PatchOfAnUnstoredGuidStoresANewHostedEventOfTheTeam) {
  FootballEventPatch patch;
  patch.guid = "p1";
  patch.name = "New";
  patch.team_id = 99;
  patch.synced = true;
  ASSERT_TRUE(use_cases_.PatchEvent(patch).ok());
  const FootballEvent stored = Stored("p1");
  EXPECT_EQ("New", stored.name);
  EXPECT_EQ(kTeam, stored.team_id);
  EXPECT_FALSE(stored.synced);
  EXPECT_TRUE(stored.hosted);
  EXPECT_TRUE(EventRequests("PATCH").empty());
}

TEST_F(FootballEventsTest, PatchOfAnUnsyncedEventIsLocalAndHostsItUnlessDeleted) {
  // Unhosted and from trade 31, so the test can see the patch host it again while leaving its
  // trade origin alone.
  FootballEvent traded = Event("e1", /*synced=*/false, /*hosted=*/false);
  traded.from_trade.emplace();
  traded.from_trade->id = 31;
  traded.from_trade->trade_status_id = 2;
  Store(traded);
  FootballEventPatch rename;
  rename.guid = "e1";
  rename.name = "Renamed";
  rename.team_id = 99;
  rename.synced = true;
  ASSERT_TRUE(use_cases_.PatchEvent(rename).ok());
  FootballEvent stored = Stored("e1");
  EXPECT_EQ("Renamed", stored.name);
  EXPECT_TRUE(stored.hosted);
  EXPECT_FALSE(stored.synced);
  EXPECT_EQ(kTeam, stored.team_id);
  // The patch named no trade origin: the event still came through trade 31.
  ASSERT_TRUE(stored.from_trade.has_value());
  EXPECT_EQ(31, stored.from_trade->id);

  // Deleting: the media of its plays go, its hosting stays as it was.
  Store(Event("e2", /*synced=*/false, /*hosted=*/false));
  const std::string folder = StorePlayWithMedia("p2", "e2");
  FootballEventPatch del;
  del.guid = "e2";
  del.deleted = true;
  ASSERT_TRUE(use_cases_.PatchEvent(del).ok());
  stored = Stored("e2");
  EXPECT_TRUE(stored.deleted);
  EXPECT_FALSE(stored.hosted);
  EXPECT_TRUE(MediaGone(folder));
  EXPECT_TRUE(EventRequests("PATCH").empty());
}

TEST_F(FootballEventsTest, PatchOfASyncedEventGoesToTheCloudFirst) {
  StoreSynced("s1");
  FootballEventPatch patch;
  patch.guid = "s1";
  patch.name = "Renamed";

  // Refused first on a LAN host, then offline; neither reaches the cloud.
  Mode(current_user::ApplicationMode::kLanServer);
  apperrors::Status patched = use_cases_.PatchEvent(patch);
  EXPECT_EQ(kNotOwnerText, patched.message());
  Mode(current_user::ApplicationMode::kCloud);
  SetOnline(false);
  patched = use_cases_.PatchEvent(patch);
  EXPECT_EQ(repos::api::events::kNotConnectedEventText, patched.message());
  SetOnline(true);
  // The cloud refuses: nothing is stored.
  ::api::testing::Answer refused;
  refused.status = 404;
  // The cloud's 404 comes back as kNotOwnerEventText, and neither the local nor the remote name
  // changes.
  cloud->Script(refused);
  patched = use_cases_.PatchEvent(patch);
  EXPECT_EQ(repos::api::events::kNotOwnerEventText, patched.message());
  EXPECT_EQ("Cloud", Stored("s1").name);
  EXPECT_EQ("Cloud", (*cloud->Event("s1"))["name"]);

  ASSERT_TRUE(use_cases_.PatchEvent(patch).ok());
  EXPECT_EQ("Renamed", (*cloud->Event("s1"))["name"]);
  EXPECT_EQ("Renamed", Stored("s1").name);
  EXPECT_TRUE(Stored("s1").synced);

  // A synced event deleted by a patch has its media removed.
  const std::string folder = StorePlayWithMedia("p1", "s1");
  FootballEventPatch del;
  del.guid = "s1";
  del.deleted = true;
  ASSERT_TRUE(use_cases_.PatchEvent(del).ok());
  EXPECT_TRUE(Stored("s1").deleted);
  EXPECT_TRUE(MediaGone(folder));
}

TEST_F(FootballEventsTest, PatchThatCannotReadTheEventIsNotFound) {
  FailOnNthCall<repos::db::EventsRepository> failing(store_, {.nth = 1});
  FootballEventPatch patch;
  patch.guid = "e1";
  patch.name = "x";
  EXPECT_EQ(kEventNotFoundText, FootballEvents(failing).PatchEvent(patch).message());
  EXPECT_TRUE(Stored("e1").guid.empty());
}

TEST_F(FootballEventsTest, DeleteOfAnUnstoredGuidChangesNothing) {
  EXPECT_EQ(kEventNotFoundText, use_cases_.DeleteEvent("missing").message());
  std::vector<bsondoc::Document> docs;
  // An empty filter reads every document of the events collection, so none may have been created.
  ASSERT_TRUE(::db::Find(repos::db::kEventsCollection, bsondoc::Document{}, &docs).ok());
  EXPECT_TRUE(docs.empty());
}

TEST_F(FootballEventsTest, DeleteOfAnUnsyncedEventDropsItsMediaDownloadsAndHosting) {
  Store(Event("e1"));
  Store(Event("e2"));
  const std::string folder = StorePlayWithMedia("p1", "e1");

  // Downloads of both events wait in the video queue, in turn.
  auto ran = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<concurrency::Mutex>();
  using queues::priority::PriorityQueueManager;
  // Paused right after setup, so all three downloads wait until the test resumes the queue.
  PriorityQueueManager::Initialize(kVideoQueue, 5000, 0, std::chrono::seconds(3), clock_);
  PriorityQueueManager::Pause(kVideoQueue);
  for (const char* play : {"p1-a", "p1-b"}) {
    PriorityQueueManager::Add(kVideoQueue, std::make_shared<NotedDownload>("e1", play, ran, mu),
                              false);
  }
  PriorityQueueManager::Add(kVideoQueue, std::make_shared<NotedDownload>("e2", "p2", ran, mu),
                            false);

  // Besides marking e1 deleted and unhosted, this removes both waiting p1 entries and leaves e2's.
  ASSERT_TRUE(use_cases_.DeleteEvent("e1").ok());
  const FootballEvent stored = Stored("e1");
  EXPECT_TRUE(stored.deleted);
  EXPECT_FALSE(stored.hosted);
  EXPECT_FALSE(stored.synced);
  EXPECT_TRUE(MediaGone(folder));
  EXPECT_TRUE(EventRequests("PUT").empty());
  // The queue runs first in, first out: once e2's download has run, e1's
  // would have run before it had they still waited.
  PriorityQueueManager::Resume(kVideoQueue);
  ASSERT_TRUE(WaitFor([&] {
    concurrency::MutexLock lock(*mu);
    return !ran->empty();
  }));
  concurrency::MutexLock lock(*mu);
  EXPECT_EQ(std::vector<std::string>{"p2"}, *ran);
  EXPECT_FALSE(Stored("e2").deleted);
}

TEST_F(FootballEventsTest, DeleteOfASyncedEventPutsItWholeToTheCloudFirst) {
  StoreSynced("s1");
  Mode(current_user::ApplicationMode::kLanServer);
  // Refused before any change: not deleted, still hosted.
  EXPECT_EQ(kNotOwnerText, use_cases_.DeleteEvent("s1").message());
  EXPECT_FALSE(Stored("s1").deleted);
  EXPECT_TRUE(Stored("s1").hosted);

  Mode(current_user::ApplicationMode::kCloud);
  ASSERT_TRUE(use_cases_.DeleteEvent("s1").ok());
  const auto puts = EventRequests("PUT");
  ASSERT_EQ(1u, puts.size());
  // The event is put whole, with deleted set in the request body. The cloud's stored copy is
  // deleted too.
  EXPECT_TRUE(Json::parse(puts[0].body)["football_event"]["deleted"].get<bool>());
  EXPECT_TRUE((*cloud->Event("s1"))["deleted"].get<bool>());
  const FootballEvent stored = Stored("s1");
  EXPECT_TRUE(stored.deleted);
  // A synced event stays synced after the cloud's answer is stored. Its hosting is cleared by
  // DeleteEvent's last step.
  EXPECT_TRUE(stored.synced);
  EXPECT_FALSE(stored.hosted);
}

// The upload's answer (the cloud id, synced) lands while the event is being
// deleted or renamed: the change keeps the cloud id and the synced flag,
// whichever comes first. The change starts a little later each round, so
// that the answer falls at each point of it in turn.
TEST_F(FootballEventsTest, AChangeBesideAnUploadAnswerKeepsTheCloudIdAndSynced) {
  const struct {
    const char* name;
    std::function<apperrors::Status(const FootballEvents&, const std::string&)> change;
  } cases[] = {
      {"a deletion",
       [](const FootballEvents& u, const std::string& g) { return u.DeleteEvent(g); }},
      {"a rename",
       [](const FootballEvents& u, const std::string& g) {
         FootballEventPatch rename;
         rename.guid = g;
         rename.name = "Renamed";
         return u.PatchEvent(rename);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int erased = 0;
    int unsynced = 0;
    for (int round = 0; round < 150; ++round) {
      // substr(2, 3) gives "del" or "ren", so round 7 of the deletion case uses "del-race-7".
      // Every round works on a new event.
      const std::string guid = std::string(c.name).substr(2, 3) + "-race-" + std::to_string(round);
      Store(Event(guid));
      const FootballEvent posted = Stored(guid);
      apperrors::Status changed;
      // The change starts 40 µs × (round % 50) after the upload: 0 to 1960 µs, swept three times
      // over 150 rounds.
      concurrency::testing::RunBeside(
          [&] { EXPECT_TRUE(repos::api::events::EventsApi().PostEvent(posted).ok()); },
          std::chrono::microseconds(40 * (round % 50)),
          [&] { changed = c.change(use_cases_, guid); });
      EXPECT_TRUE(changed.ok()) << changed.message();
      const auto remote = cloud->Event(guid);
      ASSERT_TRUE(remote.has_value());
      const FootballEvent stored = Stored(guid);
      // Counts the rounds where the local record lost the cloud's id.
      erased += stored.id != (*remote)["id"].get<int64_t>();
      if (stored.deleted) {
        // A deletion stored here and not yet in the cloud is still to be sent.
        if (!remote->value("deleted", false)) {
          EXPECT_FALSE(stored.synced) << guid;
        }
      } else {
        // A surviving event must end up synced, because the upload's answer set it.
        unsynced += !stored.synced;
      }
    }
    EXPECT_EQ(0, erased);
    EXPECT_EQ(0, unsynced) << "a rename stored its stale synced flag";
  }
}

TEST_F(FootballEventsTest, DeleteStopsAtTheFirstFailure) {
  Store(Event("e1"));
  // The read of DeleteEvent, UpdateEvent's read, then its save fails.
  FailOnNthCall<repos::db::EventsRepository> failing(store_, {.nth = 3});
  EXPECT_FALSE(FootballEvents(failing).DeleteEvent("e1").ok());
  // Nothing after the failure ran: the deleted flag was not stored and hosting was not cleared.
  EXPECT_FALSE(Stored("e1").deleted);
  EXPECT_TRUE(Stored("e1").hosted);
}

}  // namespace
}  // namespace contexts::football_events
