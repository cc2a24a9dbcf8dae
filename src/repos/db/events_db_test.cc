/*
 * Runs EventsDb against the database the RepoTest fixture provides. Each test seeds events through
 * SaveEvent or direct ::db writes and moves the fixture's revision_ (and once team_id_) between
 * writes. It then reads back through FindEvent or the raw documents to see which keys each
 * operation wrote, kept or stamped. The builders below fill every event with the same defaults, so
 * a test changes only the keys it checks. Two tests run writers side by side: one races saves and
 * patches of one new GUID, the other slips a write in between the read and the bulk write of
 * delayed trades.
 */
#include "repos/db/events_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "apperrors/store_errors.h"
#include "db/typed.h"
#include "models/bson_form.h"
#include "repos/db/testing/repo_test.h"

namespace repos::db {
namespace {

using bsondoc::Document;
using bsondoc::Value;
using models::FootballEvent;
using models::FootballEvent_Trade;

// Days of one fixed month, so date order follows the day number: Day(2) sorts before Day(3).
models::Time Day(int day) { return models::Time::FromCivil(models::CivilTime{2026, 3, day}); }

// Team 12 is the fixture's signed-in team, as the first test shows by leaving team 13's event out
// of every signed-in list; event type 1 and Day(1) fill the remaining keys.
FootballEvent Event(const std::string& guid, int64_t team_id = 12) {
  FootballEvent e;
  e.guid = guid;
  e.name = "Game " + guid;
  e.team_id = team_id;
  e.event_type_id = 1;
  e.date = Day(1);
  return e;
}

// Delayed by default, with id and requested_at left zero; the delayed-trade tests compare appended
// trades against exactly this form.
FootballEvent_Trade Trade(const std::string& guid, int64_t to_team, bool delayed = true) {
  FootballEvent_Trade t;
  t.guid = guid;
  t.to_team_id = to_team;
  t.delayed = delayed;
  return t;
}

// Status 0 by default, so a later UpdateFromTradeStatus shows up as a changed trade_status_id.
models::FootballEvent_TradeResponse FromTrade(int64_t id, int64_t status = 0) {
  models::FootballEvent_TradeResponse t;
  t.id = id;
  t.trade_status_id = status;
  return t;
}

// An empty guid leaves the patch's guid unset, which is how the InvalidArgument case without a
// guid is built.
models::FootballEventPatch Patch(const std::string& guid, const std::string& name) {
  models::FootballEventPatch p;
  if (!guid.empty()) p.guid = guid;
  p.name = name;
  return p;
}

// Keeps list order, so order-sensitive checks (by date, trade pushes) compare vectors directly;
// order-free checks sort the result first.
std::vector<std::string> Guids(const models::FootballEvents& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.guid);
  return out;
}

// Absent trades read as an empty list instead of failing.
std::vector<std::string> TradeGuids(const FootballEvent& e) {
  std::vector<std::string> out;
  for (const auto& t : e.trades.value_or(models::FootballEvent_Trades{})) out.push_back(t.guid);
  return out;
}

// Save asserts, so a failed seed ends the test at once; Stored only expects, and on failure
// returns an empty event so later checks fail with a message instead of dereferencing an error.
class EventsDbTest : public testing::RepoTest {
 protected:
  void Save(FootballEvent e) { ASSERT_TRUE(events_.SaveEvent(e).ok()) << e.guid; }
  FootballEvent Stored(const std::string& guid) {
    auto e = events_.FindEvent(guid);
    EXPECT_TRUE(e.ok()) << guid << ": " << e.status().message();
    return e.ok() ? *e : FootballEvent{};
  }

