// Test fixture of the export: a fresh database holding the test code types
// of sport 1, a media folder (ENV_VIDEOPATH, set once per test program
// before any task runs), an export folder per test, a desktop client on the
// real push channel, and a download that records what it is asked.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "concurrency/mutex.h"
#include "db/db.h"
#include "models/bson_form.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "repos/db/testing/repo_test.h"
#include "repos/socket/socket_service.h"
#include "repos/socket/testing/push_channel_fixture.h"
#include "services/export_service.h"
#include "services/media/path_service.h"
#include "services/testing/code_types.h"
#include "setup/environment/environment.h"
#include "utils/testing/test_dir.h"

namespace services::testing {

// Records each download it is asked to start, then runs `then` (when set).
class RecordingDownloader final : public EventDownloader {
 public:
  void DownloadEvent(std::string_view event_guid) override {
    {
      concurrency::MutexLock lock(mu_);
      started_.emplace_back(event_guid);
    }
    if (then) then(event_guid);
  }
  std::vector<std::string> started() {
    concurrency::MutexLock lock(mu_);
    return started_;
  }
  std::function<void(std::string_view)> then;

 private:
  concurrency::Mutex mu_;
  std::vector<std::string> started_ GUARDED_BY(mu_);
};

// 12:00:00 on 10 May 2024 in the machine's local zone.
inline std::chrono::system_clock::time_point LocalNoon() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 10;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

inline models::Time Utc(int64_t year, int month, int day, int hour, int minute, int second) {
  return models::Time::FromCivil(models::CivilTime{
      .year = year, .month = month, .day = day, .hour = hour, .minute = minute, .second = second});
}

// The file's modification time, or -1 when it cannot be read.
inline std::time_t ModificationTime(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

inline models::Play_Video Video(const std::string& play_guid, const std::string& rendition,
                                int64_t camera_id, int64_t angle_id) {
  models::Play_Video v;
  v.guid = "v-" + rendition;
  v.play_guid = play_guid;
  v.camera_id = camera_id;
  v.angle_id = angle_id;
  models::VideoRendition r;
  r.guid = rendition;
  r.play_guid = play_guid;
  v.renditions_attributes.push_back(r);
  return v;
}
inline models::Play_Image Image(const std::string& play_guid, int64_t camera_id, int64_t angle_id) {
  models::Play_Image i;
  i.guid = "i-" + play_guid + "-" + std::to_string(camera_id);
  i.play_guid = play_guid;
  i.camera_id = camera_id;
  i.angle_id = angle_id;
  return i;
}

class ExportTest : public repos::db::testing::RepoTest {
 protected:
  static void SetUpTestSuite() {
    // One media root per program, removed at its exit.
    static const utils::testing::TestDir media;
    ::setenv(setup::environment::kVideoPath, media.path().c_str(), 1);
    ::setenv(setup::environment::kImagePath, media.path().c_str(), 1);
  }

  void SetUp() override {
    RepoTest::SetUp();
    if (HasFatalFailure()) return;
    for (const models::Code_Type& type : SportCodeTypes()) {
      ASSERT_TRUE(::db::Upsert("code_types", std::nullopt, models::ToDocument(type)).ok());
    }
    store_ = std::make_unique<ExportStoreDb>(Context());
    client_ = repos::socket::testing::DesktopClient::Connect(server_.port());
    ASSERT_NE(nullptr, client_);
    ASSERT_TRUE(server_.WaitForLastCount(1));
  }

  ExportOptions Options() {
    return ExportOptions{.export_path = root_.path(), .now = [] { return LocalNoon(); }};
  }
  std::unique_ptr<ExportService> MakeService(const ExportStore& store) {
    return std::make_unique<ExportService>(store, downloader_, Options());
  }

  models::FootballEvent SaveEvent(const std::string& guid, const std::string& name,
                                  int64_t type = 1) {
    models::FootballEvent e;
    e.guid = guid;
    e.name = name;
    e.team_id = team_id_;
    e.event_type_id = type;
    e.date = Utc(2017, 3, 5, 14, 7, 9);
    EXPECT_TRUE(repos::db::EventsDb(Context()).SaveEvent(e).ok());
    return e;
  }

  // Stores the play and writes each video's media file, holding the
  // rendition GUID, unless `present` is false.
  void SavePlay(models::Play p, bool present = true) {
    if (!p.images) p.images.emplace();
    if (!p.videos) p.videos.emplace();
    p.team_id = team_id_;
    for (const models::Play_Video& v : *p.videos) {
      if (present) WriteMedia(v, v.renditions_attributes.front().guid);
    }
    ASSERT_TRUE(repos::db::PlaysDb(Context()).SavePlay(p).ok()) << p.guid;
  }
  static std::string MediaPath(const models::Play_Video& v) {
    return media::PathService().GetLocalVideoPathForPlay(v);
  }
  static void WriteMedia(const models::Play_Video& v, const std::string& content) {
    std::ofstream(MediaPath(v), std::ios::binary) << content;
  }

  static models::DownloadIdentifier Identifier(const models::Play& play,
                                               const models::Play_Video& v) {
    return models::DownloadIdentifier{.event_guid = play.football_event_guid,
                                      .play_guid = v.play_guid,
                                      .play_number = play.play_number,
                                      .image_guid = "",
                                      .video_rendition_guid = v.renditions_attributes[0].guid,
                                      .filepath = MediaPath(v)};
  }

  std::string Next() {
    auto f = client_->Read();
    return f ? f->text : "(no frame)";
  }
  // The next frame of the event name `event`, skipping others.
  std::string NextOf(const std::string& event) {
    for (int i = 0; i < 1000; ++i) {
      std::string next = Next();
      if (next == "(no frame)" || next.find(R"({"event":")" + event + R"(")") == 0) return next;
    }
    return "(no frame)";
  }
  // True when the next frame is a marker sent now: nothing was sent
  // before it (the push channel keeps the order of its messages).
  bool NothingSent() {
    repos::socket::SocketService{}.CreateMessageAndSend("marker", repos::socket::Info::None(), "",
                                                        false, false);
    const std::string next = Next();
    EXPECT_NE(std::string::npos, next.find(R"("event":"marker")")) << next;
    return next.find(R"("event":"marker")") != std::string::npos;
  }

  static std::string ExportFrame(const std::string& guid, int total, int downloaded,
                                 const std::string& message, bool error) {
    return R"({"event":"export","data":{"Info":{"EventGuid":")" + guid + R"(","Total":)" +
           std::to_string(total) + R"(,"Downloaded":)" + std::to_string(downloaded) +
           R"(},"Message":")" + message + R"(","Partial":false,"Error":)" +
           (error ? "true" : "false") + "}}";
  }

  utils::testing::TestDir root_;
  repos::socket::testing::PushChannelServer server_;
  std::unique_ptr<repos::socket::testing::DesktopClient> client_;
  std::unique_ptr<ExportStoreDb> store_;
  RecordingDownloader downloader_;
};

}  // namespace services::testing
