#include "repos/api/online_status.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/client_setups.h"
#include "api/process_state.h"
#include "api/testing/fake_peer.h"
#include "concurrency/mutex.h"
#include "config/config.h"
#include "queues/status/status.h"
#include "repos/api/client_count.h"
#include "repos/socket/testing/push_channel_fixture.h"
#include "utils/lan_address.h"

namespace repos::api {
namespace {

using ::api::AppMode;
using ::api::testing::Answer;
using ::api::testing::FakePeer;
using ::api::testing::RecordedRequest;
using ::api::testing::TestDataPath;
using std::chrono::milliseconds;

// The fake cloud service with its reachability page, fixed for the
// program: the configured addresses are read once.
FakePeer* page = nullptr;

class PageEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    page = new FakePeer();
    ::setenv("LORVANTA_REACHABLE_URL", (page->base_url() + "/reachability.html").c_str(), 1);
    ::setenv("LORVANTA_API_URL", (page->base_url() + "/").c_str(), 1);
  }
  void TearDown() override { delete page; }
};
const auto* const kPageEnvironment = ::testing::AddGlobalTestEnvironment(new PageEnvironment);

::api::testing::PeerOptions TlsPeer(const char* cert, const char* key) {
  ::api::testing::PeerOptions o;
  o.tls = true;
  o.cert_file = TestDataPath(cert);
  o.key_file = TestDataPath(key);
  return o;
}

class OnlineStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page->Reset();
    InitOnlineStatusManager();
    testing::ResetOnlineStatus();
    SetOnlinePushSender([this](bool error) {
      concurrency::MutexLock lock(mu_);
      pushes_.push_back(error);
    });
    SetJavaClientConnectionCount(0);
    Use(AppMode::kLanClient, 0, {});
  }
  void TearDown() override {
    SetOnlinePushSender(nullptr);
    ::api::SetProcessState({});
    ::api::testing::RestoreClientSetups();
    ::api::testing::ResetKeptClients();
    SetJavaClientConnectionCount(0);
  }

  void Use(AppMode mode, int64_t team, ::api::LanHost host) {
    ::api::ProcessState state;
    state.profile = [team] { return ::api::Profile{"c@t.example", "tok", team, 12, "tg"}; };
    state.mode = [mode] { return mode; };
    state.lan_host = [host] { return host; };
    state.angle_id = [](int64_t) { return int64_t{17}; };
    ::api::SetProcessState(std::move(state));
  }
  bool Online() {
    testing::DrainOnlineStatus();
    return OnlineStatus().IsOnline();
  }
  void Check() {
    OnlineStatus().TimedCheckIsOnline();
    testing::DrainOnlineStatus();
  }
  // Runs `request` on a task of its own while the listener is held, after
  // `before` ran on this one; true when the request ended without the
  // listener (else it is let go and waited for).
  bool EndsWhileListenerHeld(const std::function<void()>& before,
                             const std::function<void()>& request) {
    std::future<void> ended;
    bool ended_held = false;
    {
      testing::ScopedListenerPause pause;
      before();
      ended = std::async(std::launch::async, request);
      ended_held = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }
    ended.wait();
    return ended_held;
  }
  std::vector<bool> Pushes() {
    concurrency::MutexLock lock(mu_);
    return pushes_;
  }

  concurrency::Mutex mu_;
  std::vector<bool> pushes_ GUARDED_BY(mu_);
};

