/*
 * Tests TradesApi against a scripted cloud peer that is set up once for the whole test binary.
 * Each test stores events through an EventsDb built over the fixture's context and hands that
 * repository to the TradesApi under test. The cases cover gating by mode, by online state and by
 * posted events, how recipient queries are encoded, how a bulk post marks delayed trades that
 * failed, and what accept and reject send and store.
 */
#include "repos/api/trades/trades_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apperrors/store_errors.h"
#include "repos/api/testing/remote_test.h"

namespace repos::api::trades {
namespace {

using ::api::AppMode;
using ::api::testing::Answer;
using repos::api::testing::cloud;

// Registering the environment during static initialisation lets gtest start the cloud peer before
// any test runs; the pointer is kept only so that the call is made.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new repos::api::testing::CloudEnvironment);

class TradesApiTest : public repos::api::testing::RemoteRepoTest {
 protected:
  repos::db::EventsDb Events() { return repos::db::EventsDb(Context()); }
  // Each call builds a new TradesApi over the fixture's context, so the API reads and writes the
  // same store that the test checks.
  TradesApi Api() { return TradesApi(Events()); }

  // An id of 0 stores the event without a cloud id, which the trade operations treat as not posted
  // (ev-local below).
  void StoreEvent(const std::string& guid, int64_t id) {
    models::FootballEvent e;
    e.guid = guid;
    e.id = id;
    e.team_id = kTeam;
    ASSERT_TRUE(Events().SaveEvent(e).ok());
  }

  static models::FootballEvent_Trade Trade(const std::string& guid, int64_t team, bool delayed) {
    models::FootballEvent_Trade t;
    t.guid = guid;
    t.to_team_id = team;
    t.delayed = delayed;
    return t;
  }

