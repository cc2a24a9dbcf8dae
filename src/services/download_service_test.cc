// The event video download and its monitor against the real database, the
// fake cloud service and LAN host with the event's plays, the delivery
// server for the cloud's video addresses and a desktop client on the push
// channel. The monitor's passes are run by the test, one at a time. The
// play lists and offline media of PlayService, which start these
// downloads and notices, are tested here too.
#include "services/download_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/current_user_state.h"
#include "concurrency/mutex.h"
#include "concurrency/testing/fake_clock.h"
#include "concurrency/testing/waits.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/db.h"
#include "helpers/downloads.h"
#include "helpers/progress.h"
#include "queues/priority/download_item.h"
#include "queues/priority/priority_queue_manager.h"
#include "queues/priority/testing/delivery_server.h"
#include "queues/priority/testing/push_recorder.h"
#include "repos/api/events/events_api.h"
#include "repos/api/online_status.h"
#include "repos/api/plays/plays_api.h"
#include "repos/api/testing/remote_test.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "repos/db/testing/fail_on_nth_call.h"
#include "services/angles.h"
#include "services/event_service.h"
#include "services/export_service.h"
#include "services/play_service.h"
#include "services/play_tasks.h"

namespace services {
namespace {

namespace fs = std::filesystem;
using current_user::ApplicationMode;
using queues::priority::PriorityQueueManager;
using queues::priority::testing::DeliveryServer;
using queues::priority::testing::Pushed;
using queues::priority::testing::PushRecorder;
using repos::api::testing::cloud;
using repos::api::testing::Json;

constexpr char kVideoQueue[] = "videoQueue";
constexpr int64_t kEventId = 501;
constexpr int64_t kProfileTeam = 40;  // the stored profile's team
constexpr char kTeamGuid[] = "team-guid";

// The delivery server of the cloud's video addresses, one for the program
// (the configured address is read once), serving a folder of its own.
DeliveryServer* delivery = nullptr;
std::string* delivery_root = nullptr;

class DeliveryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    delivery_root = new std::string(::testing::TempDir() + "lv-download-delivery-" +
                                    std::to_string(::getpid()));
    fs::create_directories(*delivery_root);
    delivery = new DeliveryServer(*delivery_root);
    ::setenv("LORVANTA_VIDEO_CDN", (delivery->base_url() + "/").c_str(), 1);
  }
  void TearDown() override {
    delete delivery;
    delivery = nullptr;
    std::error_code ignored;
    fs::remove_all(*delivery_root, ignored);
    delete delivery_root;
    delivery_root = nullptr;
  }
};

const auto* const kCloud =
    ::testing::AddGlobalTestEnvironment(new repos::api::testing::CloudEnvironment);
const auto* const kDelivery = ::testing::AddGlobalTestEnvironment(new DeliveryEnvironment);

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  EXPECT_FALSE(out.fail()) << "could not write the test file " << path;
}

// A video of a play as the remote party lists it, and where it lands.
struct RemoteVideo {
  std::string play_guid;
  int64_t angle_id = 0;
  int64_t camera_id = 0;
  std::string rendition_guid;

  // The rendition's file path as the cloud stores it (bucket first).
  std::string FilePath() const {
    return "/bucket/" + std::string(kTeamGuid) + "/" + play_guid + "/" + std::to_string(camera_id) +
           "/" + rendition_guid + ".mp4";
  }
  // The path below the media folder and the delivery server's root.
  std::string Relative() const {
    return std::string(kTeamGuid) + "/" + play_guid + "/" + std::to_string(camera_id) + "/" +
           rendition_guid + ".mp4";
  }
  std::string Bytes() const { return "video of " + rendition_guid; }
  Json ToJson() const {
    return Json{{"guid", rendition_guid + "-video"},
                {"camera_id", camera_id},
                {"angle_id", angle_id},
                {"renditions_attributes",
                 Json::array({Json{{"guid", rendition_guid}, {"file_path", FilePath()}}})}};
  }
};

// The export's calls, recorded; `exporting` says which event is exported.
class RecordingExport final : public ExportHooks {
 public:
  explicit RecordingExport(std::string exporting) : exporting_(std::move(exporting)) {}

  bool isEventExporting(const std::string& event_guid) override { return event_guid == exporting_; }
  apperrors::Status exportVideo(const models::DownloadIdentifier& identifier,
                                const models::FootballEvent&) override EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    exported_.push_back(identifier.filepath);
    return apperrors::Status::Ok();
  }
  void completeExport(const std::string& event_guid, int64_t total, int64_t downloaded) override
      EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    completed_.emplace_back(event_guid, total, downloaded);
  }

  std::vector<std::tuple<std::string, int64_t, int64_t>> completed() EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    return completed_;
  }
  std::vector<std::string> exported() EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    return exported_;
  }

 private:
  const std::string exporting_;
  concurrency::Mutex mu_;
  std::vector<std::tuple<std::string, int64_t, int64_t>> completed_ GUARDED_BY(mu_);
  std::vector<std::string> exported_ GUARDED_BY(mu_);
};

// The stored plays, with one read of an event's active plays held at a
// gate once armed: a monitor pass then stops after it has taken the
// registered events and found nothing of them waiting, before it counts
// the files present.
class HeldPlays final : public repos::db::PlaysRepository {
 public:
  explicit HeldPlays(const repos::db::PlaysRepository& real) : real_(real) {}

  void Arm() { armed_.store(true); }
  // True once the held read has begun (false after the bound).
  bool AwaitHeld() { return held_.AwaitAtLeast(1); }
  void Release() { gate_.Open(); }

