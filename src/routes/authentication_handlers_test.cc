// The sign-in, last signed-in user, account, impersonation, catalogue,
// password and view-only user routes of the desktop router (and the LAN
// router's last signed-in user) over real HTTP, against the real database,
// the process's background queues and the stateful fake cloud service.
#include "routes/authentication_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "contexts/password/password.h"
#include "contexts/profile/profile.h"
#include "contexts/sign_in/sign_in.h"
#include "contexts/testing/cloud_fixture.h"
#include "db/typed.h"
#include "queues/events/event_upload.h"
#include "queues/media/media_delete_queue.h"
#include "queues/media/testing/media_tree.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "repos/db/testing/fail_on_nth_call.h"
#include "routes/answers.h"
#include "routes/router.h"
#include "routes/routers.h"
#include "routes/testing/served_router.h"
#include "setup/environment/encryption_key.h"
#include "setup/environment/environment.h"

namespace routes {
namespace {

using contexts::testing::cloud;
using current_user::ApplicationMode;
using current_user::ClientSettingsService;
using queues::media::testing::Exists;
using queues::media::testing::WaitFor;
using testing::Answer;
using ::testing::HasSubstr;
using testing::Send;
using testing::ServedRouter;
using Json = nlohmann::ordered_json;

// The test key that the environment variable is set to before the key is taken.
constexpr char kKeyValue[] = "0123456789abcdef";

// The deployment's password key, taken before any test starts a thread.
class KeyEnvironment : public ::testing::Environment {
 public:
  // The last setenv argument 1 overwrites any inherited value, so every run takes kKeyValue.
  void SetUp() override {
    ::setenv(setup::environment::kEncryptionKeyVar, kKeyValue, 1);
    setup::environment::TakeEncryptionKey();
  }
};
// Registered at namespace scope, so gtest owns the environment and calls its SetUp once before the
// first test.
const auto* const kKey = ::testing::AddGlobalTestEnvironment(new KeyEnvironment);
// Registered second, so the cloud environment's SetUp runs after the key is taken.
const auto* const kCloud =
    ::testing::AddGlobalTestEnvironment(new contexts::testing::CloudEnvironment);

// The body of every 500 answer: the fixed sentence plus WriteTextAnswer's line feed.
const std::string kInternalErrorLine = std::string(kInternalErrorText) + "\n";
// The fake cloud's refusal body, which the sign-in passes on as its 422 answer text.
constexpr char kCloudRefusal[] = R"({"error":"Invalid email or password."})";
// The team's guid names the team's folder under the video path, as old_videos shows.
constexpr char kTeamGuid[] = "tigers-guid";

class SignInRoutesTest : public contexts::testing::CloudTest {
 protected:
  // An account with quendal_admin true and an empty team_users list. It is used for a sign-in with
  // no team and for impersonating the coach.
  static constexpr int64_t kAdminId = 9;
  static constexpr char kAdminEmail[] = "admin@maker.example";
  static constexpr char kAdminPassword[] = "Admin-Pass";

  // Seeds the fake cloud with both accounts, the reference data and storage credentials. It then
  // points the media paths at a temporary tree, unpauses the event queue and serves each router on
  // its own port.
  void SetUp() override {
    CloudTest::SetUp();
    // After a fatal failure in the base set-up there is no cloud to seed, so the rest is skipped.
    if (HasFatalFailure()) return;
    cloud->AddAccount(CoachUser(), kPassword);
    // The maker's administrator belongs to no team.
    cloud->AddAccount(Json{{"email", kAdminEmail},
                           {"id", kAdminId},
                           {"first_name", "Ada"},
                           {"last_name", "Admin"},
                           {"quendal_admin", true},
                           {"team_users", Json::array()}},
                      kAdminPassword);
    // The expiry "2030-01-31" set here is what the sign-in answers as "2030-01-31T00:00:00Z".
    cloud->SetReferenceData(Reference("2030-01-31"));
    cloud->SetCredentials(Json{{"credentials",
                                {{"s3_credentials",
                                  {{"access_key_id", "AKIAFAKE"},
                                   {"secret_access_key", "fake-secret"},
                                   {"session_token", "fake-session"},
                                   {"s3_region", "us-east-1"},
                                   {"image_bucket", "images"},
                                   {"video_bucket", "videos"}}}}}});
    ::setenv(setup::environment::kImagePath, (media_.media() + "/images").c_str(), 1);
    ::setenv(setup::environment::kVideoPath, (media_.media() + "/videos").c_str(), 1);
    // A sign-in can leave event processing paused, so each test starts unpaused.
    queues::events::SetEventProcessingPaused(false);
    desktop_ = std::make_unique<ServedRouter>(NewDesktopRouter());
    lan_ = std::make_unique<ServedRouter>(NewLANRouter());
  }
  // The servers stop first, so no request can start new work. Then background sign-in tasks are
  // joined and the media delete queue's first removals awaited, all before the media paths are
  // unset and the base tear-down runs.
  void TearDown() override {
    desktop_.reset();
    lan_.reset();
    contexts::sign_in::JoinBackgroundTasks();
    queues::media::ProcessMediaDeleteQueue().WaitForFirstRemovals();
    queues::events::SetEventProcessingPaused(false);
    ::unsetenv(setup::environment::kImagePath);
    ::unsetenv(setup::environment::kVideoPath);
    CloudTest::TearDown();
  }

