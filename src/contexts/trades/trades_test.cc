// The trade use cases against the real database and the stateful fake
// cloud service, and against a store that fails chosen calls.
#include "contexts/trades/trades.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "current_user/client_settings.h"
#include "repos/api/testing/remote_test.h"
#include "repos/db/testing/fail_on_nth_call.h"

namespace contexts::trades {
namespace {

using ::api::AppMode;
using ::api::testing::Answer;
using repos::api::testing::cloud;
using repos::api::testing::FakeRemote;
using repos::api::testing::Json;
using repos::api::trades::kEventNotPostedText;
using repos::api::trades::kNotCloudOrOfflineText;
using repos::testing::FailOnNthCall;

// Registered once at static initialisation, so the cloud environment is set up before any test in
// the binary runs.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new repos::api::testing::CloudEnvironment);

// A fixed clock, so the tests can compare stored request times exactly.
const models::Time kNow = models::Time::FromUnix(1700000000, 0);

TradesForm Form(std::vector<TradeForm> entries) { return TradesForm{std::move(entries)}; }

class TradesTest : public repos::api::testing::RemoteRepoTest {
 protected:
  void SetUp() override {
    RemoteRepoTest::SetUp();
    // Stops when the base set-up failed, before the mode is touched.
    if (HasFatalFailure()) return;
    current_user::internal::ResetForTesting();
    Mode(AppMode::kCloud);
    // Teams 15 and 16 become "Big Red 15" and "Big Red 16" and team 17 becomes "Lakeside Big Red",
    // so a search for "big red" matches exactly these three.
    for (int64_t team : {15, 16, 17}) {
      cloud->PutTradeTeam(Json{
          {"id", team},
          {"organization", team == 17 ? "Lakeside Big Red" : "Big Red " + std::to_string(team)},
          {"city", "Ames"},
          {"state", "IA"}});
    }
    // Hawks has no city or state and does not match the search text.
    cloud->PutTradeTeam(Json{{"id", 18}, {"organization", "Hawks"}});
  }
  void TearDown() override {
    current_user::internal::ResetForTesting();
    RemoteRepoTest::TearDown();
  }

  // Both the use cases' mode and the request layer's.
  void Mode(AppMode mode) {
    // The cast maps the request layer's mode to the settings mode by its numeric value.
    Use(mode);
    current_user::ClientSettingsService().SetMode(
        static_cast<current_user::ApplicationMode>(static_cast<int>(mode)));
  }

  // An event posted to the cloud (its cloud id stored locally), or only
  // local when `posted` is false.
  int64_t StoreEvent(const std::string& guid, bool posted = true) {
    int64_t id = 0;
    // The cloud assigns the event id, and the local copy stores it; an unposted event keeps id 0.
    if (posted) id = cloud->PutEvent(Json{{"guid", guid}, {"team_id", kTeam}})["id"];
    models::FootballEvent e;
    e.guid = guid;
    e.id = id;
    e.team_id = kTeam;
    EXPECT_TRUE(events_.SaveEvent(e).ok());
    return id;
  }

  // Keyed by GUID, so a trade stored again under the same GUID appears once.
  std::map<std::string, models::FootballEvent_Trade> Stored(const std::string& guid) {
    std::map<std::string, models::FootballEvent_Trade> out;
    auto e = events_.GetEvent(guid);
    EXPECT_TRUE(e.ok());
    if (e.ok() && e->trades) {
      for (const auto& t : *e->trades) out[t.guid] = t;
    }
    return out;
  }

  // Each call builds a fresh Trades on the fixture's cloud repository, using the given store and
  // the fixed clock.
  Trades Use_cases(const repos::db::EventsRepository& events) const {
    return Trades(api_, events, [] { return kNow; });
  }
  Trades Use_cases() const { return Use_cases(events_); }

