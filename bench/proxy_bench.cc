// The media proxy benchmark's set-up (bench/proxy/run drives it):
//
//   proxy_bench store ROOT [PLAYS]
//     stores, in the service's own database on LV_BENCH_MONGODB_URI, a
//     signed-in profile and one play of its team with an image
//     ("bench-image") and a video whose first rendition is "bench-video";
//     with PLAYS (default 1), PLAYS - 1 more plays of the same event go in
//     first, each with an image and a video of its own, so that the play
//     looked for is the last of the event's PLAYS; prints the local paths of
//     the two files as the service in ROOT will look for them (image
//     first), for the script to write.
//   proxy_bench reads SECONDS THREADS
//     the route's own store read of "bench-image" (the play found by its
//     image, its team compared), with nothing of HTTP around it: THREADS
//     threads for SECONDS on LV_BENCH_MONGODB_URI; prints the reads per
//     second and this process's CPU per read (us), for the script to set
//     beside the database server's.
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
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

// A play of the bench's event, its image and its video's first rendition
// named after `name`.
models::Play BenchPlay(const std::string& name, const std::string& image_guid,
                       const std::string& rendition_guid, int64_t number) {
  models::Play play;
  play.guid = name + "-play";
  play.football_event_guid = "bench-event";
  play.team_id = current_user::GetProfile()->team_id;
  play.play_number = number;
  models::Play_Image image;
  image.guid = image_guid;
  image.play_guid = play.guid;
  image.camera_id = 5;
  play.images = std::vector<models::Play_Image>{image};
  models::Play_Video video;
  video.guid = name + "-video-record";
  video.play_guid = play.guid;
  video.camera_id = 5;
  models::VideoRendition rendition;
  rendition.guid = rendition_guid;
  rendition.play_guid = play.guid;
  video.renditions_attributes.push_back(rendition);
  play.videos = std::vector<models::Play_Video>{video};
  return play;
}

int Store(const std::string& root, int plays) {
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

  const repos::db::PlaysDb store;
  for (int i = 1; i < plays; ++i) {
    const std::string name = "other-" + std::to_string(i);
    models::Play other = BenchPlay(name, name + "-image", name + "-video", i);
    if (!store.SavePlay(other).ok()) return 1;
  }
  models::Play play = BenchPlay("bench", "bench-image", "bench-video", plays);
  const models::Play_Image& image = play.images->front();
  const models::Play_Video& video = play.videos->front();
  if (!store.SavePlay(play).ok()) return 1;

  const services::media::PathService paths;
  std::printf("%s\n%s\n", paths.GetLocalImagePathForPlay(image).c_str(),
              paths.GetLocalVideoPathForPlay(video).c_str());
  return 0;
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int Reads(int seconds, int threads) {
  const char* uri = std::getenv("LV_BENCH_MONGODB_URI");
  if (uri == nullptr) {
    std::fprintf(stderr, "LV_BENCH_MONGODB_URI is not set\n");
    return 2;
  }
  if (!db::InitializeSession({uri, config::EnvSpecific().DBName}).ok()) return 1;
  current_user::LoadFromDb();
  const int64_t team = current_user::GetProfile()->team_id;
  const repos::db::PlaysDb store;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::atomic<int64_t> failed{0};
  const double cpu_before = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < threads; ++i) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto play = store.GetPlayWithImage("bench-image");
        if (!play.ok() || play->team_id != team) failed.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop.store(true);
  for (std::thread& t : readers) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_before;
  if (failed.load() > 0 || reads.load() == 0) {
    std::fprintf(stderr, "%lld of %lld reads failed\n", static_cast<long long>(failed.load()),
                 static_cast<long long>(reads.load()));
    return 1;
  }
  std::printf("%lld %.0f %.1f\n", static_cast<long long>(reads.load()), reads.load() / elapsed,
              cpu * 1e6 / static_cast<double>(reads.load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 2 || args.size() == 3) && args[0] == "store") {
    const int plays = args.size() == 3 ? std::atoi(args[2].c_str()) : 1;
    if (plays >= 1) return Store(args[1], plays);
  }
  if (args.size() == 3 && args[0] == "reads") {
    const int seconds = std::atoi(args[1].c_str());
    const int threads = std::atoi(args[2].c_str());
    if (seconds >= 1 && threads >= 1) return Reads(seconds, threads);
  }
  std::fprintf(stderr, "usage: proxy_bench store ROOT [PLAYS] | reads SECONDS THREADS\n");
  return 2;
}