  apperrors::Result<models::Plays> GetPlaysForSelector(
      const bsondoc::Document& selector) const override {
    if (armed_.exchange(false)) {
      held_.Add();
      gate_.Pass();
    }
    return real_.GetPlaysForSelector(selector);
  }
  apperrors::Result<models::Plays> GetPlaysForEvent(std::string_view event_guid,
                                                    int64_t revision) const override {
    return real_.GetPlaysForEvent(event_guid, revision);
  }
  apperrors::Result<models::Play> GetPlay(std::string_view play_guid) const override {
    return real_.GetPlay(play_guid);
  }
  apperrors::Result<models::Play> GetPlayFromImageGuid(std::string_view guid) const override {
    return real_.GetPlayFromImageGuid(guid);
  }
  apperrors::Result<models::Play> GetPlayFromVideoRenditionGuid(
      std::string_view guid) const override {
    return real_.GetPlayFromVideoRenditionGuid(guid);
  }
  apperrors::Result<models::Play> GetPlayWithImage(std::string_view guid) const override {
    return real_.GetPlayWithImage(guid);
  }
  apperrors::Result<models::Play> GetPlayWithVideo(std::string_view guid) const override {
    return real_.GetPlayWithVideo(guid);
  }
  apperrors::Result<models::Play> GetPlayFromImageCameraId(std::string_view play_guid,
                                                           int64_t camera_id) const override {
    return real_.GetPlayFromImageCameraId(play_guid, camera_id);
  }
  apperrors::Result<models::Play> GetPlayFromVideoCameraId(std::string_view play_guid,
                                                           int64_t camera_id) const override {
    return real_.GetPlayFromVideoCameraId(play_guid, camera_id);
  }
  apperrors::Status SavePlay(models::Play& play) const override { return real_.SavePlay(play); }
  apperrors::Status SavePlayImage(const models::Play_Image& image) const override {
    return real_.SavePlayImage(image);
  }
  apperrors::Status SavePlayVideo(const models::Play_Video& video) const override {
    return real_.SavePlayVideo(video);
  }
  apperrors::Status StampPlay(std::string_view play_guid) const override {
    return real_.StampPlay(play_guid);
  }

 private:
  const repos::db::PlaysRepository& real_;
  mutable std::atomic<bool> armed_{false};
  mutable concurrency::testing::Counter held_;
  mutable concurrency::testing::Gate gate_;
};

class DownloadServiceTest : public repos::api::testing::RemoteRepoTest {
 protected:
  void SetUp() override {
    RemoteRepoTest::SetUp();
    if (HasFatalFailure()) return;
    ready_ = true;
    repos::api::plays::ResetPlaysCursors();
    repos::api::events::ResetEventsCursor();
    testing::ResetSortedAngles();
    testing::ResetDownloadState();
    current_user::testing::StoreProfile({});
    current_user::LoadFromDb();
    ::api::UseCurrentUserState();
    UseMode("cloud");
    media_ = cert_dir_->path() + "/media";
    root_ = cert_dir_->path() + "/root";
    fs::create_directories(root_);
    ::setenv("ENV_VIDEOPATH", media_.c_str(), 1);
    ::setenv("ENV_IMAGEPATH", media_.c_str(), 1);
    ::setenv("ENV_ROOTDIR", root_.c_str(), 1);
    helpers::StartProgressListener();
    // A fresh queue whose retries wait for the test's clock.
    PriorityQueueManager::Initialize(kVideoQueue, 5000, 2, std::chrono::seconds(3), clock_);
    pushes_ = std::make_unique<PushRecorder>();
  }
  void TearDown() override {
    if (ready_) {
      PriorityQueueManager::DeleteForEvent(kVideoQueue, "");
      PriorityQueueManager::Initialize(kVideoQueue, 5000, 2, std::chrono::seconds(3)).Stop();
      pushes_.reset();
      testing::ResetDownloadState();
      testing::ResetSortedAngles();
      queues::priority::testing::ResetDownloadTransport();
      current_user::internal::ResetForTesting();
      current_user::ResetProfile();
    }
    RemoteRepoTest::TearDown();
  }

