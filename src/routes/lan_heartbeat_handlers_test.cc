// The LAN heartbeat and device list routes, over real HTTP against the
// real database, mode, profile and device registry.
#include "routes/lan_heartbeat_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "models/json_form.h"
#include "queues/status/status.h"
#include "routes/answers.h"
#include "routes/router.h"
#include "routes/testing/served_router.h"
#include "routes/testing/signed_in_fixture.h"
#include "services/device_registry.h"

namespace routes {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::Get;
using ::testing::HasSubstr;
using testing::ServedRouter;

// This is the mode setting that SetUp selects before each test so that the host accepts
// heartbeats.
constexpr char kLanServerText[] = R"({"modes":{"selected":"lanserver"}})";
// This is the heartbeat answer when nothing is uploading. It is compared byte for byte, so the
// field order and the absent line feed both count.
constexpr char kNoUpload[] = R"({"feature_mask":127,"event_guid":"","event_name":""})";
// This header passes the TeamId check; a missing header or "TeamId: 13" is answered 401.
const std::vector<std::string> kTeamHeader = {"TeamId: 12"};

// The routes of this module, in the LAN router's order.
std::unique_ptr<Router> HeartbeatRoutes() {
  // Each fixture builds a fresh router with one shared, default RouteContext.
  auto router = std::make_unique<Router>();
  const RouteContext ctx;
  router->Add({"GET"}, "/lan/reachable", Bind(ctx, OfflineReachableGet));
  router->Add({"GET"}, "/lan/devices", Bind(ctx, DevicesGet));
  return router;
}

class LanReachableTest : public testing::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // If signing in failed fatally, the fixture returns before selecting a mode so that the
    // failure stays reported.
    if (HasFatalFailure()) return;
    SelectMode(kLanServerText);
  }
  void TearDown() override {
    // The uploading event is process-wide state, so it is cleared here to keep a later test's
    // kNoUpload comparison valid.
    queues::status::ClearCurrentlyUploadingEvent();
    SignedInTest::TearDown();
  }

  // The registry's entry of `camera_id` as GET "/lan/devices" lists it;
  // null when it is not listed.
  json Listed(int64_t camera_id, const std::string& query = "") {
    // The listing goes through the real route with the team header, so every lookup also checks
    // that the list answers 200.
    Answer answer = Get(lan_.port(), "/lan/devices" + query, kTeamHeader);
    EXPECT_EQ(200, answer.status) << answer.body;
    json list = json::parse(answer.body, nullptr, false)["devices"];
    // Anything other than an array under "devices" counts as not listed.
    if (!list.is_array()) return nullptr;
    for (const json& d : list) {
      // Entries are matched by camera_id alone, and the first match is returned.
      if (d["camera_id"] == camera_id) return d;
    }
    return nullptr;
  }

  // The routes are served over real HTTP for each test, and Get reaches them through this port.
  ServedRouter lan_{HeartbeatRoutes()};
};

TEST_F(LanReachableTest, OnlyAHostTakesHeartbeats) {
  // The cloud and lanclient modes both fail the mode test before the TeamId check is reached.
  for (const char* text :
       {R"({"modes":{"selected":"cloud"}})",
        R"({"modes":{"selected":"lanclient"},"serverIp":"","serverPort":"0"})"}) {
    SCOPED_TRACE(text);
    SelectMode(text);
    ::testing::internal::CaptureStdout();
    Answer answer = Get(lan_.port(), "/lan/reachable?camera_id=3", kTeamHeader);
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout()) << "a 404 prints nothing";
    EXPECT_EQ(404, answer.status);
    EXPECT_EQ("Not in host mode\n", answer.body);
  }
  SelectMode(kLanServerText);
  // Back in host mode, a missing header and a wrong team both fail the TeamId check on both
  // routes.
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{}, std::vector<std::string>{"TeamId: 13"}}) {
    for (const char* path : {"/lan/reachable?camera_id=3", "/lan/devices"}) {
      SCOPED_TRACE(path);
      Answer answer = Get(lan_.port(), path, headers);
      EXPECT_EQ(401, answer.status);
      EXPECT_EQ(std::string(kDefaultUnauthorizedText) + "\n", answer.body);
    }
  }
  // Each refused heartbeat named camera 3, so its absence shows that none of them reached the
  // registry.
  EXPECT_TRUE(Listed(3).is_null()) << "refused heartbeats record nothing";
}

