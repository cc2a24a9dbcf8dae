// Unsynced work survives a crash: an instance signed in against the fake
// cloud records plays with images and videos while the cloud refuses every
// upload, is killed (SIGKILL), and is started again on the same database
// and media folder once the cloud answers. The desktop's start-upload
// refills the upload queue and a sign-in queues the team's unsynced
// events; every event, play, image and video then reaches the cloud
// exactly once and every file reaches S3 byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/testing/cloud_peers.h"
#include "main/testing/desktop_client.h"
#include "main/testing/service_instance.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using main_testing::AllSynced;
using main_testing::CloudPeers;
using main_testing::DesktopClient;
using main_testing::Json;
using main_testing::kDesktopBase;
using main_testing::PostsPerGuid;
using main_testing::RecordedPlay;
using main_testing::ServiceInstance;
using main_testing::WaitFor;

constexpr auto kStartTimeout = 30s;
constexpr auto kUploadBound = 90s;

constexpr char kGuidPrefix[] = "0b7d1c9e";

std::string Guid(char kind, int n) { return main_testing::TestGuid(kGuidPrefix, kind, n); }

// How the cloud fails the uploads before the crash.
struct Outage {
  const char* name;
  ::api::testing::Answer answer;
  // The cloud keeps what was posted and only the answers are lost: the
  // records reach it before the crash, and posts after the restart meet
  // its "taken" refusal instead of adding copies.
  bool kept = false;
};

void PrintTo(const Outage& outage, std::ostream* os) { *os << outage.name; }

::api::testing::Answer Unanswered() {
  ::api::testing::Answer a;
  a.no_answer = true;
  return a;
}

class RestartProgramTest : public ::testing::TestWithParam<Outage> {
 protected:
  void SetUp() override {
    if (!service_.ns().ok()) GTEST_FAIL() << "cannot make a network namespace (needs root)";
    auto db = service_.StartDatabase();
    ASSERT_TRUE(db.ok()) << db.message();
    peers_ = std::make_unique<CloudPeers>(service_);
    ASSERT_TRUE(peers_->ok()) << peers_->error();
    client_ = std::make_unique<DesktopClient>(
        service_, (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : service_.root()) +
                      "/restart-client-" + std::to_string(::getpid()));
  }
  void TearDown() override {
    if (HasFailure() && peers_ != nullptr) {
      main_testing::PrintWhatWasSaid(service_, peers_->cloud());
    }
    service_.Kill();
    peers_.reset();
    client_.reset();
  }

  // Starts the program (again) and waits until the desktop API answers.
  void StartProgram() {
    {
      auto started =
          main_testing::StartAndAwaitDesktop(service_, peers_->ProgramEnv(), kStartTimeout);
      ASSERT_TRUE(started.ok()) << started.message();
    }
  }

  bool EventSynced(const std::vector<RecordedPlay>& plays, const std::string& event) {
    for (const RecordedPlay& p : plays) {
      if (p.event == event && !AllSynced(client_->StoredPlay(p.guid))) return false;
    }
    return true;
  }

  ServiceInstance service_;
  std::unique_ptr<CloudPeers> peers_;
  std::unique_ptr<DesktopClient> client_;
};