  // What every sign-in answer of the fake carries, with the team's expiry
  // date text.
  static Json Reference(const std::string& expiry) {
    // Team kTeam has role 3, which grants permissions 101 and 104, and sport 1 has one code type
    // and one event type. The sign-in answer and the catalogue routes are checked against these
    // values.
    return Json{
        {"teams", Json::array({Json{{"id", kTeam},
                                    {"name", "Tigers"},
                                    {"guid", kTeamGuid},
                                    {"organization", "North High"},
                                    {"expiry_date", expiry},
                                    {"ruleset_id", 2}}})},
        {"roles", Json::array({Json{{"id", 3}, {"name", "Coach"}, {"permissions", {101, 104}}}})},
        {"permissions", Json::array({Json{{"id", 101}, {"name", "Upload"}},
                                     Json{{"id", 104}, {"name", "Plays"}}})},
        {"sports",
         Json::array({Json{
             {"id", 1},
             {"name", "Football"},
             {"code_types",
              Json::array({Json{{"id", 11},
                                {"name", "Angle"},
                                {"sport_id", 1},
                                {"codes", Json::array({Json{{"id", 5}, {"name", "Wide"}}})}}})},
             {"event_types",
              Json::array({Json{{"id", 31}, {"name", "Game"}, {"sport_id", 1}}})}}})},
        {"settings", Json{{"google_analytics", "UA-1"},
                          {"playback_cdn_url", "https://cdn.example"},
                          {"record_today_only", true},
                          {"max_plays_per_event", 250}}}};
  }

  // Sends to the desktop router; LAN requests call Send with lan_'s port directly.
  Answer Do(const std::string& method, const std::string& path, const std::string& body = "",
            const std::vector<std::string>& headers = {}) {
    return Send(desktop_->port(), method, path, body, headers);
  }
  // The answer and what was printed on standard output meanwhile.
  Answer DoPrinting(std::string* printed, const std::string& method, const std::string& path,
                    const std::string& body = "", const std::vector<std::string>& headers = {}) {
    ::testing::internal::CaptureStdout();
    Answer answer = Do(method, path, body, headers);
    *printed = ::testing::internal::GetCapturedStdout();
    return answer;
  }
  // Builds the body in the {"user": {"email", "password"}} shape that the sign-in route reads by
  // dotted paths.
  Answer SignIn(const std::string& email, const std::string& password) {
    return Do("POST", "/sign_in",
              Json{{"user", {{"email", email}, {"password", password}}}}.dump());
  }
  // The token of a sign-in that must succeed.
  std::string SignedIn(const std::string& email, const std::string& password) {
    // The background tasks are joined before returning, so later checks see the session and
    // settings the sign-in left. A failed sign-in records a test failure and yields an empty
    // token.
    const Answer answer = SignIn(email, password);
    contexts::sign_in::JoinBackgroundTasks();
    EXPECT_EQ(answer.status, 201) << answer.body;
    if (answer.status != 201) return "";
    // An answer without a "Token" key gives the empty string.
    return Json::parse(answer.body).value("Token", "");
  }
  // The two headers that the session check reads.
  static std::vector<std::string> Session(const std::string& email, const std::string& token) {
    return {"X-User-Email: " + email, "X-User-Token: " + token};
  }
  // True when `token` is that of the one stored session.
  static bool IsTheStoredToken(const std::string& token) {
    // value_or(-1) can never equal 1, so a failed count reads as false. Both counts must be 1,
    // which means this token's row is the only session.
    return !token.empty() && ::db::Count("sessions", {}).value_or(-1) == 1 &&
           ::db::Count("sessions", {{"token", token}}).value_or(-1) == 1;
  }

