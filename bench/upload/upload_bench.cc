// Upload of 20 plays, each a 200 kB image and a 20 MB video, through the
// play upload pipeline to moto's S3 server, beside curl --aws-sigv4 putting
// the same files to the same peer in the same run (two curl processes side
// by side, one for the images and one for the videos, as the pipeline's
// image and video lanes run), with puts alone and with a head before each
// put, the requests the service makes; three rounds of the three, each
// figure their median. And this process's resident memory, idle and at its
// peak during the pipeline's first round, which should stay near idle plus
// transfer buffers rather than grow by the video sizes.
// The cloud service's part (event, play and media records) is answered in
// process, storing what its answers would, for a signed-in user. The rounds
// run the pipeline with the pacing of its stages off, so that the time
// measured is the transfers' and the pipeline's own work; a last run is
// paced as shipped, every remote call of a stage lasting its minimum,
// beside the least time that pacing allows for this load.
// Needs LV_BENCH_MONGODB_URI (a throw-away database server) and
// LV_TEST_MOTO_SERVER; bench/upload/run sets both.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bsondoc/value.h"
#include "concurrency/mutex.h"
#include "concurrency/owned_thread.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "db/db.h"
#include "logging/log.h"
#include "models/settings.h"
#include "queues/upload_manager.h"
#include "repos/api/events/events_api.h"
#include "repos/api/online_status.h"
#include "repos/api/plays/plays_api.h"
#include "repos/db/app_settings_db.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "services/aws_service.h"
#include "services/media/path_service.h"
#include "services/testing/s3_peer.h"

extern char** environ;

namespace {

constexpr int kPlays = 20;
constexpr int kRounds = 3;
constexpr size_t kImageBytes = 200 * 1000;
constexpr size_t kVideoBytes = 20 * 1000 * 1000;
constexpr char kImages[] = "lv-bench-images";
constexpr char kVideos[] = "lv-bench-videos";
constexpr char kEvent[] = "bench-event";
constexpr int64_t kCamera = 5;
constexpr int64_t kTeam = 40;
constexpr char kTeamGuid[] = "bench-team";
constexpr auto kBound = std::chrono::minutes(10);
// The SHA-256 of an empty body, which a head is signed with.
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "upload_bench: %s\n", why.c_str());
  std::exit(1);
}

// A /proc/self/status field in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
int64_t StatusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(std::string(field) + ":", 0) == 0) {
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// The machine's 1-minute load average, as /proc/loadavg gives it; "?"
// when unreadable.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  if (!(in >> first)) return "?";
  return first;
}

// Starts the peak (VmHWM) afresh from the current RSS; false when the
// kernel does not offer it.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The highest VmRSS seen every few milliseconds while it lives (a check on
// VmHWM, and the figure when the peak cannot be reset).
class RssSampler {
 public:
  RssSampler()
      : thread_([this] { Run(); },
                [this] {
                  concurrency::MutexLock lock(mu_);
                  stop_ = true;
                  cv_.SignalAll();
                }) {}
  int64_t Stop() EXCLUDES(mu_) {
    thread_.Stop();
    concurrency::MutexLock lock(mu_);
    return max_kib_;
  }

 private:
  void Run() EXCLUDES(mu_) {
    for (;;) {
      const int64_t kib = StatusKiB("VmRSS");
      concurrency::MutexLock lock(mu_);
      max_kib_ = std::max(max_kib_, kib);
      if (stop_) return;
      cv_.WaitFor(mu_, std::chrono::milliseconds(5));
      if (stop_) return;
    }
  }

  concurrency::Mutex mu_;
  concurrency::CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  int64_t max_kib_ GUARDED_BY(mu_) = 0;
  concurrency::OwnedThread thread_;  // last: started once the rest is set
};

