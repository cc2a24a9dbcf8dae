// Sign-in of the whole program: online through the fake cloud service,
// the session token on the session routes, a second user's sign-in that
// retires the first token, and an offline sign-in once the cloud is gone.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "main/testing/service_instance.h"
#include "repos/api/testing/fake_remote.h"

namespace {

using namespace std::chrono_literals;
using main_testing::HttpAnswer;
using main_testing::HttpCall;
using main_testing::ServiceInstance;
using repos::api::testing::FakeRemote;
using Json = nlohmann::ordered_json;

constexpr auto kStartTimeout = 30s;
constexpr char kBase[] = "http://127.0.0.1:13060";
constexpr char kCoach[] = "coach@team.example";
constexpr char kCoachPassword[] = "Secret-1";
constexpr char kAssistant[] = "assistant@team.example";

// Each test gets a fresh namespace, database, fake cloud and program process, and SetUp must keep
// its order: the cloud and its accounts exist before the program starts, since the program is
// started with the cloud's URL.
class SignInProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, and TearDown's reset of a cloud that was never
    // made does nothing.
    if (!service_.ns().ok()) GTEST_FAIL() << "cannot make a network namespace (needs root)";
    auto db = service_.StartDatabase();
    ASSERT_TRUE(db.ok()) << db.message();
    // The fake cloud listens inside the program's namespace.
    service_.ns().Run([&] { cloud_ = std::make_unique<FakeRemote>(FakeRemote::Kind::kCloud); });
    // Builds one account: user id n gets team_users id n+100 on team 40 with role 3, so the coach
    // (7) gets 107; team 40 and role 3 match the reference data below, from which the test expects
    // TeamId 40 and RoleName "Coach".
    auto member = [](int64_t id, const char* email) {
      return Json{{"email", email},
                  {"id", id},
                  {"first_name", "First"},
                  {"last_name", "Last"},
                  {"team_users",
                   Json::array({Json{
                       {"id", id + 100}, {"user_id", id}, {"team_id", 40}, {"role_id", 3}}})}};
    };
    // Both users share team 40; the assistant's sign-in only serves to retire the coach's token.
    cloud_->AddAccount(member(7, kCoach), kCoachPassword);
    cloud_->AddAccount(member(8, kAssistant), "Other-2");
    // The sign-in stores this data, and the session routes later must return "Football", "Angle"
    // and "Game" from it; max_plays_per_event 250 is read back through /cloud_settings.
    cloud_->SetReferenceData(Json{
        {"teams", Json::array({Json{{"id", 40},
                                    {"name", "Tigers"},
                                    {"guid", "tigers-guid"},
                                    {"organization", "North High"},
                                    {"expiry_date", "2030-01-31"},
                                    {"ruleset_id", 2}}})},
        {"roles", Json::array({Json{{"id", 3}, {"name", "Coach"}, {"permissions", {101, 104}}}})},
        {"permissions", Json::array({Json{{"id", 101}, {"name", "Upload"}}})},
        {"sports",
         Json::array({Json{
             {"id", 1},
             {"name", "Football"},
             {"code_types", Json::array({Json{{"id", 11}, {"name", "Angle"}, {"sport_id", 1}}})},
             {"event_types",
              Json::array({Json{{"id", 31}, {"name", "Game"}, {"sport_id", 1}}})}}})},
        {"settings",
         Json{{"playback_cdn_url", "https://cdn.example"}, {"max_plays_per_event", 250}}}});
    // The secret key given here is checked at the end never to appear in the program's stderr.
    cloud_->SetCredentials(Json{{"credentials",
                                 {{"s3_credentials",
                                   {{"access_key_id", "AKIAFAKE"},
                                    {"secret_access_key", "fake-secret"},
                                    {"session_token", "fake-session"},
                                    {"s3_region", "us-east-1"},
                                    {"image_bucket", "images"},
                                    {"video_bucket", "videos"}}}}}});
    const std::string base = cloud_->base_url();
    ASSERT_TRUE(service_
                    .Start({{"LORVANTA_API_URL", base + "/"},
                            {"LORVANTA_REACHABLE_URL", base + "/reachable"},
                            {"ENCRYPTION_KEY", "0123456789abcdef"}})
                    .ok());
    // First the port file must appear, then the root URL must answer; either failure prints the
    // program's stderr.
    ASSERT_TRUE(service_.WaitForPortFile(kStartTimeout).ok()) << service_.Stderr();
    ASSERT_TRUE(service_.WaitForAnswer(std::string(kBase) + "/", kStartTimeout))
        << service_.Stderr();
  }
  void TearDown() override {
    service_.Kill();
    cloud_.reset();
  }

  // Credentials go nested under "user"; the same helper serves the online sign-ins and the offline
  // ones after the cloud is gone.
  HttpAnswer SignIn(const std::string& email, const std::string& password) {
    HttpCall call;
    call.method = "POST";
    call.url = std::string(kBase) + "/sign_in";
    call.body = Json{{"user", {{"email", email}, {"password", password}}}}.dump();
    call.timeout = 60s;
    return service_.Call(call);
  }
  // The token of a sign-in answered 201.
  std::string TokenOf(const HttpAnswer& answer) {
    // An EXPECT rather than an ASSERT, so a refused sign-in records a failure and yields an empty
    // token; callers assert on emptiness where the later steps depend on it.
    EXPECT_EQ(answer.status, 201) << answer.body << answer.error;
    if (answer.status != 201) return "";
    return Json::parse(answer.body).value("Token", "");
  }
  // Session routes are opened by the email and token headers; the loop below also calls each path
  // without them and expects 401.
  HttpAnswer Session(const std::string& path, const std::string& email, const std::string& token) {
    return service_.Get(std::string(kBase) + path,
                        {"X-User-Email: " + email, "X-User-Token: " + token});
  }

  ServiceInstance service_;
  std::unique_ptr<FakeRemote> cloud_;
};