  // The temporary media tree whose images and videos folders the environment paths point at.
  queues::media::testing::MediaTree media_;
  // Held by unique_ptr so that TearDown can stop each server before joining the background tasks.
  std::unique_ptr<ServedRouter> desktop_;
  std::unique_ptr<ServedRouter> lan_;
};

// Also checks each session route's two 401 texts, the sportID pattern's rejections, the media
// clean-up, and that the password never reaches the log.
TEST_F(SignInRoutesTest, AnOnlineSignInAnswersTheStoredSessionWhoseTokenOpensTheSessionRoutes) {
  // A synced play whose media has not changed for 15 days: the clean-up
  // that follows a desktop sign-in removes its media.
  models::FootballEvent event;
  event.guid = "synced-event";
  event.id = 90;
  event.team_id = kTeam;
  ASSERT_TRUE(repos::db::DefaultEventsDb().SaveEvent(event).ok());
  models::Play play;
  play.guid = "old-play";
  play.id = 91;
  play.football_event_guid = event.guid;
  play.team_id = kTeam;
  ASSERT_TRUE(repos::db::DefaultPlaysDb().SavePlay(play).ok());
  const std::string old_videos = media_.media() + "/videos/" + kTeamGuid + "/old-play";
  std::filesystem::create_directories(old_videos + "/0");
  std::ofstream(old_videos + "/0/clip.mp4") << "video";
  // Both the access time (times[0]) and the modification time (times[1]) of the play's video
  // folder are set 15 days back; the flag 0 follows symlinks.
  const auto fifteen_days_ago = std::chrono::system_clock::now() - std::chrono::hours(15 * 24);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec =
      std::chrono::duration_cast<std::chrono::seconds>(fifteen_days_ago.time_since_epoch()).count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, old_videos.c_str(), times, 0), 0);

  // A mixed-case e-mail still signs in, and the answer's Email is kEmail.
  const Answer answer = SignIn("Coach@Team.example", kPassword);
  contexts::sign_in::JoinBackgroundTasks();
  ASSERT_EQ(answer.status, 201) << answer.body;
  const Json signed_in = Json::parse(answer.body);
  std::vector<std::string> keys;
  // ordered_json keeps the answer's key order, so this pins the order in which the fields are
  // written.
  for (const auto& item : signed_in.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Email", "FirstName", "LastName", "Token",
                                            "QuendalAdmin", "RulesetId", "CameraId", "TeamId",
                                            "Organization", "UserId", "TeamUserId", "RoleId",
                                            "RoleName", "ExpiryDate", "Permissions"}));
  const std::string token = signed_in.value("Token", "");
  // The answer's token must be the one stored session, with no other session left over.
  ASSERT_TRUE(IsTheStoredToken(token)) << answer.body;
  const auto profile = current_user::GetProfile();
  EXPECT_EQ(signed_in, (Json{{"Email", kEmail},
                             {"FirstName", "Casey"},
                             {"LastName", "Coach"},
                             {"Token", token},
                             {"QuendalAdmin", false},
                             {"RulesetId", 2},
                             {"CameraId", profile->camera_id},
                             {"TeamId", kTeam},
                             {"Organization", "North High"},
                             {"UserId", kUserId},
                             {"TeamUserId", 70},
                             {"RoleId", 3},
                             {"RoleName", "Coach"},
                             {"ExpiryDate", "2030-01-31T00:00:00Z"},
                             {"Permissions", {101, 104}}}));
  EXPECT_NE(profile->camera_id, 0) << "permission 104 registers this machine as a camera";

  // The token opens the session routes; without it, or with another, 401.
  const struct {
    const char* method;
    const char* path;
    std::string want;  // the whole answer
  } kRoutes[] = {
      {"GET", "/code_types",
       R"([{"id":11,"name":"Angle","sport_id":1,"codes":[{"id":5,"name":"Wide",)"},
      {"GET", "/sports", R"("code_types":null)"},
      {"GET", "/sports/1/event_types", R"("name":"Game")"},
      {"GET", "/status/pending_uploads", R"({"pendingUploads":0})"},
      {"GET", "/admin/accounts", kAdminEmail},
      {"GET", "/teams/40/view_only_users", "[]"},
  };
  // Each route is tried three ways. The right token gives 200 with the wanted text, no headers
  // gives 401 with the missing-authentication text, and the token with one extra character gives
  // 401 with the invalid-authentication text.
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.path);
    const Answer read = Do(route.method, route.path, "", Session(kEmail, token));
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_THAT(read.body, HasSubstr(route.want));
    const Answer none = Do(route.method, route.path);
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, std::string(kMissingAuthenticationText) + "\n");
    const Answer other = Do(route.method, route.path, "", Session(kEmail, token + "x"));
    EXPECT_EQ(other.status, 401);
    EXPECT_EQ(other.body, std::string(kInvalidAuthenticationText) + "\n");
  }
  // The sportID pattern admits only digits, so "abc" matches no route and gets the router's 404.
  EXPECT_EQ(Do("GET", "/sports/abc/event_types", "", Session(kEmail, token)).body,
            "404 page not found\n");
  // Twenty digits pass the pattern but overflow Atoi, which EventTypesHandler answers 500.
  EXPECT_EQ(
      Do("GET", "/sports/99999999999999999999/event_types", "", Session(kEmail, token)).status,
      500);

  // The clean-up runs after the answer is written, so the test polls until the old folder is gone.
  EXPECT_TRUE(WaitFor([&] { return !Exists(old_videos); })) << "the synced media clean-up ran";
  // Only the media is removed; the play's row stays.
  EXPECT_EQ(::db::Count(repos::db::kPlaysCollection, {{"guid", "old-play"}}).value_or(-1), 1);
  // Nothing logged during the test may contain the password.
  EXPECT_EQ(TakeLog().find(kPassword), std::string::npos);
}

