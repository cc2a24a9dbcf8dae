#include "models/events.h"

#include <gtest/gtest.h>

#include "models/bson_form.h"
#include "models/json_form.h"
#include "models/testing/ext_json.h"

namespace models {
namespace {

using testing::ExtJson;

// Dereferences the parse result without a check, so it is only for literals known to parse.
Time T(const char* text) { return *ParseRfc3339(text); }

// Every field is non-default; the status is the failed constant, so the JSON shows 5.
FootballEvent_Trade FullTrade() {
  FootballEvent_Trade t;
  t.guid = "tr-1";
  t.id = 77;
  t.to_team_id = 12;
  t.trade_status_id = kTradeStatusFailed;
  t.failed_reason = "no";
  t.created_at = T("2023-09-01T10:00:00.25Z");
  t.updated_at = T("2023-09-01T11:00:00Z");
  t.delayed = true;
  t.requested_at = T("2023-09-01T09:00:00Z");
  return t;
}

// from_trade gets only a guid and an id, so its other fields show their defaults in both forms.
FootballEvent FullEvent() {
  FootballEvent e;
  e.id = 501;
  e.name = "Home vs Away";
  e.guid = "ev-1";
  e.deleted = true;
  e.team_id = 9;
  e.event_type_id = 2;
  e.revision = 1234567;
  // The JSON form keeps this offset, but the database stores an instant, so a round trip gives
  // 19:30 at -04:00 back as 23:30 UTC.
  e.date = T("2023-09-01T19:30:00-04:00");
  // The fractions .123 and .5 appear in the database form as the last three millisecond digits,
  // 123 and 500.
  e.created_at = T("2023-09-01T10:00:00.123Z");
  e.updated_at = T("2023-09-01T10:00:00.5Z");
  e.hosted = true;
  e.synced = true;
  e.trades = std::vector<FootballEvent_Trade>{FullTrade()};
  FootballEvent_TradeResponse from;
  from.guid = "tr-0";
  from.id = 3;
  e.from_trade = from;
  e.headless = true;
  e.home_pin = "1234";
  e.visitor_pin = "5678";
  return e;
}

// FullTrade's JSON, also reused for a trade answer, since both trade types share one field list.
constexpr char kTradeJson[] =
    R"({"guid":"tr-1","id":77,"to_team_id":12,"trade_status_id":5,"failed_reason":"no",)"
    R"("created_at":"2023-09-01T10:00:00.25Z","updated_at":"2023-09-01T11:00:00Z",)"
    R"("delayed":true,"requested_at":"2023-09-01T09:00:00Z"})";
// A default trade's JSON: zero numbers, empty strings, false, and each time as the zero Time's
// text.
constexpr char kZeroTradeJson[] =
    R"({"guid":"","id":0,"to_team_id":0,"trade_status_id":0,"failed_reason":"",)"
    R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
    R"("delayed":false,"requested_at":"0001-01-01T00:00:00Z"})";
// The database form of a zero Time: a negative millisecond count before the Unix epoch.
constexpr char kZeroTimeDb[] = R"({"$date":{"$numberLong":"-62135596800000"}})";

// The JSON form writes every field, with nothing left out.
TEST(FootballEventTest, JsonForms) {
  EXPECT_EQ(ToJson(FullEvent()),
            std::string(R"({"id":501,"name":"Home vs Away","guid":"ev-1","deleted":true,)"
                        R"("team_id":9,"event_type_id":2,"revision":1234567,)"
                        R"("date":"2023-09-01T19:30:00-04:00",)"
                        R"("created_at":"2023-09-01T10:00:00.123Z",)"
                        R"("updated_at":"2023-09-01T10:00:00.5Z","hosted":true,"synced":true,)"
                        R"("trades":[)") +
                kTradeJson +
                R"(],"from_trade":{"guid":"tr-0","id":3,"to_team_id":0,"trade_status_id":0,)"
                R"("failed_reason":"","created_at":"0001-01-01T00:00:00Z",)"
                R"("updated_at":"0001-01-01T00:00:00Z","delayed":false,)"
                R"("requested_at":"0001-01-01T00:00:00Z"},"headless":true,"home_pin":"1234",)"
                R"("visitor_pin":"5678"})");
  // Nothing is left out; a never-filled trade list and an absent from_trade
  // are null.
  EXPECT_EQ(ToJson(FootballEvent{}),
            R"({"id":0,"name":"","guid":"","deleted":false,"team_id":0,"event_type_id":0,)"
            R"("revision":0,"date":"0001-01-01T00:00:00Z","created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z","hosted":false,"synced":false,)"
            R"("trades":null,"from_trade":null,"headless":false,"home_pin":"","visitor_pin":""})");
  FootballEvent empty_list;
  // An engaged but empty list writes [] rather than null, so it stays distinct from a never-filled
  // list.
  empty_list.trades.emplace();
  EXPECT_NE(ToJson(empty_list).find(R"("trades":[],)"), std::string::npos);
  EXPECT_EQ(ToJson(FootballEvent_Trade{}), kZeroTradeJson);
}

// 64-bit integers are written as $numberLong, the revision as $numberDouble, and times as $date
// millisecond counts.
TEST(FootballEventTest, DatabaseForms) {
  EXPECT_EQ(
      ExtJson(ToDocument(FullEvent())),
      R"({"id":{"$numberLong":"501"},"name":"Home vs Away","guid":"ev-1","deleted":true,)"
      R"("team_id":{"$numberLong":"9"},"event_type_id":{"$numberLong":"2"},)"
      R"("revision":{"$numberDouble":"1234567.0"},)"
      R"("date":{"$date":{"$numberLong":"1693611000000"}},)"
      R"("created_at":{"$date":{"$numberLong":"1693562400123"}},)"
      R"("updated_at":{"$date":{"$numberLong":"1693562400500"}},"hosted":true,"synced":true,)"
      R"("trades":[{"guid":"tr-1","id":{"$numberLong":"77"},"to_team_id":{"$numberLong":"12"},)"
      R"("trade_status_id":{"$numberLong":"5"},"failed_reason":"no",)"
      R"("created_at":{"$date":{"$numberLong":"1693562400250"}},)"
      R"("updated_at":{"$date":{"$numberLong":"1693566000000"}},"delayed":true,)"
      R"("requested_at":{"$date":{"$numberLong":"1693558800000"}}}],)"
      R"("from_trade":{"guid":"tr-0","id":{"$numberLong":"3"},"to_team_id":{"$numberLong":"0"},)"
      R"("trade_status_id":{"$numberLong":"0"},"failed_reason":"",)"
      R"("created_at":{"$date":{"$numberLong":"-62135596800000"}},)"
      R"("updated_at":{"$date":{"$numberLong":"-62135596800000"}},"delayed":false,)"
      R"("requested_at":{"$date":{"$numberLong":"-62135596800000"}}},)"
      R"("headless":true,"home_pin":"1234","visitor_pin":"5678"})");
  // A never-filled trade list is stored as an empty array.
  EXPECT_EQ(ExtJson(ToDocument(FootballEvent{})),
            std::string(R"({"id":{"$numberLong":"0"},"name":"","guid":"","deleted":false,)"
                        R"("team_id":{"$numberLong":"0"},"event_type_id":{"$numberLong":"0"},)"
                        R"("revision":{"$numberDouble":"0.0"},"date":)") +
                kZeroTimeDb + R"(,"created_at":)" + kZeroTimeDb + R"(,"updated_at":)" +
                kZeroTimeDb +
                R"(,"hosted":false,"synced":false,"trades":[],"from_trade":null,)"
                R"("headless":false,"home_pin":"","visitor_pin":""})");
}

TEST(FootballEventTest, DatabaseRoundTripGivesUtcTimes) {
  FootballEvent stored = FullEvent();
  FootballEvent read;
  // A value set before reading shows that FromDocument overwrites the fields it reads.
  read.name = "left over";
  FromDocument(ToDocument(stored), &read);
  FootballEvent want = stored;
  // Only the date carries a non-UTC offset; the other times are already UTC, so only this field
  // needs changing in the expected record.
  want.date = want.date.InUtc();
  EXPECT_EQ(read, want);
  EXPECT_EQ(FormatRfc3339(read.date), "2023-09-01T23:30:00Z");

  FootballEvent empty;
  FromDocument(ToDocument(FootballEvent{}), &empty);
  // The database form wrote [] for the never-filled list, so reading it back gives an empty list
  // that is present.
  EXPECT_TRUE(empty.trades.has_value() && empty.trades->empty());
  // A null from_trade reads back as absent.
  EXPECT_FALSE(empty.from_trade.has_value());
  EXPECT_TRUE(empty.date.IsZero());
}

TEST(FootballEventPatchTest, OnlyPresentFieldsAreWritten) {
  FootballEventPatch name_only;
  name_only.name = "Renamed";
  // Absent fields are left out, but from_trade is written as null and headless is always written.
  EXPECT_EQ(ToJson(name_only), R"({"name":"Renamed","from_trade":null,"headless":false})");
  EXPECT_EQ(ExtJson(ToDocument(name_only)),
            R"({"name":"Renamed","from_trade":null,"headless":false})");

  // Present values are written even when zero; an optional time too.
  FootballEventPatch zeros;
  zeros.id = 0;
  zeros.deleted = false;
  zeros.revision = 0;
  // A present zero Time is still written, as the zero Time's text in JSON and as the zero
  // millisecond count in the database.
  zeros.date = Time();
  zeros.home_pin = "";
  zeros.from_trade = FootballEvent_TradeResponse{};
  zeros.headless = true;
  EXPECT_EQ(ToJson(zeros),
            std::string(R"({"id":0,"deleted":false,"revision":0,"date":"0001-01-01T00:00:00Z",)") +
                R"("from_trade":)" + kZeroTradeJson + R"(,"headless":true,"home_pin":""})");
  // rfind with start 0 can only match at position 0, so this is a prefix test on the database
  // form.
  EXPECT_EQ(
      ExtJson(ToDocument(zeros))
          .rfind(R"({"id":{"$numberLong":"0"},"deleted":false,"revision":{"$numberDouble":"0.0"},)"
                 R"("date":{"$date":{"$numberLong":"-62135596800000"}},"from_trade":{"guid":"",)",
                 0),
      0u);

  FootballEventPatch read;
  // Equality with name_only below needs guid to be absent again, which shows that reading a patch
  // resets fields the document lacks.
  read.guid = "left over";
  FromDocument(ToDocument(name_only), &read);
  EXPECT_EQ(read, name_only);
}

TEST(FootballEventsResponseTest, ToFootballEvents) {
  FootballEventsResponse response;
  // An absent list converts to nothing and is written as null.
  EXPECT_TRUE(ToFootballEvents(response).empty());
  EXPECT_EQ(ToJson(response), R"({"football_events":null})");

  response.football_events.emplace();
  FootballEventResponse a;
  a.id = 1;
  a.name = "A";
  a.guid = "g-a";
  a.deleted = true;
  a.team_id = 4;
  a.event_type_id = 1;
  a.revision = 2.5;
  a.date = T("2023-01-02T03:04:05+02:00");
  a.created_at = T("2023-01-01T00:00:00Z");
  a.updated_at = T("2023-01-03T00:00:00Z");
  a.hosted = true;
  a.synced = true;
  a.headless = true;
  a.home_pin = "h";
  a.visitor_pin = "v";
  FootballEventResponse b = a;  // from_trade with id 0 and status 0: none
  b.guid = "g-b";
  FootballEventResponse c = a;  // id 0 and status 5: kept
  c.guid = "g-c";
  c.from_trade.trade_status_id = 5;
  c.from_trade.failed_reason = "why";
  FootballEventResponse d = a;  // id set: kept
  d.guid = "g-d";
  d.from_trade.id = 8;
  // This assignment replaces the empty list set up above.
  response.football_events = {a, b, c, d};

  FootballEvents events = ToFootballEvents(response);
  ASSERT_EQ(events.size(), 4u);
  FootballEvent want;
  want.id = 1;
  want.name = "A";
  want.guid = "g-a";
  want.deleted = true;
  want.team_id = 4;
  want.event_type_id = 1;
  want.revision = 2.5;
  want.date = a.date;
  want.created_at = a.created_at;
  want.updated_at = a.updated_at;
  want.hosted = true;
  want.synced = true;
  want.headless = true;
  want.home_pin = "h";
  want.visitor_pin = "v";
  // A's from_trade is all default, so it is dropped; with trades left absent, this whole-record
  // comparison also covers every copied field.
  EXPECT_EQ(events[0], want);
  EXPECT_EQ(events[1].guid, "g-b");
  EXPECT_FALSE(events[1].from_trade.has_value());
  EXPECT_FALSE(events[1].trades.has_value());
  ASSERT_TRUE(events[2].from_trade.has_value());
  // A status alone, with id 0, is enough to keep the whole from_trade unchanged.
  EXPECT_EQ(*events[2].from_trade, c.from_trade);
  ASSERT_TRUE(events[3].from_trade.has_value());
  EXPECT_EQ(events[3].from_trade->id, 8);

  // The answer form has no trades and always a from_trade.
  EXPECT_EQ(ToJson(FootballEventResponse{}),
            std::string(R"({"id":0,"name":"","guid":"","deleted":false,"team_id":0,)"
                        R"("event_type_id":0,"revision":0,"date":"0001-01-01T00:00:00Z",)"
                        R"("created_at":"0001-01-01T00:00:00Z",)"
                        R"("updated_at":"0001-01-01T00:00:00Z","hosted":false,"synced":false,)"
                        R"("from_trade":)") +
                kZeroTradeJson + R"(,"headless":false,"home_pin":"","visitor_pin":""})");
}

TEST(FootballEventTradeTest, ToFootballEvent_TradesCopiesAllFields) {
  // An empty input gives an empty output.
  EXPECT_TRUE(ToFootballEvent_Trades({}).empty());
  FootballEvent_Trade full = FullTrade();
  FootballEvent_TradeResponse r;
  r.guid = full.guid;
  r.id = full.id;
  r.to_team_id = full.to_team_id;
  r.trade_status_id = full.trade_status_id;
  r.failed_reason = full.failed_reason;
  r.created_at = full.created_at;
  r.updated_at = full.updated_at;
  r.delayed = full.delayed;
  r.requested_at = full.requested_at;
  FootballEvent_Trades trades = ToFootballEvent_Trades({r, FootballEvent_TradeResponse{}});
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0], full);
  // A default answer becomes a default trade rather than being dropped.
  EXPECT_EQ(trades[1], FootballEvent_Trade{});
  // The answer type writes the same JSON as the stored trade, since both use one field list.
  EXPECT_EQ(ToJson(r), kTradeJson);
}