  // Declared before api_ because api_ is built from it, and members are initialised in declaration
  // order.
  const repos::db::EventsDb events_{Context()};
  const repos::api::trades::TradesApi api_{events_};
};

TEST_F(TradesTest, EveryOperationNeedsCloudModeAndOnline) {
  StoreEvent("ev");
  // Every operation is run on a new Trades after the mode and the online state have been set for
  // the case.
  const auto all = [&] {
    const Trades t = Use_cases();
    return std::vector<apperrors::Status>{
        t.GetTradeRecipientsById("ev", "15").status(),
        t.GetTradeRecipientsBySearchTerm("ev", "Big", 1, 0).status(),
        t.GetTrades("ev").status(),
        t.PostBulkTrades("ev", Form({{"d", 15, true}, {"n", 16, false}})).status(),
        t.AcceptTrade(1),
        t.RejectTrade(1)};
  };
  const struct {
    const char* name;
    AppMode mode;
    bool online;
  } kCases[] = {{"lanclient", AppMode::kLanClient, true},
                {"lanserver", AppMode::kLanServer, true},
                {"cloud offline", AppMode::kCloud, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Mode(c.mode);
    SetOnline(c.online);
    // The failure must be the mode and online message itself, not an error from a later step.
    for (const auto& s : all()) EXPECT_EQ(kNotCloudOrOfflineText, s.message());
  }
  // The check comes first, so no request is sent and the delayed entry "d" is never stored.
  EXPECT_TRUE(cloud->Requests().empty());
  EXPECT_TRUE(Stored("ev").empty());
}

TEST_F(TradesTest, RecipientsByIdsAndBySearch) {
  StoreEvent("ev");
  StoreEvent("ev-local", /*posted=*/false);

  // "15,18" gives team 15, then Hawks.
  auto by_ids = Use_cases().GetTradeRecipientsById("ev", "15,18");
  ASSERT_TRUE(by_ids.ok()) << by_ids.status().message();
  ASSERT_EQ(2u, by_ids->teams->size());
  EXPECT_EQ(15, by_ids->teams->at(0).id);
  EXPECT_EQ("Hawks", by_ids->teams->at(1).organization);

  // Limit 10 on page 1 returns all three matching teams, so page 2 is empty.
  auto searched = Use_cases().GetTradeRecipientsBySearchTerm("ev", "big red", 1, 10);
  ASSERT_TRUE(searched.ok()) << searched.status().message();
  ASSERT_EQ(3u, searched->teams->size());
  EXPECT_EQ("Ames", searched->teams->at(0).city);
  EXPECT_EQ(1, searched->meta.page);
  auto second_page = Use_cases().GetTradeRecipientsBySearchTerm("ev", "big red", 2, 10);
  ASSERT_TRUE(second_page.ok());
  EXPECT_TRUE(second_page->teams->empty());
  EXPECT_EQ(2, second_page->meta.page);
  // The limit is never sent.
  for (const auto& r : cloud->Requests()) EXPECT_EQ(std::string::npos, r.query.find("limit"));

  // Cleared so that the check below covers only the calls for the unposted event.
  cloud->ClearRequests();
  // The event has no cloud id, so the repository refuses it without making a request.
  EXPECT_EQ(kEventNotPostedText,
            Use_cases().GetTradeRecipientsById("ev-local", "15").status().message());
  EXPECT_EQ(kEventNotPostedText,
            Use_cases().GetTradeRecipientsBySearchTerm("ev-local", "x", 1, 0).status().message());
  EXPECT_TRUE(cloud->Requests().empty());
}

TEST_F(TradesTest, ListingRefreshesFromTheCloudAndFallsBackToTheStoredTrades) {
  const int64_t id = StoreEvent("ev");
  // Status 2 is set on the cloud only, so seeing it in the list shows the stored trades were
  // refreshed.
  cloud->PutTrade(id, Json{{"guid", "t-cloud"}, {"to_team_id", 15}, {"trade_status_id", 2}});
  auto listed = Use_cases().GetTrades("ev");
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  ASSERT_EQ(1u, listed->size());
  EXPECT_EQ("t-cloud", listed->at(0).guid);
  EXPECT_EQ(2, listed->at(0).trade_status_id);

  // Never posted: the cloud cannot be asked, the stored trades are listed.
  StoreEvent("ev-local", /*posted=*/false);
  models::FootballEvent_Trade waiting;
  waiting.guid = "waiting";
  waiting.to_team_id = 16;
  waiting.delayed = true;
  // Stored directly, because the cloud cannot be asked about an event it does not know.
  ASSERT_TRUE(events_.SaveIncomingDelayedTrades("ev-local", {waiting}).ok());
  listed = Use_cases().GetTrades("ev-local");
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  ASSERT_EQ(1u, listed->size());
  EXPECT_EQ("waiting", listed->at(0).guid);

  // The cloud failing is ignored as well; an event not stored has none.
  cloud->Script(Answer{500, "", {}, "cloud trouble"});
  listed = Use_cases().GetTrades("ev");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(1u, listed->size());
  listed = Use_cases().GetTrades("ev-unknown");
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());

  // The store's read failure is the answer.
  FailOnNthCall<repos::db::EventsRepository> failing(events_, {.nth = 1});
  EXPECT_EQ("injected failure", Use_cases(failing).GetTrades("ev").status().message());
}

TEST_F(TradesTest, EachEntryIsPostedOrKeptWaitingByItsOwnFlag) {
  const struct {
    const char* name;
    std::vector<TradeForm> entries;
    std::vector<std::string> waiting;  // stored, not posted
    std::vector<std::string> posted;   // answered by the cloud
  } kCases[] = {
      {"empty", {}, {}, {}},
      {"delayed only", {{"d1", 15, true}, {"d2", 16, true}}, {"d1", "d2"}, {}},
      {"immediate only", {{"n1", 15, false}}, {}, {"n1"}},
      // An immediate trade after a delayed one is posted, not stored as
      // waiting with delayed false (which would never be posted).
      {"delayed then immediate", {{"d3", 15, true}, {"n2", 16, false}}, {"d3"}, {"n2"}},
      {"immediate then delayed", {{"n3", 17, false}, {"d4", 18, true}}, {"d4"}, {"n3"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own event, so trades from earlier cases stay out of the counts.
    const std::string event = std::string("ev ") + c.name;
    const int64_t id = StoreEvent(event);
    cloud->ClearRequests();
    auto answer = Use_cases().PostBulkTrades(event, Form(c.entries));
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    EXPECT_EQ(!c.posted.empty(), answer->has_value());
    // Every immediate entry goes out in a single request, whatever its position in the form.
    EXPECT_EQ(c.posted.empty() ? 0u : 1u, cloud->Requests().size());
    EXPECT_EQ(c.posted.size(), cloud->Trades(id).size());
    auto stored = Stored(event);
    // Posted trades are stored as well, next to the waiting ones.
    EXPECT_EQ(c.waiting.size() + c.posted.size(), stored.size());
    for (const auto& guid : c.waiting) {
      const auto& t = stored[guid];
      EXPECT_TRUE(t.delayed) << guid;
      // A waiting trade has no cloud id and no status yet.
      EXPECT_EQ(0, t.id) << guid;
      EXPECT_EQ(0, t.trade_status_id) << guid;
      EXPECT_TRUE(t.requested_at.Equal(kNow)) << guid;
    }
    for (size_t i = 0; i < c.posted.size(); ++i) {
      EXPECT_EQ(c.posted[i], (*answer)->at(i).guid);
      // A posted trade carries the cloud's id and its pending status.
      EXPECT_NE(0, stored[c.posted[i]].id) << c.posted[i];
      EXPECT_EQ(FakeRemote::kTradePending, stored[c.posted[i]].trade_status_id);
    }
  }
}

TEST_F(TradesTest, RequestingAgainCancelsTheEarlierTradeOfThatGuid) {
  StoreEvent("ev");
  // t1 is stored first as a waiting trade, which the immediate request for t1 then replaces.
  ASSERT_TRUE(Use_cases().PostBulkTrades("ev", Form({{"t1", 15, true}})).ok());

  // The post fails: the earlier trade stays cancelled.
  cloud->Script(Answer{500, "", {}, "cloud trouble"});
  EXPECT_EQ("cloud trouble",
            Use_cases().PostBulkTrades("ev", Form({{"t1", 15, false}})).status().message());
  auto t1 = Stored("ev")["t1"];
  // The cancel happens before the post, so the failed post leaves t1 marked failed with the
  // new-request reason.
  EXPECT_EQ(models::kTradeStatusFailed, t1.trade_status_id);
  EXPECT_EQ(kNewTradeRequestedText, t1.failed_reason);

  // It goes through: the cloud's trade replaces the cancelled one.
  auto answer = Use_cases().PostBulkTrades("ev", Form({{"t1", 15, false}}));
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  auto stored = Stored("ev");
  // Still one entry: the cloud's answer is stored under the same GUID, so the cancelled t1 is not
  // kept as well.
  EXPECT_EQ(1u, stored.size());
  EXPECT_EQ(FakeRemote::kTradePending, stored["t1"].trade_status_id);
  EXPECT_EQ((*answer)->at(0).id, stored["t1"].id);

  // Not posted yet: the answer says so and nothing went out.
  StoreEvent("ev-local", /*posted=*/false);
  cloud->ClearRequests();
  // The refusal comes from the cloud repository, after t2's cancel was tried against the store.
  EXPECT_EQ(kEventNotPostedText,
            Use_cases().PostBulkTrades("ev-local", Form({{"t2", 15, false}})).status().message());
  EXPECT_TRUE(cloud->Requests().empty());
}

TEST_F(TradesTest, WaitingTradesThatCannotBeStoredAreNotPosted) {
  StoreEvent("ev");
  // The first store call in PostBulkTrades saves the waiting trades, so this is the call that
  // fails.
  FailOnNthCall<repos::db::EventsRepository> failing(events_, {.nth = 1});
  auto answer = Use_cases(failing).PostBulkTrades("ev", Form({{"d", 15, true}, {"n", 16, false}}));
  EXPECT_EQ("injected failure", answer.status().message());
  EXPECT_TRUE(cloud->Requests().empty());
  EXPECT_TRUE(Stored("ev").empty());
}

TEST_F(TradesTest, AcceptAndRejectChangeTheReceivedEventsTrade) {
  const int64_t id = StoreEvent("ev-sender");
  // Both trades go from the sender's event to kTeam, so the same team can accept or reject them.
  const int64_t accepted = cloud->PutTrade(id, Json{{"guid", "in1"}, {"to_team_id", kTeam}})["id"];
  const int64_t rejected = cloud->PutTrade(id, Json{{"guid", "in2"}, {"to_team_id", kTeam}})["id"];
  for (auto [guid, trade] : {std::pair{"ev-in1", accepted}, std::pair{"ev-in2", rejected}}) {
    models::FootballEvent received;
    received.guid = guid;
    received.team_id = kTeam;
    // The received event finds its trade through from_trade's id.
    received.from_trade = models::FootballEvent_TradeResponse{};
    received.from_trade->id = trade;
    ASSERT_TRUE(events_.SaveEvent(received).ok());
  }
  ASSERT_TRUE(Use_cases().AcceptTrade(accepted).ok());
  ASSERT_TRUE(Use_cases().RejectTrade(rejected).ok());
  // Accepting or rejecting updates the status on the received event's stored from_trade.
  EXPECT_EQ(FakeRemote::kTradeAccepted, events_.GetEvent("ev-in1")->from_trade->trade_status_id);
  EXPECT_EQ(FakeRemote::kTradeRejected, events_.GetEvent("ev-in2")->from_trade->trade_status_id);
  // A trade the cloud does not know: its refusal.
  EXPECT_EQ("The record you were searching for was not found.",
            Use_cases().AcceptTrade(999999).message());
}

}  // namespace
}  // namespace contexts::trades