  void UseMode(const std::string& mode) {
    current_user::ClientSettingsService().SetServerMode(
        R"({"modes":{"selected":")" + mode + R"("},"serverIp":"127.0.0.1","serverPort":")" +
        std::to_string(lan_->port()) + R"("})");
  }

  // The "Angle" code type: {id, name, order} per code.
  void StoreAngles(const std::vector<std::tuple<int64_t, std::string, int64_t>>& codes) {
    bsondoc::Array list;
    for (const auto& [id, name, order] : codes) {
      list.Append(bsondoc::Value(bsondoc::Document{{"id", id}, {"name", name}, {"order", order}}));
    }
    ASSERT_TRUE(
        ::db::Upsert(
            "code_types", std::nullopt,
            bsondoc::Document{
                {"id", int64_t{9}}, {"name", "Angle"}, {"sport_id", int64_t{1}}, {"codes", list}})
            .ok());
  }

  // The event stored here (with its cloud id) and held by both parties.
  void StoreEvent(const std::string& guid, int64_t id) {
    models::FootballEvent e;
    e.guid = guid;
    e.id = id;
    e.name = "Game";
    e.team_id = kProfileTeam;
    e.synced = true;
    ASSERT_TRUE(repos::db::EventsDb().SaveEvent(e).ok());
  }

  // A play of the event held by the remote party of the mode, with its
  // videos' files on the delivery server (cloud) or the LAN host.
  void PutPlay(const std::string& event_guid, int64_t event_id, const std::string& guid,
               int64_t play_number, const std::vector<RemoteVideo>& videos) {
    Json list = Json::array();
    for (const RemoteVideo& v : videos) {
      list.push_back(v.ToJson());
      WriteFile(*delivery_root + "/" + v.Relative(), v.Bytes());
      lan_->PutSourceVideo(guid, v.rendition_guid, v.Bytes());
    }
    const Json play{{"guid", guid},
                    {"football_event_id", event_id},
                    {"football_event_guid", event_guid},
                    {"team_id", kProfileTeam},
                    {"play_number", play_number},
                    {"videos", list}};
    cloud->PutPlay(play);
    lan_->PutPlay(play);
  }

  std::string Local(const RemoteVideo& v) const { return media_ + "/" + v.Relative(); }

  // Runs monitor passes until the final totals of the event went out.
  bool MonitorUntilFinal(const std::string& event_guid) {
    return repos::socket::testing::WaitUntil(
        [&] {
          DownloadService().MonitorDownloadAndExportEventStatus();
          return FinalTotals(event_guid).has_value();
        },
        std::chrono::seconds(30));
  }

  // The event's "download" totals messages.
  std::vector<Pushed> Totals(const std::string& event_guid) {
    std::vector<Pushed> out;
    for (const Pushed& p : pushes_->Of("download")) {
      if (p.info.is_object() && p.info.value("EventGuid", "") == event_guid) out.push_back(p);
    }
    return out;
  }
  std::optional<Pushed> FinalTotals(const std::string& event_guid) {
    for (const Pushed& p : Totals(event_guid)) {
      if (!p.partial) return p;
    }
    return std::nullopt;
  }
  // Waits for the event's final totals without running the monitor.
  std::optional<Pushed> AwaitFinalTotals(const std::string& event_guid) {
    pushes_->WaitFor("download", [&](const Pushed& p) {
      return p.info.is_object() && p.info.value("EventGuid", "") == event_guid && !p.partial;
    });
    return FinalTotals(event_guid);
  }
  static bool Is(const Pushed& p, int64_t total, int64_t downloaded, bool partial, bool error) {
    return p.info.value("Total", int64_t{-1}) == total &&
           p.info.value("Downloaded", int64_t{-1}) == downloaded && p.message.empty() &&
           p.partial == partial && p.error == error;
  }

  // The paths the delivery server was asked for since `from`.
  std::vector<std::string> DeliveredSince(size_t from) {
    std::vector<std::string> out;
    const auto requests = delivery->Requests();
    for (size_t i = from; i < requests.size(); ++i) out.push_back(requests[i].path);
    return out;
  }

  concurrency::testing::FakeClock clock_;
  std::string media_;
  std::string root_;
  std::unique_ptr<PushRecorder> pushes_;
  bool ready_ = false;
};

TEST_F(DownloadServiceTest, AnglesAreListedByOrderAndFilledOnce) {
  PopulateSortedAngles();
  EXPECT_TRUE(SortedAngles().empty());  // no code type: read again next time
  StoreAngles({{17, "A17", 3}, {5, "A5", 1}, {8, "A8", 2}, {40, "A40", 9}});
  PopulateSortedAngles();
  const auto angles = SortedAngles();
  ASSERT_EQ(4u, angles.size());
  EXPECT_EQ(5, angles[0].id);
  EXPECT_EQ(8, angles[1].id);
  EXPECT_EQ(17, angles[2].id);
  EXPECT_EQ(0, angles[3].id);  // order 9 is outside 1..4: an empty place
  StoreAngles({{17, "A17", 1}});
  PopulateSortedAngles();
  EXPECT_EQ(5, SortedAngles()[0].id);  // kept until the process starts again
}

TEST_F(DownloadServiceTest, PermissionTestReadsTheProfile) {
  current_user::ResetProfile();
  EXPECT_EQ(40, getTeamID());
  EXPECT_TRUE(PermissionService().HasPermission(101));
  EXPECT_TRUE(PermissionService().HasPermission(104));
  EXPECT_FALSE(PermissionService().HasPermission(100));
}

TEST_F(DownloadServiceTest, HostModeQueuesNothing) {
  UseMode("lanserver");
  DownloadService().DownloadEvent("event-1");
  EXPECT_TRUE(pushes_->WaitFor("download", [](const Pushed& p) {
    return p.message == "Cannot download plays in Host mode" && p.error && p.info.is_null();
  }));
  EXPECT_EQ(0, PriorityQueueManager::CountForEvent(kVideoQueue, "event-1"));
}

TEST_F(DownloadServiceTest, OfflineCloudSaysItCannotConnect) {
  SetOnline(false);
  DownloadService().DownloadEvent("event-1");
  EXPECT_TRUE(pushes_->WaitFor("download", [](const Pushed& p) {
    return p.message == "Checking for new plays on Cloud" && p.partial;
  }));
  EXPECT_TRUE(pushes_->WaitFor("download", [](const Pushed& p) {
    return p.message == "Cannot connect to Cloud" && p.error && p.info.is_null();
  }));
  EXPECT_TRUE(cloud->Requests().empty());
}