  // Built over the fixture's Context(), so every change a test makes to revision_ or team_id_ is
  // seen by the following calls.
  EventsDb events_{Context()};
};

// Seeds at revisions 5, 7 and 9: old (5), synced (7, cloud id 44, Day(3)), early (9, Day(2)), and
// team 13's event. GetEvents(7) therefore keeps synced and early and drops old.
TEST_F(EventsDbTest, ListsSelectTheSignedInTeamRevisionAndCloudId) {
  revision_ = 5;
  Save(Event("old"));
  revision_ = 7;
  FootballEvent synced = Event("synced");
  synced.id = 44;
  synced.date = Day(3);
  Save(synced);
  revision_ = 9;
  FootballEvent early = Event("early");
  early.date = Day(2);
  Save(early);
  Save(Event("other-team", 13));

  // GetEvents promises no order, hence the sort before comparing.
  auto all = events_.GetEvents(0);
  ASSERT_TRUE(all.ok());
  auto sorted_guids = Guids(*all);
  std::sort(sorted_guids.begin(), sorted_guids.end());
  EXPECT_EQ(sorted_guids, (std::vector<std::string>{"early", "old", "synced"}));
  auto since7 = events_.GetEvents(7);
  ASSERT_TRUE(since7.ok());
  EXPECT_EQ(since7->size(), 2u);
  for (const auto& e : *since7) EXPECT_GE(e.revision, 7) << e.guid;

  // old is Day(1), early Day(2) and synced Day(3), so date order differs from save order.
  auto by_date = events_.GetEventsSortedByDate();
  ASSERT_TRUE(by_date.ok());
  EXPECT_EQ(Guids(*by_date), (std::vector<std::string>{"old", "early", "synced"}));

  // Only synced carries id 44; the others keep id 0 and are left out.
  auto with_id = events_.GetSyncedEvents();
  ASSERT_TRUE(with_id.ok());
  EXPECT_EQ(Guids(*with_id), std::vector<std::string>{"synced"});

  auto by_id = events_.GetEventById(44);
  ASSERT_TRUE(by_id.ok());
  EXPECT_EQ(by_id->guid, "synced");

  // The caller's selector is applied as given, without the signed-in filter: it reaches team 13's
  // event.
  auto selected = events_.GetEventsBySelector(Document{{"team_id", Value(int64_t{13})}});
  ASSERT_TRUE(selected.ok());
  EXPECT_EQ(Guids(*selected), std::vector<std::string>{"other-team"});

  // A signed-in team with no events gets an empty list, not an error.
  team_id_ = 99;
  auto none = events_.GetEvents(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Each reader has its own not-found form. GetEvent and GetEventById give an empty event, FindEvent
// and HardDeleteEvent RecordNotFound. HostEvent and UpdateFromTradeStatus give the client's
// not-found, and GetTeamGuidForEvent an empty text.
TEST_F(EventsDbTest, UnknownEventGivesEachReadersNotFoundForm) {
  Save(Event("known"));
  auto got = events_.GetEvent("missing");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, FootballEvent{});
  auto by_id = events_.GetEventById(404);
  ASSERT_TRUE(by_id.ok());
  EXPECT_TRUE(by_id->guid.empty());
  EXPECT_TRUE(apperrors::IsRecordNotFound(events_.FindEvent("missing").status()));
  EXPECT_TRUE(apperrors::IsClientNotFound(events_.HostEvent("missing", true)));
  EXPECT_TRUE(apperrors::IsClientNotFound(events_.UpdateFromTradeStatus(404, 3)));
  auto team = events_.GetTeamGuidForEvent("missing");
  ASSERT_TRUE(team.ok());
  EXPECT_EQ(*team, "");
  EXPECT_TRUE(apperrors::IsRecordNotFound(events_.HardDeleteEvent("missing")));
  TakeLog();
}

// The first save inserts the whole event. The second save of e1 sets only the event's own keys, so
// hosted, trades and both pins come back from the store although second set them differently.
TEST_F(EventsDbTest, SaveOfStoredEventKeepsHostedTradesAndPins) {
  FootballEvent first = Event("e1");
  first.hosted = true;
  first.trades = {Trade("t1", 3)};
  first.home_pin = "1111";
  first.visitor_pin = "2222";
  revision_ = 8;
  ASSERT_TRUE(events_.SaveEvent(first).ok());
  EXPECT_EQ(first.revision, 8);
  EXPECT_EQ(Stored("e1").trades, first.trades);
  EXPECT_TRUE(Stored("e1").hosted);
  EXPECT_EQ(Stored("e1").home_pin, "1111");

  FootballEvent second = Event("e1");
  second.name = "Renamed";
  second.deleted = true;
  second.hosted = false;
  second.trades = {Trade("t2", 4)};
  second.home_pin = "9";
  second.visitor_pin = "";
  // from_trade is one of the keys a save sets, so origin 5 replaces the absent one.
  second.from_trade = FromTrade(5, 2);
  revision_ = 10;
  ASSERT_TRUE(events_.SaveEvent(second).ok());
  // The caller's record is the stored document afterwards.
  EXPECT_TRUE(second.hosted);
  EXPECT_EQ(TradeGuids(second), std::vector<std::string>{"t1"});
  EXPECT_EQ(second.home_pin, "1111");
  EXPECT_EQ(second.visitor_pin, "2222");
  // SaveEvent reloads the caller's record, so it equals the stored document while keeping second's
  // own name, deleted flag and revision 10.
  EXPECT_EQ(second, Stored("e1"));
  EXPECT_EQ(second.name, "Renamed");
  EXPECT_TRUE(second.deleted);
  EXPECT_EQ(second.revision, 10);
  ASSERT_TRUE(second.from_trade.has_value());
  EXPECT_EQ(second.from_trade->id, 5);

  // A save without from_trade clears it.
  FootballEvent third = Event("e1");
  // third carries no from_trade, so the stored one is cleared; the single document shows all three
  // saves wrote the same record.
  ASSERT_TRUE(events_.SaveEvent(third).ok());
  EXPECT_FALSE(Stored("e1").from_trade.has_value());
  EXPECT_EQ(Raw(kEventsCollection, {}).size(), 1u);
}

TEST_F(EventsDbTest, PatchWritesOnlyItsKeysPlusHeadless) {
  // A patch of an unknown GUID is stored as a new document in the patch form.
  models::FootballEventPatch fresh = Patch("p1", "New");
  revision_ = 3;
  ASSERT_TRUE(events_.PatchEvent(fresh).ok());
  EXPECT_EQ(fresh.revision, 3);
  // The raw keys in order: _id, then the patch's name, guid and revision, then from_trade as null
  // and headless as false added by PatchEvent.
  Document raw = RawOne(kEventsCollection, "p1");
  std::vector<std::string> keys;
  for (const auto& [k, v] : raw) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "name", "guid", "revision", "from_trade",
                                            "headless"}));
  EXPECT_TRUE(raw.Find("from_trade")->is_null());
  EXPECT_EQ(*raw.Find("headless"), Value(false));

  // Seeded with headless true, hosted true, trade t1 and origin 9, to show which of these a patch
  // overwrites and which it keeps.
  FootballEvent stored = Event("e1");
  stored.hosted = true;
  stored.headless = true;
  stored.trades = {Trade("t1", 3)};
  stored.from_trade = FromTrade(9);
  Save(stored);
  models::FootballEventPatch patch = Patch("e1", "Patched");
  revision_ = 11;
  ASSERT_TRUE(events_.PatchEvent(patch).ok());
  FootballEvent after = Stored("e1");
  EXPECT_EQ(after.name, "Patched");
  EXPECT_EQ(after.revision, 11);
  // Every patch writes headless, here false since the patch never set it, even though the stored
  // event had true.
  EXPECT_FALSE(after.headless);
  // A patch without from_trade leaves the stored trade origin.
  ASSERT_TRUE(after.from_trade.has_value());
  EXPECT_EQ(after.from_trade->id, 9);
  EXPECT_TRUE(after.date.Equal(Day(1)));
  EXPECT_TRUE(after.hosted);
  EXPECT_EQ(TradeGuids(after), std::vector<std::string>{"t1"});
  // The caller's patch holds the stored document's keys afterwards.
  EXPECT_EQ(patch.hosted, std::optional<bool>(true));
  ASSERT_TRUE(patch.from_trade.has_value());
  EXPECT_EQ(patch.from_trade->id, 9);

  // One that carries a trade origin replaces it.
  models::FootballEventPatch retraded = Patch("e1", "Patched");
  retraded.from_trade = FromTrade(10, 3);
  ASSERT_TRUE(events_.PatchEvent(retraded).ok());
  ASSERT_TRUE(Stored("e1").from_trade.has_value());
  EXPECT_EQ(Stored("e1").from_trade->id, 10);
  EXPECT_EQ(Stored("e1").from_trade->trade_status_id, 3);

  // Without a guid the patch fails before any write, so only p1 and e1 are stored.
  models::FootballEventPatch no_guid = Patch("", "x");
  EXPECT_TRUE(events_.PatchEvent(no_guid).Is(apperrors::Code::kInvalidArgument));
  EXPECT_EQ(Raw(kEventsCollection, {}).size(), 2u);
}