// Each body or refusal is checked for its status, its answer text and its printed text, and for
// how far the use case got.
TEST_F(SignInRoutesTest, SignInBodiesAndRefusalsAreAnsweredWithTheirTexts) {
  const struct {
    const char* name;
    std::string body;
    bool cloud_unreachable;
    long want_status;
    std::string want_text;  // of the answer, without its line end
  } kCases[] = {
      {"not JSON", R"({"user": {"email": "coach@team.example", "password": "Wrong-1")", false, 400,
       "parse error at line 1, column 63: syntax error while parsing object - unexpected end of "
       "input; expected '}'"},
      // The reader stops inside the password: its text names the place,
      // never what it read.
      {"cut inside the password",
       R"({"user": {"email": "coach@team.example", "password": "Wrong-1)", false, 400,
       "parse error at line 1, column 62: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"a JSON list", R"([{"user": {"password": "Wrong-1"}}])", false, 400,
       "cannot unmarshal array into an object"},
      {"an empty user, cloud unreachable", R"({"user": {}})", true, 422,
       contexts::sign_in::kRefusalText},
      {"an empty user, the cloud refuses", R"({"user": {}})", false, 422, kCloudRefusal},
      {"a wrong password", R"({"user": {"email": "coach@team.example", "password": "Wrong-1"}})",
       false, 422, kCloudRefusal},
      {"offline, never signed in here",
       R"({"user": {"email": "coach@team.example", "password": "Wrong-1"}})", true, 422,
       contexts::sign_in::kRefusalText},
  };
  // Each case starts in "lanserver" mode with the queue unpaused, so the mode and pause state
  // afterwards show whether the use case ran.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientSettingsService().SetMode(ApplicationMode::kLanServer);
    queues::events::SetEventProcessingPaused(false);
    // Only the next cloud request fails, so each case that needs an unreachable cloud sets it
    // again.
    if (c.cloud_unreachable) CloudUnreachableOnce();
    std::string printed;
    ::testing::internal::CaptureStderr();
    // Standard output is captured inside the call and standard error around it, so both streams of
    // this one request are checked for the password.
    const Answer answer = DoPrinting(&printed, "POST", "/sign_in", c.body);
    contexts::sign_in::JoinBackgroundTasks();
    const std::string printed_on_stderr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.status, c.want_status);
    EXPECT_EQ(answer.body, c.want_text + "\n");
    EXPECT_THAT(printed, HasSubstr(c.want_text));
    // The printed text must never carry the typed password, even when the body is cut inside it.
    EXPECT_EQ(printed.find("Wrong-1"), std::string::npos) << printed;
    EXPECT_EQ(printed_on_stderr.find("Wrong-1"), std::string::npos) << printed_on_stderr;
    // No case stores a session.
    EXPECT_EQ(::db::Count("sessions", {}).value_or(-1), 0);
    // A 400 comes from MapRequestJSON before the use case starts, so neither the mode nor the
    // queue has changed.
    if (c.want_status == 400) {
      // The use case never ran.
      EXPECT_EQ(ClientSettingsService().GetMode(), ApplicationMode::kLanServer);
      EXPECT_FALSE(queues::events::EventProcessingPaused());
    } else {
      // It ran and stopped before finalizeLogin: "cloud", the queue paused.
      EXPECT_EQ(ClientSettingsService().GetMode(), ApplicationMode::kCloud);
      EXPECT_TRUE(queues::events::EventProcessingPaused());
    }
    ::api::testing::RestoreClientSetups();
  }
  EXPECT_EQ(TakeLog().find("Wrong-1"), std::string::npos);
}

