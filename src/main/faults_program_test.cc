// The whole service under faults of its peers. The cloud goes silent in
// the middle of an upload and comes back: the uploads resume where they
// stood and every record reaches the cloud once. The database server is
// stopped while requests arrive: the service ends with status 1, and once
// the database and the service are started again every play it had
// answered as stored is served and uploaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/testing/cloud_peers.h"
#include "main/testing/desktop_client.h"
#include "main/testing/service_instance.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using main_testing::CloudPeers;
using main_testing::DesktopClient;
using main_testing::ExpectAtTheCloud;
using main_testing::HeldByCloud;
using main_testing::Json;
using main_testing::kDesktopBase;
using main_testing::PostsPerGuid;
using main_testing::PushChannel;
using main_testing::RecordedPlay;
using main_testing::RecordKeys;
using main_testing::ServiceInstance;
using main_testing::WaitFor;

constexpr auto kStartTimeout = 30s;
// Cloud calls left unanswered give up after 30 seconds; a few of them
// fall inside the outage.
constexpr auto kUploadBound = 180s;

constexpr char kGuidPrefix[] = "6c2e8a41";

std::string Guid(char kind, int n) { return main_testing::TestGuid(kGuidPrefix, kind, n); }

RecordedPlay MakePlay(const std::string& event, int i) {
  return main_testing::MakePlay(kGuidPrefix, event, i, 20 * 1024, 200 * 1024);
}

class FaultsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service_.ns().ok()) GTEST_FAIL() << "cannot make a network namespace (needs root)";
    auto db = service_.StartDatabase(/*on_disk=*/true);
    ASSERT_TRUE(db.ok()) << db.message();
    peers_ = std::make_unique<CloudPeers>(service_);
    ASSERT_TRUE(peers_->ok()) << peers_->error();
    client_ = std::make_unique<DesktopClient>(
        service_, (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : service_.root()) +
                      "/faults-client-" + std::to_string(::getpid()));
  }
  void TearDown() override {
    if (HasFailure() && peers_ != nullptr) {
      main_testing::PrintWhatWasSaid(service_, peers_->cloud());
    }
    push_.reset();
    service_.Kill();
    peers_.reset();
    client_.reset();
  }

  // Starts the program, signs the coach in in "cloud" mode and connects a
  // desktop client (the online check runs only while one is connected).
  void StartSignedIn() {
    {
      auto started =
          main_testing::StartAndAwaitDesktop(service_, peers_->ProgramEnv(), kStartTimeout);
      ASSERT_TRUE(started.ok()) << started.message();
    }
    const std::string token = peers_->SignIn();
    ASSERT_FALSE(token.empty()) << service_.Stderr();
    client_->set_token(token);
    ASSERT_EQ(client_
                  ->Do("POST", "/user_settings",
                       R"({"modes":{"selected":"cloud"},"advancedCapture":false})")
                  .status,
              200);
    push_.reset();
    push_ = std::make_unique<PushChannel>(service_);
    ASSERT_TRUE(push_->ok());
  }

  ServiceInstance service_;
  std::unique_ptr<CloudPeers> peers_;
  std::unique_ptr<DesktopClient> client_;
  std::unique_ptr<PushChannel> push_;
};

// How the cloud falls silent: it takes nothing, or it takes the writes and
// only their answers are lost.
struct Silence {
  const char* name;
  bool kept;
};

void PrintTo(const Silence& silence, std::ostream* os) { *os << silence.name; }

class CloudSilenceTest : public FaultsProgramTest, public ::testing::WithParamInterface<Silence> {};