// Each mode fetches the event's plays from its party and the videos from
// its address, angle 5 before angle 17 (the list's order), the empty place
// of the list matching no video; the partial totals count what is present,
// the final ones carry the Error flag for the video never queued.
TEST_F(DownloadServiceTest, VideosArriveAngleByAngleFromTheModesAddressWithTheirTotals) {
  struct Case {
    const char* mode;
    const char* name;
  };
  int64_t event_id = kEventId;
  for (const Case c : {Case{"cloud", "Cloud"}, Case{"lanclient", "Host 127.0.0.1"}}) {
    SCOPED_TRACE(c.mode);
    ++event_id;
    const std::string event = std::string("ev-") + c.mode;
    const std::string p = std::string("p-") + c.mode;
    testing::ResetDownloadState();
    testing::ResetSortedAngles();
    UseMode(c.mode);
    // Place 2 stays empty (id 0); angle 17 replaces angle 8 at place 3.
    StoreAngles({{8, "Wide", 3}, {5, "Sideline", 1}, {17, "Endzone", 3}});
    StoreEvent(event, event_id);
    const RemoteVideo at17{p, 17, 3, p + "-r17"};
    const RemoteVideo at5{p, 5, 4, p + "-r5"};
    const RemoteVideo at0{p, 0, 6, p + "-r0"};  // no angle: never queued
    const RemoteVideo present{p, 5, 7, p + "-r5b"};
    PutPlay(event, event_id, p, 1, {at17, at5, at0, present});
    WriteFile(Local(present), present.Bytes());  // already here
    const size_t delivered_before = delivery->Requests().size();
    lan_->ClearRequests();

    PriorityQueueManager::Pause(kVideoQueue);
    DownloadService().DownloadEvent(event);
    EXPECT_TRUE(pushes_->WaitFor("download", [&](const Pushed& m) {
      return m.message == std::string("Checking for new plays on ") + c.name && !m.partial &&
             !m.error;
    }));
    EXPECT_EQ(3, PriorityQueueManager::CountForEvent(kVideoQueue, event));
    // While the queue waits: the present one counts, Partial true.
    DownloadService().MonitorDownloadAndExportEventStatus();
    EXPECT_TRUE(pushes_->WaitFor("download", [&](const Pushed& m) {
      return m.info.is_object() && m.info.value("EventGuid", "") == event &&
             Is(m, 4, 1, true, false);
    }));
    EXPECT_FALSE(FinalTotals(event).has_value());
    PriorityQueueManager::Resume(kVideoQueue);

    ASSERT_TRUE(MonitorUntilFinal(event));
    EXPECT_TRUE(Is(*FinalTotals(event), 4, 3, false, true));
    EXPECT_EQ(at5.Bytes(), Slurp(Local(at5)));
    EXPECT_EQ(at17.Bytes(), Slurp(Local(at17)));
    EXPECT_FALSE(fs::exists(Local(at0)));

    std::vector<std::string> fetched;
    if (std::string(c.mode) == "cloud") {
      fetched = DeliveredSince(delivered_before);
      EXPECT_EQ((std::vector<std::string>{"/" + at5.Relative(), "/" + at17.Relative()}), fetched);
    } else {
      EXPECT_EQ(delivered_before, delivery->Requests().size());
      for (const auto& r : lan_->Requests()) {
        if (r.path.find("/source_videos/") == std::string::npos) continue;
        fetched.push_back(r.path);
        EXPECT_EQ(std::to_string(kProfileTeam), r.Header("TeamId"));
      }
      const std::string base = "/lan/football_plays/" + p + "/source_videos/";
      EXPECT_EQ((std::vector<std::string>{base + at5.rendition_guid, base + at17.rendition_guid}),
                fetched);
    }
    // The end forgot the event: another pass sends nothing more.
    const size_t sent = Totals(event).size();
    DownloadService().MonitorDownloadAndExportEventStatus();
    EXPECT_EQ(sent, Totals(event).size());
  }
}

// The automatic download of another event's play registers beside a
// running download; when the first event ends, the second keeps its
// waiting item and ends later with its own totals.
TEST_F(DownloadServiceTest, TwoEventsEachEndWithTheirOwnTotals) {
  StoreAngles({{5, "Sideline", 1}});
  StoreEvent("ev-1", kEventId);
  StoreEvent("ev-2", kEventId + 1);
  const RemoteVideo a{"p-a", 5, 3, "p-a-r"};
  const RemoteVideo b{"p-b", 5, 3, "p-b-r"};
  const RemoteVideo c{"p-c", 5, 3, "p-c-r"};
  PutPlay("ev-1", kEventId, "p-a", 1, {a});
  PutPlay("ev-1", kEventId, "p-b", 2, {b});
  PutPlay("ev-2", kEventId + 1, "p-c", 1, {c});

  DownloadService().DownloadEvent("ev-1");
  ASSERT_TRUE(repos::socket::testing::WaitUntil([&] {
    return fs::exists(Local(a)) && fs::exists(Local(b)) &&
           PriorityQueueManager::CountForEvent(kVideoQueue, "ev-1") == 0;
  }));
  // ev-2's play, as the play service queues it, waits while ev-1 ends.
  ASSERT_TRUE(repos::api::plays::PlaysApi().GetPlaysForEvent("ev-2").ok());
  auto stored = repos::db::PlaysDb().GetPlay("p-c");
  ASSERT_TRUE(stored.ok());
  PriorityQueueManager::Pause(kVideoQueue);
  DownloadService().downloadVideoForPlay(*stored);
  ASSERT_EQ(1, PriorityQueueManager::CountForEvent(kVideoQueue, "ev-2"));

  ASSERT_TRUE(MonitorUntilFinal("ev-1"));
  EXPECT_TRUE(Is(*FinalTotals("ev-1"), 2, 2, false, false));
  PriorityQueueManager::Resume(kVideoQueue);
  ASSERT_TRUE(MonitorUntilFinal("ev-2"));
  EXPECT_TRUE(Is(*FinalTotals("ev-2"), 1, 1, false, false));
  EXPECT_EQ(c.Bytes(), Slurp(Local(c)));
  int finals = 0;
  for (const Pushed& m : Totals("ev-1")) finals += m.partial ? 0 : 1;
  EXPECT_EQ(1, finals);
}

