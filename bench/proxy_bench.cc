// The media proxy benchmark's set-up (bench/proxy/run drives it):
//
//   proxy_bench store ROOT
//     stores, in the service's own database on LV_BENCH_MONGODB_URI, a
//     signed-in profile and one play of its team with an image
//     ("bench-image") and a video whose first rendition is "bench-video";
//     prints the local paths of the two files as the service in ROOT will
//     look for them (image first), for the script to write.
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/db.h"
#include "models/plays.h"
#include "repos/db/plays_db.h"
#include "services/media/path_service.h"
#include "setup/environment/environment.h"

namespace {

int Store(const std::string& root) {
  const char* uri = std::getenv("LV_BENCH_MONGODB_URI");
  if (uri == nullptr) {
    std::fprintf(stderr, "LV_BENCH_MONGODB_URI is not set\n");
    return 2;
  }
  // The media folders as the service started in ROOT sets them.
  ::setenv(setup::environment::kImagePath, (root + "/" + config::Path().Image).c_str(), 1);
  ::setenv(setup::environment::kVideoPath, (root + "/" + config::Path().Video).c_str(), 1);
  if (!db::InitializeSession({uri, config::EnvSpecific().DBName}).ok()) return 1;
  current_user::testing::StoreProfile({});
  current_user::LoadFromDb();

  models::Play play;
  play.guid = "bench-play";
  play.football_event_guid = "bench-event";
  play.team_id = current_user::GetProfile()->team_id;
  play.play_number = 1;
  models::Play_Image image;
  image.guid = "bench-image";
  image.play_guid = play.guid;
  image.camera_id = 5;
  play.images = std::vector<models::Play_Image>{image};
  models::Play_Video video;
  video.guid = "bench-video-record";
  video.play_guid = play.guid;
  video.camera_id = 5;
  models::VideoRendition rendition;
  rendition.guid = "bench-video";
  rendition.play_guid = play.guid;
  video.renditions_attributes.push_back(rendition);
  play.videos = std::vector<models::Play_Video>{video};
  if (!repos::db::PlaysDb().SavePlay(play).ok()) return 1;

  const services::media::PathService paths;
  std::printf("%s\n%s\n", paths.GetLocalImagePathForPlay(image).c_str(),
              paths.GetLocalVideoPathForPlay(video).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "store") return Store(args[1]);
  std::fprintf(stderr, "usage: proxy_bench store ROOT\n");
  return 2;
}