// The cloud service's side, in process: events and plays are accepted,
// media records are stored as synced, as the real answers make them; the
// run is over once every image and video record came.
class LocalCloud final : public repos::api::events::RemoteEventsRepository,
                         public repos::api::plays::RemotePlaysRepository {
 public:
  apperrors::Status GetEvent(std::string_view) const override { return apperrors::Status::Ok(); }
  apperrors::Status PostEvent(const models::FootballEvent&) const override {
    return apperrors::Status::Ok();
  }
  apperrors::Status PostEventForPlay(const models::Play&) const override {
    return apperrors::Status::Ok();
  }
  apperrors::Status GetPlay(std::string_view) const override { return apperrors::Status::Ok(); }
  apperrors::Status PostPlay(models::Play&) const override { return apperrors::Status::Ok(); }
  apperrors::Status PostPlayImage(models::Play_Image& image) const override {
    image.synced = true;
    return Count(repos::db::PlaysDb().SavePlayImage(image));
  }
  apperrors::Status PostPlayVideo(const models::Play_Video& video) const override {
    models::Play_Video synced = video;
    synced.synced = true;
    return Count(repos::db::PlaysDb().SavePlayVideo(synced));
  }

  // Waits (bounded) until `n` media records came; false on time-out.
  bool AwaitRecords(int n) const EXCLUDES(mu_) {
    const auto give_up = std::chrono::steady_clock::now() + kBound;
    concurrency::MutexLock lock(mu_);
    while (records_ < n) {
      if (!cv_.WaitUntil(mu_, give_up) && std::chrono::steady_clock::now() >= give_up) {
        return records_ >= n;
      }
    }
    return true;
  }

 private:
  apperrors::Status Count(apperrors::Status saved) const EXCLUDES(mu_) {
    if (!saved.ok()) Fail("storing a media record: " + saved.message());
    concurrency::MutexLock lock(mu_);
    ++records_;
    cv_.SignalAll();
    return saved;
  }

  mutable concurrency::Mutex mu_;
  mutable concurrency::CondVar cv_;
  mutable int records_ GUARDED_BY(mu_) = 0;
};