// Nothing registered: the final totals go out at once (no monitor pass),
// counting the video present even though it was not queued, and an export
// of the event is completed once, with what is present (each present video
// handed to it, as a monitor pass would, once or more).
TEST_F(DownloadServiceTest, NothingRegisteredEndsAtOnceAndCompletesTheExport) {
  struct Case {
    const char* label;
    bool angles;          // the Angle code type is stored
    int64_t video_angle;  // the play's one video; 0: the play has none
    int64_t total;
  };
  const Case cases[] = {
      {"no video", true, 0, 0},
      {"unknown angle", true, 99, 1},
      {"empty angle list", false, 5, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string event = "ev-none-" + std::to_string(n);
    const std::string p = "p-none-" + std::to_string(n++);
    testing::ResetDownloadState();
    testing::ResetSortedAngles();
    ASSERT_TRUE(::db::DeleteAll("code_types", bsondoc::Document{}).ok());
    if (c.angles) StoreAngles({{5, "Sideline", 1}});
    auto exporter = std::make_shared<RecordingExport>(event);
    SetExportHooks(exporter);
    StoreEvent(event, kEventId + n);
    std::vector<RemoteVideo> videos;
    if (c.video_angle != 0) videos.push_back(RemoteVideo{p, c.video_angle, 3, p + "-r"});
    PutPlay(event, kEventId + n, p, 1, videos);
    if (!videos.empty()) WriteFile(Local(videos[0]), "here");

    DownloadService().DownloadEvent(event);
    const auto final_totals = AwaitFinalTotals(event);
    ASSERT_TRUE(final_totals.has_value());
    EXPECT_TRUE(Is(*final_totals, c.total, c.total, false, false));
    using Completed = std::tuple<std::string, int64_t, int64_t>;
    EXPECT_EQ((std::vector<Completed>{{event, c.total, c.total}}), exporter->completed());
    const std::vector<std::string> exported = exporter->exported();
    EXPECT_EQ(videos.empty() ? std::set<std::string>{} : std::set<std::string>{Local(videos[0])},
              std::set<std::string>(exported.begin(), exported.end()));
    EXPECT_EQ(0, PriorityQueueManager::CountForEvent(kVideoQueue, event));
  }
}

// A failed read of the stored plays is reported and queues nothing; the
// user's next start reads them and fetches the videos.
TEST_F(DownloadServiceTest, AFailedReadOfTheStoredPlaysIsReportedAndTheNextStartFetches) {
  StoreAngles({{5, "Sideline", 1}});
  StoreEvent("ev-1", kEventId);
  const RemoteVideo a{"p-a", 5, 3, "p-a-r"};
  PutPlay("ev-1", kEventId, "p-a", 1, {a});
  const repos::db::PlaysDb real;
  const repos::testing::FailOnNthCall<repos::db::PlaysRepository> plays(real, {.nth = 1});
  const DownloadService service(plays);

  service.DownloadEvent("ev-1");
  EXPECT_TRUE(pushes_->WaitFor("download", [](const Pushed& p) {
    return p.message == "Some plays could not be downloaded from Cloud" && p.error && !p.partial &&
           p.info.is_null();
  }));
  EXPECT_EQ(1, plays.failures());
  EXPECT_EQ(0, PriorityQueueManager::CountForEvent(kVideoQueue, "ev-1"));
  EXPECT_NE(std::string::npos, TakeLog().find("DB GetPlaysForEvent injected failure"));
  service.MonitorDownloadAndExportEventStatus();  // nothing registered: no totals
  EXPECT_FALSE(fs::exists(Local(a)));

  service.DownloadEvent("ev-1");
  ASSERT_TRUE(MonitorUntilFinal("ev-1"));
  EXPECT_TRUE(Is(*FinalTotals("ev-1"), 1, 1, false, false));
  EXPECT_EQ(a.Bytes(), Slurp(Local(a)));
  EXPECT_EQ(1, plays.failures());
}

// A monitor that runs all the time (the timed queue does not wait for a
// download start) may end an event whose videos are all present while the
// start still copies them to autoExport: the event gets one final message.
TEST_F(DownloadServiceTest, AFastMonitorAndTheStartSendOneFinalMessage) {
  fs::create_directories(root_ + "/autoExport");
  StoreAngles({{5, "Sideline", 1}});
  constexpr int kRounds = 4;
  constexpr int kPlays = 40;
  for (int round = 0; round < kRounds; ++round) {
    const std::string event = "ev-fast-" + std::to_string(round);
    const int64_t event_id = kEventId + 100 + round;
    StoreEvent(event, event_id);
    for (int i = 1; i <= kPlays; ++i) {
      const std::string p = event + "-p" + std::to_string(i);
      const RemoteVideo v{p, 5, 3, p + "-r"};
      PutPlay(event, event_id, p, i, {v});
      WriteFile(Local(v), std::string(256 * 1024, 'v'));  // already here
    }
  }
  std::atomic<bool> stop{false};
  std::thread monitor([&] {
    while (!stop.load()) DownloadService().MonitorDownloadAndExportEventStatus();
  });
  for (int round = 0; round < kRounds; ++round) {
    const std::string event = "ev-fast-" + std::to_string(round);
    SCOPED_TRACE(event);
    DownloadService().DownloadEvent(event);
    const auto final_totals = AwaitFinalTotals(event);
    // Passes go on for a while: none may send another final message.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(final_totals.has_value());
    EXPECT_TRUE(Is(*final_totals, kPlays, kPlays, false, false));
    int finals = 0;
    for (const Pushed& m : Totals(event)) finals += m.partial ? 0 : 1;
    EXPECT_EQ(1, finals);
  }
  stop.store(true);
  monitor.join();
}

// The event's last video fails once: the retry the queue gives it is tried
// before the event ends, which then ends with every video present.
TEST_F(DownloadServiceTest, ALastVideoThatFailsOnceIsRetriedBeforeTheFinalTotals) {
  StoreAngles({{5, "Sideline", 1}});
  StoreEvent("ev-retry", kEventId);
  const RemoteVideo v{"p-retry", 5, 3, "p-retry-r"};
  PutPlay("ev-retry", kEventId, "p-retry", 1, {v});
  const std::string served = *delivery_root + "/" + v.Relative();
  fs::remove(served);  // the first fetch finds nothing (404)

  DownloadService().DownloadEvent("ev-retry");
  ASSERT_TRUE(repos::socket::testing::WaitUntil([&] {
    for (const auto& r : delivery->Requests()) {
      if (r.path == "/" + v.Relative()) return true;
    }
    return false;
  }));
  // The failed run has ended once the count answers; it waits for a retry.
  for (int i = 0; i < 3; ++i) DownloadService().MonitorDownloadAndExportEventStatus();
  EXPECT_FALSE(FinalTotals("ev-retry").has_value());
  EXPECT_FALSE(fs::exists(Local(v)));

  WriteFile(served, v.Bytes());
  ASSERT_TRUE(clock_.AwaitSleeper().has_value());
  clock_.Advance(std::chrono::seconds(3));  // the retry tick
  ASSERT_TRUE(MonitorUntilFinal("ev-retry"));
  EXPECT_TRUE(Is(*FinalTotals("ev-retry"), 1, 1, false, false));
  EXPECT_EQ(v.Bytes(), Slurp(Local(v)));
}

// An event without stored plays ends its export with the 0/0 totals, so
// that no export is left marked.
TEST_F(DownloadServiceTest, AnEventWithoutPlaysEndsItsExport) {
  StoreEvent("ev-empty", kEventId);
  auto exporter = std::make_shared<RecordingExport>("ev-empty");
  SetExportHooks(exporter);
  DownloadService().DownloadEvent("ev-empty");
  const auto final_totals = AwaitFinalTotals("ev-empty");
  ASSERT_TRUE(final_totals.has_value());
  EXPECT_TRUE(Is(*final_totals, 0, 0, false, false));
  using Completed = std::tuple<std::string, int64_t, int64_t>;
  EXPECT_EQ((std::vector<Completed>{{"ev-empty", 0, 0}}), exporter->completed());
}

// The export of the process's kind: its download calls the download
// service, whose monitor passes (run by the test) hand over the videos.
class ServiceDownloader final : public EventDownloader {
 public:
  void DownloadEvent(std::string_view event_guid) override {
    DownloadService().DownloadEvent(std::string(event_guid));
  }
};

// The cloud holds a play this machine lacks, and the coach exports the
// event without listing its plays first: the download brings the play and
// its video, and the export holds it in its tree and its CSV file before
// it reports complete.
TEST_F(DownloadServiceTest, AnExportHoldsThePlaysItsDownloadBrings) {
  StoreAngles({{5, "Sideline", 1}});
  StoreEvent("ev-export", kEventId);
  const RemoteVideo known{"p-known", 5, 3, "p-known-r"};
  const RemoteVideo brought{"p-brought", 5, 3, "p-brought-r"};
  PutPlay("ev-export", kEventId, "p-known", 1, {known});
  ASSERT_TRUE(repos::api::plays::PlaysApi().GetPlaysForEvent("ev-export").ok());
  WriteFile(Local(known), known.Bytes());
  PutPlay("ev-export", kEventId, "p-brought", 2, {brought});

  const ExportStoreDb store;
  ServiceDownloader downloader;
  ExportOptions options;
  options.export_path = root_ + "/export";
  ExportService service(store, downloader, options);
  InstallExportHooks(service);
  service.ExportEvent("ev-export");
  ASSERT_TRUE(MonitorUntilFinal("ev-export"));
  ASSERT_TRUE(pushes_->WaitFor("export", [](const Pushed& p) { return !p.partial; }));
  const Pushed done = pushes_->Of("export").back();
  EXPECT_EQ("ev-export", done.info.value("EventGuid", ""));
  EXPECT_EQ(2, done.info.value("Total", int64_t{-1}));
  EXPECT_EQ(2, done.info.value("Downloaded", int64_t{-1}));
  EXPECT_FALSE(done.error);

  const std::string folder = root_ + "/export/00010101-000000-Game";
  EXPECT_EQ(known.Bytes(), Slurp(folder + "/Sideline-3/Play00001.mp4"));
  EXPECT_EQ(brought.Bytes(), Slurp(folder + "/Sideline-3/Play00002.mp4"));
  const std::string csv = Slurp(folder + "/Hudl-Sideline-3.csv");
  EXPECT_EQ(3, std::count(csv.begin(), csv.end(), '\n')) << csv;  // the header and two plays
}

// The desktop cancels a download, or an export, once every video has
// arrived, while a monitor pass is under way: the pass has taken the
// registered event and found nothing of it waiting when the cancel forgets
// the registrations. The pass's final totals and the export's last message
// count the videos present.
TEST_F(DownloadServiceTest, TheMessagesAfterACancelCountTheVideosPresent) {
  StoreAngles({{5, "Sideline", 1}});
  ::setenv("ENV_EXPORTPATH", (root_ + "/export").c_str(), 1);
  const struct {
    const char* event;
    int videos;
    bool exported;
  } kCases[] = {{"ev-cancel-download", 3, false}, {"ev-cancel-export", 4, true}};
  int64_t event_id = kEventId + 200;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.event);
    testing::ResetDownloadState();
    StoreEvent(c.event, ++event_id);
    std::vector<RemoteVideo> videos;
    for (int i = 0; i < c.videos; ++i) {
      const std::string p = c.event + std::string("-p") + std::to_string(i);
      videos.push_back(RemoteVideo{p, 5, 3, p + "-r"});
      PutPlay(c.event, event_id, p, i + 1, {videos.back()});
    }
    const repos::db::PlaysDb real;
    HeldPlays plays(real);
    const DownloadService service(plays);
    if (c.exported) {
      InstallExportHooks(DefaultExportService());
      EventService().ExportEvent(c.event);
    } else {
      service.DownloadEvent(c.event);
    }
    ASSERT_TRUE(repos::socket::testing::WaitUntil([&] {
      for (const RemoteVideo& v : videos) {
        if (!fs::exists(Local(v))) return false;
      }
      return PriorityQueueManager::CountPendingForEvent(kVideoQueue, c.event) == 0;
    }));

    plays.Arm();
    std::thread pass([&] { service.MonitorDownloadAndExportEventStatus(); });
    const bool held = plays.AwaitHeld();
    EventService().CancelDownloadExportEvent(c.event);
    plays.Release();
    pass.join();
    ASSERT_TRUE(held);

    const auto final_totals = AwaitFinalTotals(c.event);
    ASSERT_TRUE(final_totals.has_value());
    EXPECT_TRUE(Is(*final_totals, c.videos, c.videos, false, false)) << final_totals->info.dump();
    if (c.exported) {
      EXPECT_TRUE(pushes_->WaitFor("export", [&](const Pushed& p) {
        return p.info.is_object() && p.info.value("EventGuid", "") == c.event && !p.partial;
      }));
      std::vector<Pushed> exports;
      for (const Pushed& p : pushes_->Of("export")) {
        if (p.info.is_object() && p.info.value("EventGuid", "") == c.event) exports.push_back(p);
      }
      ASSERT_FALSE(exports.empty());
      const Pushed& last = exports.back();
      EXPECT_EQ(c.videos, last.info.value("Total", int64_t{-1})) << last.info.dump();
      EXPECT_EQ(c.videos, last.info.value("Downloaded", int64_t{-1})) << last.info.dump();
      EXPECT_EQ("Export cancelled", last.message);
      EXPECT_TRUE(last.error);
      EXPECT_FALSE(DefaultExportService().isEventExporting(c.event));
    }
  }
  ::unsetenv("ENV_EXPORTPATH");
}

