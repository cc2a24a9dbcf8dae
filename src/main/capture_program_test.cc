// The road of one recorded play through the whole program, signed in
// against the fake cloud with moto as S3: an event and a play created on
// the desktop API, an image and a video taken from client files on another
// file system, the play list by revision, the upload started by the
// desktop's start-upload route, a patch and a soft delete of the synced
// play at the cloud, and its media folders removed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "main/testing/cloud_peers.h"
#include "main/testing/service_instance.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using main_testing::CloudPeers;
using main_testing::HttpAnswer;
using main_testing::HttpCall;
using main_testing::kCoach;
using main_testing::kImageBucket;
using main_testing::kTeamGuid;
using main_testing::kVideoBucket;
using main_testing::RandomBytes;
using main_testing::ReadAll;
using main_testing::ServiceInstance;
using main_testing::WaitFor;
using repos::api::testing::FakeRemote;
using Json = nlohmann::ordered_json;

constexpr auto kStartTimeout = 30s;
constexpr auto kUploadBound = 60s;
using main_testing::kDesktopBase;
constexpr char kEvent[] = "0b7d1c9e-1111-11ee-8000-00000000e001";
constexpr char kPlay[] = "0b7d1c9e-2222-11ee-8000-00000000a001";
constexpr char kImage[] = "0b7d1c9e-3333-11ee-8000-00000000b001";
constexpr char kVideo[] = "0b7d1c9e-4444-11ee-8000-00000000c001";
constexpr char kRendition[] = "0b7d1c9e-5555-11ee-8000-00000000d001";

class CaptureProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service_.ns().ok()) GTEST_FAIL() << "cannot make a network namespace (needs root)";
    auto db = service_.StartDatabase();
    ASSERT_TRUE(db.ok()) << db.message();
    peers_ = std::make_unique<CloudPeers>(service_);
    ASSERT_TRUE(peers_->ok()) << peers_->error();
    cloud_ = &peers_->cloud();
    {
      auto started =
          main_testing::StartAndAwaitDesktop(service_, peers_->ProgramEnv(), kStartTimeout);
      ASSERT_TRUE(started.ok()) << started.message();
    }

    // The client's files sit on another file system where there is one,
    // so the capture must copy them rather than rename.
    client_dir_ = (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : service_.root()) +
                  "/road-client-" + std::to_string(::getpid());
    fs::create_directories(client_dir_);
  }
  void TearDown() override {
    if (HasFailure() && cloud_ != nullptr) {
      // What the program said and what reached the cloud, to tell where
      // the road broke.
      main_testing::PrintWhatWasSaid(service_, *cloud_);
    }
    service_.Kill();
    cloud_ = nullptr;
    peers_.reset();
    std::error_code ec;
    fs::remove_all(client_dir_, ec);
  }

  HttpAnswer Do(const std::string& method, const std::string& path, const std::string& body = "",
                std::vector<std::string> headers = {}) {
    HttpCall call;
    call.method = method;
    call.url = std::string(kDesktopBase) + path;
    call.body = body;
    call.headers = std::move(headers);
    call.headers.push_back("X-User-Email: " + std::string(kCoach));
    call.headers.push_back("X-User-Token: " + token_);
    call.timeout = 60s;
    return service_.Call(call);
  }
  std::string WriteClientFile(const std::string& name, const std::string& bytes) {
    const std::string path = client_dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  Json StoredPlay() {
    const HttpAnswer a = Do("GET", std::string("/plays/") + kPlay);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? Json::parse(a.body) : Json::object();
  }
  static bool AllSynced(const Json& play) {
    if (!play.value("synced", false)) return false;
    for (const char* list : {"images", "videos"}) {
      if (!play.contains(list) || !play[list].is_array() || play[list].empty()) return false;
      for (const Json& entry : play[list]) {
        if (!entry.value("synced", false)) return false;
      }
    }
    return true;
  }

  ServiceInstance service_;
  std::unique_ptr<CloudPeers> peers_;
  FakeRemote* cloud_ = nullptr;  // the peers' cloud
  std::string token_;
  std::string client_dir_;
};