// A blank, non-ISO, impossible or zero date gives null; only a valid date gives midnight UTC. The
// user with no team is checked at the end.
TEST_F(SignInRoutesTest, TheAnswersExpiryDateIsNullUnlessTheStoredTeamHasADate) {
  const struct {
    const char* expiry;
    Json want;
  } kCases[] = {
      {"2030-01-31", "2030-01-31T00:00:00Z"},
      {"", nullptr},
      {"31/01/2030", nullptr},
      {"2030-02-30", nullptr},
      {"0001-01-01", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expiry);
    // Replaces the reference data that the next sign-in receives, changing only the team's expiry
    // text.
    cloud->SetReferenceData(Reference(c.expiry));
    const Answer answer = SignIn(kEmail, kPassword);
    contexts::sign_in::JoinBackgroundTasks();
    ASSERT_EQ(answer.status, 201) << answer.body;
    EXPECT_EQ(Json::parse(answer.body)["ExpiryDate"], c.want);
  }

  // A user without a team: the session is stored and the old one gone, so
  // the client gets its token, with no expiry date.
  const Answer admin = SignIn(kAdminEmail, kAdminPassword);
  contexts::sign_in::JoinBackgroundTasks();
  ASSERT_EQ(admin.status, 201) << admin.body;
  const Json answer = Json::parse(admin.body);
  EXPECT_EQ(answer["Email"], kAdminEmail);
  EXPECT_TRUE(answer["QuendalAdmin"].get<bool>());
  // A user with no team gets TeamId 0 from the profile.
  EXPECT_EQ(answer["TeamId"], 0);
  EXPECT_TRUE(answer["ExpiryDate"].is_null());
  EXPECT_TRUE(IsTheStoredToken(answer.value("Token", "")));
}

// A 500 from the answer's team read comes after the sign-in is done, so the stored session must
// stay.
TEST_F(SignInRoutesTest, AFailedTeamReadAfterTheSignInIs500AndTheSessionStays) {
  // The sign-in's own reads and writes pass; from the answer's team read on
  // every call fails.
  const repos::db::ReferenceDb real;
  int calls = 0;
  {
    // The first pass only counts calls and must answer 201. It learns how many reference reads one
    // whole sign-in makes.
    repos::testing::FailOnNthCall<repos::db::ReferenceRepository> counting(real, {.nth = 0});
    auto router = std::make_unique<Router>();
    router->Add({"POST"}, "/sign_in",
                Bind(RouteContext{.reference = counting}, AuthenticationHandler::Create));
    ServedRouter served(std::move(router));
    ASSERT_EQ(Send(served.port(), "POST", "/sign_in",
                   Json{{"user", {{"email", kEmail}, {"password", kPassword}}}}.dump())
                  .status,
              201);
    contexts::sign_in::JoinBackgroundTasks();
    // The count is read after the join, so reads made by background tasks are included.
    calls = counting.calls();
  }
  // Failing from call number `calls` on, with a `times` value large enough to cover every later
  // read.
  repos::testing::FailOnNthCall<repos::db::ReferenceRepository> failing(
      real, {.nth = calls, .times = 1000});
  auto router = std::make_unique<Router>();
  router->Add({"POST"}, "/sign_in",
              Bind(RouteContext{.reference = failing}, AuthenticationHandler::Create));
  ServedRouter served(std::move(router));
  const Answer answer = Send(served.port(), "POST", "/sign_in",
                             Json{{"user", {{"email", kEmail}, {"password", kPassword}}}}.dump());
  contexts::sign_in::JoinBackgroundTasks();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, kInternalErrorLine);
  EXPECT_GE(failing.failures(), 1);
  EXPECT_EQ(::db::Count("sessions", {}).value_or(-1), 1) << "the sign-in itself is done";
}