TEST_P(CloudSilenceTest, UploadsResumeWhereTheyStoodAndReachTheCloudOnce) {
  StartSignedIn();
  if (HasFatalFailure()) return;
  const std::string event = Guid('1', 1);
  std::vector<RecordedPlay> plays;
  for (int i = 0; i < 6; ++i) plays.push_back(MakePlay(event, i));

  // The cloud answers the event and the first uploads, then falls silent
  // in the middle of the pipeline; the plays recorded meanwhile are stored
  // locally at once.
  peers_->cloud().GoSilent(true, GetParam().kept, /*after_writes=*/4);
  ASSERT_EQ(client_->CreateEvent(event, "Opener"), 201);
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(client_->Record(plays[i], static_cast<int>(i) + 1), "");
  ASSERT_EQ(client_->Do("GET", "/football_events/" + event + "/startUploadQueue").status, 200);
  ASSERT_TRUE(WaitFor([&] { return peers_->cloud().Silenced() > 0; }, 60s));
  for (size_t i = 3; i < plays.size(); ++i) {
    ASSERT_EQ(client_->Record(plays[i], static_cast<int>(i) + 1), "");
  }
  ASSERT_TRUE(WaitFor([&] { return peers_->cloud().Silenced() > 1; }, 60s));
  EXPECT_FALSE(client_->EverySynced(plays));

  // The cloud answers again; what it held before is not posted again (with
  // lost answers, at most once more: its "taken" refusal settles it), the
  // rest exactly once.
  const std::set<std::string> held = HeldByCloud(peers_->cloud(), event, plays);
  peers_->cloud().ClearRequests();
  peers_->cloud().GoSilent(false);
  ASSERT_TRUE(WaitFor([&] { return client_->EverySynced(plays); }, kUploadBound))
      << service_.Stderr();
  ASSERT_TRUE(peers_->cloud().Event(event).has_value());
  ExpectAtTheCloud(*peers_, plays);
  const std::map<std::string, int> posts = PostsPerGuid(peers_->cloud());
  for (const std::string& key : RecordKeys(event, plays)) {
    auto it = posts.find(key);
    const int n = it == posts.end() ? 0 : it->second;
    if (held.count(key) == 0) {
      EXPECT_EQ(n, 1) << key << " posted after the outage";
    } else if (GetParam().kept) {
      EXPECT_LE(n, 1) << key << " posted after the outage";
    } else {
      EXPECT_EQ(n, 0) << key << " was answered before the outage and posted again";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Silences, CloudSilenceTest,
                         ::testing::Values(Silence{"NothingTaken", false},
                                           Silence{"AnswersLost", true}),
                         [](const ::testing::TestParamInfo<Silence>& info) {
                           return std::string(info.param.name);
                         });

// The keys of PostsPerGuid for what the service marks synced.
std::set<std::string> SyncedLocally(DesktopClient& client, const std::string& event,
                                    const std::vector<RecordedPlay>& plays) {
  std::set<std::string> synced;
  if (client.StoredEvent(event).value("synced", false)) {
    synced.insert("football_event " + event);
  }
  for (const RecordedPlay& p : plays) {
    const Json play = client.StoredPlay(p.guid);
    if (play.value("synced", false)) synced.insert("football_play " + p.guid);
    for (const Json& i : play.value("images", Json::array())) {
      if (i.value("synced", false)) synced.insert("image " + i.value("guid", ""));
    }
    for (const Json& v : play.value("videos", Json::array())) {
      if (v.value("synced", false)) synced.insert("football_play_video " + v.value("guid", ""));
    }
  }
  return synced;
}

// True when the program's standard error holds the store's failure line
// for the revision counter, then a plain line (date, time and the
// failure's text), the one it writes before it ends. Other tasks may still
// print a line or two between that line and the end.
bool EndedAfterTheClocksFailedStore(const std::string& stderr_text) {
  std::istringstream lines(stderr_text);
  std::string line;
  bool upsert_failed = false;
  static const std::regex kPlain(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S.*)");
  while (std::getline(lines, line)) {
    if (line.find("DB Upsert Failed ") != std::string::npos &&
        line.find("revisions") != std::string::npos) {
      upsert_failed = true;
    } else if (upsert_failed && std::regex_match(line, kPlain)) {
      return true;
    }
  }
  return false;
}

// The database server stops while a desktop client keeps recording. The
// revision clock's next store fails and the service ends with status 1;
// every play it had answered as stored is still there once the database
// and the service are started again, and reaches the cloud once.
TEST_F(FaultsProgramTest, AStoppedDatabaseEndsTheServiceAndLosesNothingAnswered) {
  StartSignedIn();
  if (HasFatalFailure()) return;
  const std::string event = Guid('1', 2);
  ASSERT_EQ(client_->CreateEvent(event, "Rivals"), 201);

  // A client records plays one after another until the service stops
  // answering; the plays answered as stored in full are the ones kept.
  std::mutex mu;
  std::vector<RecordedPlay> answered;
  std::atomic<int> tried{0};
  std::atomic<bool> stop{false};
  std::thread recorder([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      RecordedPlay p = MakePlay(event, 100 + i);
      ++tried;
      if (client_->Record(p, i + 1, 15s).empty()) {
        std::lock_guard<std::mutex> lock(mu);
        answered.push_back(std::move(p));
      }
    }
  });
  const auto answered_count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return answered.size();
  };
  // The stop meets the upload pipeline at work: some plays are at the
  // cloud, others on their way.
  const bool some = WaitFor([&] { return answered_count() >= 3; }, 120s);
  const bool uploading =
      some && client_->Do("GET", "/football_events/" + event + "/startUploadQueue").status == 200 &&
      WaitFor(
          [&] {
            for (const auto& [key, n] : PostsPerGuid(peers_->cloud())) {
              if (key.rfind("football_play ", 0) == 0) return true;
            }
            return false;
          },
          120s);
  service_.StopDatabase();
  const std::optional<int> status = service_.WaitForExit(120s);
  stop = true;
  recorder.join();
  ASSERT_TRUE(some) << service_.Stderr();
  ASSERT_TRUE(uploading) << service_.Stderr();
  ASSERT_TRUE(status.has_value()) << "still running with its database stopped";
  EXPECT_EQ(*status, 1) << service_.Stderr();
  EXPECT_TRUE(EndedAfterTheClocksFailedStore(service_.Stderr())) << service_.Stderr();
  EXPECT_LT(answered_count(), static_cast<size_t>(tried.load())) << "no request met the stop";

  // Both started again on the same database file and media folder. What
  // the cloud held before is not posted again, except that a record whose
  // answer the service had not stored yet is posted once more and meets
  // the cloud's "taken" refusal; the rest is posted exactly once.
  const std::set<std::string> held = HeldByCloud(peers_->cloud(), event, answered);
  peers_->cloud().ClearRequests();
  auto again = service_.StartDatabase(/*on_disk=*/true);
  ASSERT_TRUE(again.ok()) << again.message();
  StartSignedIn();
  if (HasFatalFailure()) return;
  for (const RecordedPlay& p : answered) {
    const Json stored = client_->StoredPlay(p.guid);
    ASSERT_EQ(stored.value("guid", ""), p.guid) << "answered as stored, then lost";
    EXPECT_EQ(stored.value("images", Json::array()).size(), 1u) << stored.dump();
    EXPECT_EQ(stored.value("videos", Json::array()).size(), 1u) << stored.dump();
  }
  const std::set<std::string> synced = SyncedLocally(*client_, event, answered);
  ASSERT_EQ(client_->Do("GET", "/football_events/" + event + "/startUploadQueue").status, 200);
  ASSERT_TRUE(WaitFor([&] { return client_->EverySynced(answered); }, kUploadBound))
      << service_.Stderr();
  ExpectAtTheCloud(*peers_, answered);
  const std::map<std::string, int> posts = PostsPerGuid(peers_->cloud());
  for (const std::string& key : RecordKeys(event, answered)) {
    auto it = posts.find(key);
    const int n = it == posts.end() ? 0 : it->second;
    if (synced.count(key) != 0) {
      EXPECT_EQ(n, 0) << key << " was synced before the stop and posted again";
    } else if (held.count(key) != 0) {
      EXPECT_LE(n, 1) << key << " posted after the restart";
    } else {
      EXPECT_EQ(n, 1) << key << " posted after the restart";
    }
  }
}

}  // namespace