// Copies go to autoExport under their readable names once the download
// has completed (the queue may take any time), never over an existing one.
TEST_F(DownloadServiceTest, AutoExportCopiesArrivedVideosUnderReadableNames) {
  fs::create_directories(root_ + "/autoExport");
  StoreAngles({{5, "Sideline", 1}});
  StoreEvent("ev-1", kEventId);
  const RemoteVideo numbered{"p-12", 5, 3, "p-12-r"};
  const RemoteVideo unnumbered{"p-0", 5, 3, "p-0-r"};
  const RemoteVideo kept{"p-13", 5, 3, "p-13-r"};
  PutPlay("ev-1", kEventId, "p-12", 12, {numbered});
  PutPlay("ev-1", kEventId, "p-0", 0, {unnumbered});
  PutPlay("ev-1", kEventId, "p-13", 13, {kept});
  const std::string numbered_copy = root_ + "/autoExport/Play12_Sideline_3.mp4";
  const std::string unnumbered_copy = root_ + "/autoExport/p-0-r.mp4";
  const std::string kept_copy = root_ + "/autoExport/Play13_Sideline_3.mp4";
  WriteFile(kept_copy, "an earlier copy");

  PriorityQueueManager::Pause(kVideoQueue);
  DownloadService().DownloadEvent("ev-1");
  ASSERT_EQ(3, PriorityQueueManager::CountForEvent(kVideoQueue, "ev-1"));
  for (int i = 0; i < 3; ++i) DownloadService().MonitorDownloadAndExportEventStatus();
  EXPECT_FALSE(fs::exists(numbered_copy));  // nothing has arrived
  EXPECT_FALSE(fs::exists(unnumbered_copy));
  PriorityQueueManager::Resume(kVideoQueue);

  ASSERT_TRUE(MonitorUntilFinal("ev-1"));
  EXPECT_TRUE(Is(*FinalTotals("ev-1"), 3, 3, false, false));
  EXPECT_EQ(numbered.Bytes(), Slurp(numbered_copy));
  EXPECT_EQ(unnumbered.Bytes(), Slurp(unnumbered_copy));
  EXPECT_EQ("an earlier copy", Slurp(kept_copy));
  EXPECT_EQ(3u,
            std::distance(fs::directory_iterator(root_ + "/autoExport"), fs::directory_iterator()));
}