TEST_F(CaptureProgramTest, APlayRecordedOnTheDesktopReachesTheCloudAndS3) {
  // Signed in online; the team's settings choose the cloud.
  token_ = peers_->SignIn();
  ASSERT_FALSE(token_.empty());
  ASSERT_EQ(
      Do("POST", "/user_settings", R"({"modes":{"selected":"cloud"},"advancedCapture":false})")
          .status,
      200);
  EXPECT_EQ(Do("POST", "/football_events/x/plays", "{}", {"X-User-Token: wrong"}).status, 401);

  // The event and the play.
  // The event's body is bare, unlike the play's.
  const HttpAnswer event =
      Do("POST", "/football_events",
         Json{{"guid", kEvent}, {"name", "Opener"}, {"event_type_id", 31}}.dump());
  ASSERT_EQ(event.status, 201) << event.body;
  EXPECT_EQ(Json::parse(event.body)["team_id"], 40);
  const HttpAnswer play = Do("POST", std::string("/football_events/") + kEvent + "/plays",
                             Json{{"football_play",
                                   {{"guid", kPlay},
                                    {"play_number", 1},
                                    {"football_event_guid", "elsewhere"},
                                    {"title", "Dive"}}}}
                                 .dump());
  ASSERT_EQ(play.status, 201) << play.body;
  EXPECT_EQ(Json::parse(play.body)["football_play"]["football_event_guid"], kEvent);
  EXPECT_EQ(Do("POST", std::string("/football_events/") + kEvent + "/plays",
               Json{{"football_play", {{"guid", kPlay}}}}.dump())
                .body,
            std::string("A play with the guid ") + kPlay + " has already been taken\n");

  // The image and the video from the client's files.
  const std::string image_bytes = RandomBytes(40 * 1024, 1);
  const std::string video_bytes = RandomBytes(700 * 1024, 2);
  const std::string image_source = WriteClientFile("shot.jpg", image_bytes);
  const std::string video_source = WriteClientFile("clip.mp4", video_bytes);
  const HttpAnswer image = Do("POST", std::string("/football_plays/") + kPlay + "/images",
                              Json{{"football_play_image",
                                    {{"guid", kImage},
                                     // The tree names the file by its GUID; the client names it
                                     // so too, so that the uploader finds it.
                                     {"file_name", std::string(kImage) + ".jpg"},
                                     {"width", 1920},
                                     {"height", 1080},
                                     {"file_path", image_source}}}}
                                  .dump());
  ASSERT_EQ(image.status, 201) << image.body;
  const Json stored_image = Json::parse(image.body)["football_play_image"];
  const int64_t camera = stored_image.value("camera_id", int64_t{0});
  EXPECT_NE(camera, 0) << "the sign-in registered this machine as a camera";
  const HttpAnswer video =
      Do("POST", std::string("/football_plays/") + kPlay + "/videos",
         Json{{"football_play_video",
               {{"guid", kVideo},
                {"length", 4000},
                {"file_path", video_source},
                {"renditions_attributes", Json::array({Json{{"guid", kRendition},
                                                            {"bitrate", 8000},
                                                            {"width", 1920},
                                                            {"height", 1080},
                                                            {"file_path", video_source},
                                                            {"size", video_bytes.size()}}})}}}}
             .dump());
  ASSERT_EQ(video.status, 201) << video.body;
  const std::string camera_dir =
      service_.root() + "/media/" + kTeamGuid + "/" + kPlay + "/" + std::to_string(camera) + "/";
  const std::string image_file = camera_dir + kImage + ".jpg";
  const std::string video_file = camera_dir + kRendition + ".mp4";
  EXPECT_EQ(ReadAll(image_file), image_bytes);
  EXPECT_EQ(ReadAll(video_file), video_bytes);
  EXPECT_FALSE(fs::exists(image_source));
  EXPECT_FALSE(fs::exists(video_source));
  const std::string image_key =
      std::string(kTeamGuid) + "/" + kPlay + "/" + std::to_string(camera) + "/" + kImage + ".jpg";
  const std::string video_key = std::string(kTeamGuid) + "/" + kPlay + "/" +
                                std::to_string(camera) + "/" + kRendition + ".mp4";
  EXPECT_EQ(Json::parse(video.body)["football_play_video"]["renditions_attributes"][0]["file_path"],
            std::string("/") + kVideoBucket + "/" + video_key);

  // The list by revision: all from 0, and the play again from the revision
  // it carries (the list re-stamps the last play).
  const HttpAnswer all = Do("GET", std::string("/football_events/") + kEvent + "/plays");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.Header("x-total-count"), "1");
  const Json listed = Json::parse(all.body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["images"].size(), 1u);
  EXPECT_EQ(listed[0]["videos"].size(), 1u);
  const int64_t revision = listed[0].value("revision", int64_t{0});
  const HttpAnswer later = Do("GET", std::string("/football_events/") + kEvent +
                                         "/plays?from_revision=" + std::to_string(revision));
  EXPECT_EQ(later.Header("x-total-count"), "1") << later.body;
  const HttpAnswer none =
      Do("GET", std::string("/football_events/") + kEvent +
                    "/plays?from_revision=" + std::to_string(revision + 1000000));
  EXPECT_EQ(none.Header("x-total-count"), "0") << none.body;
  EXPECT_EQ(
      Do("HEAD", std::string("/football_events/") + kEvent + "/plays").Header("x-total-count"),
      "1");

  // The desktop starts the event's upload: event, play, image and video
  // reach the cloud, the files S3, byte for byte.
  ASSERT_EQ(Do("GET", std::string("/football_events/") + kEvent + "/startUploadQueue").status, 200);
  ASSERT_TRUE(WaitFor([&] { return AllSynced(StoredPlay()); }, kUploadBound))
      << StoredPlay().dump() << service_.Stderr();
  ASSERT_TRUE(cloud_->Event(kEvent).has_value());
  const auto remote = cloud_->Play(kPlay);
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ((*remote)["football_event_guid"], kEvent);
  EXPECT_EQ((*remote)["title"], "Dive");
  ASSERT_EQ((*remote)["images"].size(), 1u);
  EXPECT_EQ((*remote)["images"][0]["guid"], kImage);
  ASSERT_EQ((*remote)["videos"].size(), 1u);
  EXPECT_EQ((*remote)["videos"][0]["guid"], kVideo);
  EXPECT_EQ(peers_->S3Object(kImageBucket, image_key), image_bytes);
  EXPECT_EQ(peers_->S3Object(kVideoBucket, video_key), video_bytes);

  // A patch of the synced play goes to the cloud first; the answer is kept.
  const HttpAnswer patched =
      Do("PATCH", std::string("/plays/") + kPlay,
         R"({"football_play":{"title":"Sweep","play_number":2}})", {"X-Request-Options: respond"});
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(Json::parse(patched.body)["football_play"]["title"], "Sweep");
  EXPECT_EQ((*cloud_->Play(kPlay))["title"], "Sweep");
  EXPECT_EQ(StoredPlay()["play_number"], 2);

  // The soft delete: still stored, marked deleted at the cloud and here,
  // and its media folders removed.
  const HttpAnswer deleted =
      Do("DELETE", std::string("/plays/") + kPlay, "", {"X-Request-Options: respond"});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(Json::parse(deleted.body)["football_play"]["deleted"], true);
  EXPECT_EQ((*cloud_->Play(kPlay))["deleted"], true);
  EXPECT_EQ(StoredPlay()["deleted"], true);
  EXPECT_TRUE(WaitFor(
      [&] { return !fs::exists(service_.root() + "/media/" + kTeamGuid + "/" + kPlay); }, 30s));
  EXPECT_EQ(
      Do("HEAD", std::string("/football_events/") + kEvent + "/plays").Header("x-total-count"),
      "0");
  const HttpAnswer after = Do("GET", std::string("/football_events/") + kEvent + "/plays");
  EXPECT_EQ(after.Header("x-total-count"), "1") << "deleted plays stay in the list";
}