TEST_F(SignInRoutesTest, AnImpersonationAnswersTheReturnedUserWithThatUsersModeAndSettings) {
  const std::string admin_token = SignedIn(kAdminEmail, kAdminPassword);
  ASSERT_FALSE(admin_token.empty());
  // The coach's team keeps "lanserver" settings; the request names another
  // e-mail than the user the cloud returns.
  const std::string coach_settings = R"({"modes": {"selected": "lanserver"}, "zoom": 2})";
  // A users_settings row for the team that selects "lanserver" mode. After impersonating the
  // coach, the client must take on this mode and these exact settings.
  ASSERT_TRUE(::db::Upsert("users_settings", std::nullopt,
                           ::db::Document{{"team_id", kTeam}, {"settingsasstring", coach_settings}})
                  .ok());
  const auto admin = Session(kAdminEmail, admin_token);

  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    long want_status;
    std::string want_body;
  } kRefusals[] = {
      {"no session", R"({"id": 7})", {}, 401, std::string(kMissingAuthenticationText) + "\n"},
      {"not JSON", R"({"id": 7)", admin, 500, kInternalErrorLine},
      {"not an object", R"([7])", admin, 500, kInternalErrorLine},
      {"an unknown user", R"({"id": 12345, "email": "nobody@team.example"})", admin, 422, ""},
  };
  // Each refusal must leave the administrator's token as the only stored session.
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    const Answer answer = Do("POST", "/admin/impersonate", c.body, c.headers);
    EXPECT_EQ(answer.status, c.want_status);
    // An empty want_body skips the body check, as for the unknown user's refusal text.
    if (!c.want_body.empty()) {
      EXPECT_EQ(answer.body, c.want_body);
    }
    EXPECT_TRUE(IsTheStoredToken(admin_token)) << "nothing changed";
  }

  // The body names another e-mail, but the answer is the coach that the cloud returns for id 7.
  const Answer answer =
      Do("POST", "/admin/impersonate", R"({"id": 7, "email": "someone-else@team.example"})", admin);
  contexts::sign_in::JoinBackgroundTasks();
  ASSERT_EQ(answer.status, 201) << answer.body;
  const Json impersonated = Json::parse(answer.body);
  EXPECT_EQ(impersonated["Email"], kEmail);
  EXPECT_EQ(impersonated["FirstName"], "Casey");
  EXPECT_EQ(impersonated["TeamId"], kTeam);
  EXPECT_EQ(impersonated["ExpiryDate"], "2030-01-31T00:00:00Z");
  const std::string coach_token = impersonated.value("Token", "");
  EXPECT_TRUE(IsTheStoredToken(coach_token));
  EXPECT_EQ(ClientSettingsService().GetMode(), ApplicationMode::kLanServer);
  const Answer settings = Do("GET", "/user_settings");
  EXPECT_EQ(settings.body, coach_settings);
  EXPECT_EQ(Do("GET", "/sports", "", admin).status, 401) << "the admin's token is retired";

  // With the cloud unreachable, impersonation is refused 422 with its own offline text.
  CloudUnreachableOnce();
  const Answer offline =
      Do("POST", "/admin/impersonate", R"({"id": 9})", Session(kEmail, coach_token));
  EXPECT_EQ(offline.status, 422);
  EXPECT_EQ(offline.body, std::string(contexts::sign_in::kImpersonateOfflineText) + "\n");
}

