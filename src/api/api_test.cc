/*
 * Checks the request layer end to end against fake HTTP peers: one plain cloud peer for the whole
 * program, and TLS peers for the LAN host made per test. The fixture installs a recording online
 * hook and a process state whose mode, profile and LAN host each test picks through Use. TearDown
 * removes the hook and state, restores the client set-ups and drops the kept clients, so no test
 * inherits another's client. Tests are mostly tables of cases under SCOPED_TRACE. They inspect the
 * Processor's result, the request the peer recorded, and, where failures print, standard output
 * and the log.
 */
#include "api/api.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/client_setups.h"
#include "api/escape.h"
#include "api/online_hook.h"
#include "api/process_state.h"
#include "api/redact.h"
#include "api/testing/fake_peer.h"
#include "concurrency/mutex.h"
#include "logging/log.h"
#include "mapdecode/testing/test_records.h"
#include "models/devices.h"

namespace api {
namespace {

using testing::Answer;
using testing::FakePeer;
using testing::RecordedRequest;
using testing::TestDataPath;

// The fake cloud service: one plain HTTP peer for the whole test program,
// since the configured base address is read once.
FakePeer* cloud = nullptr;

class CloudEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test, so the variable is set before the base address is first read. The
  // trailing slash makes base, prefix, slash and path come out as "/api/..." in the recorded
  // targets.
  void SetUp() override {
    cloud = new FakePeer();
    ::setenv("LORVANTA_API_URL", (cloud->base_url() + "/").c_str(), 1);
  }
  void TearDown() override { delete cloud; }
};
// Registering from a static initializer hands the environment to gtest before the tests run.
const auto* const kCloudEnvironment = ::testing::AddGlobalTestEnvironment(new CloudEnvironment);

testing::PeerOptions TlsPeer(const char* cert, const char* key) {
  testing::PeerOptions o;
  o.tls = true;
  o.cert_file = TestDataPath(cert);
  o.key_file = TestDataPath(key);
  return o;
}

// Stands in for the online status, which sits above the request layer: a
// flag the test sets, and the answer reports it receives.
class RecordingOnlineHook {
 public:
  void Install() {
    // The online flag is atomic and the reports are appended under mu_, because both callbacks are
    // invoked from inside the request layer.
    SetOnlineHook({[this] { return online_.load(); },
                   [this](bool got_answer) {
                     concurrency::MutexLock lock(mu_);
                     answers_.push_back(got_answer);
                   }});
  }
  void SetOnline(bool online) { online_ = online; }
  std::vector<bool> TakeAnswers() {
    concurrency::MutexLock lock(mu_);
    // Returns the reports gathered so far and empties the list, so each check sees only the
    // requests since the previous one.
    return std::exchange(answers_, {});
  }

 private:
  std::atomic<bool> online_{true};
  concurrency::Mutex mu_;
  std::vector<bool> answers_ GUARDED_BY(mu_);
};

class RequestLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud->Reset();
    // Each test starts online, in cloud mode, with the default profile.
    online_.Install();
    Use(AppMode::kCloud);
  }
  void TearDown() override {
    SetOnlineHook({});
    SetProcessState({});
    ::api::testing::RestoreClientSetups();
    ::api::testing::ResetKeptClients();
  }
  // The default profile's third field is the team id, 42. A default LanHost is passed where only
  // the cloud peer is used.
  void Use(AppMode mode, Profile profile = {"coach@team.example", "api-token", 42, 7, "tg"},
           LanHost host = {}) {
    ProcessState state;
    state.profile = [profile] { return profile; };
    state.mode = [mode] { return mode; };
    state.lan_host = [host] { return host; };
    SetProcessState(std::move(state));
  }

  RecordingOnlineHook online_;
};