// The program's own files are no client's: a capture of the running
// program, of a file beside it or of its pages and status scripts is
// refused and leaves each in place, and the service goes on; a staged file
// still moves.
TEST_F(CaptureProgramTest, ACaptureTakesNeitherTheProgramNorItsPages) {
  token_ = peers_->SignIn();
  ASSERT_FALSE(token_.empty());
  ASSERT_EQ(Do("POST", "/football_events",
               Json{{"guid", kEvent}, {"name", "Opener"}, {"event_type_id", 31}}.dump())
                .status,
            201);
  // A play of its own for each capture: one that took a file holds an
  // image for this camera.
  const auto new_play = [&](int number) {
    const std::string guid = "0b7d1c9e-2222-11ee-8000-0000000000" + std::to_string(10 + number);
    EXPECT_EQ(Do("POST", std::string("/football_events/") + kEvent + "/plays",
                 Json{{"football_play", {{"guid", guid}, {"play_number", number}}}}.dump())
                  .status,
              201);
    return guid;
  };
  const auto capture = [&](const std::string& play, const std::string& guid,
                           const std::string& path) {
    return Do("POST", "/football_plays/" + play + "/images",
              Json{{"football_play_image",
                    {{"guid", guid}, {"file_name", guid + ".jpg"}, {"file_path", path}}}}
                  .dump());
  };
  const std::string root = service_.root();
  // Another name of the program outside the root, on the root's file system.
  const std::string program_link = fs::path(root).parent_path().string() + "/linked-" +
                                   std::to_string(::getpid()) + "/program.jpg";
  const struct Remove {
    std::string folder;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } remove{fs::path(program_link).parent_path().string()};
  fs::create_directories(remove.folder);
  fs::create_hard_link(root + "/lorvanta_headless", program_link);
  const std::string script =
      fs::directory_iterator(root + "/system_status/scripts/darwin")->path().string();
  const struct {
    const char* name;
    std::string path;
  } kRefused[] = {
      {"the running program", root + "/lorvanta_headless"},
      {"another name of it", program_link},
      {"the program's output beside it", root + "/stderr.log"},
      {"a page", root + "/web/index.html"},
      {"a status script", script},
  };
  int number = 0;
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::is_regular_file(c.path)) << c.path;
    const uintmax_t size = fs::file_size(c.path);
    const std::string play = new_play(++number);
    const HttpAnswer refused = capture(play, "i-" + std::to_string(number), c.path);
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(refused.body,
              "The file belongs to the service's own folders and cannot be captured.\n");
    EXPECT_TRUE(fs::exists(c.path) && fs::file_size(c.path) == size) << "moved away";
    EXPECT_FALSE(fs::exists(root + "/media/" + kTeamGuid + "/" + play));
  }

  // The client's staged file moves as before, and the service still answers.
  const std::string staged = root + "/media/temp/shot.jpg";
  std::ofstream(staged, std::ios::binary) << "staged";
  const std::string play = new_play(++number);
  const HttpAnswer image = capture(play, kImage, staged);
  EXPECT_EQ(image.status, 201) << image.body;
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(Do("GET", "/plays/" + play).status, 200);
}

}  // namespace