TEST_F(LanReachableTest, AnswersTheFeaturesAndRecordsTheSender) {
  // The query sends its own team_id and ip_address so the test can show both are ignored. The name
  // carries an encoded line feed that the stored name no longer has.
  Answer answer = Get(lan_.port(),
                      "/lan/reachable?camera_id=3&name=Side%0Aline%20cam&version=2.1&type=vyn"
                      "&team_id=99&ip_address=10.0.0.1&wifi=Field&event_name=Game"
                      "&event_guid=e-1&plays_to_upload=4&on_record_screen=true&user_mode=coach"
                      "&angle_id=17",
                      kTeamHeader);
  EXPECT_EQ(200, answer.status);
  EXPECT_EQ(kNoUpload, answer.body) << "compact, no line feed";

  json d = Listed(3);
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ("Sideline cam", d["name"]);
  EXPECT_EQ("2.1", d["version"]);
  EXPECT_EQ("vyn", d["type"]);
  EXPECT_EQ(12, d["team_id"]) << "the signed-in team, not the query's";
  EXPECT_EQ("127.0.0.1", d["ip_address"]) << "the caller's address, not the query's";
  EXPECT_EQ("Client", d["mode"]) << "no mode sent";
  EXPECT_EQ("Field", d["wifi"]);
  EXPECT_EQ("Game", d["event_name"]);
  EXPECT_EQ("e-1", d["event_guid"]);
  EXPECT_EQ(4, d["plays_to_upload"]);
  EXPECT_EQ(true, d["on_record_screen"]);
  EXPECT_EQ("coach", d["user_mode"]);
  EXPECT_EQ(17, d["angle_id"]);
  EXPECT_TRUE(d["connected_at"].is_string());

  // The event this host uploads is named in the answer.
  queues::status::SetCurrentlyUploadingEvent("event-guid", "Home \"game\"");
  Answer uploading = Get(lan_.port(), "/lan/reachable?camera_id=3", kTeamHeader);
  EXPECT_EQ(R"({"feature_mask":127,"event_guid":"event-guid","event_name":"Home \"game\""})",
            uploading.body);
}

TEST_F(LanReachableTest, HeartbeatsWithoutAUsableCameraId) {
  // An absent, empty or non-decimal camera id sends no form and still gets the features. A value
  // of 0, also when written "+0" (%2B0), reads as a number and is refused with 422.
  const struct {
    const char* query;
    long want_status;
    std::string want_body;
  } kCases[] = {
      {"", 200, kNoUpload},
      {"?name=cam", 200, kNoUpload},
      {"?camera_id=", 200, kNoUpload},
      {"?camera_id=abc", 200, kNoUpload},
      {"?camera_id=3x", 200, kNoUpload},
      {"?camera_id=0", 422, "A camera id must be provided.\n"},
      {"?camera_id=%2B0", 422, "A camera id must be provided.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    Answer answer = Get(lan_.port(), std::string("/lan/reachable") + c.query, kTeamHeader);
    EXPECT_EQ(c.want_status, answer.status);
    EXPECT_EQ(c.want_body, answer.body);
  }
  // None of the cases recorded a camera, so the registry lists a single entry.
  Answer all = Get(lan_.port(), "/lan/devices", kTeamHeader);
  EXPECT_EQ(1u, json::parse(all.body, nullptr, false)["devices"].size())
      << "only this machine: " << all.body;
}

TEST_F(LanReachableTest, RecordScreenWordsAndNumbers) {
  const struct {
    const char* value;
    bool want;
  } kFlags[] = {
      {"1", true},     {"t", true},        {"T", true},  {"TRUE", true},   {"true", true},
      {"True", true},  {"0", false},       {"f", false}, {"False", false}, {"yes", false},
      {"tRUE", false}, {"%20true", false}, {"", false},
  };
  // Each heartbeat records camera 3 again, so the listing shows the flag value from the latest
  // heartbeat.
  for (const auto& c : kFlags) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(
        200, Get(lan_.port(), std::string("/lan/reachable?camera_id=3&on_record_screen=") + c.value,
                 kTeamHeader)
                 .status);
    EXPECT_EQ(c.want, Listed(3)["on_record_screen"]);
  }
  // Unreadable numbers read as 0; a negative camera id is a camera id.
  ASSERT_EQ(200, Get(lan_.port(), "/lan/reachable?camera_id=-7&plays_to_upload=x&angle_id=1.5",
                     kTeamHeader)
                     .status);
  // A negative id is still a readable decimal, so camera -7 is recorded, with its bad
  // plays_to_upload and angle_id read as 0.
  json d = Listed(-7);
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(0, d["plays_to_upload"]);
  EXPECT_EQ(0, d["angle_id"]);
}

