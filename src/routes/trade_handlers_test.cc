// The desktop trade routes over real HTTP against the real database and the
// stateful fake cloud service.
#include "routes/trade_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/client_setups.h"
#include "repos/api/testing/remote_test.h"
#include "repos/db/events_db.h"
#include "routes/router.h"
#include "routes/testing/served_router.h"
#include "routes/testing/signed_in_fixture.h"

namespace routes {
namespace {

using repos::api::testing::cloud;
using repos::api::testing::Json;
using testing::Answer;
using testing::Send;
using testing::ServedRouter;

// Registers the fake cloud environment once for the whole binary; the pointer is held only so the
// registration runs during static initialization.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new repos::api::testing::CloudEnvironment);

// The body that a route answers outside cloud mode, with the line feed that ends every answer.
constexpr char kNotCloudLine[] = "Not in cloud mode or not online\n";

// The routes of this module, as the desktop router adds them.
std::unique_ptr<Router> TradeRoutes() {
  const RouteContext ctx;
  auto router = std::make_unique<Router>();
  // Both recipient paths bind the same handler, which tells them apart by whether {teamIds} was
  // captured.
  router->Add({"GET"}, "/football_events/{eventGuid}/trade_recipients/{teamIds}",
              Bind(ctx, TradeHandler::GetTradeRecipients));
  router->Add({"GET"},
              "/football_events/{eventGuid}/trade_recipients/{teamSearchTerm}/{page}/{limit}",
              Bind(ctx, TradeHandler::GetTradeRecipients));
  router->Add({"POST"}, "/football_events/{eventGuid}/trades", Bind(ctx, TradeHandler::Create));
  router->Add({"GET"}, "/football_events/{eventGuid}/trades", Bind(ctx, TradeHandler::Get));
  router->Add({"PUT"}, "/trades/{tradeId}/accept", Bind(ctx, TradeHandler::Accept));
  router->Add({"PUT"}, "/trades/{tradeId}/reject", Bind(ctx, TradeHandler::Reject));
  return router;
}

struct Call {
  const char* method;
  std::string path;
  std::string body;
};

// Each test starts signed in, in cloud mode and online, with a fake cloud that holds teams 15 and
// 16 and event "ev". Locally, "ev" carries the cloud's id, while "ev-local" has id 0, which the
// use cases answer as "Event not posted yet".
class TradeRoutesTest : public testing::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    if (HasFatalFailure()) return;
    // Resetting the shared fake cloud first keeps whatever an earlier test left there out of this
    // one.
    cloud->Reset();
    SelectMode(R"({"modes":{"selected":"cloud"}})");
    SetOnline();
    cloud->PutTradeTeam(Json{{"id", 15}, {"organization", "Big Red"}, {"city", "Ames"}});
    cloud->PutTradeTeam(Json{{"id", 16}, {"organization", "Hawks"}, {"city", "Iowa City"}});
    event_id_ = cloud->PutEvent(Json{{"guid", "ev"}, {"team_id", kTeam}})["id"];
    StoreEvent("ev", event_id_);
    StoreEvent("ev-local", 0);
  }
  void TearDown() override {
    ::api::testing::ResetKeptClients();
    SignedInTest::TearDown();
  }

  void StoreEvent(const std::string& guid, int64_t id) {
    models::FootballEvent e;
    e.guid = guid;
    e.id = id;
    e.team_id = kTeam;
    ASSERT_TRUE(repos::db::DefaultEventsDb().SaveEvent(e).ok());
  }
  // Reads an event's locally stored trades, treating an absent list as empty. A missing event
  // fails the test and also gives an empty list.
  models::FootballEvent_Trades StoredTrades(const std::string& guid) {
    auto e = repos::db::DefaultEventsDb().GetEvent(guid);
    EXPECT_TRUE(e.ok());
    return e.ok() ? e->trades.value_or(models::FootballEvent_Trades{})
                  : models::FootballEvent_Trades{};
  }

  // Sends to this fixture's own server. With signed_in false no headers are sent at all, which the
  // 401 checks rely on.
  Answer Do(const Call& c, bool signed_in = true) {
    return Send(desktop_.port(), c.method, c.path, c.body,
                signed_in ? SessionHeaders() : std::vector<std::string>{});
  }

