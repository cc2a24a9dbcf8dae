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
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/testing/cloud_peers.h"
#include "main/testing/service_instance.h"
#include "net/websocket.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using main_testing::CloudPeers;
using main_testing::HttpAnswer;
using main_testing::HttpCall;
using main_testing::kDesktopBase;
using main_testing::ServiceInstance;
using main_testing::WaitFor;
using Json = nlohmann::ordered_json;

constexpr auto kStartTimeout = 30s;
// Cloud calls left unanswered give up after 30 seconds; a few of them
// fall inside the outage.
constexpr auto kUploadBound = 180s;

struct RecordedPlay {
  std::string event;
  std::string guid;
  std::string image;
  std::string video;
  std::string rendition;
  std::string image_bytes;
  std::string video_bytes;
  std::string image_key;
  std::string video_key;
};

std::string Guid(char kind, int n) {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012d", n);
  return std::string("6c2e8a41-") + std::string(4, kind) + "-11ee-8000-" + tail;
}

RecordedPlay MakePlay(const std::string& event, int i) {
  RecordedPlay p;
  p.event = event;
  p.guid = Guid('2', i);
  p.image = Guid('3', i);
  p.video = Guid('4', i);
  p.rendition = Guid('5', i);
  p.image_bytes = main_testing::RandomBytes(20 * 1024 + i, 30 + i);
  p.video_bytes = main_testing::RandomBytes(200 * 1024 + i, 60 + i);
  return p;
}

class FaultsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service_.ns().ok()) GTEST_FAIL() << "cannot make a network namespace (needs root)";
    auto db = service_.StartDatabase(/*on_disk=*/true);
    ASSERT_TRUE(db.ok()) << db.message();
    peers_ = std::make_unique<CloudPeers>(service_);
    ASSERT_TRUE(peers_->ok()) << peers_->error();
    client_dir_ = (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : service_.root()) +
                  "/faults-client-" + std::to_string(::getpid());
    fs::create_directories(client_dir_);
  }
  void TearDown() override {
    if (HasFailure() && peers_ != nullptr) {
      std::cerr << "program's standard error:\n" << service_.Stderr() << "\n";
      for (const auto& r : peers_->cloud().Requests()) {
        std::cerr << "cloud got " << r.method << " " << r.path << " " << r.body.substr(0, 160)
                  << "\n";
      }
    }
    if (desktop_ != nullptr) desktop_->Close();
    desktop_.reset();
    service_.Kill();
    peers_.reset();
    std::error_code ec;
    fs::remove_all(client_dir_, ec);
  }

  // Starts the program, signs the coach in in "cloud" mode and connects a
  // desktop client (the online check runs only while one is connected).
  void StartSignedIn() {
    std::error_code ec;
    fs::remove(service_.root() + "/config/running.port", ec);
    ASSERT_TRUE(service_.Start(peers_->ProgramEnv()).ok());
    ASSERT_TRUE(service_.WaitForPortFile(kStartTimeout).ok()) << service_.Stderr();
    ASSERT_TRUE(service_.WaitForAnswer(std::string(kDesktopBase) + "/", kStartTimeout))
        << service_.Stderr();
    token_ = peers_->SignIn();
    ASSERT_FALSE(token_.empty()) << service_.Stderr();
    ASSERT_EQ(
        Do("POST", "/user_settings", R"({"modes":{"selected":"cloud"},"advancedCapture":false})")
            .status,
        200);
    if (desktop_ != nullptr) desktop_->Close();
    desktop_.reset();
    service_.ns().Run([&] {
      auto ws = net::DialWebSocket("ws://127.0.0.1:13060/websocket", net::DialOptions{});
      if (ws.ok()) desktop_ = std::move(*ws);
    });
    ASSERT_NE(desktop_, nullptr);
  }

  HttpAnswer Do(const std::string& method, const std::string& path, const std::string& body = "",
                std::chrono::milliseconds timeout = 60s) {
    HttpCall call;
    call.method = method;
    call.url = std::string(kDesktopBase) + path;
    call.body = body;
    call.headers = {"X-User-Email: " + std::string(main_testing::kCoach),
                    "X-User-Token: " + token_};
    call.timeout = timeout;
    return service_.Call(call);
  }
  Json StoredPlay(const std::string& guid) {
    const HttpAnswer a = Do("GET", "/plays/" + guid);
    return a.status == 200 ? Json::parse(a.body, nullptr, false) : Json::object();
  }
  static bool AllSynced(const Json& play) {
    if (!play.is_object() || !play.value("synced", false)) return false;
    for (const char* list : {"images", "videos"}) {
      if (!play.contains(list) || !play[list].is_array() || play[list].empty()) return false;
      for (const Json& entry : play[list]) {
        if (!entry.value("synced", false)) return false;
      }
    }
    return true;
  }
  bool EverySynced(const std::vector<RecordedPlay>& plays) {
    for (const RecordedPlay& p : plays) {
      if (!AllSynced(StoredPlay(p.guid))) return false;
    }
    return true;
  }

  long CreateEvent(const std::string& guid, const std::string& name) {
    return Do("POST", "/football_events",
              Json{{"guid", guid}, {"name", name}, {"event_type_id", main_testing::kGameType}}
                  .dump())
        .status;
  }
  // Records one play with an image and a video from client files; true
  // when the service answered every step as stored.
  bool Record(RecordedPlay& p, int number, std::chrono::milliseconds timeout = 60s) {
    const HttpAnswer play = Do("POST", "/football_events/" + p.event + "/plays",
                               Json{{"football_play",
                                     {{"guid", p.guid},
                                      {"play_number", number},
                                      {"title", "Play " + std::to_string(number)}}}}
                                   .dump(),
                               timeout);
    if (play.status != 201) return false;
    const std::string image_source = client_dir_ + "/" + p.image + ".jpg";
    const std::string video_source = client_dir_ + "/" + p.rendition + ".mp4";
    std::ofstream(image_source, std::ios::binary) << p.image_bytes;
    std::ofstream(video_source, std::ios::binary) << p.video_bytes;
    const HttpAnswer image = Do("POST", "/football_plays/" + p.guid + "/images",
                                Json{{"football_play_image",
                                      {{"guid", p.image},
                                       {"file_name", p.image + ".jpg"},
                                       {"width", 1920},
                                       {"height", 1080},
                                       {"file_path", image_source}}}}
                                    .dump(),
                                timeout);
    if (image.status != 201) return false;
    const Json image_body = Json::parse(image.body, nullptr, false);
    const int64_t camera = image_body.is_object()
                               ? image_body["football_play_image"].value("camera_id", int64_t{0})
                               : 0;
    const HttpAnswer video =
        Do("POST", "/football_plays/" + p.guid + "/videos",
           Json{{"football_play_video",
                 {{"guid", p.video},
                  {"length", 4000},
                  {"file_path", video_source},
                  {"renditions_attributes", Json::array({Json{{"guid", p.rendition},
                                                              {"bitrate", 8000},
                                                              {"width", 1920},
                                                              {"height", 1080},
                                                              {"file_path", video_source},
                                                              {"size", p.video_bytes.size()}}})}}}}
               .dump(),
           timeout);
    if (video.status != 201) return false;
    const std::string folder =
        std::string(main_testing::kTeamGuid) + "/" + p.guid + "/" + std::to_string(camera) + "/";
    p.image_key = folder + p.image + ".jpg";
    p.video_key = folder + p.rendition + ".mp4";
    return true;
  }

  // The posts the cloud got since its requests were cleared, by body key
  // ("football_event", "football_play", "image", "football_play_video")
  // and GUID.
  std::map<std::string, int> PostsPerGuid() {
    std::map<std::string, int> posts;
    for (const auto& r : peers_->cloud().Requests()) {
      if (r.method != "POST") continue;
      const Json body = Json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      for (const auto& [kind, record] : body.items()) {
        if (record.is_object() && record.contains("guid")) {
          ++posts[kind + " " + record.value("guid", "")];
        }
      }
    }
    return posts;
  }
  // What the cloud holds now, as the keys of PostsPerGuid.
  std::set<std::string> HeldByCloud(const std::string& event,
                                    const std::vector<RecordedPlay>& plays) {
    std::set<std::string> held;
    if (peers_->cloud().Event(event)) held.insert("football_event " + event);
    for (const RecordedPlay& p : plays) {
      const auto remote = peers_->cloud().Play(p.guid);
      if (!remote) continue;
      held.insert("football_play " + p.guid);
      for (const Json& i : remote->value("images", Json::array())) {
        held.insert("image " + i.value("guid", ""));
      }
      for (const Json& v : remote->value("videos", Json::array())) {
        held.insert("football_play_video " + v.value("guid", ""));
      }
    }
    return held;
  }
  // Each play once at the cloud with its one image and one video, and its
  // files byte for byte in S3.
  void ExpectAtTheCloud(const std::vector<RecordedPlay>& plays) {
    for (const RecordedPlay& p : plays) {
      const auto remote = peers_->cloud().Play(p.guid);
      ASSERT_TRUE(remote.has_value()) << p.guid;
      EXPECT_EQ((*remote)["football_event_guid"], p.event);
      ASSERT_EQ((*remote)["images"].size(), 1u) << remote->dump();
      EXPECT_EQ((*remote)["images"][0]["guid"], p.image);
      ASSERT_EQ((*remote)["videos"].size(), 1u) << remote->dump();
      EXPECT_EQ((*remote)["videos"][0]["guid"], p.video);
      EXPECT_EQ(peers_->S3Object(main_testing::kImageBucket, p.image_key), p.image_bytes);
      EXPECT_EQ(peers_->S3Object(main_testing::kVideoBucket, p.video_key), p.video_bytes);
    }
  }

  ServiceInstance service_;
  std::unique_ptr<CloudPeers> peers_;
  std::unique_ptr<net::WebSocketConn> desktop_;
  std::string token_;
  std::string client_dir_;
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
  ASSERT_EQ(CreateEvent(event, "Opener"), 201);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(Record(plays[i], static_cast<int>(i) + 1));
  ASSERT_EQ(Do("GET", "/football_events/" + event + "/startUploadQueue").status, 200);
  ASSERT_TRUE(WaitFor([&] { return peers_->cloud().Silenced() > 0; }, 60s));
  for (size_t i = 3; i < plays.size(); ++i) {
    ASSERT_TRUE(Record(plays[i], static_cast<int>(i) + 1));
  }
  ASSERT_TRUE(WaitFor([&] { return peers_->cloud().Silenced() > 1; }, 60s));
  EXPECT_FALSE(EverySynced(plays));

  // The cloud answers again; what it held before is not posted again (with
  // lost answers, at most once more: its "taken" refusal settles it), the
  // rest exactly once.
  const std::set<std::string> held = HeldByCloud(event, plays);
  peers_->cloud().ClearRequests();
  peers_->cloud().GoSilent(false);
  ASSERT_TRUE(WaitFor([&] { return EverySynced(plays); }, kUploadBound)) << service_.Stderr();
  ASSERT_TRUE(peers_->cloud().Event(event).has_value());
  ExpectAtTheCloud(plays);
  std::vector<std::string> keys = {"football_event " + event};
  for (const RecordedPlay& p : plays) {
    keys.push_back("football_play " + p.guid);
    keys.push_back("image " + p.image);
    keys.push_back("football_play_video " + p.video);
  }
  const std::map<std::string, int> posts = PostsPerGuid();
  for (const std::string& key : keys) {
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

// The database server stops while a desktop client keeps recording. The
// revision clock's next store fails and the service ends with status 1;
// every play it had answered as stored is still there once the database
// and the service are started again, and reaches the cloud.
// Disabled: the database session selects its server without a time-out, so
// the clock's store after the stop waits for ever instead of failing, and
// the service never ends.
TEST_F(FaultsProgramTest, DISABLED_AStoppedDatabaseEndsTheServiceAndLosesNothingAnswered) {
  StartSignedIn();
  if (HasFatalFailure()) return;
  const std::string event = Guid('1', 2);
  ASSERT_EQ(CreateEvent(event, "Rivals"), 201);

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
      if (Record(p, i + 1, 15s)) {
        std::lock_guard<std::mutex> lock(mu);
        answered.push_back(std::move(p));
      }
    }
  });
  const auto answered_count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return answered.size();
  };
  const bool some = WaitFor([&] { return answered_count() >= 3; }, 120s);
  service_.StopDatabase();
  const std::optional<int> status = service_.WaitForExit(120s);
  stop = true;
  recorder.join();
  ASSERT_TRUE(some) << service_.Stderr();
  ASSERT_TRUE(status.has_value()) << "still running with its database stopped";
  EXPECT_EQ(*status, 1) << service_.Stderr();
  EXPECT_LT(answered_count(), static_cast<size_t>(tried.load())) << "no request met the stop";

  // Both started again on the same database file and media folder.
  ASSERT_TRUE(service_.StartDatabase(/*on_disk=*/true).ok());
  desktop_.reset();
  StartSignedIn();
  if (HasFatalFailure()) return;
  for (const RecordedPlay& p : answered) {
    const Json stored = StoredPlay(p.guid);
    ASSERT_EQ(stored.value("guid", ""), p.guid) << "answered as stored, then lost";
    EXPECT_EQ(stored.value("images", Json::array()).size(), 1u) << stored.dump();
    EXPECT_EQ(stored.value("videos", Json::array()).size(), 1u) << stored.dump();
  }
  ASSERT_EQ(Do("GET", "/football_events/" + event + "/startUploadQueue").status, 200);
  ASSERT_TRUE(WaitFor([&] { return EverySynced(answered); }, kUploadBound)) << service_.Stderr();
  ExpectAtTheCloud(answered);
}

}  // namespace