TEST_F(SignInRoutesTest, TheLastSignedInUserHasItsPasswordOnlyOnTheDesktopRouter) {
  const std::string no_user = std::string(contexts::sign_in::kNoLastUserText) + "\n";
  // Before any sign-in there is no last user, so the answer is 404 with the use case's text.
  EXPECT_EQ(Do("GET", "/getLastLoggedInUser").status, 404);
  EXPECT_EQ(Do("GET", "/getLastLoggedInUser").body, no_user);

  ASSERT_FALSE(SignedIn(kEmail, kPassword).empty());
  // The last-user name is stored in mixed case, yet it still finds the coach, and the answer gives
  // the lowercase e-mail.
  ASSERT_TRUE(repos::db::DefaultLocalStorageDb()
                  .SetLocalStorage(contexts::sign_in::kLastUserStorageName, "Coach@TEAM.example")
                  .ok());
  const Answer desktop = Do("GET", "/getLastLoggedInUser");
  EXPECT_EQ(desktop.status, 200);
  // The desktop answer carries the stored password itself.
  EXPECT_EQ(desktop.body, std::string(R"({"email":"coach@team.example","password":")") + kPassword +
                              R"(","expiry_date":"2030-01-31T00:00:00Z"})");

  // The LAN API answers the signed-in team while this machine hosts it.
  ClientSettingsService().SetMode(ApplicationMode::kLanServer);
  const struct {
    const char* name;
    std::vector<std::string> headers;
    long want_status;
    std::string want_body;
  } kLanCases[] = {
      {"the team's id",
       {"TeamId: 40"},
       200,
       R"({"email":"coach@team.example","password":"","expiry_date":"2030-01-31T00:00:00Z"})"},
      {"another team", {"TeamId: 41"}, 401, ""},
      {"no team id", {}, 401, ""},
  };
  // Only the signed-in team's id passes the LAN check.
  for (const auto& c : kLanCases) {
    SCOPED_TRACE(c.name);
    const Answer lan = Send(lan_->port(), "GET", "/lan/getLastLoggedInUser", "", c.headers);
    EXPECT_EQ(lan.status, c.want_status);
    if (!c.want_body.empty()) {
      EXPECT_EQ(lan.body, c.want_body);
    }
    // Checked on refusals too: no LAN answer may carry the password.
    EXPECT_EQ(lan.body.find(kPassword), std::string::npos);
  }
  // Outside "lanserver" mode, even the right team id is refused.
  ClientSettingsService().SetMode(ApplicationMode::kCloud);
  const Answer other_mode =
      Send(lan_->port(), "GET", "/lan/getLastLoggedInUser", "", {"TeamId: 40"});
  EXPECT_EQ(other_mode.status, 401) << "not the LAN host";

  // Every stored password is blanked, so a last user without a password is answered 404 with
  // kNoPasswordText.
  ASSERT_TRUE(::db::UpdateAll("users", {}, {{"$set", ::db::Document{{"password", ""}}}}).ok());
  const Answer no_password = Do("GET", "/getLastLoggedInUser");
  EXPECT_EQ(no_password.status, 404);
  EXPECT_EQ(no_password.body, std::string(contexts::sign_in::kNoPasswordText) + "\n");
  EXPECT_EQ(TakeLog().find(kPassword), std::string::npos);
}