// The desktop and LAN play lists: outside "lanserver" mode the event's
// plays are refreshed from the cloud and their missing videos queued; the
// host neither asks the cloud nor downloads, but still tells the desktop
// which videos it holds (100) and which not (0).
TEST_F(DownloadServiceTest, PlayListsRefreshAndDownloadOnlyOutsideHostModeAndAlwaysSendProgress) {
  int64_t event_id = kEventId + 40;
  for (const char* mode : {"lanserver", "cloud"}) {
    SCOPED_TRACE(mode);
    const bool host = std::string(mode) == "lanserver";
    ++event_id;
    const std::string event = std::string("ev-list-") + mode;
    const std::string p = std::string("p-list-") + mode;
    const std::string remote_only = p + "-remote";
    testing::ResetDownloadState();
    testing::ResetSortedAngles();
    UseMode(mode);
    StoreAngles({{5, "Sideline", 1}});
    StoreEvent(event, event_id);
    const RemoteVideo present{p, 5, 7, p + "-here"};
    const RemoteVideo absent{p, 5, 8, p + "-missing"};
    const RemoteVideo elsewhere{remote_only, 5, 7, remote_only + "-r"};
    // The cloud holds both plays; this machine only the first.
    PutPlay(event, event_id, p, 1, {present, absent});
    PutPlay(event, event_id, remote_only, 2, {elsewhere});
    models::Play local;
    local.guid = p;
    local.football_event_guid = event;
    local.football_event_id = event_id;
    local.team_id = kProfileTeam;
    local.play_number = 1;
    local.synced = true;
    local.images.emplace();
    local.videos.emplace();
    for (const RemoteVideo& v : {present, absent}) {
      models::Play_Video video;
      video.guid = v.rendition_guid + "-video";
      video.play_guid = p;
      video.camera_id = v.camera_id;
      video.angle_id = v.angle_id;
      video.synced = true;
      models::VideoRendition rendition;
      rendition.guid = v.rendition_guid;
      rendition.play_guid = p;
      rendition.file_path = v.FilePath();
      video.renditions_attributes = {rendition};
      local.videos->push_back(video);
    }
    ASSERT_TRUE(repos::db::PlaysDb().SavePlay(local).ok());
    WriteFile(Local(present), present.Bytes());
    cloud->ClearRequests();
    const size_t delivered_before = delivery->Requests().size();

    PriorityQueueManager::Pause(kVideoQueue);
    auto plays = PlayService().GetPlaysForEventAfter(event, 0);
    ASSERT_TRUE(plays.ok()) << plays.status().message();
    ASSERT_TRUE(testing::WaitForPlayTasks());
    if (host) {
      ASSERT_EQ(1u, plays->size());
      EXPECT_TRUE(cloud->Requests().empty()) << cloud->Requests().front().path;
      EXPECT_EQ(0, PriorityQueueManager::CountForEvent(kVideoQueue, event));
      // One notice per video of the list, by what is on disk.
      auto notice = [&](const RemoteVideo& v, int64_t progress, int64_t size) {
        return pushes_->WaitFor("progress", [&](const Pushed& m) {
          return m.info.is_object() &&
                 m.info["Identifier"].value("VideoRenditionGuid", "") == v.rendition_guid &&
                 m.info.value("Progress", int64_t{-1}) == progress &&
                 m.info.value("Total", int64_t{-1}) == size &&
                 m.info.value("Length", int64_t{-1}) == size && !m.partial && !m.error;
        });
      };
      EXPECT_TRUE(notice(present, 100, static_cast<int64_t>(present.Bytes().size())));
      EXPECT_TRUE(notice(absent, 0, 0));
    } else {
      // The refresh brought the cloud's other play; its video and this
      // play's two wait in the download queue (a present one is only
      // reported when its turn comes).
      ASSERT_EQ(2u, plays->size());
      EXPECT_EQ(remote_only, plays->back().guid);
      EXPECT_FALSE(cloud->Requests().empty());
      EXPECT_EQ(3, PriorityQueueManager::CountForEvent(kVideoQueue, event));
    }
    PriorityQueueManager::DeleteForEvent(kVideoQueue, event);
    PriorityQueueManager::Resume(kVideoQueue);
    EXPECT_EQ(delivered_before, delivery->Requests().size());
    EXPECT_FALSE(fs::exists(Local(absent)));
  }
}

