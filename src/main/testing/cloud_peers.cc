/*
 * Stands up the cloud half of a process test and gathers the helpers that the cloud-mode tests
 * share. CloudPeers builds the fake cloud and the S3 peer on the service's namespace thread. It
 * seeds the cloud with one coach and one team, then hands the cloud the S3 peer's own keys, so the
 * program uploads with credentials the peer accepts once ProgramEnv points it at both. The free
 * functions start the program, wait on conditions, print diagnostics, and make or read test bytes.
 */
#include "main/testing/cloud_peers.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace main_testing {

using Json = nlohmann::ordered_json;
using repos::api::testing::FakeRemote;
using services::testing::S3Peer;
using namespace std::chrono_literals;

// The account's team_users row ties user 7 to team kTeamId with role 3, which is the "Coach" role
// in the reference data below; kGameType is the event type the desktop client creates events with.
void SeedCoachAndTeam(repos::api::testing::FakeRemote& cloud) {
  cloud.AddAccount(
      Json{
          {"email", kCoach},
          {"id", 7},
          {"first_name", "First"},
          {"last_name", "Last"},
          {"team_users",
           Json::array({Json{{"id", 107}, {"user_id", 7}, {"team_id", kTeamId}, {"role_id", 3}}})}},
      kPassword);
  cloud.SetReferenceData(Json{
      {"teams", Json::array({Json{{"id", kTeamId},
                                  {"name", "Tigers"},
                                  {"guid", kTeamGuid},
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
            Json::array({Json{{"id", kGameType}, {"name", "Game"}, {"sport_id", 1}}})}}})},
      {"settings", Json{{"playback_cdn_url", "https://cdn.example"}}}});
}

CloudPeers::CloudPeers(ServiceInstance& service) : service_(service) {
  // moto is forked from the namespace's thread, so it lives there too.
  service_.ns().Run([&] {
    cloud_ = std::make_unique<FakeRemote>(FakeRemote::Kind::kCloud);
    s3_ = std::make_unique<S3Peer>(std::vector<std::string>{kImageBucket, kVideoBucket});
  });
  // The credentials are read from the S3 peer after it exists, so the program signs its uploads
  // with the keys this peer was started with.
  SeedCoachAndTeam(*cloud_);
  cloud_->SetCredentials(Json{{"credentials",
                               {{"s3_credentials",
                                 {{"access_key_id", s3_->access_key_id()},
                                  {"secret_access_key", s3_->secret_access_key()},
                                  {"session_token", ""},
                                  {"s3_region", "us-east-1"},
                                  {"image_bucket", kImageBucket},
                                  {"video_bucket", kVideoBucket}}}}}});
}

CloudPeers::~CloudPeers() {
  s3_.reset();
  cloud_.reset();
}

std::map<std::string, std::string> CloudPeers::ProgramEnv() const {
  const std::string base = cloud_->base_url();
  return {{"LORVANTA_API_URL", base + "/"},
          {"LORVANTA_REACHABLE_URL", base + "/reachable"},
          {"LORVANTA_S3_ENDPOINT", s3_->endpoint()},
          {"ENCRYPTION_KEY", "0123456789abcdef"}};
}

// The read runs on the namespace's thread, where the S3 peer lives; `got` is filled inside Run and
// returned after it.
std::optional<std::string> CloudPeers::S3Object(const std::string& bucket, const std::string& key) {
  std::optional<std::string> got;
  service_.ns().Run([&] { got = s3_->GetObject(bucket, key); });
  return got;
}

// Posts the same kCoach/kPassword pair that SeedCoachAndTeam gave the fake cloud. Any status but
// 201, a body that does not parse (a non-throwing parse yields a non-object) or an object without
// "Token" all give "".
std::string CloudPeers::SignIn() {
  HttpCall sign_in;
  sign_in.method = "POST";
  sign_in.url = std::string(kDesktopBase) + "/sign_in";
  sign_in.body = Json{{"user", {{"email", kCoach}, {"password", kPassword}}}}.dump();
  sign_in.timeout = 60s;
  const HttpAnswer signed_in = service_.Call(sign_in);
  if (signed_in.status != 201) return "";
  const Json answer = Json::parse(signed_in.body, nullptr, false);
  return answer.is_object() ? answer.value("Token", "") : "";
}

apperrors::Status StartAndAwaitDesktop(ServiceInstance& service,
                                       const std::map<std::string, std::string>& env,
                                       std::chrono::milliseconds bound) {
  // A port file left by an earlier run would be taken for this one's.
  std::error_code ignored;
  std::filesystem::remove(service.root() + "/config/running.port", ignored);
  apperrors::Status started = service.Start(env);
  if (!started.ok()) return started;
  // Each of the two waits gets the full bound, so a start can take up to twice `bound` before it
  // fails.
  if (!service.WaitForPortFile(bound).ok()) {
    return apperrors::Status::Unavailable("no port file:\n" + service.Stderr());
  }
  if (!service.WaitForAnswer(std::string(kDesktopBase) + "/", bound)) {
    return apperrors::Status::Unavailable("the desktop API never answered:\n" + service.Stderr());
  }
  return apperrors::Status::Ok();
}

void PrintWhatWasSaid(ServiceInstance& service, repos::api::testing::FakeRemote& cloud) {
  std::cerr << "program's standard error:\n" << service.Stderr() << "\n";
  // Each request body is cut to its first 300 characters so that media uploads do not flood the
  // log.
  for (const auto& r : cloud.Requests()) {
    std::cerr << "cloud got " << r.method << " " << r.path << " " << r.body.substr(0, 300) << "\n";
  }
}

// A condition still false at the deadline gets one last check, so one that came true during the
// final 50 ms sleep still counts; with a 120 ms bound the checks fall near 0, 50, 100 and 150 ms.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return done();
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One seed always gives the same bytes; each byte is the low eight bits of one 32-bit draw.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace main_testing
