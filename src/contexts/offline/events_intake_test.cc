// The LAN host's event intake (create, search, patch) against the real
// database, a real media tree and a real download queue.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apperrors/store_errors.h"
#include "concurrency/mutex.h"
#include "concurrency/testing/waits.h"
#include "contexts/offline/create_event/create_event.h"
#include "contexts/offline/patch_event/patch_event.h"
#include "contexts/offline/search_events/search_events.h"
#include "contexts/offline/testing/intake_fixture.h"
#include "queues/priority/priority_queue_manager.h"

namespace contexts::offline {
namespace {

using create_event::CreateEventContext;
using create_event::CreateEventForm;
using patch_event::PatchEvent;
using queues::media::testing::Exists;
using queues::media::testing::WaitFor;
using queues::priority::PriorityQueueManager;
using search_events::SearchEvents;
using search_events::SearchEventsForm;
using testing::kOtherTeam;
using testing::kTeam;

// Name of the video queue under test. SetUp exports it through the video-queue environment
// variable, so PatchEvent, which reads that variable, drops downloads from this queue.
constexpr char kVideoQueue[] = "intakeTestVideoQueue";
// Fixed event date used by Form. Tests compare stored dates with it to check that the field
// survives a create or a patch.
const models::Time kDate = models::Time::FromUnix(1710000000, 0);

// Builds a valid form for `guid`, owned by kTeam, with event type 2 and kDate. Tests copy it and
// blank one field to trigger one refusal. The name is "Game " plus the guid, e.g. "Game e1".
CreateEventForm Form(const std::string& guid) {
  return CreateEventForm{
      .name = "Game " + guid, .guid = guid, .team_id = kTeam, .event_type_id = 2, .date = kDate};
}

// Records the GUIDs handed to the upload queue.
class Uploads {
 public:
  // Returns the upload hook handed to CreateEventContext. It captures `this`, so it must not
  // outlive this object, the fixture's member. It may be called beside test threads, hence the
  // lock.
  std::function<void(const std::string&)> Hook() {
    return [this](const std::string& guid) {
      concurrency::MutexLock lock(mu_);
      guids_.push_back(guid);
    };
  }
  // Returns a copy taken under the lock, so callers can compare it while the hook keeps appending.
  std::vector<std::string> guids() {
    concurrency::MutexLock lock(mu_);
    return guids_;
  }

 private:
  concurrency::Mutex mu_;
  std::vector<std::string> guids_ GUARDED_BY(mu_);
};

// A waiting video download of an event that counts its runs.
class Download final : public queues::priority::PQValue {
 public:
  Download(std::string event_guid, std::atomic<int>& runs)
      : event_guid_(std::move(event_guid)), runs_(runs) {}
  void cancel() override {}
  // The play guid is derived from the event guid (e.g. "play-of-e1"), so each event's item has its
  // own identifier.
  models::DownloadIdentifier getIdentifier() const override {
    models::DownloadIdentifier id;
    id.event_guid = event_guid_;
    id.play_guid = "play-of-" + event_guid_;
    return id;
  }
  // A nonzero count shows that the queue was running and reached this item.
  apperrors::Status process() override {
    ++runs_;
    return apperrors::Status::Ok();
  }
  // Two downloads are equal when they name the same event; an item of any other PQValue type is
  // never equal to one.
  bool Equals(const PQValue& other) const override {
    const auto* d = dynamic_cast<const Download*>(&other);
    return d != nullptr && d->event_guid_ == event_guid_;
  }

 private:
  const std::string event_guid_;
  // Held by reference: the counter must outlive the queued item for `process` to write to it.
  std::atomic<int>& runs_;
};

class EventsIntakeTest : public testing::IntakeTest {
 protected:
  // The base fixture comes first. On a fatal failure no queue is set up over a broken fixture. The
  // queue is then initialized and paused, so queued downloads stay waiting and can be counted.
  void SetUp() override {
    IntakeTest::SetUp();
    if (HasFatalFailure()) return;
    ::setenv(setup::environment::kVideoQueue, kVideoQueue, 1);
    PriorityQueueManager::Initialize(kVideoQueue, 0, 0, std::chrono::seconds(60));
    PriorityQueueManager::Pause(kVideoQueue);
  }
  // Every queue is stopped before the base fixture is torn down.
  void TearDown() override {
    PriorityQueueManager::StopAll();
    IntakeTest::TearDown();
  }