void WriteRandomFile(const std::string& path, size_t bytes, std::mt19937_64& rng) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> chunk(64 * 1024 / sizeof(uint64_t));
  size_t left = bytes;
  while (left > 0) {
    for (uint64_t& w : chunk) w = rng();
    const size_t n = std::min(left, chunk.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  out.close();
  if (!out) Fail("cannot write " + path);
}

struct Upload {
  std::string local_path;
  std::string bucket;
  std::string key;
  std::string content_type;
};

// One curl process per list at the same time, each sending its files one
// after another; with `head_first` each put comes after a head of the same
// key, as the service asks S3 whether an object is there before it sends
// it. Returns the seconds until both ended.
double RunCurl(const services::testing::S3Peer& s3, const std::vector<std::vector<Upload>>& lists,
               const std::string& work, const std::string& prefix, bool head_first) {
  std::vector<std::string> configs;
  for (size_t i = 0; i < lists.size(); ++i) {
    const std::string config = work + "/curl-" + std::to_string(i) + ".conf";
    std::ofstream out(config);
    bool first = true;
    auto request = [&](const Upload& u, bool head) {
      // Each request its own options, all in one process.
      if (!first) out << "next\n";
      first = false;
      out << "silent\nshow-error\n";
      out << "aws-sigv4 = \"aws:amz:us-east-1:s3\"\n";
      out << "user = \"" << s3.access_key_id() << ":" << s3.secret_access_key() << "\"\n";
      if (head) {
        // A missing object is the answer expected here, not a failure.
        out << "head\n";
        out << "header = \"x-amz-content-sha256: " << kEmptySha256 << "\"\n";
      } else {
        // As the service sends them: the body unhashed, the type of the bucket.
        out << "fail\n";
        out << "header = \"x-amz-content-sha256: UNSIGNED-PAYLOAD\"\n";
        out << "header = \"Content-Type: " << u.content_type << "\"\n";
        out << "upload-file = \"" << u.local_path << "\"\n";
      }
      out << "url = \"" << s3.endpoint() << "/" << u.bucket << "/" << prefix << "/" << u.key
          << "\"\n";
      out << "output = \"/dev/null\"\n";
    };
    for (const Upload& u : lists[i]) {
      if (head_first) request(u, true);
      request(u, false);
    }
    out.close();
    if (!out) Fail("cannot write " + config);
    configs.push_back(config);
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (const std::string& config : configs) {
    std::string arg0 = "curl", arg1 = "--config";
    std::string arg2 = config;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) Fail("cannot run curl");
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Fail("curl failed");
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// "3.31 3.02 3.40": the figures in run order.
std::string Joined(const std::vector<double>& values) {
  std::string out;
  char figure[32];
  for (const double v : values) {
    std::snprintf(figure, sizeof(figure), "%s%.2f", out.empty() ? "" : " ", v);
    out += figure;
  }
  return out;
}

struct Media {
  std::vector<Upload> images;
  std::vector<Upload> videos;
};

std::string PlayGuid(const std::string& prefix, int i) { return prefix + "-" + std::to_string(i); }

// Stores `count` plays `prefix`-0, -1, ... of the event, each with one
// image and one video on disk: random bytes, or with `same` links to its
// files.
Media StorePlays(const std::string& prefix, int count, std::mt19937_64& rng, const Media* same) {
  const services::media::PathService paths;
  Media media;
  for (int i = 0; i < count; ++i) {
    models::Play p;
    p.guid = PlayGuid(prefix, i);
    p.football_event_guid = kEvent;
    p.team_id = kTeam;
    models::Play_Image img;
    img.guid = p.guid + "-img";
    img.play_guid = p.guid;
    img.camera_id = kCamera;
    models::Play_Video v;
    v.guid = p.guid + "-vid";
    v.play_guid = p.guid;
    v.camera_id = kCamera;
    models::VideoRendition r;
    r.guid = p.guid + "-rend";
    r.play_guid = p.guid;
    v.renditions_attributes = {r};
    p.images = std::vector<models::Play_Image>{img};
    p.videos = std::vector<models::Play_Video>{v};
    media.images.push_back({paths.GetLocalImagePathForPlay(img), kImages,
                            paths.BuildS3PathForPlay(p.guid, kCamera, img.guid, ".jpg"),
                            "image/jpg"});
    media.videos.push_back({paths.GetLocalVideoPathForPlay(v), kVideos,
                            paths.BuildS3PathForPlay(p.guid, kCamera, r.guid, ".mp4"),
                            "video/mp4"});
    if (same == nullptr) {
      WriteRandomFile(media.images.back().local_path, kImageBytes, rng);
      WriteRandomFile(media.videos.back().local_path, kVideoBytes, rng);
    } else {
      std::error_code ec;
      std::filesystem::create_hard_link(same->images[i].local_path, media.images.back().local_path,
                                        ec);
      if (!ec) {
        std::filesystem::create_hard_link(same->videos[i].local_path,
                                          media.videos.back().local_path, ec);
      }
      if (ec) Fail("cannot link the files of " + p.guid + ": " + ec.message());
    }
    if (!repos::db::PlaysDb().SavePlay(p).ok()) Fail("cannot store a play");
  }
  return media;
}

struct Memory {
  int64_t idle_kib = 0;
  int64_t peak_kib = 0;
  bool peak_reset = false;
};

// Uploads `count` plays `prefix`-0, -1, ... through a pipeline of its own
// whose stages keep these minimum durations, with the resident memory when
// `memory` is given; returns the seconds until every media record came.
double RunPipeline(const services::AwsService& aws, const std::string& prefix, int count,
                   std::chrono::milliseconds min_api_wait, std::chrono::milliseconds min_file_wait,
                   Memory* memory) {
  const LocalCloud local_cloud;
  queues::UploadPipelineOptions options = queues::DefaultUploadPipelineOptions();
  options.stages.events_api = &local_cloud;
  options.stages.plays_api = &local_cloud;
  options.stages.aws = &aws;
  options.stages.min_api_wait = min_api_wait;
  options.stages.min_file_wait = min_file_wait;
  options.push_pending = [](int64_t) {};
  queues::UploadPipeline pipeline(std::move(options));

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::optional<RssSampler> sampler;
  if (memory != nullptr) {
    memory->idle_kib = StatusKiB("VmRSS");
    memory->peak_reset = ResetPeak();
    sampler.emplace();
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) pipeline.AddToUploadQueue(PlayGuid(prefix, i));
  if (!local_cloud.AwaitRecords(2 * count)) Fail("the pipeline did not finish in time");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (memory != nullptr) {
    const int64_t sampled_kib = sampler->Stop();
    memory->peak_kib = memory->peak_reset ? std::max(StatusKiB("VmHWM"), sampled_kib) : sampled_kib;
  }
  pipeline.Stop();
  return seconds;
}

}  // namespace

int main() {
  const std::string load_start = LoadAverage();
  const char* uri = std::getenv("LV_BENCH_MONGODB_URI");
  if (uri == nullptr) Fail("LV_BENCH_MONGODB_URI is not set");
  logging::SetLevel(logging::Level::kError);
  if (apperrors::Status s =
          ::db::InitializeSession({uri, "lorvanta_upload_bench_" + std::to_string(::getpid())});
      !s.ok()) {
    Fail("database: " + s.message());
  }

  char work_template[] = "/tmp/lorvanta-upload-bench.XXXXXX";
  if (::mkdtemp(work_template) == nullptr) Fail("cannot make a work folder");
  const std::string work = work_template;
  ::setenv("ENV_IMAGEPATH", (work + "/media").c_str(), 1);
  ::setenv("ENV_VIDEOPATH", (work + "/media").c_str(), 1);

  const services::testing::S3Peer s3({kImages, kVideos});
  if (!s3.ok()) Fail("S3 peer: " + s3.error());

  // The profile's storage credentials: the peer's key.
  services::AwsCredentials creds;
  creds.credentials.s3_credentials = {
      s3.access_key_id(), s3.secret_access_key(), "", "", kImages, kVideos};
  if (!repos::db::AppSettingsDb()
           .SetAppSetting(std::string(models::kS3CredentialsSetting),
                          services::EncodeAwsCredentials(creds))
           .ok()) {
    Fail("cannot store the credentials");
  }
  // Signed in, as uploads always are: a session user, the team and its
  // camera. Without a session the profile would be read afresh from the
  // database at every use, which the service never does.
  {
    using bsondoc::Document;
    const std::pair<const char*, Document> docs[] = {
        {"sessions",
         Document{
             {"email", "bench@example.com"}, {"apitoken", "bench-token"}, {"userid", int64_t{7}}}},
        {"team_users", Document{{"id", int64_t{70}},
                                {"user_id", int64_t{7}},
                                {"team_id", kTeam},
                                {"role_id", int64_t{3}}}},
        {"teams", Document{{"id", kTeam}, {"guid", kTeamGuid}}},
        {"sessions_cameras", Document{{"id", kCamera}, {"team_id", kTeam}}},
    };
    for (const auto& [collection, doc] : docs) {
      if (!::db::Upsert(collection, std::nullopt, doc).ok()) {
        Fail(std::string("cannot store the profile's ") + collection);
      }
    }
  }
  current_user::LoadFromDb();
  if (current_user::GetProfile()->user.email.empty()) Fail("the profile has no session");
  current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kCloud);

  repos::api::SetOnlinePushSender([](bool) {});
  repos::api::InitOnlineStatusManager();
  repos::api::OnlineStatus().UpdateOnlineStatus(true);
  for (int i = 0; i < 1000 && !repos::api::OnlineStatus().IsOnline(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!repos::api::OnlineStatus().IsOnline()) Fail("the online status stays offline");

  // The event (with a cloud id) and the plays, their files on disk.
  models::FootballEvent event;
  event.guid = kEvent;
  event.id = 1;
  event.name = "Bench";
  event.team_id = kTeam;
  if (!repos::db::DefaultEventsDb().SaveEvent(event).ok()) Fail("cannot store the event");
  std::mt19937_64 rng(13);
  StorePlays("warm-play", 1, rng, nullptr);
  const Media media = StorePlays("bench-play-0", kPlays, rng, nullptr);
  for (int r = 1; r < kRounds; ++r)
    StorePlays("bench-play-" + std::to_string(r), kPlays, rng, &media);
  StorePlays("paced-play", kPlays, rng, &media);
  const double total_bytes = static_cast<double>(kPlays) * (kImageBytes + kVideoBytes);

  const services::AwsService aws(services::AwsServiceOptions{.s3_endpoint = s3.endpoint()});
  // One play first, untimed, so that neither side pays the first requests
  // of the peer and of the database server.
  RunPipeline(aws, "warm-play", 1, std::chrono::milliseconds(0), std::chrono::milliseconds(0),
              nullptr);

  // --- rounds of the pipeline with its stages unpaced, then curl with the
  // same files to the same peer, puts alone and a head before each put: a
  // slow or a fast phase of the shared machine falls on all three.
  Memory memory;
  std::vector<double> service_s, curl_s, curl_head_s;
  for (int r = 0; r < kRounds; ++r) {
    const std::string round = std::to_string(r);
    service_s.push_back(RunPipeline(aws, "bench-play-" + round, kPlays,
                                    std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                    r == 0 ? &memory : nullptr));
    if (r == 0) {
      // Every object arrived whole (the first and the last play read back).
      for (const std::vector<Upload>* list : {&media.images, &media.videos}) {
        for (const Upload* u : {&list->front(), &list->back()}) {
          std::ifstream in(u->local_path, std::ios::binary);
          const std::string local(std::istreambuf_iterator<char>(in), {});
          if (s3.GetObject(u->bucket, u->key) != local) Fail("S3 holds another " + u->key);
        }
      }
    }
    curl_s.push_back(RunCurl(s3, {media.images, media.videos}, work, "reference-" + round, false));
    curl_head_s.push_back(
        RunCurl(s3, {media.images, media.videos}, work, "reference-head-" + round, true));
  }

  // --- the pipeline as shipped: every remote call of a stage lasts its
  // minimum. Even with transfers that took no time the lanes could not
  // beat the first play's event and play calls, then one media stage per
  // play on each media lane, each lasting the longer of its upload's
  // minimum and its record call's (which follows the upload).
  const queues::UploadStageDeps shipped = queues::DefaultUploadStageDeps();
  const double paced_s =
      RunPipeline(aws, "paced-play", kPlays, shipped.min_api_wait, shipped.min_file_wait, nullptr);
  const std::chrono::milliseconds least_paced =
      2 * shipped.min_api_wait + kPlays * std::max(shipped.min_api_wait, shipped.min_file_wait);
  const double least_paced_s = std::chrono::duration<double>(least_paced).count();

  auto mbps = [&](double seconds) { return total_bytes / seconds / 1e6; };
  std::printf("\nupload of %d plays (a %zu kB image and a %zu MB video each, %.0f MB) to moto S3\n",
              kPlays, kImageBytes / 1000, kVideoBytes / 1000000, total_bytes / 1e6);
  const double service_m = Median(service_s);
  const double curl_m = Median(curl_s);
  const double curl_head_m = Median(curl_head_s);
  std::printf("%-36s %12s %12s %10s\n", "", "service", "curl", "ratio");
  std::printf("%-36s %12.2f %12.2f %10.2f\n", "time (s), median of the rounds", service_m, curl_m,
              service_m / curl_m);
  std::printf("%-36s %12.1f %12.1f %10.2f\n", "throughput (MB/s)", mbps(service_m), mbps(curl_m),
              mbps(service_m) / mbps(curl_m));
  std::printf("%-36s %12s %12.2f %10.2f   (the service's requests)\n",
              "time, curl head then put (s)", "", curl_head_m, service_m / curl_head_m);
  std::printf("rounds (s), in run order: service %s; curl %s; curl head then put %s\n",
              Joined(service_s).c_str(), Joined(curl_s).c_str(), Joined(curl_head_s).c_str());
  std::printf("%-36s %12.2f %12s %10s   (%.1f MB/s; %lld ms a remote call of a stage)\n",
              "time, paced as shipped (s)", paced_s, "", "", mbps(paced_s),
              static_cast<long long>(shipped.min_api_wait.count()));
  std::printf("%-36s %12.2f %12s %10s   (%.1f MB/s with no time for the transfers)\n",
              "least time the pacing allows (s)", least_paced_s, "", "", mbps(least_paced_s));
  std::printf("%-36s %12lld\n", "idle resident memory (KiB)",
              static_cast<long long>(memory.idle_kib));
  std::printf("%-36s %12lld   (%s)\n", "peak resident memory in run (KiB)",
              static_cast<long long>(memory.peak_kib),
              memory.peak_reset ? "VmHWM" : "sampled every 5 ms");
  std::printf("%-36s %12lld   (one video: %zu KiB)\n", "growth over idle (KiB)",
              static_cast<long long>(memory.peak_kib - memory.idle_kib), kVideoBytes / 1024);
  std::printf("%-36s %12s   (1-minute average, at the start and at the end)\n", "machine load",
              (load_start + " / " + LoadAverage()).c_str());
  std::printf(
      "(ratio = service / curl: below 1 is better for time, above 1 for MB/s;\n"
      " the first rows leave out the stages' pacing, which the program keeps)\n");

  repos::api::StopOnlineStatusManager();
  ::db::CloseSession();
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return 0;
}