TEST_F(SignInRoutesTest, PasswordAndViewOnlyUserRoutesAnswerEachRefusalWithItsStatus) {
  const std::string token = SignedIn(kEmail, kPassword);
  ASSERT_FALSE(token.empty());
  const auto coach = Session(kEmail, token);
  // Password fields without current_password, as the view-only user routes take them.
  const std::string fields = R"({"password": "View-1", "password_confirmation": "View-1"})";
  const struct {
    const char* method;
    std::string path;
    std::string body;
    long want_status;
    std::string want_text;  // the answer without its line end; "*": not checked
  } kCases[] = {
      {"POST", "/change_password", R"({"current_password": )", 500,
       std::string(kInternalErrorText)},
      {"POST", "/change_password",
       R"({"current_password": "bad", "password": "New-1", "password_confirmation": "New-1"})", 422,
       "*"},
      {"PUT", "/view_only_team_users/abc/password", fields, 422,
       R"(strconv.Atoi: parsing "abc": invalid syntax)"},
      {"PUT", "/view_only_team_users/99999999999999999999/password", fields, 422,
       R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"PUT", "/view_only_team_users/5/password", "[1]", 500, std::string(kInternalErrorText)},
      {"PUT", "/view_only_team_users/424242/password", fields, 422, "*"},
      {"POST", "/teams/x/view_only_users", fields, 422,
       R"(strconv.Atoi: parsing "x": invalid syntax)"},
      {"POST", "/teams/41/view_only_users", fields, 422, contexts::profile::kInvalidTeamText},
      {"POST", "/teams/40/view_only_users", "not json", 500, std::string(kInternalErrorText)},
      {"POST", "/teams/40/view_only_users", R"({"password": ""})", 422, "*"},
      {"GET", "/teams/x/view_only_users", "", 422, R"(strconv.Atoi: parsing "x": invalid syntax)"},
      {"GET", "/teams/41/view_only_users", "", 404, contexts::profile::kInvalidTeamText},
  };
  // Each status comes from a different step: 500 for a body that does not decode, 422 for a bad id
  // or the use case's refusal, and 404 for the list's refusal.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const Answer answer = Do(c.method, c.path, c.body, coach);
    EXPECT_EQ(answer.status, c.want_status) << answer.body;
    if (c.want_text != "*") {
      EXPECT_EQ(answer.body, c.want_text + "\n");
    }
  }
  // No refusal created a view-only user or changed the coach's password.
  EXPECT_TRUE(cloud->ViewOnlyUsers().empty());
  EXPECT_EQ(cloud->PasswordOf(kEmail), kPassword);

  // A view-only user is made from the password fields alone and answered
  // as the cloud returned it, not wrapped.
  cloud->ClearRequests();
  const Answer created = Do("POST", "/teams/40/view_only_users",
                            R"({"password": "View-1", "password_confirmation": "View-1",
                                "email": "ignored@team.example", "first_name": "Ignored"})",
                            coach);
  ASSERT_EQ(created.status, 201) << created.body;
  const Json viewer = Json::parse(created.body);
  // The answer is the cloud's user itself, not wrapped in a "team_user" object.
  EXPECT_FALSE(viewer.contains("team_user"));
  EXPECT_EQ(viewer["team_id"], kTeam);
  bool sent = false;
  // Finds the create request among those sent to the fake cloud and checks that the body's extra
  // e-mail was not sent on.
  for (const auto& r : cloud->Requests()) {
    if (r.method != "POST" || r.path.find("view_only_users") == std::string::npos) continue;
    sent = true;
    const Json user = Json::parse(r.body)["user"];
    EXPECT_EQ(user["password"], "View-1");
    EXPECT_EQ(user["password_confirmation"], "View-1");
    EXPECT_EQ(r.body.find("ignored@team.example"), std::string::npos) << r.body;
  }
  EXPECT_TRUE(sent);
  const Answer listed = Do("GET", "/teams/40/view_only_users", "", coach);
  EXPECT_EQ(listed.status, 200);
  // The list holds exactly one user, equal to the create answer.
  EXPECT_EQ(Json::parse(listed.body), Json::array({viewer}));
  // The path is built from the new user's id taken from the create answer; the change answers 200
  // with an empty body.
  const Answer changed = Do(
      "PUT", "/view_only_team_users/" + std::to_string(viewer["id"].get<int64_t>()) + "/password",
      fields, coach);
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "");

  // The own password: changed in the cloud, then good for an offline
  // sign-in, which the old one no longer is.
  const Answer own = Do(
      "POST", "/change_password",
      R"({"current_password": "Secret-1", "password": "New-1", "password_confirmation": "New-1"})",
      coach);
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.body, "");
  EXPECT_EQ(cloud->PasswordOf(kEmail), "New-1");
  // The offline sign-in now checks against the new password, so the old one is refused.
  CloudUnreachableOnce();
  EXPECT_EQ(SignIn(kEmail, kPassword).status, 422);
  CloudUnreachableOnce();
  // SignedIn expects 201, so this checks that the new password works offline.
  const std::string offline_token = SignedIn(kEmail, "New-1");
  EXPECT_FALSE(offline_token.empty());

  // Outside "cloud" mode nothing reaches the cloud.
  ClientSettingsService().SetMode(ApplicationMode::kLanServer);
  // Cleared so that any cloud request made by the next change would show.
  cloud->ClearRequests();
  const Answer lan_mode =
      Do("POST", "/change_password",
         R"({"current_password": "New-1", "password": "New-2", "password_confirmation": "New-2"})",
         Session(kEmail, offline_token));
  EXPECT_EQ(lan_mode.status, 422);
  EXPECT_EQ(lan_mode.body, std::string(contexts::password::kOwnPasswordOfflineText) + "\n");
  EXPECT_TRUE(cloud->Requests().empty());
  const std::string log = TakeLog();
  // None of the passwords used in this test may appear in the log.
  for (const char* secret : {kPassword, "New-1", "New-2", "View-1"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace routes