// Each step relies on the last: the coach's first token is retired by the assistant, the coach
// signs in again online, and only then is the cloud removed.
TEST_F(SignInProgramTest, SignsInOnlineThenOfflineAndEachSignInRetiresTheLastToken) {
  const HttpAnswer first = SignIn(kCoach, kCoachPassword);
  const std::string coach_token = TokenOf(first);
  ASSERT_FALSE(coach_token.empty());
  const Json answer = Json::parse(first.body);
  EXPECT_EQ(answer["Email"], kCoach);
  EXPECT_EQ(answer["TeamId"], 40);
  EXPECT_EQ(answer["RoleName"], "Coach");
  EXPECT_EQ(answer["ExpiryDate"], "2030-01-31T00:00:00Z");

  // The token opens every session route that reads what the sign-in stored.
  struct Route {
    const char* path;
    const char* holds;
  };
  // A route passes only if it answers 200 and holds its expected word with the token, and 401 with
  // no headers at all.
  for (const Route& route :
       {Route{"/sports", "Football"}, Route{"/code_types", "Angle"},
        Route{"/sports/1/event_types", "Game"}, Route{"/status/pending_uploads", "pendingUploads"},
        Route{"/status/network_status", "networkStatus"}}) {
    SCOPED_TRACE(route.path);
    const HttpAnswer read = Session(route.path, kCoach, coach_token);
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_NE(read.body.find(route.holds), std::string::npos) << read.body;
    EXPECT_EQ(service_.Get(std::string(kBase) + route.path).status, 401);
  }
  // Read without session headers; the stored max_plays_per_event of 250 must come back under the
  // key maxPlaysPerEvent.
  const HttpAnswer settings = service_.Get(std::string(kBase) + "/cloud_settings");
  EXPECT_NE(settings.body.find("\"maxPlaysPerEvent\":250"), std::string::npos) << settings.body;

  // A second user's sign-in refuses the first user's token.
  const std::string assistant_token = TokenOf(SignIn(kAssistant, "Other-2"));
  // The coach's token still names the coach, yet the test expects 401 once another user has signed
  // in.
  EXPECT_EQ(Session("/sports", kCoach, coach_token).status, 401);
  EXPECT_EQ(Session("/sports", kAssistant, assistant_token).status, 200);

  // Off the network, the coach signs in against the stored password.
  const std::string online_token = TokenOf(SignIn(kCoach, kCoachPassword));
  cloud_.reset();
  const HttpAnswer wrong = SignIn(kCoach, "not-it");
  // The wrong password must be refused with 422 and that message rather than let through for want
  // of a cloud to ask.
  EXPECT_EQ(wrong.status, 422);
  EXPECT_NE(wrong.body.find("does not match our records"), std::string::npos) << wrong.body;
  const std::string offline_token = TokenOf(SignIn(kCoach, kCoachPassword));
  ASSERT_FALSE(offline_token.empty());
  // The offline sign-in must issue a new token and retire the online one, just as an online
  // sign-in does.
  EXPECT_NE(offline_token, online_token);
  EXPECT_EQ(Session("/sports", kCoach, online_token).status, 401);
  EXPECT_EQ(Session("/sports", kCoach, offline_token).status, 200);

  // The sign-in screen's last user: the desktop route holds the password,
  // the LAN route never does.
  HttpCall store;
  store.method = "POST";
  store.url = std::string(kBase) + "/new_storage";
  // The stored name differs in case from kCoach, yet the route must still return the coach's
  // password, so the lookup must ignore case.
  store.body = R"({"storage":{"name":"signin.lastUsedUsername","value":"Coach@Team.example"}})";
  ASSERT_EQ(service_.Call(store).status, 201);
  const HttpAnswer last = service_.Get(std::string(kBase) + "/getLastLoggedInUser");
  EXPECT_EQ(last.status, 200) << last.body;
  EXPECT_NE(last.body.find(kCoachPassword), std::string::npos) << last.body;
  // The password and the storage secret may leave only in that route's body: the program's stderr
  // and stdout must hold neither.
  EXPECT_EQ(service_.Stderr().find(kCoachPassword), std::string::npos);
  EXPECT_EQ(service_.Stdout().find(kCoachPassword), std::string::npos);
  EXPECT_EQ(service_.Stderr().find("fake-secret"), std::string::npos);
}

}  // namespace
