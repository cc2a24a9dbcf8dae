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
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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
using main_testing::ReadAll;
using main_testing::ServiceInstance;
using main_testing::WaitFor;
using Json = nlohmann::ordered_json;

constexpr auto kStartTimeout = 30s;
constexpr auto kUploadBound = 90s;

// One recorded play and its media, with the bytes the client gave.
struct RecordedPlay {
  std::string event;
  std::string guid;
  std::string image;
  std::string video;
  std::string rendition;
  std::string image_bytes;
  std::string video_bytes;
  std::string image_key;  // S3 keys, known once the camera is
  std::string video_key;
};

std::string Guid(char kind, int n) {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012d", n);
  return std::string("0b7d1c9e-") + std::string(4, kind) + "-11ee-8000-" + tail;
}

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
    client_dir_ = (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : service_.root()) +
                  "/restart-client-" + std::to_string(::getpid());
    fs::create_directories(client_dir_);
  }
  void TearDown() override {
    if (HasFailure() && peers_ != nullptr) {
      std::cerr << "program's standard error:\n" << service_.Stderr() << "\n";
      for (const auto& r : peers_->cloud().Requests()) {
        std::cerr << "cloud got " << r.method << " " << r.path << " " << r.body.substr(0, 200)
                  << "\n";
      }
    }
    service_.Kill();
    peers_.reset();
    std::error_code ec;
    fs::remove_all(client_dir_, ec);
  }

  // Starts the program (again) and waits until the desktop API answers.
  void StartProgram() {
    std::error_code ec;
    fs::remove(service_.root() + "/config/running.port", ec);
    ASSERT_TRUE(service_.Start(peers_->ProgramEnv()).ok());
    ASSERT_TRUE(service_.WaitForPortFile(kStartTimeout).ok()) << service_.Stderr();
    ASSERT_TRUE(service_.WaitForAnswer(std::string(kDesktopBase) + "/", kStartTimeout))
        << service_.Stderr();
  }

  HttpAnswer Do(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpCall call;
    call.method = method;
    call.url = std::string(kDesktopBase) + path;
    call.body = body;
    call.headers = {"X-User-Email: " + std::string(main_testing::kCoach),
                    "X-User-Token: " + token_};
    call.timeout = 60s;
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
  bool EventSynced(const std::vector<RecordedPlay>& plays, const std::string& event) {
    for (const RecordedPlay& p : plays) {
      if (p.event == event && !AllSynced(StoredPlay(p.guid))) return false;
    }
    return true;
  }

  void CreateEvent(const std::string& guid, const std::string& name) {
    const HttpAnswer event =
        Do("POST", "/football_events",
           Json{{"guid", guid}, {"name", name}, {"event_type_id", main_testing::kGameType}}.dump());
    ASSERT_EQ(event.status, 201) << event.body;
  }
  // Records one play with an image and a video taken from client files.
  void Record(RecordedPlay& p, int number) {
    const HttpAnswer play = Do("POST", "/football_events/" + p.event + "/plays",
                               Json{{"football_play",
                                     {{"guid", p.guid},
                                      {"play_number", number},
                                      {"title", "Play " + std::to_string(number)}}}}
                                   .dump());
    ASSERT_EQ(play.status, 201) << play.body;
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
                                    .dump());
    ASSERT_EQ(image.status, 201) << image.body;
    const int64_t camera =
        Json::parse(image.body)["football_play_image"].value("camera_id", int64_t{0});
    ASSERT_NE(camera, 0);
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
               .dump());
    ASSERT_EQ(video.status, 201) << video.body;
    const std::string folder =
        std::string(main_testing::kTeamGuid) + "/" + p.guid + "/" + std::to_string(camera) + "/";
    p.image_key = folder + p.image + ".jpg";
    p.video_key = folder + p.rendition + ".mp4";
  }

  // The posts the cloud took since its requests were cleared, by the GUID
  // of the record posted, per body key ("football_event", "football_play",
  // "image", "football_play_video").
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

  ServiceInstance service_;
  std::unique_ptr<CloudPeers> peers_;
  std::string token_;
  std::string client_dir_;
};