TEST_F(OnlineStatusTest, OneFailureIsForgivenTwoInARowAreNot) {
  struct Case {
    const char* steps;  // S success, F failure, H a history event
    const char* want;   // the flag after each step
  };
  const Case cases[] = {
      {"F", "0"},       {"SF", "11"},     {"SFF", "110"},   {"FFS", "001"},
      {"SFHF", "1110"}, {"SFSF", "1111"}, {"SFFF", "1100"}, {"SFFFF", "11000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    testing::ResetOnlineStatus();
    std::string got;
    for (const char* p = c.steps; *p != '\0'; ++p) {
      if (*p == 'H') {
        OnlineStatus().ClearConnectionHistory();
      } else {
        OnlineStatus().UpdateOnlineStatus(*p == 'S');
      }
      got += Online() ? '1' : '0';
    }
    EXPECT_EQ(c.want, got);
  }
  EXPECT_EQ(models::Features{}, OnlineStatus().Features().value());
}

TEST_F(OnlineStatusTest, HistoryKeepsTheLast60Checks) {
  Use(AppMode::kLanServer, 0, {});
  utils::ScopedLocalIpForTesting no_address(
      [] { return apperrors::Result<std::string>(apperrors::Status::Unavailable("No ip found")); });
  OnlineStatus().UpdateOnlineStatus(true);
  for (int i = 0; i < 61; ++i) Check();
  const std::vector<models::Connection> history = OnlineStatus().ConnectionHistory();
  ASSERT_EQ(60u, history.size());
  // No LAN address: a failure, recorded with no host and port 80.
  EXPECT_EQ("Host", history.back().mode);
  EXPECT_EQ("", history.back().ip_address);
  EXPECT_EQ(80, history.back().port);
  EXPECT_EQ(0, history.back().status_code);
  EXPECT_FALSE(history.back().online);
  // The oldest kept entry was made before the second failure was reported.
  EXPECT_TRUE(history.front().online);
  EXPECT_FALSE(Online());
  EXPECT_EQ(61u, Pushes().size());
  EXPECT_TRUE(Pushes().back());

  OnlineStatus().UpdateOnlineStatus(true);
  OnlineStatus().ClearConnectionHistory();
  EXPECT_TRUE(Online());
  EXPECT_TRUE(OnlineStatus().ConnectionHistory().empty());
}

TEST_F(OnlineStatusTest, LanServerChecksItsOwnLanApi) {
  ::api::testing::DeployedCertificateDir dir;
  FakePeer own_api(TlsPeer("lan_cert.pem", "lan_key.pem"));
  own_api.SetDefault(
      Answer{200, "", {}, R"({"feature_mask":127,"event_guid":"","event_name":""})"});
  config::SetLanServerPort(own_api.port());
  utils::ScopedLocalIpForTesting loopback(std::string("127.0.0.1"));
  Use(AppMode::kLanServer, 0, {});
  queues::status::SetCurrentlyUploadingEvent("", "");
  Check();
  EXPECT_TRUE(Online());
  ASSERT_EQ(1u, own_api.Requests().size());
  const RecordedRequest r = own_api.Requests()[0];
  EXPECT_EQ("GET", r.method);
  EXPECT_EQ("/lan/reachable", r.path);
  EXPECT_EQ("0", r.Header("TeamId"));  // sent also while no team is signed in
  EXPECT_EQ("application/json", r.Header("Content-Type"));
  const std::string q = r.query;
  EXPECT_EQ(0u, q.rfind("angle_id=17&camera_id=12&event_guid=&event_name=None+Selected&mode=Host&"
                        "name=Lorvanta+Host&on_record_screen=false&plays_to_upload=0&type=",
                        0))
      << q;
  EXPECT_NE(std::string::npos, q.find("&user_mode=&version=18.0.0.3175&wifi=N%2FA")) << q;
  EXPECT_EQ(127u, OnlineStatus().Features()->feature_mask);
  const auto history = OnlineStatus().ConnectionHistory();
  ASSERT_EQ(1u, history.size());
  EXPECT_EQ("127.0.0.1", history[0].ip_address);
  EXPECT_EQ(own_api.port(), history[0].port);
  EXPECT_EQ(200, history[0].status_code);
  EXPECT_FALSE(history[0].at_least_one_non_zero_status_code);  // taken before this answer
  // The push reads the flag before the listener may have taken the report.
  EXPECT_EQ(1u, Pushes().size());
}

TEST_F(OnlineStatusTest, LanClientHeartbeatFollowsTheHostsAnswers) {
  ::api::testing::DeployedCertificateDir dir;
  FakePeer host(TlsPeer("lan_cert.pem", "lan_key.pem"));
  Use(AppMode::kLanClient, 42, {"127.0.0.1", host.port()});
  queues::status::SetCurrentlyUploadingEvent("ev-1", "Home game");
  queues::status::SetIsRecording(true);

  host.Enqueue(Answer{200, "", {}, R"({"feature_mask":3,"event_guid":"g1","event_name":"Game"})"});
  Check();
  EXPECT_TRUE(Online());
  EXPECT_EQ((models::Features{3, "g1", "Game"}), OnlineStatus().Features().value());
  EXPECT_TRUE(OnlineStatus().LastConnectedAt().has_value());
  RecordedRequest r = host.Requests().back();
  EXPECT_EQ("42", r.Header("TeamId"));
  EXPECT_NE(std::string::npos, r.query.find("event_guid=ev-1&event_name=Home+game&mode=Client"));
  EXPECT_NE(std::string::npos, r.query.find("on_record_screen=true"));

  // An answer without "event_name" keeps the earlier one.
  host.Enqueue(Answer{200, "", {}, R"({"feature_mask":1,"event_guid":"g2"})"});
  Check();
  EXPECT_EQ((models::Features{1, "g2", "Game"}), OnlineStatus().Features().value());

  // 503 twice: failures (the second makes it offline), no Features, the
  // status recorded and the non-zero-status flag set.
  host.Enqueue(Answer{503, "", {}, "busy"});
  host.Enqueue(Answer{503, "", {}, "busy"});
  Check();
  EXPECT_TRUE(Online());
  EXPECT_FALSE(OnlineStatus().Features().has_value());
  Check();
  EXPECT_FALSE(Online());
  auto history = OnlineStatus().ConnectionHistory();
  ASSERT_EQ(4u, history.size());
  EXPECT_EQ(503, history.back().status_code);
  EXPECT_EQ("Client", history.back().mode);
  EXPECT_TRUE(history.back().at_least_one_non_zero_status_code);

  // The flag expires 6 hours after it was set.
  testing::AgeNonZeroStatusFlag(std::chrono::hours(6) + std::chrono::seconds(1));
  FakePeer impostor(TlsPeer("other_cert.pem", "other_key.pem"));
  Use(AppMode::kLanClient, 42, {"127.0.0.1", impostor.port()});
  Check();
  history = OnlineStatus().ConnectionHistory();
  EXPECT_EQ(0, history.back().status_code);  // the other certificate: no answer
  EXPECT_FALSE(history.back().at_least_one_non_zero_status_code);
  EXPECT_EQ(0, impostor.requests_started());
  EXPECT_EQ(5u, Pushes().size());
}

TEST_F(OnlineStatusTest, HeartbeatGivesUpWithinItsPeriod) {
  ::api::testing::DeployedCertificateDir dir;
  ::api::TransportOptions shortened = ::api::OptionsFor(::api::ClientSetup::kHeartbeat);
  shortened.header_timeout = milliseconds(200);
  ::api::testing::OverrideClientSetup(::api::ClientSetup::kHeartbeat, shortened);
  FakePeer host(TlsPeer("lan_cert.pem", "lan_key.pem"));
  host.SetDefault(Answer{200, "", {}, "{}", milliseconds(1000)});
  Use(AppMode::kLanClient, 42, {"127.0.0.1", host.port()});
  OnlineStatus().UpdateOnlineStatus(true);
  Check();
  Check();
  EXPECT_FALSE(Online());
  EXPECT_EQ(0, OnlineStatus().ConnectionHistory().back().status_code);
}

TEST_F(OnlineStatusTest, CloudCheckRunsOnlyWhileOfflineWithADesktopClient) {
  Use(AppMode::kCloud, 42, {});
  page->SetDefault(Answer{500, "", {}, "down for maintenance"});
  Check();  // offline, no desktop client: nothing fetched
  EXPECT_TRUE(page->Requests().empty());
  SetJavaClientConnectionCount(1);
  Check();  // any answer is a success
  EXPECT_TRUE(Online());
  ASSERT_EQ(1u, page->Requests().size());
  EXPECT_EQ("/reachability.html", page->Requests()[0].path);
  Check();  // online: nothing fetched
  EXPECT_EQ(1u, page->Requests().size());
  const auto history = OnlineStatus().ConnectionHistory();
  ASSERT_EQ(1u, history.size());
  EXPECT_EQ("Cloud", history[0].mode);
  EXPECT_EQ(500, history[0].status_code);
  EXPECT_EQ(page->port(), history[0].port);
  EXPECT_TRUE(testing::AtLeastOneNonZeroStatusCode());
  EXPECT_TRUE(OnlineStatus().CanReachCloud());
  const std::vector<bool> pushes = Pushes();
  ASSERT_EQ(3u, pushes.size());
  EXPECT_TRUE(pushes[0]);   // offline, nothing checked
  EXPECT_FALSE(pushes[2]);  // online
  // Only "cloud" mode takes reports of cloud requests.
  OnlineStatus().UpdateOnlineStatusFromHTTPResponse(false);
  OnlineStatus().UpdateOnlineStatusFromHTTPResponse(false);
  EXPECT_FALSE(Online());
  Use(AppMode::kLanClient, 42, {});
  OnlineStatus().UpdateOnlineStatus(true);
  OnlineStatus().UpdateOnlineStatusFromHTTPResponse(false);
  OnlineStatus().UpdateOnlineStatusFromHTTPResponse(false);
  EXPECT_TRUE(Online());
}

TEST_F(OnlineStatusTest, FakeOfflineFailsEveryCheck) {
  ::api::testing::DeployedCertificateDir dir;
  FakePeer host(TlsPeer("lan_cert.pem", "lan_key.pem"));
  Use(AppMode::kLanClient, 42, {"127.0.0.1", host.port()});
  OnlineStatus().UpdateOnlineStatus(true);
  EXPECT_TRUE(OnlineStatus().ToggleFakeOfflineMode());  // one failure at once
  EXPECT_TRUE(Online());
  Check();  // a failure without a heartbeat
  EXPECT_FALSE(Online());
  EXPECT_TRUE(host.Requests().empty());
  EXPECT_FALSE(OnlineStatus().ToggleFakeOfflineMode());  // reports nothing
  EXPECT_FALSE(Online());
  Check();  // the mode's check decides again
  EXPECT_TRUE(Online());
  EXPECT_EQ(1u, host.Requests().size());
}

TEST_F(OnlineStatusTest, EveryCheckPushesOnlineToDesktopClients) {
  SetOnlinePushSender(nullptr);
  repos::socket::testing::PushChannelServer server;
  auto client = repos::socket::testing::DesktopClient::Connect(server.port());
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(server.WaitForLastCount(1));
  Use(AppMode::kCloud, 42, {});
  Check();  // offline with no desktop client counted here: no fetch, one push
  auto frame = client->Read();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(R"({"event":"online","data":{"Info":null,"Message":"","Partial":false,"Error":true}})",
            frame->text);
  OnlineStatus().UpdateOnlineStatus(true);
  testing::DrainOnlineStatus();
  Check();
  frame = client->Read();
  ASSERT_TRUE(frame.has_value());
  EXPECT_NE(std::string::npos, frame->text.find(R"("Error":false)")) << frame->text;
}

// The request layer reaches the online status through the hook that
// InitOnlineStatusManager installs: its gate is the flag, and only in
// "cloud" mode do its answers count (any answer a success, none a failure).
TEST_F(OnlineStatusTest, RequestsReportReachabilityInCloudModeOnly) {
  std::string nowhere;
  {
    FakePeer gone;  // its port is closed again once it is gone
    nowhere = "http://127.0.0.1:" + std::to_string(gone.port()) + "/x";
  }
  page->SetDefault(Answer{500, "", {}, "boom"});
  auto no_answer = [&] {
    return ::api::Processor()
        .Get<models::Features>(nowhere, ::api::Body::None())
        .status()
        .message();
  };
  OnlineStatus().UpdateOnlineStatus(true);
  testing::DrainOnlineStatus();  // the report is queued: requests read the flag

  // Other modes report nothing: two failures leave the service online.
  Use(AppMode::kLanServer, 42, {});
  EXPECT_EQ(::api::kConnectivityText, no_answer());
  EXPECT_EQ(::api::kConnectivityText, no_answer());
  EXPECT_TRUE(Online());

  // In "cloud" mode a 500 is a success, so failure, 500, failure keeps the
  // service online; a second failure in a row makes it offline, and then
  // requests are refused unsent.
  Use(AppMode::kCloud, 42, {});
  EXPECT_EQ(::api::kConnectivityText, no_answer());
  EXPECT_TRUE(Online());
  EXPECT_EQ(
      "boom",
      ::api::Processor().Get<models::Features>("v1/x", ::api::Body::None()).status().message());
  EXPECT_EQ(::api::kConnectivityText, no_answer());
  EXPECT_TRUE(Online());
  EXPECT_EQ(::api::kConnectivityText, no_answer());
  EXPECT_FALSE(Online());
  page->Reset();
  EXPECT_EQ(::api::kOfflineText, no_answer());
  EXPECT_TRUE(page->Requests().empty());

  // The direct road (sign-in) has no gate and reports too.
  page->SetDefault(Answer{500, "", {}, "boom"});
  ::api::JsonRequest direct;
  direct.Verb = "GET";
  direct.Url = "v1/verbose_sign_in";
  auto answer = ::api::CloudManager().PerformRequest(direct);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(500, answer->StatusCode);
  EXPECT_TRUE(Online());
}

TEST_F(OnlineStatusTest, AnswerReportsNeverWaitAndKeepTheOutcome) {
  struct Case {
    const char* name;
    bool online_before;
    std::string answers;  // S an answer, F none, handed over while the listener is held
    bool want;
  };
  const Case cases[] = {
      {"one failure is forgiven", true, "F", true},
      {"two in a row are not", true, "FF", false},
      {"a success last", false, "FFFFS", true},
      {"a failure after a success", false, "FFSF", true},
      {"two failures after a success", true, "SSFF", false},
      {"more than a queue holds", true, std::string(150, 'S') + "FF", false},
      {"more than a queue holds, then a success", false, std::string(150, 'F') + "S", true},
  };
  Use(AppMode::kCloud, 42, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetOnlineStatus();
    if (c.online_before) OnlineStatus().UpdateOnlineStatus(true);
    ASSERT_EQ(c.online_before, Online());
    auto hand_over = [&c] {
      for (char a : c.answers) OnlineStatus().UpdateOnlineStatusFromHTTPResponse(a == 'S');
    };
    EXPECT_TRUE(EndsWhileListenerHeld([] {}, hand_over));
    EXPECT_EQ(c.want, Online());
  }
}

TEST_F(OnlineStatusTest, AFullReportQueueDoesNotHoldUpARequest) {
  Use(AppMode::kCloud, 42, {});
  OnlineStatus().UpdateOnlineStatus(true);
  ASSERT_TRUE(Online());
  page->SetDefault(Answer{200, "", {}, R"({"feature_mask":5})"});
  apperrors::Result<models::Features> sent = apperrors::Status::Internal("not sent");
  EXPECT_TRUE(EndsWhileListenerHeld(
      [] {
        // The report queue's 100 places, all taken.
        for (int i = 0; i < 100; ++i) OnlineStatus().UpdateOnlineStatus(false);
      },
      [&] { sent = ::api::Processor().Get<models::Features>("v1/teams", ::api::Body::None()); }));
  ASSERT_TRUE(sent.ok()) << sent.status().message();
  EXPECT_EQ(5u, sent->feature_mask);
  // Its report was kept: after the 100 failures, the answer makes it online.
  EXPECT_TRUE(Online());
}

}  // namespace
}  // namespace repos::api