  // Runs the real create context with the fixture's events store and upload hook. The
  // authenticated `team` is separate from the form's team_id, so tests can make the two disagree.
  apperrors::Result<models::FootballEvent> Create(const CreateEventForm& form,
                                                  int64_t team = kTeam) {
    return CreateEventContext(form, team, events_, uploads_.Hook()).Go();
  }
  // Passes the fixture's media service, so a deleted event's play folders are queued for deletion
  // in the test tree rather than through the module's default service.
  apperrors::Status Patch(models::FootballEventPatch patch, int64_t team = kTeam) {
    return PatchEvent(std::move(patch), team, {.events = events_, .media = media_.get()});
  }
  // A download of the event waiting in the (paused) video queue.
  void QueueDownload(const std::string& event_guid, std::atomic<int>& runs) {
    PriorityQueueManager::Add(kVideoQueue, std::make_shared<Download>(event_guid, runs), false);
  }
  // Stores the event, sets its hosted flag and reads it back, so the returned record is the stored
  // one, revision included.
  models::FootballEvent StoreHosted(const std::string& guid, bool hosted = true) {
    models::FootballEvent e = StoreEvent(guid);
    EXPECT_TRUE(events_.HostEvent(guid, hosted).ok());
    return Event(guid);
  }

  Uploads uploads_;
};

TEST_F(EventsIntakeTest, CreateChecksTheFormInOrderAndStoresNothingOnRefusal) {
  // An empty form lacks everything; the guid text is expected, so the guid is checked before the
  // team.
  CreateEventForm empty;
  CreateEventForm no_team = Form("e1");
  no_team.team_id = 0;
  no_team.event_type_id = 0;  // the team is checked first
  CreateEventForm other_team = Form("e1");
  other_team.team_id = kOtherTeam;
  CreateEventForm no_type = Form("e1");
  no_type.event_type_id = 0;
  // This form has both a zero type and a zero date; expecting the type text shows that the type is
  // checked before the date.
  no_type.date = models::Time();
  CreateEventForm no_date = Form("e1");
  no_date.date = models::Time();
  const struct {
    const char* name;
    CreateEventForm form;
    std::string_view want;
  } kCases[] = {
      {"nothing", empty, create_event::kGuidRequiredText},
      {"team 0", no_team, create_event::kTeamRequiredText},
      {"not the authenticated team", other_team, create_event::kTeamRequiredText},
      {"event type 0", no_type, create_event::kEventTypeRequiredText},
      {"zero date", no_date, create_event::kDateRequiredText},
  };
  // Each case is run on its own, with SCOPED_TRACE naming the case that failed.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = Create(c.form);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(c.want, refused.status().message());
  }
  // After every refusal, the events collection is empty and no guid reached the upload hook.
  EXPECT_TRUE(Raw(repos::db::kEventsCollection, {}).empty());
  EXPECT_TRUE(uploads_.guids().empty());
}

TEST_F(EventsIntakeTest, CreateAnswersRevisionZeroAndStoresItHostedAtTheCurrentRevision) {
  // The fixture's current revision. The answer should carry revision 0 while the store holds 31.
  revision_ = 31;
  auto created = Create(Form("e1"));
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_TRUE(created->hosted);
  EXPECT_TRUE(created->headless);
  EXPECT_EQ(0, created->revision);
  // A new event has no cloud id yet and is not synced.
  EXPECT_EQ(0, created->id);
  EXPECT_FALSE(created->synced);

  models::FootballEvent stored = Event("e1");
  EXPECT_EQ(31, stored.revision);
  // The stored record must equal the answer except for the revision and the trades list.
  models::FootballEvent want = *created;
  want.revision = 31;
  want.trades = stored.trades;  // a never-filled list reads back as an empty one
  EXPECT_EQ(want, stored);
  EXPECT_EQ("Game e1", stored.name);
  EXPECT_EQ(2, stored.event_type_id);
  EXPECT_TRUE(stored.date.Equal(kDate));
  // The upload hook got exactly one guid: the new event's.
  EXPECT_EQ(std::vector<std::string>{"e1"}, uploads_.guids());
}

TEST_F(EventsIntakeTest, CreateOfAStoredGuidKeepsItsCloudIdSyncedFlagAndTrades) {
  // The old record has cloud id 55, is synced and deleted, has a from_trade and a delayed trade,
  // and is then unhosted. The create must keep the id, the synced flag and the trades, and take
  // the rest from the form.
  models::FootballEvent old = StoreEvent("e1");
  old.id = 55;
  old.synced = true;
  old.deleted = true;
  old.from_trade = models::FootballEvent_TradeResponse{.guid = "from", .id = 4};
  ASSERT_TRUE(events_.SaveEvent(old).ok());
  models::FootballEvent_Trade trade{.guid = "t1", .to_team_id = 16, .delayed = true};
  ASSERT_TRUE(events_.SaveIncomingDelayedTrades("e1", {trade}).ok());
  ASSERT_TRUE(events_.HostEvent("e1", false).ok());

  auto created = Create(Form("e1"));
  ASSERT_TRUE(created.ok()) << created.status().message();
  const models::FootballEvent stored = Event("e1");
  const models::FootballEvent answered = *created;
  // Both the answer and the stored record are checked, so the two agree.
  for (const models::FootballEvent* e : {&answered, &stored}) {
    EXPECT_EQ(55, e->id);
    EXPECT_TRUE(e->synced);
    ASSERT_TRUE(e->trades.has_value());
    ASSERT_EQ(1u, e->trades->size());
    EXPECT_EQ("t1", (*e->trades)[0].guid);
    // The rest is the new record's.
    EXPECT_EQ("Game e1", e->name);
    EXPECT_FALSE(e->deleted);
    EXPECT_FALSE(e->from_trade.has_value());
    EXPECT_TRUE(e->headless);
    EXPECT_TRUE(e->hosted);
  }
  // Still one record: the create replaced the stored event rather than adding a second.
  EXPECT_EQ(1u, Raw(repos::db::kEventsCollection, {}).size());
}

// The upload's answer (the cloud id, synced) is stored while a LAN client
// sends the event again or renames it: the client's step keeps the answer
// (a rename may find the event synced and be refused). The step starts a
// little later each round, so that the answer falls at each point of it in
// turn.
TEST_F(EventsIntakeTest, ACreateOrPatchBesideAnUploadAnswerKeepsTheCloudIdAndSynced) {
  const struct {
    const char* name;
    std::function<apperrors::Status(const std::string&)> step;
  } cases[] = {
      {"again", [&](const std::string& guid) { return Create(Form(guid)).status(); }},
      {"rename",
       [&](const std::string& guid) {
         models::FootballEventPatch rename;
         rename.guid = guid;
         rename.name = "Renamed";
         const apperrors::Status patched = Patch(rename);
         // A rename that finds the event already synced is refused with kNotOwnerText. That
         // outcome is acceptable here, so it counts as success.
         return patched.message() == patch_event::kNotOwnerText ? apperrors::Status::Ok() : patched;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int erased = 0;
    // The delay is 20 µs times round % 50, running from 0 to 980 µs twice over. For example, round
    // 51 waits 20 µs.
    for (int round = 0; round < 100; ++round) {
      const std::string guid = std::string(c.name) + "-" + std::to_string(round);
      ASSERT_TRUE(Create(Form(guid)).ok());
      models::FootballEvent answer = Event(guid);
      // A cloud id distinct per round, e.g. 707 for round 7, so a stale value from another round
      // cannot pass.
      answer.id = 700 + round;
      answer.synced = true;
      apperrors::Status stepped;
      // Runs the upload's answer and the client's step side by side, the step delayed by the given
      // time.
      concurrency::testing::RunBeside([&] { EXPECT_TRUE(events_.SaveEvent(answer).ok()); },
                                      std::chrono::microseconds(20 * (round % 50)),
                                      [&] { stepped = c.step(guid); });
      ASSERT_TRUE(stepped.ok()) << stepped.message();
      const models::FootballEvent stored = Event(guid);
      // Counts the rounds in which the stored record lost the cloud id or the synced flag.
      erased += stored.id != 700 + round || !stored.synced;
    }
    EXPECT_EQ(0, erased);
  }
}

TEST_F(EventsIntakeTest, CreateNeverReplacesAnotherTeamsEvent) {
  // Another team holds e1. The create must be refused with the taken-guid text, leave that record
  // unchanged and hand nothing to the upload hook.
  StoreEvent("e1", kOtherTeam);
  const models::FootballEvent theirs = Event("e1");
  auto refused = Create(Form("e1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ("An event with the guid e1 has already been taken", refused.status().message());
  EXPECT_EQ(theirs, Event("e1"));
  EXPECT_TRUE(uploads_.guids().empty());
}

TEST_F(EventsIntakeTest, SearchListsTheTeamsHostedOrDeletedEventsAndStampsTheLast) {
  revision_ = 3;
  // hosted-old is stored at revision 3. The others are stored at revision 8: "deleted" (unhosted
  // but deleted), "neither" (neither hosted nor deleted), and another team's hosted event.
  StoreHosted("hosted-old");
  revision_ = 8;
  models::FootballEvent deleted = StoreEvent("deleted");
  deleted.deleted = true;
  ASSERT_TRUE(events_.SaveEvent(deleted).ok());
  StoreEvent("neither");
  StoreEvent("other-team", kOtherTeam);
  ASSERT_TRUE(events_.HostEvent("other-team", true).ok());

  const struct {
    const char* name;
    SearchEventsForm form;
    std::vector<std::string> want;
  } kCases[] = {
      {"every revision", {kTeam, 0}, {"hosted-old", "deleted"}},
      {"from revision 5", {kTeam, 5}, {"deleted"}},
      {"a team without any", {99, 0}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The current revision is set before each search so the stamp can be seen. "deleted"'s
    // revision is read before the search for comparison.
    revision_ = 40;
    const double deleted_before = Event("deleted").revision;
    auto found = SearchEvents(c.form, events_);
    ASSERT_TRUE(found.status.ok()) << found.status.message();
    if (c.want.empty()) {
      // A team with no matching events gets no list at all, not an empty one.
      EXPECT_FALSE(found.football_events.has_value()) << "answered as null";
      continue;
    }
    ASSERT_TRUE(found.football_events.has_value());
    std::vector<std::string> guids;
    for (const auto& e : *found.football_events) guids.push_back(e.guid);
    EXPECT_EQ(c.want, guids);
    // The answer carries the last record as it was read, before the stamp.
    EXPECT_EQ(deleted_before, found.football_events->back().revision) << "as read";
    // In the store, only that last record now holds the current revision, 40.
    EXPECT_EQ(40, Event("deleted").revision) << "stamped in the store";
    revision_ = 41;
  }
  // hosted-old was listed first in the first case but never saved again, so it keeps revision 3.
  EXPECT_EQ(3, Event("hosted-old").revision) << "only the last one is saved again";
}

// Three LAN clients poll the list while a fourth renames the event that
// stands last in it, then deletes it: no acknowledged change is undone.
TEST_F(EventsIntakeTest, SearchesBesidePatchesUndoNoAcknowledgedChange) {
  StoreHosted("first");
  StoreHosted("last");
  std::atomic<bool> done{false};
  std::vector<std::thread> searchers;
  // Three searchers loop until `done`. Each search saves the last listed event, "last", again,
  // racing the renames below.
  for (int i = 0; i < 3; ++i) {
    searchers.emplace_back([&] {
      while (!done) EXPECT_TRUE(SearchEvents({kTeam, 0}, events_).status.ok());
    });
  }
  int undone = 0;
  for (int round = 0; round < 200; ++round) {
    models::FootballEventPatch rename;
    rename.guid = "last";
    rename.name = "Rename " + std::to_string(round);
    ASSERT_TRUE(Patch(rename).ok());
    // A later read that shows an older name saw the rename undone.
    for (int read = 0; read < 3; ++read) undone += Event("last").name != *rename.name;
  }
  models::FootballEventPatch deletion;
  deletion.guid = "last";
  deletion.deleted = true;
  ASSERT_TRUE(Patch(deletion).ok());
  // After the deletion, 50 reads must all see the event deleted.
  for (int read = 0; read < 50; ++read) undone += !Event("last").deleted;
  // Setting `done` before joining ends the searchers' loops; otherwise the joins would wait
  // forever.
  done = true;
  for (std::thread& t : searchers) t.join();
  EXPECT_EQ(0, undone);
  const models::FootballEvent last = Event("last");
  EXPECT_TRUE(last.deleted);
  // The deletion also unhosted the event.
  EXPECT_FALSE(last.hosted);
  EXPECT_EQ("Rename 199", last.name);
}

TEST_F(EventsIntakeTest, PatchOfAnEventNotStoredOrOfAnotherTeamIsNotFound) {
  StoreEvent("theirs", kOtherTeam);
  const models::FootballEvent theirs = Event("theirs");
  // A guid not stored and another team's guid both answer RecordNotFound, so a client cannot tell
  // the two apart.
  for (const char* guid : {"missing", "theirs"}) {
    SCOPED_TRACE(guid);
    models::FootballEventPatch patch;
    patch.guid = guid;
    patch.name = "Taken over";
    EXPECT_EQ(apperrors::RecordNotFound(), Patch(patch));
  }
  EXPECT_EQ(theirs, Event("theirs"));
  // Only the other team's record exists: a patch never creates one.
  EXPECT_EQ(1u, Raw(repos::db::kEventsCollection, {}).size());
}

TEST_F(EventsIntakeTest, PatchOfASyncedEventIsRefusedAndTouchesNothing) {
  models::FootballEvent synced = StoreHosted("e1");
  synced.synced = true;
  ASSERT_TRUE(events_.SaveEvent(synced).ok());
  // Re-read so the comparison below includes the stored revision.
  synced = Event("e1");
  std::atomic<int> runs{0};
  QueueDownload("e1", runs);
  // A later revision would show up in the record if the refused patch had written anything.
  revision_ = 50;

  models::FootballEventPatch patch;
  patch.guid = "e1";
  patch.name = "Renamed";
  patch.synced = false;
  const apperrors::Status refused = Patch(patch);
  EXPECT_EQ(patch_event::kNotOwnerText, refused.message());
  EXPECT_EQ(synced, Event("e1"));
  // The refused patch left the event's queued download in place.
  EXPECT_EQ(1, PriorityQueueManager::CountForEvent(kVideoQueue, "e1"));
}

TEST_F(EventsIntakeTest, PatchKeepsTeamAndFlagsHostsTheEventAndDropsItsDownloads) {
  ASSERT_TRUE(Create(Form("e1")).ok());
  // e1 comes from a create (hosted, headless); e2 is stored unhosted.
  StoreHosted("e2", false);
  std::atomic<int> e1_runs{0}, e2_runs{0}, other_runs{0};
  QueueDownload("e1", e1_runs);
  QueueDownload("other", other_runs);
  revision_ = 60;

  models::FootballEventPatch patch;
  patch.guid = "e1";
  patch.name = "Renamed";
  // The patch tries to move the team, unhost the event and mark it synced. The store must keep
  // kTeam, hosted true and synced false.
  patch.team_id = kOtherTeam;
  patch.hosted = false;
  patch.synced = true;
  ASSERT_TRUE(Patch(patch).ok());
  const models::FootballEvent e1 = Event("e1");
  EXPECT_EQ("Renamed", e1.name);
  EXPECT_EQ(kTeam, e1.team_id);
  EXPECT_TRUE(e1.hosted);
  EXPECT_FALSE(e1.synced);
  EXPECT_FALSE(e1.headless) << "a patch without headless";
  EXPECT_EQ(60, e1.revision);
  EXPECT_EQ(kDate, e1.date) << "fields absent from the patch stay";

  // The patch resumed the queue: only the other event's download runs.
  EXPECT_TRUE(WaitFor([&] { return other_runs.load() == 1; }));
  // e1's download left the queue before it could run.
  EXPECT_EQ(0, e1_runs.load());

  // The queue is paused again so e2's download stays waiting until the patch.
  PriorityQueueManager::Pause(kVideoQueue);
  QueueDownload("e2", e2_runs);
  models::FootballEventPatch host;
  host.guid = "e2";
  host.headless = true;
  ASSERT_TRUE(Patch(host).ok());
  // e2 was stored unhosted; the patch hosted it.
  EXPECT_TRUE(Event("e2").hosted) << "an event patched here is hosted";
  EXPECT_TRUE(Event("e2").headless);
  // The patch dropped e2's waiting download, and it never ran.
  EXPECT_EQ(0, PriorityQueueManager::CountForEvent(kVideoQueue, "e2"));
  EXPECT_EQ(0, e2_runs.load());
}

TEST_F(EventsIntakeTest, PatchThatDeletesUnhostsTheEventAndQueuesItsPlaysMedia) {
  ASSERT_TRUE(Create(Form("e1")).ok());
  // p1 and p2 belong to e1; "kept" belongs to e2 and must survive.
  StorePlay("p1", "e1");
  StorePlay("p2", "e1");
  StorePlay("kept", "e2");
  for (const char* play : {"p1", "p2", "kept"})
    tree_.AddPlayFolder(std::string(testing::kTeamGuid) + "/" + play);

  models::FootballEventPatch patch;
  patch.guid = "e1";
  patch.deleted = true;
  ASSERT_TRUE(Patch(patch).ok());
  const models::FootballEvent e1 = Event("e1");
  EXPECT_TRUE(e1.deleted);
  EXPECT_FALSE(e1.hosted);
  // The folders go through a deletion queue, so the test waits for them to disappear rather than
  // checking at once.
  EXPECT_TRUE(WaitFor([&] { return !Exists(PlayFolder("p1")) && !Exists(PlayFolder("p2")); }));
  EXPECT_TRUE(Exists(PlayFolder("kept")));

  auto found = SearchEvents({kTeam, 0}, events_);
  ASSERT_TRUE(found.football_events.has_value());
  ASSERT_EQ(1u, found.football_events->size());
  EXPECT_EQ("e1", found.football_events->front().guid) << "deleted events are still listed";
}

}  // namespace
}  // namespace contexts::offline
