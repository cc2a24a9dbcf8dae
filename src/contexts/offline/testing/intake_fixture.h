// The fixture of the LAN host's intake tests: a database of its own with
// the plays' unique index, a signed-in profile of team 12 ("team-guid"), the
// events and plays repositories over a context whose revision the test
// sets, and a media tree of its own under which the folder variables point,
// with a media delete queue that removes only below it.
// One fixture runs at a time (the session and the environment are
// process-wide).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "models/events.h"
#include "models/plays.h"
#include "queues/media/media_service.h"
#include "queues/media/testing/media_tree.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "repos/db/testing/repo_test.h"
#include "setup/environment/environment.h"

namespace contexts::offline::testing {

inline constexpr int64_t kTeam = 12;
inline constexpr int64_t kOtherTeam = 13;
inline constexpr char kTeamGuid[] = "team-guid";

class IntakeTest : public repos::db::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    if (HasFatalFailure()) return;
    current_user::testing::ProfileDocs docs;
    docs.team_id = kTeam;
    docs.team_guid = kTeamGuid;
    current_user::testing::StoreProfile(docs);
    current_user::ResetProfile();
    current_user::internal::ResetForTesting();
    current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kLanServer);
    for (const char* name : {setup::environment::kImagePath, setup::environment::kVideoPath}) {
      ::setenv(name, tree_.media().c_str(), 1);
    }
    ::setenv(setup::environment::kPreviewPath, preview().c_str(), 1);
    queue_ = std::make_unique<queues::media::MediaDeleteQueue>(queues::media::MediaDeleteOptions{
        .media_roots = [this] { return std::vector<std::string>{tree_.media()}; },
        .retry_period = std::chrono::milliseconds(40),
    });
    media_ = std::make_unique<queues::media::MediaService>(events_, plays_, *queue_, [this] {
      return queues::media::MediaFolders{.images = tree_.media(), .videos = tree_.media()};
    });
  }
  void TearDown() override {
    media_.reset();
    queue_.reset();
    current_user::internal::ResetForTesting();
    current_user::ResetProfile();
    RepoTest::TearDown();
  }

  std::string preview() const { return tree_.base() + "/preview"; }
  // The play folder of the media tree for the profile's team.
  std::string PlayFolder(const std::string& play_guid) const {
    return tree_.media() + "/" + kTeamGuid + "/" + play_guid;
  }

  models::FootballEvent StoreEvent(const std::string& guid, int64_t team_id = kTeam) {
    models::FootballEvent e;
    e.guid = guid;
    e.name = "Stored " + guid;
    e.team_id = team_id;
    e.event_type_id = 1;
    e.date = models::Time::FromUnix(1700000000, 0);
    EXPECT_TRUE(events_.SaveEvent(e).ok()) << guid;
    return e;
  }
  models::Play StorePlay(const std::string& guid, const std::string& event_guid,
                         int64_t team_id = kTeam) {
    models::Play p;
    p.guid = guid;
    p.football_event_guid = event_guid;
    p.team_id = team_id;
    p.play_number = 1;
    EXPECT_TRUE(plays_.SavePlay(p).ok()) << guid;
    return p;
  }
  models::FootballEvent Event(const std::string& guid) {
    auto e = events_.GetEvent(guid);
    EXPECT_TRUE(e.ok());
    return e.ok() ? *e : models::FootballEvent{};
  }
  models::Play Play(const std::string& guid) {
    auto p = plays_.GetPlay(guid);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : models::Play{};
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names in a folder, sorted; none for a missing folder.
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  const repos::db::EventsDb events_{Context()};
  const repos::db::PlaysDb plays_{Context()};
  queues::media::testing::MediaTree tree_;
  std::unique_ptr<queues::media::MediaDeleteQueue> queue_;
  std::unique_ptr<queues::media::MediaService> media_;
};

}  // namespace contexts::offline::testing