// Media stored without a connection (desktop capture, LAN intake): an angle
// of 0 becomes the play's, any other is kept; a video's renditions take its
// play's GUID.
TEST_F(DownloadServiceTest, OfflineMediaTakeThePlaysAngleOnlyWhenTheyHaveNone) {
  models::Play play;
  play.guid = "p-angle";
  play.football_event_guid = "ev-angle";
  play.team_id = kProfileTeam;
  play.angle_id = 3;
  play.images.emplace();
  play.videos.emplace();
  ASSERT_TRUE(repos::db::PlaysDb().SavePlay(play).ok());
  struct Case {
    int64_t given;
    int64_t stored;
  };
  int n = 0;
  for (const Case c : {Case{0, 3}, Case{9, 9}}) {
    SCOPED_TRACE(c.given);
    const std::string id = "m" + std::to_string(++n);
    models::Play_Image image;
    image.guid = id + "-image";
    image.play_guid = play.guid;
    image.angle_id = c.given;
    ASSERT_TRUE(PlayService().SaveOfflineImage(image).ok());
    models::Play_Video video;
    video.guid = id + "-video";
    video.play_guid = play.guid;
    video.angle_id = c.given;
    models::VideoRendition rendition;
    rendition.guid = id + "-rendition";
    video.renditions_attributes = {rendition, rendition};
    video.renditions_attributes[1].guid = id + "-second";
    ASSERT_TRUE(PlayService().SaveOfflineVideo(video).ok());

    auto stored = repos::db::PlaysDb().GetPlay(play.guid);
    ASSERT_TRUE(stored.ok());
    const auto& images = *stored->images;
    const auto& videos = *stored->videos;
    auto stored_image = std::find_if(images.begin(), images.end(),
                                     [&](const auto& i) { return i.guid == image.guid; });
    auto stored_video = std::find_if(videos.begin(), videos.end(),
                                     [&](const auto& v) { return v.guid == video.guid; });
    ASSERT_NE(stored_image, images.end());
    ASSERT_NE(stored_video, videos.end());
    EXPECT_EQ(c.stored, stored_image->angle_id);
    EXPECT_EQ(c.stored, stored_video->angle_id);
    ASSERT_EQ(2u, stored_video->renditions_attributes.size());
    for (const auto& r : stored_video->renditions_attributes) EXPECT_EQ(play.guid, r.play_guid);
  }
  // A play that is not stored takes nothing.
  models::Play_Image stray;
  stray.guid = "stray";
  stray.play_guid = "p-nowhere";
  EXPECT_FALSE(PlayService().SaveOfflineImage(stray).ok());
  EXPECT_TRUE(repos::db::PlaysDb().GetPlay("p-nowhere")->guid.empty());
}

}  // namespace
}  // namespace services