TEST_F(LanReachableTest, DeviceTimesFollowTheClientDate) {
  // Camera 3 is recorded first, and its stored connected_at is the baseline for the shift.
  ASSERT_EQ(200, Get(lan_.port(), "/lan/reachable?camera_id=3", kTeamHeader).status);
  auto stored = models::ParseRfc3339(Listed(3)["connected_at"].get<std::string>());
  ASSERT_TRUE(stored.ok());

  // A client clock 3 minutes ahead of the host's, sent as the LAN client
  // sends it.
  const models::CivilTime ahead =
      services::ShiftTime(models::Time::Now(), std::chrono::minutes(3)).InUtc().Civil();
  char date[64];
  // Spaces are written as '+' and ':' and '+' are percent-encoded, so the decoded query reads
  // "YYYY-MM-DD hh:mm:ss +0000".
  std::snprintf(date, sizeof date, "%04lld-%02d-%02d+%02d%%3A%02d%%3A%02d+%%2B0000",
                static_cast<long long>(ahead.year), ahead.month, ahead.day, ahead.hour,
                ahead.minute, ahead.second);
  json shifted = Listed(3, std::string("?clientCurrentDate=") + date);
  ASSERT_TRUE(shifted["connected_at"].is_string());
  auto moved = models::ParseRfc3339(shifted["connected_at"].get<std::string>());
  ASSERT_TRUE(moved.ok());
  // This is how far the listed time moved from the stored one when the client date was sent.
  const auto by = moved->Sub(*stored);
  // The date has whole seconds and a request takes time: near 3 minutes.
  EXPECT_GT(by, std::chrono::minutes(3) - std::chrono::seconds(30));
  EXPECT_LT(by, std::chrono::minutes(3) + std::chrono::seconds(30));
  EXPECT_EQ(stored->OffsetSeconds(), moved->OffsetSeconds()) << "the time keeps its zone";

  // Without a usable date the stored times are listed and the reason is
  // logged.
  TakeLog();
  // The TakeLog just above empties the log, so the error found next comes from this listing
  // without a date.
  EXPECT_EQ(FormatRfc3339(*stored), Listed(3)["connected_at"]);
  EXPECT_THAT(TakeLog(), HasSubstr("level=error"));
  // An RFC 3339 date is not the accepted form either, so it also leaves the stored times in place.
  EXPECT_EQ(FormatRfc3339(*stored),
            Listed(3, "?clientCurrentDate=2017-08-30T19%3A22%3A11Z")["connected_at"]);
}

TEST(ParseClientCurrentDateTest, ReadsTheLanClientsForm) {
  // FromCivil with an offset of 0 gives the UTC time that the parser should return.
  const models::Time want = models::Time::FromCivil({2017, 8, 30, 19, 22, 11, 0});
  EXPECT_EQ(want, parseClientCurrentDate("2017-08-30 19:22:11 +0000"));
  EXPECT_EQ(models::Time::FromCivil({2017, 8, 30, 9, 5, 1, 0}),
            parseClientCurrentDate("2017-08-30 9:05:01 +0000"));
  EXPECT_EQ(models::Time::FromCivil({2016, 2, 29, 0, 0, 0, 0}),
            parseClientCurrentDate("2016-02-29 00:00:00 +0000"));
  // Each text misses the form by one detail: a missing or different offset, a trailing space, ISO
  // separators, a short field, a three-digit hour, or a value out of range, such as February 29 in
  // 2017.
  for (const char* text : {
           "",
           "2017-08-30 19:22:11",
           "2017-08-30 19:22:11 +0100",
           "2017-08-30 19:22:11 +0000 ",
           "2017-08-30T19:22:11Z",
           "2017-8-30 19:22:11 +0000",
           "17-08-30 19:22:11 +0000",
           "2017-08-30 19:2:11 +0000",
           "2017-08-30 123:22:11 +0000",
           "2017-08-30 24:00:00 +0000",
           "2017-13-01 10:00:00 +0000",
           "2017-02-29 10:00:00 +0000",
           "2017-08-00 10:00:00 +0000",
           "2017-08-30 10:60:00 +0000",
           "2017-08-30 10:00:60 +0000",
       }) {
    SCOPED_TRACE(text);
    // A zero time is how the parser reports a failure to its caller.
    EXPECT_TRUE(parseClientCurrentDate(text).IsZero());
  }
}

}  // namespace
}  // namespace routes
