// The media download benchmarks (bench/download/run drives them):
//
//   download_bench serve ROOT
//     the delivery server on loopback serving ROOT; prints its port, serves
//     until its input closes.
//   download_bench fetch URL LOCAL
//     one DownloadItem of URL into LOCAL in this process; prints the bytes,
//     seconds, MB/s and the process's peak resident memory.
//   download_bench event BASE_URL ROOT URL_LIST
//     an event of 500 plays with 2 videos each (files written under ROOT,
//     the folder the delivery server at BASE_URL serves; downloaded into
//     ROOT-media) refreshed from a fake cloud, queued and downloaded
//     through the "videoQueue", the monitor passing every 250 ms until the
//     final totals; prints files per second and the monitor pass times, and
//     writes the videos' addresses to URL_LIST for the reference client.
//     Needs a database server: LV_BENCH_MONGODB_URI.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api/current_user_state.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/db.h"
#include "db/testing/server.h"
#include "helpers/progress.h"
#include "logging/log.h"
#include "models/downloads.h"
#include "queues/priority/download_item.h"
#include "queues/priority/priority_queue_manager.h"
#include "queues/priority/testing/delivery_server.h"
#include "queues/priority/testing/push_recorder.h"
#include "repos/api/online_status.h"
#include "repos/api/testing/fake_remote.h"
#include "repos/db/events_db.h"
#include "services/download_service.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The event has 500 plays of 2 videos each, so 1,000 files of 256 KiB (262,144 bytes) are written
// and downloaded, 262,144,000 bytes in all.
constexpr int kPlays = 500;
constexpr int kVideosPerPlay = 2;
constexpr size_t kVideoBytes = 256 * 1024;
// The saved event and every fake cloud play carry the same id and guid, which is what ties the
// plays to the event that DownloadEvent is given.
constexpr int64_t kEventId = 501;
constexpr char kEvent[] = "bench-event";
// The monitor loop waits up to this long for the final push after each pass, so a pass starts
// every pass time plus at most 250 ms.
constexpr auto kMonitorTick = std::chrono::milliseconds(250);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ru_maxrss is the process's peak resident set so far, in kilobytes on Linux, not its current
// size.
long PeakRssKb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Both Fetch and Event call this before any download starts, with the update made after the
// manager is initialized.
void GoOnline() {
  repos::api::InitOnlineStatusManager();
  repos::api::OnlineStatus().UpdateOnlineStatus(true);
  repos::api::testing::DrainOnlineStatus();
}

// A port of 0 means the server did not start, and the exit code is 1; std::endl flushes the port
// so the driver can read it at once.
int Serve(const std::string& root) {
  queues::priority::testing::DeliveryServer server(root);
  if (server.port() == 0) return 1;
  std::cout << server.port() << std::endl;
  std::string line;
  // Input lines are read and dropped only to block until end of input; the server stops when it
  // goes out of scope on return.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int Fetch(const std::string& url, const std::string& local) {
  // At warning level the normal output stays the single result line.
  logging::SetLevel(logging::Level::kWarning);
  helpers::StartProgressListener();
  GoOnline();
  current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kCloud);
  models::Download d;
  d.remote = url;
  d.local = local;
  d.identifier.event_guid = "bench";
  d.identifier.video_rendition_guid = "bench-rendition";
  d.identifier.filepath = local;
  queues::priority::DownloadItem item(d);
  // Only process() is timed, not the setup of the item or the online state.
  const auto start = Clock::now();
  const apperrors::Status s = item.process();
  const double seconds = Seconds(Clock::now() - start);
  if (!s.ok()) {
    std::fprintf(stderr, "download failed: %s\n", s.message().c_str());
    return 1;
  }
  // The size is taken from the written file; MB/s uses decimal megabytes, so 100,000,000 bytes in
  // 2.0 s prints 50.
  const uintmax_t bytes = fs::file_size(local);
  std::printf("%ju %.3f %.0f %ld\n", bytes, seconds, bytes / seconds / 1e6, PeakRssKb());
  return 0;
}

// Play 7, video 1 gives "team-guid/p7/4/p7-r1.mp4"; the folder 3 + video matches the camera_id
// given to that video below.
std::string Relative(int play, int video) {
  const std::string p = "p" + std::to_string(play);
  return "team-guid/" + p + "/" + std::to_string(3 + video) + "/" + p + "-r" +
         std::to_string(video) + ".mp4";
}