TEST_P(RestartProgramTest, UnsyncedPlaysSurviveAKillAndReachTheCloudOnce) {
  StartProgram();
  const std::string signed_in = peers_->SignIn();
  ASSERT_FALSE(signed_in.empty()) << service_.Stderr();
  client_->set_token(signed_in);
  ASSERT_EQ(client_
                ->Do("POST", "/user_settings",
                     R"({"modes":{"selected":"cloud"},"advancedCapture":false})")
                .status,
            200);

  // The cloud refuses or leaves unanswered every upload while two events
  // are recorded: the first with three plays, the second with two.
  peers_->cloud().RefuseUploads(GetParam().answer, GetParam().kept);
  const std::string first = Guid('1', 1);
  const std::string second = Guid('1', 2);
  std::vector<RecordedPlay> plays;
  for (int i = 0; i < 5; ++i) {
    plays.push_back(
        main_testing::MakePlay(kGuidPrefix, i < 3 ? first : second, i, 30 * 1024, 300 * 1024));
  }
  ASSERT_EQ(client_->CreateEvent(first, "Opener"), 201);
  ASSERT_EQ(client_->CreateEvent(second, "Rivals"), 201);
  for (size_t i = 0; i < plays.size(); ++i) {
    ASSERT_EQ(client_->Record(plays[i], static_cast<int>(i) + 1), "");
  }
  // The outage met the uploads: the service did try the cloud.
  EXPECT_TRUE(WaitFor([&] { return !PostsPerGuid(peers_->cloud()).empty(); }, 60s));
  for (const RecordedPlay& p : plays) {
    EXPECT_FALSE(AllSynced(client_->StoredPlay(p.guid))) << p.guid;
    if (!GetParam().kept) {
      EXPECT_FALSE(peers_->cloud().Play(p.guid).has_value()) << p.guid;
    }
  }
  if (!GetParam().kept) {
    EXPECT_FALSE(peers_->cloud().Event(first).has_value());
  }

  // The crash, and the restart on the same database and media folder with
  // the cloud answering again.
  service_.Kill();
  peers_->cloud().RefuseUploads(std::nullopt);
  peers_->cloud().ClearRequests();
  StartProgram();
  if (HasFatalFailure()) return;
  for (const RecordedPlay& p : plays) {
    const Json stored = client_->StoredPlay(p.guid);
    ASSERT_EQ(stored.value("guid", ""), p.guid) << "lost in the crash: " << stored.dump();
    EXPECT_FALSE(AllSynced(stored)) << p.guid;
  }

  // A desktop client connects; its start-upload of the first event
  // uploads that event and its plays.
  main_testing::PushChannel push(service_);
  ASSERT_TRUE(push.ok());
  ASSERT_EQ(client_->Do("GET", "/football_events/" + first + "/startUploadQueue").status, 200);
  ASSERT_TRUE(WaitFor([&] { return EventSynced(plays, first); }, kUploadBound))
      << service_.Stderr();
  ASSERT_TRUE(peers_->cloud().Event(first).has_value());

  // A sign-in queues the team's unsynced events: the second event reaches
  // the cloud without its plays, which follow its start-upload.
  const bool kept = GetParam().kept;
  if (!kept) {
    EXPECT_FALSE(peers_->cloud().Event(second).has_value()) << "the queues start empty";
  }
  const std::string token = peers_->SignIn();
  ASSERT_FALSE(token.empty());
  client_->set_token(token);
  // Once it is also synced here: with the answers lost the cloud held it
  // already, and until its "taken" refusal is stored the start-upload below
  // would queue it again.
  ASSERT_TRUE(WaitFor(
      [&] {
        return peers_->cloud().Event(second).has_value() &&
               client_->StoredEvent(second).value("synced", false);
      },
      kUploadBound))
      << service_.Stderr();
  for (const RecordedPlay& p : plays) {
    if (p.event == second && !kept) {
      EXPECT_FALSE(peers_->cloud().Play(p.guid).has_value()) << p.guid;
    }
  }
  ASSERT_EQ(client_->Do("GET", "/football_events/" + second + "/startUploadQueue").status, 200);
  ASSERT_TRUE(WaitFor([&] { return EventSynced(plays, second); }, kUploadBound))
      << service_.Stderr();

  // Everything once at the cloud, every file byte for byte in S3. Records
  // the cloud kept before the crash are posted at most once more after the
  // restart: their "taken" refusal marks them synced.
  const std::map<std::string, int> posts = PostsPerGuid(peers_->cloud());
  auto posted_once = [&](const std::string& kind, const std::string& guid) {
    auto it = posts.find(kind + " " + guid);
    const int n = it == posts.end() ? 0 : it->second;
    return kept ? n <= 1 : n == 1;
  };
  EXPECT_TRUE(posted_once("football_event", first));
  EXPECT_TRUE(posted_once("football_event", second));
  for (const RecordedPlay& p : plays) {
    EXPECT_TRUE(posted_once("football_play", p.guid)) << p.guid;
    EXPECT_TRUE(posted_once("image", p.image)) << p.image;
    EXPECT_TRUE(posted_once("football_play_video", p.video)) << p.video;
  }
  main_testing::ExpectAtTheCloud(*peers_, plays);
}

// A refusal keeps the service online, so each capture tries the cloud at
// once; the silence takes it offline after the first calls time out; lost
// answers leave the records at the cloud while the service holds them
// unsynced.
INSTANTIATE_TEST_SUITE_P(
    Outages, RestartProgramTest,
    ::testing::Values(Outage{"Refused", {503, "", {}, R"({"error":"maintenance"})"}},
                      Outage{"Unanswered", Unanswered()},
                      Outage{"AnswersLost", {503, "", {}, R"({"error":"timeout"})"}, true}),
    [](const ::testing::TestParamInfo<Outage>& info) { return std::string(info.param.name); });

}  // namespace