  // The cloud's requests to its trade paths.
  std::vector<::api::testing::RecordedRequest> TradeRequests() {
    std::vector<::api::testing::RecordedRequest> out;
    // Only paths containing "trade" count, so other requests the fake cloud records do not disturb
    // the checks.
    for (auto& r : cloud->Requests()) {
      if (r.path.find("trade") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // Each route gets one call with inputs that succeed in cloud mode, so any refusal comes from the
  // session or the mode alone.
  static std::vector<Call> EveryRoute() {
    return {{"GET", "/football_events/ev/trade_recipients/15", ""},
            {"GET", "/football_events/ev/trade_recipients/Big/1/10", ""},
            {"POST", "/football_events/ev/trades",
             R"({"football_event_trades":[{"guid":"t","to_team_id":15,"delayed":true}]})"},
            {"GET", "/football_events/ev/trades", ""},
            {"PUT", "/trades/1/accept", ""},
            {"PUT", "/trades/1/reject", ""}};
  }

  int64_t event_id_ = 0;
  // Built with the fixture object before SetUp and destroyed after TearDown, so the server listens
  // for the whole test.
  ServedRouter desktop_{TradeRoutes()};
};

TEST_F(TradeRoutesTest, EveryRouteNeedsTheSessionAndCloudModeOnline) {
  for (const Call& c : EveryRoute()) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(401, Do(c, /*signed_in=*/false).status);
  }
  for (const char* mode : {"lanserver", "lanclient"}) {
    SelectMode(std::string(R"({"modes":{"selected":")") + mode + R"("}})");
    for (const Call& c : EveryRoute()) {
      SCOPED_TRACE(std::string(mode) + " " + c.path);
      const Answer a = Do(c);
      EXPECT_EQ(404, a.status);
      EXPECT_EQ(kNotCloudLine, a.body);
    }
  }
  // Neither a refused session nor a non-cloud mode may reach the cloud or store the delayed trade
  // "t" that the POST carries.
  EXPECT_TRUE(TradeRequests().empty());
  EXPECT_TRUE(StoredTrades("ev").empty());
}

TEST_F(TradeRoutesTest, RecipientsByIdsAndBySearchText) {
  // In "escape decoded twice", path decoding gives Big%20Red, QueryValueUnescape turns that into
  // Big Red, and the cloud is sent free_text=Big+Red. The answered limit is the cloud's 25
  // whatever the {limit} segment says. The "ev-local" cases fail before any cloud request.
  const struct {
    const char* name;
    std::string path;
    long want_status;
    std::string want_body;
    std::string want_query;  // of the cloud request; "" when none is sent
  } kCases[] = {
      {"ids passed on", "/football_events/ev/trade_recipients/15,16", 200,
       R"({"teams":[{"id":15,"organization":"Big Red","city":"Ames","state":""},)"
       R"({"id":16,"organization":"Hawks","city":"Iowa City","state":""}],)"
       R"("meta":{"page":1,"limit":25}})"
       "\n",
       "team_ids=15%2C16"},
      // A plus sign of the text is a blank; the limit segment is not used.
      {"plus is a blank", "/football_events/ev/trade_recipients/big+red/1/10", 200,
       R"({"teams":[{"id":15,"organization":"Big Red","city":"Ames","state":""}],)"
       R"("meta":{"page":1,"limit":25}})"
       "\n",
       "free_text=big+red&page=1"},
      {"escape decoded twice", "/football_events/ev/trade_recipients/Big%2520Red/2/10", 200,
       R"({"teams":[],"meta":{"page":2,"limit":25}})"
       "\n",
       "free_text=Big+Red&page=2"},
      {"page not a number", "/football_events/ev/trade_recipients/Hawks/two/10", 200,
       R"({"teams":[{"id":16,"organization":"Hawks","city":"Iowa City","state":""}],)"
       R"("meta":{"page":1,"limit":25}})"
       "\n",
       "free_text=Hawks&page=1"},
      {"page 0 as it is", "/football_events/ev/trade_recipients/Hawks/0/10", 200,
       R"({"teams":[],"meta":{"page":0,"limit":25}})"
       "\n",
       "free_text=Hawks&page=0"},
      {"malformed escape", "/football_events/ev/trade_recipients/100%25zz/1/10", 422,
       "invalid URL escape \"%zz\"\n", ""},
      {"event not posted", "/football_events/ev-local/trade_recipients/15", 404,
       "Event not posted yet\n", ""},
      {"search, event not posted", "/football_events/ev-local/trade_recipients/Big/1/10", 404,
       "Event not posted yet\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that sent holds only that case's requests.
    cloud->ClearRequests();
    const Answer a = Do({"GET", c.path, ""});
    EXPECT_EQ(c.want_status, a.status);
    EXPECT_EQ(c.want_body, a.body);
    const auto sent = TradeRequests();
    if (c.want_query.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      // A successful lookup makes exactly one cloud request, addressed by the event's cloud id
      // rather than its guid.
      ASSERT_EQ(1u, sent.size());
      EXPECT_EQ("/api/v1/football_events/" + std::to_string(event_id_) + "/trade_recipients",
                sent[0].path);
      EXPECT_EQ(c.want_query, sent[0].query);
    }
  }
}

TEST_F(TradeRoutesTest, RequestingAndListingTrades) {
  // Only waiting trades: stored, nothing posted, null.
  Answer a = Do({"POST", "/football_events/ev/trades",
                 R"({"football_event_trades":[{"guid":"d1","to_team_id":15,"delayed":true}]})"});
  EXPECT_EQ(201, a.status);
  // The answer is null because nothing was posted, although d1 is stored locally, as the listing
  // below shows.
  EXPECT_EQ("null\n", a.body);
  EXPECT_TRUE(TradeRequests().empty());

  // A waiting trade and one at once: the second is posted.
  a = Do({"POST", "/football_events/ev/trades",
          R"({"football_event_trades":[{"guid":"d2","to_team_id":16,"delayed":true},)"
          R"({"guid":"n1","to_team_id":15,"delayed":false}]})"});
  EXPECT_EQ(201, a.status);
  // Parsed without exceptions, so a malformed body fails is_array instead of aborting the test.
  const Json answered = Json::parse(a.body, nullptr, false);
  ASSERT_TRUE(answered.is_array()) << a.body;
  ASSERT_EQ(1u, answered.size());
  EXPECT_EQ("n1", answered[0]["guid"]);
  EXPECT_NE(0, answered[0]["id"]);
  for (const char* key : {"guid", "id", "to_team_id", "trade_status_id", "failed_reason",
                          "created_at", "updated_at", "delayed", "requested_at"}) {
    EXPECT_TRUE(answered[0].contains(key)) << key;
  }
  // The cloud holds only n1; the delayed d2 stays local.
  ASSERT_EQ(1u, cloud->Trades(event_id_).size());

  a = Do({"GET", "/football_events/ev/trades", ""});
  EXPECT_EQ(200, a.status);
  const Json listed = Json::parse(a.body, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << a.body;
  std::vector<std::string> guids;
  for (const auto& t : listed) guids.push_back(t["guid"]);
  // The listing gives the stored d1 and d2 together with the posted n1, in that order.
  EXPECT_EQ((std::vector<std::string>{"d1", "d2", "n1"}), guids);
  // listed[1] is d2, still delayed and with id 0 because it was never sent.
  EXPECT_EQ(true, listed[1]["delayed"]);
  EXPECT_EQ(0, listed[1]["id"]);

  // An event without trades lists null; one never posted its stored ones.
  StoreEvent("ev-empty", 0);
  EXPECT_EQ("null\n", Do({"GET", "/football_events/ev-empty/trades", ""}).body);

  const struct {
    const char* name;
    std::string path;
    std::string body;
    long want_status;
    std::string want_body;
  } kRefused[] = {
      {"not JSON", "/football_events/ev/trades", "{not json", 500,
       "The action you requested could not be completed.\n"},
      {"not an object", "/football_events/ev/trades", "[1,2]", 500,
       "The action you requested could not be completed.\n"},
      {"event not posted", "/football_events/ev-local/trades",
       R"({"football_event_trades":[{"guid":"n2","to_team_id":15,"delayed":false}]})", 404,
       "Event not posted yet\n"},
  };
  // A body of the wrong shape is 500 and an unposted event is 404. None of these cases sends
  // anything to the cloud.
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    cloud->ClearRequests();
    const Answer refused = Do({"POST", c.path, c.body});
    EXPECT_EQ(c.want_status, refused.status);
    EXPECT_EQ(c.want_body, refused.body);
    EXPECT_TRUE(TradeRequests().empty());
  }
}

// Creates the received trade in the fake cloud toward kTeam and stores a local event that points
// at it through from_trade, so the effect of accepting shows in that stored event afterwards.
TEST_F(TradeRoutesTest, AcceptAndRejectByTradeId) {
  const int64_t trade =
      cloud->PutTrade(event_id_, Json{{"guid", "in"}, {"to_team_id", kTeam}})["id"];
  models::FootballEvent received;
  received.guid = "ev-received";
  received.team_id = kTeam;
  received.from_trade = models::FootballEvent_TradeResponse{};
  received.from_trade->id = trade;
  ASSERT_TRUE(repos::db::DefaultEventsDb().SaveEvent(received).ok());

  // "1x" is refused as a whole rather than read as 1. 999999 does reach the cloud, whose not-found
  // answer becomes 404.
  const struct {
    const char* name;
    std::string path;
    long want_status;
    std::string want_body;
    bool sent;
  } kCases[] = {
      {"letters", "/trades/abc/accept", 422, "Trade ID invalid\n", false},
      {"letters, reject", "/trades/1x/reject", 422, "Trade ID invalid\n", false},
      {"accepted", "/trades/" + std::to_string(trade) + "/accept", 200, "", true},
      {"unknown to the cloud", "/trades/999999/reject", 404,
       "The record you were searching for was not found.\n", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cloud->ClearRequests();
    const Answer a = Do({"PUT", c.path, ""});
    EXPECT_EQ(c.want_status, a.status);
    EXPECT_EQ(c.want_body, a.body);
    // sent tells whether the handler got as far as the cloud; a bad id is refused before any
    // request is made.
    EXPECT_EQ(c.sent, !TradeRequests().empty());
  }
  // Accepting through the route also updates the from_trade status of the local received event,
  // not only the cloud's trade.
  EXPECT_EQ(repos::api::testing::FakeRemote::kTradeAccepted,
            repos::db::DefaultEventsDb().GetEvent("ev-received")->from_trade->trade_status_id);
}

}  // namespace
}  // namespace routes