// A missing URI returns 2, the same as a usage error; each later set-up failure returns 1.
int Event(const std::string& base_url, const std::string& root, const std::string& url_list) {
  const char* uri = std::getenv("LV_BENCH_MONGODB_URI");
  if (uri == nullptr) {
    std::fprintf(stderr, "LV_BENCH_MONGODB_URI is not set\n");
    return 2;
  }
  logging::SetLevel(logging::Level::kWarning);
  repos::api::testing::FakeRemote cloud(repos::api::testing::FakeRemote::Kind::kCloud);
  ::setenv("LORVANTA_API_URL", (cloud.base_url() + "/").c_str(), 1);
  ::setenv("LORVANTA_VIDEO_CDN", (base_url + "/").c_str(), 1);
  // Videos, images and the root folder all go to ROOT-media, so one remove_all at the end clears
  // every download.
  const std::string media = root + "-media";
  ::setenv("ENV_VIDEOPATH", media.c_str(), 1);
  ::setenv("ENV_IMAGEPATH", media.c_str(), 1);
  ::setenv("ENV_ROOTDIR", media.c_str(), 1);
  // A fresh database per run keeps plays from an earlier run out of this one; it is dropped once
  // the loop ends.
  const std::string database = db::testing::FreshDatabaseName("download_bench");
  if (!db::InitializeSession({uri, database}).ok()) return 1;
  // The third argument requests a unique index on the plays' guid.
  db::CreateIndex("plays", {"guid"}, true);
  current_user::testing::StoreProfile({});
  current_user::LoadFromDb();
  api::UseCurrentUserState();
  current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kCloud);
  GoOnline();
  helpers::StartProgressListener();
  // Angle codes 5 and 17 are the angle_id values given to video 0 and video 1 of each play.
  bsondoc::Array codes;
  codes.Append(bsondoc::Value(
      bsondoc::Document{{"id", int64_t{5}}, {"name", "Sideline"}, {"order", int64_t{1}}}));
  codes.Append(bsondoc::Value(
      bsondoc::Document{{"id", int64_t{17}}, {"name", "Endzone"}, {"order", int64_t{2}}}));
  if (!db::Upsert(
           "code_types", std::nullopt,
           bsondoc::Document{
               {"id", int64_t{9}}, {"name", "Angle"}, {"sport_id", int64_t{1}}, {"codes", codes}})
           .ok()) {
    return 1;
  }
  models::FootballEvent event;
  event.guid = kEvent;
  event.id = kEventId;
  event.name = "Bench";
  event.team_id = 40;
  event.synced = true;
  // The event is stored already synced, with the id that each play's football_event_id names.
  if (!repos::db::EventsDb().SaveEvent(event).ok()) return 1;

  // Each video adds two lines, its url and an output of /dev/null, so the reference client fetches
  // the same 1,000 addresses and keeps nothing.
  std::ofstream urls(url_list);
  const std::string bytes(kVideoBytes, 'v');
  for (int p = 0; p < kPlays; ++p) {
    repos::api::testing::Json videos = repos::api::testing::Json::array();
    for (int v = 0; v < kVideosPerPlay; ++v) {
      const std::string rel = Relative(p, v);
      fs::create_directories(fs::path(root + "/" + rel).parent_path());
      std::ofstream(root + "/" + rel, std::ios::binary) << bytes;
      urls << "url = \"" << base_url << "/" << rel << "\"\noutput = \"/dev/null\"\n";
      const std::string rendition = "p" + std::to_string(p) + "-r" + std::to_string(v);
      videos.push_back({{"guid", rendition + "-video"},
                        {"camera_id", 3 + v},
                        {"angle_id", v == 0 ? 5 : 17},
                        {"renditions_attributes",
                         repos::api::testing::Json::array(
                             {{{"guid", rendition}, {"file_path", "/bucket/" + rel}}})}});
    }
    cloud.PutPlay({{"guid", "p" + std::to_string(p)},
                   {"football_event_id", kEventId},
                   {"football_event_guid", kEvent},
                   {"team_id", 40},
                   {"play_number", p + 1},
                   {"videos", videos}});
  }
  urls.close();

  // The recorder is created before DownloadEvent, so it is in place for the pushes that follow.
  queues::priority::testing::PushRecorder pushes;
  const auto start = Clock::now();
  services::DownloadService().DownloadEvent(kEvent);
  // Seconds(queued - start) is the time DownloadEvent takes to return, printed apart from the
  // total.
  const auto queued = Clock::now();
  std::vector<double> pass_ms;
  bool ended = false;
  const auto give_up = start + std::chrono::minutes(10);
  // Each round runs one monitor pass, records its time in milliseconds, then waits up to one tick
  // for a non-partial "download" push whose info is an object; the loop ends on that push or 10
  // minutes after start.
  while (!ended && Clock::now() < give_up) {
    const auto pass_start = Clock::now();
    services::DownloadService().MonitorDownloadAndExportEventStatus();
    pass_ms.push_back(Seconds(Clock::now() - pass_start) * 1000);
    ended = pushes.WaitFor(
        "download",
        [](const queues::priority::testing::Pushed& m) { return !m.partial && m.info.is_object(); },
        kMonitorTick);
  }
  // Clean-up comes before the result checks, so the database and media are removed on failure as
  // well as on success.
  const auto end = Clock::now();
  db::testing::DropDatabase(uri, database);
  std::error_code ignored;
  fs::remove_all(media, ignored);
  if (!ended) {
    std::fprintf(stderr, "the event's download did not end\n");
    return 1;
  }
  // Any final push with an error, or with a Downloaded count other than 1,000, fails the run.
  const int files = kPlays * kVideosPerPlay;
  for (const auto& m : pushes.Of("download")) {
    if (!m.partial && m.info.is_object() && (m.error || m.info.value("Downloaded", 0) != files)) {
      std::fprintf(stderr, "the event ended with %s\n", m.info.dump().c_str());
      return 1;
    }
  }
  // When this line is reached at least one pass ran, since ended can only be true after one, so
  // sorted is not empty; for an even count sorted[size / 2] is the upper middle value.
  std::vector<double> sorted = pass_ms;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double ms : pass_ms) sum += ms;
  // The fields are files, seconds to queue, total seconds, files per second, passes, and the mean,
  // median and slowest pass in ms; for example 1,000 files in 8 s gives 125.0.
  std::printf("%d %.3f %.3f %.1f %zu %.2f %.2f %.2f\n", files, Seconds(queued - start),
              Seconds(end - start), files / Seconds(end - start), pass_ms.size(),
              sum / pass_ms.size(), sorted[sorted.size() / 2], sorted.back());
  queues::priority::PriorityQueueManager::StopAll();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each mode needs its exact argument count; any other call prints the usage and exits with 2.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return Serve(argv[2]);
  if (mode == "fetch" && argc == 4) return Fetch(argv[2], argv[3]);
  if (mode == "event" && argc == 5) return Event(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: %s serve ROOT | fetch URL LOCAL | event BASE_URL ROOT URL_LIST\n",
               argv[0]);
  return 2;
}