TEST(EventWrappersTest, JsonForms) {
  FootballEventApiRequest request;
  request.football_event.guid = "g";
  // Only a prefix is compared: the wrapper key and the first fields of the full event form.
  EXPECT_EQ(ToJson(request).substr(0, 50), R"({"football_event":{"id":0,"name":"","guid":"g","de)");
  FootballEventApiPatchRequest patch;
  patch.football_event.hosted = true;
  // Inside the wrapper the patch keeps its rules: only hosted, plus the always-written from_trade
  // and headless.
  EXPECT_EQ(ToJson(patch),
            R"({"football_event":{"hosted":true,"from_trade":null,"headless":false}})");
  FootballEvent_TradeApiRequest trades;
  // An absent trade list is null; once filled it is an array of full trade forms.
  EXPECT_EQ(ToJson(trades), R"({"football_event_trades":null})");
  trades.football_event_trades = std::vector<FootballEvent_Trade>{FullTrade()};
  EXPECT_EQ(ToJson(trades), std::string(R"({"football_event_trades":[)") + kTradeJson + "]}");
  FootballEvent_TradeStatusApiResponse status;
  // This answer holds a trade that is not optional, so a default one writes a complete zero trade.
  EXPECT_EQ(ToJson(status), std::string(R"({"football_event_trade":)") + kZeroTradeJson + "}");
  FootballEvent_TradeApiResponse answer;
  answer.football_event_trades.emplace();
  // An engaged empty list is written as [].
  EXPECT_EQ(ToJson(answer), R"({"football_event_trades":[]})");
}

TEST(TradeRecipientsTest, JsonForms) {
  TradeRecipients r;
  // Absent teams are null, while meta, which is not optional, is always an object.
  EXPECT_EQ(ToJson(r), R"({"teams":null,"meta":{"page":0,"limit":0}})");
  // Team order is id, organization, city, state; meta order is page, then limit.
  r.teams = std::vector<TradeTeam>{{5, "Org", "City", "ST"}};
  r.meta = {2, 25};
  EXPECT_EQ(ToJson(r), R"({"teams":[{"id":5,"organization":"Org","city":"City","state":"ST"}],)"
                       R"("meta":{"page":2,"limit":25}})");
  // Search writes its term under search_term, then page and limit.
  EXPECT_EQ(ToJson(Search{"eagles", 1, 10}), R"({"search_term":"eagles","page":1,"limit":10})");
}

}  // namespace
}  // namespace models