TEST_F(RequestLayerTest, CloudRequestsCarryTheIdentity) {
  struct Case {
    const char* name;
    Profile profile;
    bool email;
    bool token;
  };
  const Case cases[] = {
      {"signed in", {"coach@team.example", "api-token", 42, 0, ""}, true, true},
      {"no e-mail", {"", "api-token", 0, 0, ""}, false, true},
      {"no token", {"coach@team.example", "", 0, 0, ""}, true, false},
  };
  cloud->SetDefault(Answer{200, "", {}, "{\"feature_mask\": 5}"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud->Reset();
    cloud->SetDefault(Answer{200, "", {}, "{\"feature_mask\": 5}"});
    Use(AppMode::kCloud, c.profile);
    // EscapeSegment turns "a+b" into "a%2Bb", as the recorded target below shows. The feature_mask
    // of 5 checks decoding by key.
    auto got = Processor().Get<models::Features>("v1/teams/" + EscapeSegment("a+b"), Body::None());
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(5u, got->feature_mask);
    const RecordedRequest r = cloud->Requests().at(0);
    EXPECT_EQ("GET", r.method);
    EXPECT_EQ("/api/v1/teams/a%2Bb", r.target);
    EXPECT_EQ("application/json", r.Header("Content-Type"));
    EXPECT_EQ(c.email, r.Has("X-User-Email"));
    EXPECT_EQ(c.token, r.Has("X-User-Token"));
    if (c.email) {
      EXPECT_EQ("coach@team.example", r.Header("X-User-Email"));
    }
    if (c.token) {
      EXPECT_EQ("api-token", r.Header("X-User-Token"));
    }
    // The cloud never sends TeamId, even in the first case where the profile has team 42.
    EXPECT_FALSE(r.Has("TeamId"));
  }

  // A whole address is taken as it is.
  cloud->Reset();
  cloud->SetDefault(Answer{201, "", {}, "{}"});
  // The address contains "://", so it is used as it is and the target is only "/elsewhere". The
  // default answer is 201 because that is what POST expects.
  ASSERT_TRUE(Processor()
                  .Post<models::Features>(cloud->base_url() + "/elsewhere",
                                          Body::Of(models::Features{3, "g", "n"}))
                  .ok());
  EXPECT_EQ("/elsewhere", cloud->Requests().at(0).target);
  // Body::Of sends the record's JSON form as the request body.
  EXPECT_EQ("{\"feature_mask\":3,\"event_guid\":\"g\",\"event_name\":\"n\"}",
            cloud->Requests().at(0).body);
}

TEST_F(RequestLayerTest, LanHostRequestsGoToThePinnedHost) {
  // Puts a deployed certificate directory in place for this test. The host below serves
  // lan_cert.pem, which the LAN client accepts, while the impostor's other certificate is refused.
  testing::DeployedCertificateDir dir;
  FakePeer host(TlsPeer("lan_cert.pem", "lan_key.pem"));
  host.SetDefault(Answer{200, "", {}, "{\"feature_mask\": 9, \"event_name\": \"Game\"}"});
  // Team 0 must leave out the TeamId header, and team 42 must send it as "42".
  for (int64_t team : {int64_t{0}, int64_t{42}}) {
    SCOPED_TRACE(team);
    host.Reset();
    host.SetDefault(Answer{200, "", {}, "{\"feature_mask\": 9, \"event_name\": \"Game\"}"});
    Use(AppMode::kLanClient, {"coach@team.example", "api-token", team, 0, ""},
        {"127.0.0.1", host.port()});
    auto got =
        Processor().PatchWithReturn<models::Features>("football_plays/p1", Body::Json("{\"a\":1}"));
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(9u, got->feature_mask);
    EXPECT_EQ("Game", got->event_name);
    const RecordedRequest r = host.Requests().at(0);
    // The PATCH arrives as PUT with the respond option. Its answer is still read by the flat
    // decoder because the decoder choice follows the request's verb, not the method on the wire.
    EXPECT_EQ("PUT", r.method);
    EXPECT_EQ("/lan/football_plays/p1", r.target);
    EXPECT_EQ("respond", r.Header("X-Request-Options"));
    EXPECT_EQ("{\"a\":1}", r.body);
    EXPECT_EQ(team != 0, r.Has("TeamId"));
    if (team != 0) {
      EXPECT_EQ("42", r.Header("TeamId"));
    }
    // The LAN host gets neither identity header, though the profile has both.
    EXPECT_FALSE(r.Has("X-User-Email"));
    EXPECT_FALSE(r.Has("X-User-Token"));
  }

  // The flat decoder reads the PATCH answer strictly.
  host.SetDefault(Answer{200, "", {}, "{\"feature_mask\": \"nine\"}"});
  const apperrors::Status wrong_kind =
      Processor().PatchWithReturn<models::Features>("football_plays/p1", Body::None()).status();
  EXPECT_FALSE(wrong_kind.ok());
  // A string where a number is expected fails in the decoder after a 200, so the error is the
  // decoder's and not an ApiError.
  EXPECT_FALSE(IsApiError(wrong_kind));

  // Another certificate at the host's address is a connectivity failure.
  FakePeer impostor(TlsPeer("other_cert.pem", "other_key.pem"));
  Use(AppMode::kLanClient, {}, {"127.0.0.1", impostor.port()});
  const apperrors::Status refused =
      Processor().Get<models::Features>("version", Body::None()).status();
  EXPECT_TRUE(IsApiError(refused));
  EXPECT_EQ(kConnectivityText, refused.message());
  // No request was started at the impostor, so the refusal happened before any request reached it;
  // the layer reports it as the usual connectivity failure.
  EXPECT_EQ(0, impostor.requests_started());
}

TEST_F(RequestLayerTest, EachVerbExpectsItsStatus) {
  struct Case {
    const char* verb;
    int answered;
    bool ok;
  };
  // PUTR stands for PutWithReturn, which goes out as PUT with the respond option. Each verb is
  // paired with its expected status and a near miss, plus one server error.
  const Case cases[] = {
      {"GET", 200, true},  {"GET", 201, false},  {"POST", 201, true},  {"POST", 200, false},
      {"PUT", 204, true},  {"PUT", 200, false},  {"PATCH", 200, true}, {"PATCH", 204, false},
      {"PUTR", 200, true}, {"PUTR", 204, false}, {"GET", 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + std::to_string(c.answered));
    cloud->Reset();
    // A 204 answer carries no body, so for those cases the message checked below is empty.
    const std::string body = c.answered == 204 ? "" : "{\"event_guid\":\"e\"}";
    cloud->SetDefault(Answer{c.answered, "", {}, body});
    const std::string v = c.verb;
    ::testing::internal::CaptureStdout();
    // Starts as an error so that a case naming no verb cannot pass by accident; for PUT it stays
    // unused.
    apperrors::Result<models::Features> got = apperrors::Status::Internal("no verb called");
    if (v == "GET") got = Processor().Get<models::Features>("v1/x", Body::None());
    if (v == "POST") got = Processor().Post<models::Features>("v1/x", Body::None());
    if (v == "PATCH") got = Processor().PatchWithReturn<models::Features>("v1/x", Body::None());
    if (v == "PUTR") got = Processor().PutWithReturn<models::Features>("v1/x", Body::None());
    const apperrors::Status s = v == "PUT" ? Processor().Put("v1/x", Body::None()) : got.status();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const RecordedRequest r = cloud->Requests().at(0);
    EXPECT_EQ(v == "PUTR" ? "PUT" : v, r.method);
    EXPECT_EQ(v == "PATCH" || v == "PUTR", r.Header("X-Request-Options") == "respond");
    if (c.ok) {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ("", printed);
      if (v != "PUT") {
        EXPECT_EQ("e", got->event_guid);
      }
      continue;
    }
    ASSERT_FALSE(s.ok());
    // Whatever the verb, the failure's text is the answer's body as received.
    EXPECT_EQ(body, s.message());
    if (v == "PUT") {
      EXPECT_FALSE(IsApiError(s));
      EXPECT_EQ("", printed);
    } else {
      EXPECT_TRUE(IsApiError(s));
      // Only the record-returning verbs print; this body holds no secret, so it appears unmasked.
      EXPECT_EQ("Request returned a 404\n" + body + "\n", printed);
    }
  }

  // An unexpected answer that echoes a secret: the caller gets the body as
  // it came, standard output only the masked form.
  cloud->Reset();
  const std::string echoed = R"({"email":"a@b.c","auth_token":"t-123"})";
  cloud->SetDefault(Answer{200, "", {}, echoed});
  {
    ::testing::internal::CaptureStdout();
    const apperrors::Status s = Processor().Post<models::Features>("v1/x", Body::None()).status();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(echoed, s.message());
    EXPECT_EQ("Request returned a 404\n" + RedactSecrets(echoed) + "\n", printed);
    // Checks the token itself is absent, not only that the output matches the masked form.
    EXPECT_EQ(std::string::npos, printed.find("t-123")) << printed;
  }

  // A large unexpected answer: the caller gets it whole, the lines only its
  // first kilobyte and its length.
  cloud->Reset();
  const std::string large = R"({"errors":[")" + std::string(5000, 'e') + R"("]})";
  cloud->SetDefault(Answer{500, "", {}, large});
  {
    std::ostringstream log;
    logging::SetOutputForTesting(&log);
    ::testing::internal::CaptureStdout();
    const apperrors::Status s = Processor().Post<models::Features>("v1/x", Body::None()).status();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    logging::SetOutputForTesting(nullptr);
    EXPECT_EQ(large, s.message());
    const std::string excerpt = logging::Excerpt(large);
    // The body is 5015 bytes: 12 for the opening {"errors":[", 5000 e's and 3 for the closing "]}.
    // The excerpt keeps kLoggedTextLimit bytes and appends that total.
    EXPECT_EQ(large.substr(0, logging::kLoggedTextLimit) + "... (5015 bytes)", excerpt);
    EXPECT_EQ("Request returned a 404\n" + excerpt + "\n", printed);
    // The structured log carries the same excerpt in its body field.
    EXPECT_NE(std::string::npos,
              log.str().find(" body=" + logging::FormatValue(logging::V(excerpt)) + " "))
        << log.str();
  }

  // The expected status with a body that is no JSON object: the decoder's
  // failure, not an ApiError.
  cloud->Reset();
  cloud->SetDefault(Answer{200, "", {}, "<html>"});
  const apperrors::Status undecodable =
      Processor().Get<models::Features>("v1/x", Body::None()).status();
  EXPECT_FALSE(undecodable.ok());
  EXPECT_FALSE(IsApiError(undecodable));
}

TEST_F(RequestLayerTest, TheDecodeOptionPicksKeysOrPaths) {
  using ::mapdecode::testing::EventForm;
  struct Case {
    const char* verb;
    int answered;
    Decode decode;
    const char* name;
  };
  // The answer holds name "Flat" at the top and "Game" under football_event. By key reads the top
  // one; by path reads the nested one through the record's jpath tag.
  const Case cases[] = {
      {"GET", 200, Decode::kByKey, "Flat"},  {"GET", 200, Decode::kByPath, "Game"},
      {"POST", 201, Decode::kByKey, "Flat"}, {"POST", 201, Decode::kByPath, "Game"},
      {"PUTR", 200, Decode::kByKey, "Flat"}, {"PUTR", 200, Decode::kByPath, "Game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + (c.decode == Decode::kByPath ? " by path" : " by key"));
    cloud->Reset();
    cloud->SetDefault(
        Answer{c.answered, "", {}, R"({"name": "Flat", "football_event": {"name": "Game"}})"});
    const std::string v = c.verb;
    apperrors::Result<EventForm> got = apperrors::Status::Internal("no verb called");
    if (v == "GET") got = Processor().Get<EventForm>("v1/x", Body::None(), c.decode);
    if (v == "POST") got = Processor().Post<EventForm>("v1/x", Body::None(), c.decode);
    if (v == "PUTR") got = Processor().PutWithReturn<EventForm>("v1/x", Body::None(), c.decode);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(c.name, got->name);
    // What the answer lacks keeps the record's own starting values.
    EXPECT_EQ("g0", got->guid);
    EXPECT_EQ(7, got->team_id);
  }
}

TEST_F(RequestLayerTest, OfflineRefusesEveryCallInEveryMode) {
  online_.SetOnline(false);
  // LAN server mode is included because the gate applies before any manager is chosen.
  for (AppMode mode : {AppMode::kCloud, AppMode::kLanClient, AppMode::kLanServer}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Use(mode);
    ::testing::internal::CaptureStdout();
    const apperrors::Status get = Processor().Get<models::Features>("v1/x", Body::None()).status();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(IsApiError(get));
    EXPECT_EQ(kOfflineText, get.message());
    EXPECT_EQ(std::string("Request returned a 404\n") + kOfflineText + "\n", printed);
    // Put fails with the same text, but as a plain error.
    const apperrors::Status put = Processor().Put("v1/x", Body::None());
    EXPECT_FALSE(IsApiError(put));
    EXPECT_EQ(kOfflineText, put.message());
  }

  // Before start-up installs a hook the service counts as offline.
  SetOnlineHook({});
  Use(AppMode::kCloud);
  EXPECT_EQ(kOfflineText, Processor().Put("v1/x", Body::None()).message());
  // Nothing was sent and nothing was reported, so the gate stopped the request before the manager
  // ran.
  EXPECT_TRUE(cloud->Requests().empty());
  EXPECT_TRUE(online_.TakeAnswers().empty());
}

// The hook gets every cloud request's outcome, whatever the mode (the
// online status decides what counts); LAN host requests report nothing.
TEST_F(RequestLayerTest, CloudRequestsReportWhetherAnAnswerCame) {
  std::string nowhere;
  {
    // Opening and then dropping a peer yields a local port that nothing listens on, which gives a
    // transport failure.
    FakePeer gone;  // its port is closed again once it is gone
    nowhere = "http://127.0.0.1:" + std::to_string(gone.port()) + "/x";
  }
  cloud->SetDefault(Answer{500, "", {}, "boom"});
  // Every mode but LAN client goes through CloudManager, so each reports twice. The closed port
  // gives false, and the 500 answer gives true because it counts as an answer even though the verb
  // fails.
  for (AppMode mode : {AppMode::kCloud, AppMode::kLanServer, AppMode::kNone}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Use(mode);
    EXPECT_EQ(kConnectivityText,
              Processor().Get<models::Features>(nowhere, Body::None()).status().message());
    EXPECT_EQ("boom", Processor().Get<models::Features>("v1/x", Body::None()).status().message());
    EXPECT_EQ((std::vector<bool>{false, true}), online_.TakeAnswers());
  }

  // The direct road (sign-in) has no gate and reports too.
  online_.SetOnline(false);
  JsonRequest direct;
  direct.Verb = "GET";
  direct.Url = "v1/verbose_sign_in";
  // Called directly, so both the offline gate and the status check are skipped. The 500 comes back
  // as a successful JsonResponse and still reports an answer.
  auto answer = CloudManager().PerformRequest(direct);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(500, answer->StatusCode);
  EXPECT_EQ(std::vector<bool>{true}, online_.TakeAnswers());

  testing::DeployedCertificateDir dir;
  FakePeer host(TlsPeer("lan_cert.pem", "lan_key.pem"));
  host.SetDefault(Answer{200, "", {}, "{}"});
  online_.SetOnline(true);
  Use(AppMode::kLanClient, {}, {"127.0.0.1", host.port()});
  EXPECT_TRUE(Processor().Get<models::Features>("version", Body::None()).ok());
  // The LAN host path reports nothing, even for a success.
  EXPECT_TRUE(online_.TakeAnswers().empty());
}

TEST_F(RequestLayerTest, LanHostClientTimesOut) {
  testing::DeployedCertificateDir dir;
  // Starts from the LAN set-up's own options and shortens only the overall timeout, so every other
  // option stays as in the real set-up.
  TransportOptions shortened = OptionsFor(ClientSetup::kLanHost);
  shortened.overall_timeout = std::chrono::milliseconds(300);
  ::api::testing::OverrideClientSetup(ClientSetup::kLanHost, shortened);
  ::api::testing::ResetKeptClients();
  // The kept LAN client was dropped just above, so this request makes a new one with the 300 ms
  // timeout instead of reusing one from an earlier test.
  FakePeer host(TlsPeer("lan_cert.pem", "lan_key.pem"));
  Answer silent;
  silent.no_answer = true;
  // The host accepts the request but never answers, so the timeout fires. The single recorded
  // request shows it was sent before the failure.
  host.SetDefault(silent);
  Use(AppMode::kLanClient, {}, {"127.0.0.1", host.port()});
  const apperrors::Status s = Processor().Get<models::Features>("version", Body::None()).status();
  EXPECT_TRUE(IsApiError(s));
  EXPECT_EQ(kConnectivityText, s.message());
  EXPECT_EQ(1u, host.Requests().size());
}

}  // namespace
}  // namespace api