  std::map<std::string, models::FootballEvent_Trade> StoredTrades(const std::string& guid) {
    std::map<std::string, models::FootballEvent_Trade> out;
    auto e = Events().GetEvent(guid);
    EXPECT_TRUE(e.ok());
    if (e.ok() && e->trades.has_value()) {
      for (const auto& t : *e->trades) out[t.guid] = t;
    }
    return out;
  }
};

// The first part checks each LAN mode and then cloud mode offline, where GetTrades alone still
// succeeds. The second part, online in cloud mode, checks that an event with id 0 and an event
// never stored both fail as not posted. The closing check proves that none of these calls reached
// the peer.
TEST_F(TradesApiTest, OnlyOnlineInCloudModeAndOnlyForPostedEvents) {
  StoreEvent("ev-posted", 88);
  StoreEvent("ev-local", 0);
  auto all_but_get = [this](const std::string& guid) {
    return std::vector<apperrors::Status>{
        Api().GetTradeRecipientsById(guid, "12").status(),
        Api().GetTradeRecipientsBySearchTerm(guid, models::Search{"x", 1, 10}).status(),
        Api().PostBulkTrades(guid, {Trade("t", 12, false)}).status(), Api().AcceptTrade(1),
        Api().RejectTrade(1)};
  };
  // A posted event is used so that only the mode decides the outcome.
  for (AppMode mode : {AppMode::kLanClient, AppMode::kLanServer}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Use(mode);
    for (const auto& s : all_but_get("ev-posted")) EXPECT_EQ(kNotCloudOrOfflineText, s.message());
  }
  Use(AppMode::kCloud);
  SetOnline(false);
  for (const auto& s : all_but_get("ev-posted")) EXPECT_EQ(kNotCloudOrOfflineText, s.message());
  EXPECT_TRUE(Api().GetTrades("ev-posted").ok());

  SetOnline(true);
  // ev-unknown is never stored, so it covers a missing event alongside ev-local's zero id.
  for (const char* guid : {"ev-local", "ev-unknown"}) {
    SCOPED_TRACE(guid);
    const apperrors::Status naming_the_event[] = {
        Api().GetTradeRecipientsById(guid, "12").status(),
        Api().GetTradeRecipientsBySearchTerm(guid, models::Search{"x", 1, 10}).status(),
        Api().PostBulkTrades(guid, {Trade("t", 12, false)}).status()};
    for (const auto& s : naming_the_event) EXPECT_EQ(kEventNotPostedText, s.message());
    EXPECT_EQ(kEventNotPostedText, Api().GetTrades(guid).message());
  }
  EXPECT_TRUE(cloud->Requests().empty());
}

// The free text holds a space and an ampersand, and the id list holds a comma. The expected
// targets show the space sent as '+', '&' as %26 and ',' as %2C, and show that the search's limit
// of 25 is not sent.
TEST_F(TradesApiTest, RecipientQueriesAreEncodedValues) {
  StoreEvent("ev", 88);
  cloud->Script(Answer{200, "", {}, R"({"teams":[{"id":15,"organization":"Big Red"}],
                                      "meta":{"page":2,"limit":25}})"});
  auto found = Api().GetTradeRecipientsBySearchTerm("ev", models::Search{"Big Red & Co", 2, 25});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(15, found->teams->at(0).id);
  EXPECT_EQ(2, found->meta.page);
  cloud->Script(Answer{200, "", {}, R"({"teams":[]})"});
  ASSERT_TRUE(Api().GetTradeRecipientsById("ev", "12,15").ok());
  const auto r = cloud->Requests();
  EXPECT_EQ("/api/v1/football_events/88/trade_recipients?free_text=Big+Red+%26+Co&page=2",
            r.at(0).target);
  EXPECT_EQ("/api/v1/football_events/88/trade_recipients?team_ids=12%2C15", r.at(1).target);
}

// Posts the same three trades twice: two are delayed and one goes at once. A 500 answer fails the
// post with the peer's body as its message and marks only the delayed trades failed, while the
// sent body still holds all three. The second answer leaves out the trade to team 12, so that
// delayed trade fails while the answered trades get their cloud ids.
TEST_F(TradesApiTest, BulkPostMarksDelayedTradesThatDidNotGoThrough) {
  StoreEvent("ev", 88);
  const models::FootballEvent_Trades trades = {Trade("d12", 12, true), Trade("d13", 13, true),
                                               Trade("now15", 15, false)};
  // No trade is waiting yet, so each of the three is pushed as a new entry of the event.
  ASSERT_TRUE(Events().SaveIncomingDelayedTrades("ev", trades).ok());

  cloud->Script(Answer{500, "", {}, "cloud trouble"});
  EXPECT_EQ("cloud trouble", Api().PostBulkTrades("ev", trades).status().message());
  auto stored = StoredTrades("ev");
  EXPECT_EQ(models::kTradeStatusFailed, stored["d12"].trade_status_id);
  EXPECT_EQ(models::kTradeStatusFailed, stored["d13"].trade_status_id);
  EXPECT_EQ("", stored["d12"].failed_reason);
  EXPECT_EQ(0, stored["now15"].trade_status_id);
  const auto body = repos::api::testing::Json::parse(cloud->Requests().at(0).body);
  EXPECT_EQ(3u, body["football_event_trades"].size());
  EXPECT_TRUE(body["football_event_trades"][0].contains("requested_at"));

  // Answered only with the trades to 13 and 15: the one to 12 failed.
  cloud->Script(Answer{201, "", {}, R"({"football_event_trades":[
      {"guid":"d13","id":301,"to_team_id":13,"trade_status_id":1},
      {"guid":"now15","id":302,"to_team_id":15,"trade_status_id":1}]})"});
  // Writes the freshly built d12 over the one the first post failed, so that the failed status
  // checked below comes from the second answer.
  ASSERT_TRUE(Events().SaveSuccessfulTrades("ev", {Trade("d12", 12, true)}).ok());
  auto answered = Api().PostBulkTrades("ev", trades);
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(2u, answered->size());
  stored = StoredTrades("ev");
  EXPECT_EQ(models::kTradeStatusFailed, stored["d12"].trade_status_id);
  EXPECT_EQ(301, stored["d13"].id);
  EXPECT_EQ(1, stored["d13"].trade_status_id);
  EXPECT_EQ(302, stored["now15"].id);
}

// The received event is found through from_trade.id, so accepting 77 updates it. Rejecting 78
// finds no such event and is expected to be kNotFound even though the peer answered 200.
TEST_F(TradesApiTest, AcceptAndRejectStoreTheAnsweredStatus) {
  models::FootballEvent received;
  received.guid = "ev-received";
  received.team_id = kTeam;
  received.from_trade = models::FootballEvent_TradeResponse{};
  received.from_trade->id = 77;
  ASSERT_TRUE(Events().SaveEvent(received).ok());

  cloud->Script(Answer{200, "", {}, R"({"football_event_trade":{"id":77,"trade_status_id":3}})"});
  ASSERT_TRUE(Api().AcceptTrade(77).ok());
  const auto r = cloud->Requests().at(0);
  EXPECT_EQ("PUT", r.method);
  EXPECT_EQ("/api/v1/football_event_trades/77/accept", r.target);
  // The action travels only in the path and this header, and the body is empty.
  EXPECT_EQ("respond", r.Header("X-Request-Options"));
  EXPECT_EQ("", r.body);
  // The 3 comes from the answered trade_status_id.
  EXPECT_EQ(3, Events().GetEvent("ev-received")->from_trade->trade_status_id);

  cloud->Script(Answer{200, "", {}, R"({"football_event_trade":{"id":78,"trade_status_id":4}})"});
  EXPECT_TRUE(Api().RejectTrade(78).Is(apperrors::Code::kNotFound));
  EXPECT_EQ("/api/v1/football_event_trades/78/reject", cloud->Requests().at(1).target);
}

}  // namespace
}  // namespace repos::api::trades
