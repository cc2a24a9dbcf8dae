// The LAN host intake benchmark's client side and set-up (bench/lan/run
// drives it):
//
//   lan_bench store ROOT
//     stores, in the service's database on LV_BENCH_MONGODB_URI, a
//     signed-in profile of team 40 in "lanserver" mode, and the event
//     "bench-event" with the play "bench-play" for the source video upload.
//   lan_bench upload FILE URL
//     sends FILE as a LAN client sends a source video to its host (the same
//     multipart uploader, header and form values) and prints the seconds
//     it took; the deployed certificate is read from config/cert.crt of
//     the working folder.
//   lan_bench records BASE N
//     posts the event "bench-event" and then N plays of it, each followed by one image and one
//     video record, to the LAN API at BASE over one kept TLS connection, as
//     the client's remote repositories send them; prints the seconds.
//   lan_bench dbwrites N
//     the database writes that intake causes, made straight with the plays
//     repository on LV_BENCH_MONGODB_URI (play insert, image and video
//     merges); prints the seconds.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/http_transport.h"
#include "config/config.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/db.h"
#include "file_uploader/file_uploader.h"
#include "models/plays.h"
#include "repos/db/plays_db.h"
#include "setup/environment/environment.h"

namespace {

using nlohmann::json;
constexpr int64_t kTeam = 40;
constexpr int64_t kCamera = 5;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool OpenDatabase() {
  const char* uri = std::getenv("LV_BENCH_MONGODB_URI");
  if (uri == nullptr) {
    std::fprintf(stderr, "LV_BENCH_MONGODB_URI is not set\n");
    return false;
  }
  return db::InitializeSession({uri, config::EnvSpecific().DBName}).ok();
}

int Store(const std::string& root) {
  ::setenv(setup::environment::kVideoPath, (root + "/" + config::Path().Video).c_str(), 1);
  if (!OpenDatabase()) return 1;
  current_user::testing::StoreProfile({});
  const json settings = {{"modes", {{"selected", "lanserver"}}}};
  if (!db::Upsert("users_settings", std::nullopt,
                  bsondoc::Document{{"team_id", kTeam}, {"settingsasstring", settings.dump()}})
           .ok()) {
    return 1;
  }
  current_user::LoadFromDb();
  models::Play play;
  play.guid = "bench-play";
  play.football_event_guid = "bench-event";
  play.team_id = kTeam;
  play.play_number = 1;
  return repos::db::PlaysDb().SavePlay(play).ok() ? 0 : 1;
}

int Upload(const std::string& file, const std::string& url) {
  file_uploader::Uploader uploader(file, url, /*self_signed_ssl=*/true);
  uploader.AddHeader("TeamId", std::to_string(kTeam));
  uploader.AddFormValue("team_guid", "team-guid");
  uploader.AddFormValue("camera_id", std::to_string(kCamera));
  const auto start = std::chrono::steady_clock::now();
  const apperrors::Status sent = uploader.Upload(201);
  const double seconds = SecondsSince(start);
  if (!sent.ok()) {
    std::fprintf(stderr, "upload failed: %s\n", sent.message().c_str());
    return 1;
  }
  std::printf("%.3f\n", seconds);
  return 0;
}

std::string Guid(const char* kind, int i) {
  return std::string("bench-") + kind + std::to_string(i);
}

// Where the client's record says the rendition's file is.
std::string RenditionPath(int i) {
  return "/videos/team-guid/" + Guid("play-", i) + "/5/" + Guid("rendition-", i) + ".mp4";
}

json ImageRecord(int i) {
  return {{"guid", Guid("image-", i)},
          {"play_guid", Guid("play-", i)},
          {"camera_id", kCamera},
          {"file_name", Guid("image-", i) + ".jpg"},
          {"width", 1920},
          {"height", 1080}};
}
json VideoRecord(int i) {
  return {{"guid", Guid("video-", i)},
          {"play_guid", Guid("play-", i)},
          {"camera_id", kCamera},
          {"length", 4000},
          {"renditions_attributes", json::array({json{{"guid", Guid("rendition-", i)},
                                                      {"play_guid", Guid("play-", i)},
                                                      {"bitrate", 8000},
                                                      {"width", 1920},
                                                      {"height", 1080},
                                                      {"size", 20000000},
                                                      {"file_path", RenditionPath(i)}}})}};
}

int Records(const std::string& base, int n) {
  api::TransportOptions options;
  options.certificate = api::ServerCertificate::kDeployedLanCertificate;
  options.keep_connections = true;
  options.overall_timeout = std::chrono::seconds(30);
  const api::HttpTransport transport(options);
  auto post = [&](const std::string& path, const json& body) {
    api::HttpRequest request;
    request.method = "POST";
    request.url = base + path;
    request.headers = {{"TeamId", std::to_string(kTeam)}, {"Content-Type", "application/json"}};
    request.body = body.dump();
    auto answer = transport.Do(request);
    if (!answer.ok() || answer->status != 201) {
      std::fprintf(stderr, "POST %s: %s\n", path.c_str(),
                   answer.ok() ? (std::to_string(answer->status) + " " + answer->body).c_str()
                               : answer.status().message().c_str());
      return false;
    }
    return true;
  };
  if (!post("/lan/teams/" + std::to_string(kTeam) + "/football_events",
            {{"football_event",
              {{"guid", "bench-event"},
               {"name", "Bench game"},
               {"event_type_id", 1},
               {"date", "2024-09-06T19:00:00Z"}}}})) {
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string play = Guid("play-", i);
    if (!post("/lan/football_events/bench-event/plays",
              {{"football_play", {{"guid", play}, {"play_number", i + 1}, {"title", "Dive"}}}}) ||
        !post("/lan/football_plays/" + play + "/images", {{"image", ImageRecord(i)}}) ||
        !post("/lan/football_plays/" + play + "/videos",
              {{"football_play_video", VideoRecord(i)}})) {
      return 1;
    }
  }
  std::printf("%.3f\n", SecondsSince(start));
  return 0;
}

int DbWrites(int n) {
  if (!OpenDatabase()) return 1;
  const repos::db::PlaysDb plays;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    models::Play play;
    play.guid = Guid("play-", i);
    play.football_event_guid = "bench-event";
    play.team_id = kTeam;
    play.play_number = i + 1;
    play.title = "Dive";
    models::Play_Image image;
    image.guid = Guid("image-", i);
    image.play_guid = play.guid;
    image.camera_id = kCamera;
    image.filename = image.guid + ".jpg";
    image.width = 1920;
    image.height = 1080;
    models::Play_Video video;
    video.guid = Guid("video-", i);
    video.play_guid = play.guid;
    video.camera_id = kCamera;
    video.length = 4000;
    models::VideoRendition rendition;
    rendition.guid = Guid("rendition-", i);
    rendition.play_guid = play.guid;
    rendition.file_path = RenditionPath(i);
    video.renditions_attributes.push_back(rendition);
    if (!plays.SavePlay(play).ok() || !plays.SavePlayImage(image).ok() ||
        !plays.SavePlayVideo(video).ok()) {
      std::fprintf(stderr, "database write %d failed\n", i);
      return 1;
    }
  }
  std::printf("%.3f\n", SecondsSince(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "store") return Store(args[1]);
  if (args.size() == 3 && args[0] == "upload") return Upload(args[1], args[2]);
  if (args.size() == 3 && args[0] == "records") return Records(args[1], std::stoi(args[2]));
  if (args.size() == 2 && args[0] == "dbwrites") return DbWrites(std::stoi(args[1]));
  std::fprintf(stderr,
               "usage: lan_bench store ROOT | upload FILE URL | records BASE N | dbwrites N\n");
  return 2;
}