// Five rounds of eight threads alternate SaveEvent and PatchEvent on one fresh GUID. Each round
// must leave exactly one document and no failed call.
TEST_F(EventsDbTest, ConcurrentSavesOfOneNewEventStoreOneDocument) {
  for (int round = 0; round < 5; ++round) {
    const std::string guid = "race" + std::to_string(round);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
      // i is copied so each thread chooses save or patch by its own index; guid, failures and
      // events_ are shared by reference.
      threads.emplace_back([&, i] {
        if (i % 2 == 0) {
          FootballEvent e = Event(guid);
          e.name = "n" + std::to_string(i);
          if (!events_.SaveEvent(e).ok()) ++failures;
        } else {
          models::FootballEventPatch p = Patch(guid, "p" + std::to_string(i));
          if (!events_.PatchEvent(p).ok()) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // Counted with a raw guid selector, so a second inserted document would be seen even if reads
    // returned only the first.
    EXPECT_EQ(Raw(kEventsCollection, Document{{"guid", Value(guid)}}).size(), 1u) << guid;
  }
}

// HostEvent stamps revision 20; deleting e1 leaves e2, and deleting e1 again gives RecordNotFound.
TEST_F(EventsDbTest, HostAndHardDelete) {
  Save(Event("e1"));
  Save(Event("e2"));
  revision_ = 20;
  ASSERT_TRUE(events_.HostEvent("e1", true).ok());
  EXPECT_TRUE(Stored("e1").hosted);
  EXPECT_EQ(Stored("e1").revision, 20);
  ASSERT_TRUE(events_.HardDeleteEvent("e1").ok());
  EXPECT_TRUE(apperrors::IsRecordNotFound(events_.FindEvent("e1").status()));
  EXPECT_TRUE(events_.FindEvent("e2").ok());
  EXPECT_TRUE(apperrors::IsRecordNotFound(events_.HardDeleteEvent("e1")));
}

// Seeds at revision 3 two synced events of team 12, a local one of team 12 and a synced one of
// team 13.
TEST_F(EventsDbTest, MarkTeamEventsUnsyncedTouchesOnlyTheTeamsSyncedEvents) {
  revision_ = 3;
  for (const auto& [guid, team, synced] :
       std::vector<std::tuple<std::string, int64_t, bool>>{{"sent", 12, true},
                                                           {"also-sent", 12, true},
                                                           {"local", 12, false},
                                                           {"other-team", 13, true}}) {
    FootballEvent e = Event(guid, team);
    e.synced = synced;
    // Only also-sent gets a cloud id, to show the id survives the unsync.
    e.id = guid == "also-sent" ? 77 : 0;
    Save(e);
  }
  // A raw snapshot, so the untouched local event can be compared key for key, revision included.
  const Document local_before = RawOne(kEventsCollection, "local");
  revision_ = 40;
  ASSERT_TRUE(events_.MarkTeamEventsUnsynced().ok());
  for (const char* guid : {"sent", "also-sent"}) {
    SCOPED_TRACE(guid);
    EXPECT_FALSE(Stored(guid).synced);
    EXPECT_EQ(Stored(guid).revision, 40);
  }
  EXPECT_EQ(Stored("also-sent").id, 77) << "the cloud id stays";
  EXPECT_EQ(RawOne(kEventsCollection, "local"), local_before);
  EXPECT_TRUE(Stored("other-team").synced);
  EXPECT_EQ(Stored("other-team").revision, 3);
  // A second run finds nothing synced and still succeeds.
  EXPECT_TRUE(events_.MarkTeamEventsUnsynced().ok()) << "none left to mark";
}

TEST_F(EventsDbTest, StampEventRevisionChangesOnlyTheRevision) {
  FootballEvent e = Event("e1");
  e.hosted = true;
  e.from_trade = FromTrade(4, 1);
  revision_ = 2;
  Save(e);
  // Another writer's change after a read (the upload's cloud id) survives.
  FootballEvent uploaded = Stored("e1");
  uploaded.id = 900;
  uploaded.synced = true;
  Save(uploaded);
  // Snapshot after the upload's save; after the stamp only the revision may differ from it.
  const Document before = RawOne(kEventsCollection, "e1");
  revision_ = 31;
  ASSERT_TRUE(events_.StampEventRevision("e1").ok());
  Document after = RawOne(kEventsCollection, "e1");
  // The revision is stored as a double, so 31 compares as 31.0.
  EXPECT_EQ(*after.Find("revision"), Value(31.0));
  // Putting the old revision back makes any other changed key fail the equality.
  after.Set("revision", *before.Find("revision"));
  EXPECT_EQ(after, before);
  // Missing events fail and insert nothing: the count stays one.
  EXPECT_FALSE(events_.StampEventRevision("missing").ok());
  EXPECT_FALSE(events_.HostEvent("missing", true).ok());
  EXPECT_EQ(Raw(kEventsCollection, {}).size(), 1u);
}

TEST_F(EventsDbTest, TeamGuidOfEvent) {
  models::Team team;
  team.id = 12;
  team.guid = "team-guid";
  // The team is written straight into the teams collection. orphan's team 77 has no document
  // there, which yields the empty text.
  ASSERT_TRUE(::db::Upsert(kTeamsCollection, std::nullopt, team).ok());
  Save(Event("e1"));
  Save(Event("orphan", 77));
  EXPECT_EQ(events_.GetTeamGuidForEvent("e1").value_or("?"), "team-guid");
  EXPECT_EQ(events_.GetTeamGuidForEvent("orphan").value_or("?"), "");
}

// posted12 has an id (5), so it is not waiting; w12 is the waiting trade to team 12 that an
// incoming trade to team 12 renews.
TEST_F(EventsDbTest, DelayedTradesRenewAWaitingTradeOrAppend) {
  FootballEvent e = Event("e1");
  FootballEvent_Trade waiting = Trade("w12", 12);
  FootballEvent_Trade posted = Trade("posted12", 12);
  posted.id = 5;  // posted already: not a waiting trade
  e.trades = {posted, waiting};
  revision_ = 1;
  Save(e);

  // Nothing to save: nothing written, not even the revision.
  revision_ = 2;
  ASSERT_TRUE(events_.SaveIncomingDelayedTrades("e1", {}).ok());
  EXPECT_EQ(Stored("e1").revision, 1);

  // Truncated to whole milliseconds below before the comparison with requested_at.
  const models::Time before = models::Time::Now();
  revision_ = 3;
  {
    // in12 renews w12 instead of being added; in13 finds no waiting trade to team 13 and is
    // appended unchanged.
    auto s = events_.SaveIncomingDelayedTrades("e1", {Trade("in12", 12), Trade("in13", 13)});
    ASSERT_TRUE(s.ok()) << s.message() << TakeLog();
  }
  FootballEvent after = Stored("e1");
  EXPECT_EQ(after.revision, 3);
  // posted12 and w12 keep their places and in13 goes to the end.
  EXPECT_EQ(TradeGuids(after), (std::vector<std::string>{"posted12", "w12", "in13"}));
  const auto& trades = *after.trades;
  EXPECT_TRUE(trades[0].requested_at.IsZero());
  EXPECT_FALSE(trades[1].requested_at.Before(
      models::Time::FromUnixMillis(before.UnixMillis())));  // renewed to now
  EXPECT_EQ(trades[2], Trade("in13", 13));

  // Two incoming trades to a team without a waiting one are both pushed.
  ASSERT_TRUE(events_.SaveIncomingDelayedTrades("e1", {Trade("a14", 14), Trade("b14", 14)}).ok());
  EXPECT_EQ(TradeGuids(Stored("e1")),
            (std::vector<std::string>{"posted12", "w12", "in13", "a14", "b14"}));

  // An unknown event: nothing written, no error.
  ASSERT_TRUE(events_.SaveIncomingDelayedTrades("missing", {Trade("x", 1)}).ok());
  EXPECT_EQ(Raw(kEventsCollection, {}).size(), 1u);
}

TEST_F(EventsDbTest, DelayedTradeIsRenewedWhereverAnotherWriteMovedIt) {
  FootballEvent e = Event("e1");
  e.trades = {Trade("w13", 13), Trade("w12", 12)};
  Save(e);
  // Between the read of the event and the bulk write, another writer moves
  // the trade to team 13 to the end of the list, so the trade to team 12
  // now stands first.
  std::atomic<bool> moved{false};
  // exchange(true) makes only the first call of current_revision move w13 from the front to the
  // end of the list; every call returns revision 9.
  EventsDb events(RepoContext{
      .current_revision =
          [&] {
            if (!moved.exchange(true)) {
              const Document pull{
                  {"$pull", Document{{"trades", Document{{"guid", Value("w13")}}}}}};
              const Document push{
                  {"$push", Document{{"trades", models::EncodeValue(Trade("w13", 13))}}}};
              EXPECT_TRUE(
                  ::db::BulkUpdate(kEventsCollection, {{Document{{"guid", Value("e1")}}, pull},
                                                       {Document{{"guid", Value("e1")}}, push}})
                      .ok());
            }
            return 9.0;
          },
      .signed_in_team_id = [] { return int64_t{12}; }});
  const models::Time before = models::Time::Now();
  ASSERT_TRUE(events.SaveIncomingDelayedTrades("e1", {Trade("in12", 12)}).ok()) << TakeLog();
  ASSERT_TRUE(moved);
  FootballEvent after = Stored("e1");
  // Nothing is appended. The renewal lands on w12 at its new first place, not on w13 at w12's old
  // index, whose requested_at stays zero.
  ASSERT_EQ(TradeGuids(after), (std::vector<std::string>{"w12", "w13"}));
  EXPECT_FALSE((*after.trades)[0].requested_at.Before(
      models::Time::FromUnixMillis(before.UnixMillis())));  // renewed to now
  EXPECT_TRUE((*after.trades)[1].requested_at.IsZero());
  EXPECT_EQ(after.revision, 9);
}

// t1 is stored twice; the answer for t1 removes both copies and is pushed after t2, then t3
// follows: t2, t1, t3.
TEST_F(EventsDbTest, SuccessfulTradesReplaceByGuidAtTheEnd) {
  FootballEvent e = Event("e1");
  e.trades = {Trade("t1", 3), Trade("t2", 4), Trade("t1", 3)};
  revision_ = 1;
  Save(e);
  FootballEvent_Trade answered = Trade("t1", 3, false);
  answered.id = 77;
  answered.trade_status_id = 2;
  revision_ = 2;
  ASSERT_TRUE(events_.SaveSuccessfulTrades("e1", {answered, Trade("t3", 5)}).ok());
  FootballEvent after = Stored("e1");
  EXPECT_EQ(TradeGuids(after), (std::vector<std::string>{"t2", "t1", "t3"}));
  // The stored t1 is the answer whole: not delayed, id 77, status 2.
  EXPECT_EQ((*after.trades)[1], answered);
  EXPECT_EQ(after.revision, 2);

  // An empty list stamps the revision only.
  revision_ = 4;
  ASSERT_TRUE(events_.SaveSuccessfulTrades("e1", {}).ok());
  EXPECT_EQ(Stored("e1").revision, 4);
  EXPECT_EQ(TradeGuids(Stored("e1")).size(), 3u);

  // An event without trades gets the pushed ones (the pull does not apply).
  Save(Event("bare"));
  ASSERT_TRUE(events_.SaveSuccessfulTrades("bare", {answered}).ok());
  EXPECT_EQ(TradeGuids(Stored("bare")), std::vector<std::string>{"t1"});
  // An unknown event is no error.
  ASSERT_TRUE(events_.SaveSuccessfulTrades("missing", {answered}).ok());
}

// Origin 31 with status 1; trades t1 and t2 both start at status 0.
TEST_F(EventsDbTest, TradeFailureAndFromTradeStatus) {
  FootballEvent e = Event("e1");
  e.trades = {Trade("t1", 3), Trade("t2", 4)};
  e.from_trade = FromTrade(31, 1);
  revision_ = 1;
  Save(e);

  revision_ = 2;
  // No event holds this trade, so the call succeeds and writes nothing, as the unchanged revision
  // 1 shows.
  ASSERT_TRUE(events_.SetEventTradeFailed("nobody-has-it", "why").ok());
  EXPECT_EQ(Stored("e1").revision, 1);

  ASSERT_TRUE(events_.SetEventTradeFailed("t2", "Team not found").ok());
  FootballEvent after = Stored("e1");
  EXPECT_EQ(after.revision, 2);
  EXPECT_EQ((*after.trades)[0].trade_status_id, 0);
  EXPECT_EQ((*after.trades)[1].trade_status_id, models::kTradeStatusFailed);
  EXPECT_EQ((*after.trades)[1].failed_reason, "Team not found");

  revision_ = 3;
  // The event is found by its origin id 31; only the origin's status changes, its id stays and
  // revision 3 is stamped.
  ASSERT_TRUE(events_.UpdateFromTradeStatus(31, 4).ok());
  after = Stored("e1");
  EXPECT_EQ(after.from_trade->trade_status_id, 4);
  EXPECT_EQ(after.from_trade->id, 31);
  EXPECT_EQ(after.revision, 3);
}

}  // namespace
}  // namespace repos::db
