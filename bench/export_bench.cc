// The export of one event of 500 plays with a video of each of 2 angles
// (1 MB each, already present) into a fresh export folder, beside `cp -r`
// of the same media files; and the Hudl CSV rows encoded and written per
// second. Needs a database server: LV_BENCH_MONGODB_URI (or
// LV_TEST_MONGODB_URI).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "current_user/client_settings.h"
#include "db/db.h"
#include "logging/log.h"
#include "models/bson_form.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "services/download_service.h"
#include "services/export_service.h"
#include "services/hudl_csv.h"
#include "services/media/path_service.h"
#include "setup/environment/environment.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 500 plays times 2 angles gives 1,000 videos of 1 MiB, 1,000 MiB written before any timing
// starts.
constexpr int kPlays = 500;
// These ids match the Angle codes 81 and 82 in CodeTypes.
constexpr int kAngles[] = {81, 82};
constexpr size_t kVideoBytes = 1 << 20;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Team 1 is the team_id given to the event and to every play.
repos::db::RepoContext Context() {
  return repos::db::RepoContext{.current_revision = [] { return 1.0; },
                                .signed_in_team_id = [] { return int64_t{1}; }};
}

// The same set is stored in the database and built again for each CSV round; down_id 1 + n % 4
// always falls within the Down codes 1 to 4.
models::Code_Types CodeTypes() {
  models::Code_Type angle{.id = 9, .name = "Angle", .sport_id = 1, .codes = {}};
  angle.codes->push_back(
      {.id = 81, .name = "Sideline", .abbreviation = "SL", .code_type_id = 9, .order = 1});
  angle.codes->push_back(
      {.id = 82, .name = "End Zone", .abbreviation = "EZ", .code_type_id = 9, .order = 2});
  models::Code_Type down{.id = 1, .name = "Down", .sport_id = 1, .codes = {}};
  for (int i = 1; i <= 4; ++i) {
    down.codes->push_back({.id = i,
                           .name = std::to_string(i),
                           .abbreviation = std::to_string(i),
                           .code_type_id = 1,
                           .order = i});
  }
  return {angle, down};
}

// For n = 5 the guid is "bench-play-5", its down_id is 2, and its videos are "bench-play-5-v81"
// and "bench-play-5-v82", each with one rendition ending in "-r".
models::Play MakePlay(int n) {
  models::Play p;
  p.guid = "bench-play-" + std::to_string(n);
  p.football_event_guid = "bench-event";
  p.team_id = 1;
  p.play_number = n;
  p.down_id = 1 + n % 4;
  // The comma in the title and the line break in the notes are characters a CSV writer must quote.
  p.title = "Play, number " + std::to_string(n);
  p.notes = "first line\nsecond line";
  p.images.emplace();
  p.videos.emplace();
  for (int angle : kAngles) {
    models::Play_Video v;
    v.guid = p.guid + "-v" + std::to_string(angle);
    v.play_guid = p.guid;
    v.camera_id = 3;
    v.angle_id = angle;
    models::VideoRendition r;
    r.guid = v.guid + "-r";
    r.play_guid = p.guid;
    v.renditions_attributes.push_back(r);
    p.videos->push_back(v);
  }
  return p;
}

// Hands the export's download request to DownloadService within the same call.
class ImmediateDownload final : public services::EventDownloader {
 public:
  void DownloadEvent(std::string_view event_guid) override {
    services::DownloadService().DownloadEvent(std::string(event_guid));
  }
};

}  // namespace

int main() {
  const char* uri = std::getenv("LV_BENCH_MONGODB_URI");
  if (uri == nullptr) uri = std::getenv("LV_TEST_MONGODB_URI");
  if (uri == nullptr) {
    std::fprintf(stderr, "set LV_BENCH_MONGODB_URI to a mongodb:// address\n");
    return 2;
  }
  logging::SetLevel(logging::Level::kPanic);  // no hub: every push message is dropped
  // The database name is fixed, so plays, events and code types are deleted first so that each run
  // starts empty.
  if (!db::InitializeSession({.uri = uri, .database = "lorvanta_export_bench"}).ok()) return 1;
  db::DeleteAll("plays", {}).IgnoreError();
  db::DeleteAll("football_events", {}).IgnoreError();
  db::DeleteAll("code_types", {}).IgnoreError();

  char pattern[] = "/tmp/lv-export-bench.XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  ::setenv(setup::environment::kVideoPath, (root + "/media").c_str(), 1);
  ::setenv(setup::environment::kImagePath, (root + "/media").c_str(), 1);

  for (const auto& type : CodeTypes()) {
    db::Upsert("code_types", std::nullopt, models::ToDocument(type)).IgnoreError();
  }
  models::FootballEvent event;
  event.guid = "bench-event";
  event.name = "Bench";
  event.team_id = 1;
  if (!repos::db::EventsDb(Context()).SaveEvent(event).ok()) return 1;
  const std::string content(kVideoBytes, 'v');
  models::Plays plays;
  for (int n = 1; n <= kPlays; ++n) {
    models::Play p = MakePlay(n);
    // Each video's file is written at the local path PathService gives for it before the play is
    // saved.
    for (const auto& v : *p.videos) {
      std::ofstream(services::media::PathService().GetLocalVideoPathForPlay(v), std::ios::binary)
          << content;
    }
    if (!repos::db::PlaysDb(Context()).SavePlay(p).ok()) return 1;
    plays.push_back(p);
  }

  const services::ExportStoreDb store(Context());
  // "lanserver": the download fetches nothing and exports what is present.
  current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kLanServer);
  ImmediateDownload download;
  services::ExportService service(store, download, {.export_path = root + "/export", .now = {}});
  services::InstallExportHooks(service);
  fs::create_directories(root + "/export");
  // Only ExportEvent is timed; the export folder is made before the clock starts.
  auto start = Clock::now();
  service.ExportEvent("bench-event");
  const double export_seconds = Seconds(start);

  start = Clock::now();
  // The copy of the same media folder is the baseline printed beside the export time.
  const std::string cp = "cp -r '" + root + "/media' '" + root + "/copy'";
  if (std::system(cp.c_str()) != 0) return 1;
  const double cp_seconds = Seconds(start);

  // 20 rounds of 500 rows make 10,000 rows, each round building the records again and rewriting
  // the file; 10,000 rows in 0.5 s prints 20000 rows/s.
  constexpr int kRounds = 20;
  start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    const auto records = services::createExportRecordSet(services::kHudlFormat, plays, CodeTypes());
    if (!services::writeToCSVFile(root + "/rows.csv", records).ok()) return 1;
  }
  const double csv_seconds = Seconds(start);

  std::printf("export of %d plays x %zu angles (1 MB videos): %.3f s\n", kPlays, std::size(kAngles),
              export_seconds);
  std::printf("cp -r of the same files:                      %.3f s\n", cp_seconds);
  std::printf("CSV rows encoded and written:                 %.0f rows/s\n",
              kRounds * kPlays / csv_seconds);
  // Removal errors are ignored, and the database session is closed after the folder is removed.
  std::error_code ec;
  fs::remove_all(root, ec);
  db::CloseSession();
  return 0;
}