TEST_P(RestartProgramTest, UnsyncedPlaysSurviveAKillAndReachTheCloudOnce) {
  StartProgram();
  token_ = peers_->SignIn();
  ASSERT_FALSE(token_.empty()) << service_.Stderr();
  ASSERT_EQ(
      Do("POST", "/user_settings", R"({"modes":{"selected":"cloud"},"advancedCapture":false})")
          .status,
      200);

  // The cloud refuses or leaves unanswered every upload while two events
  // are recorded: the first with three plays, the second with two.
  peers_->cloud().RefuseUploads(GetParam().answer, GetParam().kept);
  const std::string first = Guid('1', 1);
  const std::string second = Guid('1', 2);
  std::vector<RecordedPlay> plays;
  for (int i = 0; i < 5; ++i) {
    RecordedPlay p;
    p.event = i < 3 ? first : second;
    p.guid = Guid('2', i);
    p.image = Guid('3', i);
    p.video = Guid('4', i);
    p.rendition = Guid('5', i);
    p.image_bytes = main_testing::RandomBytes(30 * 1024 + i, 10 + i);
    p.video_bytes = main_testing::RandomBytes(300 * 1024 + i, 20 + i);
    plays.push_back(std::move(p));
  }
  CreateEvent(first, "Opener");
  CreateEvent(second, "Rivals");
  for (size_t i = 0; i < plays.size(); ++i) Record(plays[i], static_cast<int>(i) + 1);
  if (HasFatalFailure()) return;
  // The outage met the uploads: the service did try the cloud.
  EXPECT_TRUE(WaitFor([&] { return !PostsPerGuid().empty(); }, 60s));
  for (const RecordedPlay& p : plays) {
    EXPECT_FALSE(AllSynced(StoredPlay(p.guid))) << p.guid;
    if (!GetParam().kept) EXPECT_FALSE(peers_->cloud().Play(p.guid).has_value()) << p.guid;
  }
  if (!GetParam().kept) EXPECT_FALSE(peers_->cloud().Event(first).has_value());

  // The crash, and the restart on the same database and media folder with
  // the cloud answering again.
  service_.Kill();
  peers_->cloud().RefuseUploads(std::nullopt);
  peers_->cloud().ClearRequests();
  StartProgram();
  if (HasFatalFailure()) return;
  for (const RecordedPlay& p : plays) {
    const Json stored = StoredPlay(p.guid);
    ASSERT_EQ(stored.value("guid", ""), p.guid) << "lost in the crash: " << stored.dump();
    EXPECT_FALSE(AllSynced(stored)) << p.guid;
  }

  // A desktop client connects; its start-upload of the first event
  // uploads that event and its plays.
  std::unique_ptr<net::WebSocketConn> desktop;
  service_.ns().Run([&] {
    auto ws = net::DialWebSocket("ws://127.0.0.1:13060/websocket", net::DialOptions{});
    if (ws.ok()) desktop = std::move(*ws);
  });
  ASSERT_NE(desktop, nullptr);
  ASSERT_EQ(Do("GET", "/football_events/" + first + "/startUploadQueue").status, 200);
  ASSERT_TRUE(WaitFor([&] { return EventSynced(plays, first); }, kUploadBound))
      << service_.Stderr();
  ASSERT_TRUE(peers_->cloud().Event(first).has_value());

  // A sign-in queues the team's unsynced events: the second event reaches
  // the cloud without its plays, which follow its start-upload.
  const bool kept = GetParam().kept;
  if (!kept) {
    EXPECT_FALSE(peers_->cloud().Event(second).has_value()) << "the queues start empty";
  }
  token_ = peers_->SignIn();
  ASSERT_FALSE(token_.empty());
  ASSERT_TRUE(WaitFor([&] { return peers_->cloud().Event(second).has_value(); }, kUploadBound))
      << service_.Stderr();
  for (const RecordedPlay& p : plays) {
    if (p.event == second && !kept) {
      EXPECT_FALSE(peers_->cloud().Play(p.guid).has_value()) << p.guid;
    }
  }
  ASSERT_EQ(Do("GET", "/football_events/" + second + "/startUploadQueue").status, 200);
  ASSERT_TRUE(WaitFor([&] { return EventSynced(plays, second); }, kUploadBound))
      << service_.Stderr();

  // Everything once at the cloud, every file byte for byte in S3. Records
  // the cloud kept before the crash are posted at most once more after the
  // restart: their "taken" refusal marks them synced.
  const std::map<std::string, int> posts = PostsPerGuid();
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
  desktop->Close();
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
