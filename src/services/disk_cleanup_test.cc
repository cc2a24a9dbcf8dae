// The two disk clean-ups against the real database and real folders. The
// low-space clean-up measures a small tmpfs that holds the video folder,
// mounted in a mount namespace of this test program's own (needs root);
// the exact byte threshold, which no file system of whole pages can show,
// is shown with an injected free-bytes source.
#include "services/disk_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "concurrency/mutex.h"
#include "concurrency/testing/waits.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/testing/session_fixture.h"
#include "queues/media/media_delete_queue.h"
#include "queues/media/media_service.h"
#include "queues/media/testing/media_tree.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "services/timed_functions.h"
#include "setup/environment/environment.h"
#include "utils/disk.h"

namespace services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using queues::media::MediaDeleteOptions;
using queues::media::MediaDeleteQueue;
using queues::media::MediaFolders;
using queues::media::MediaService;
using queues::media::testing::Exists;
using queues::media::testing::WaitFor;

constexpr int64_t kTeam = 40;
constexpr int64_t kOtherTeam = 41;
constexpr char kTeamGuid[] = "team-guid";
constexpr char kOtherTeamGuid[] = "other-team-guid";
// Each event's media on the small file system, and the file system's size:
// four events' media leave it below the threshold, three above it.
constexpr uint64_t kEventMediaBytes = 4 << 20;
constexpr uint64_t kSmallFsBytes = kMinimumFreeBytes + 14'000'000;

// ---- The small file system

// A tmpfs of kSmallFsBytes in a mount namespace of the test program's own,
// made before any test starts a thread, so that every later thread (the
// media delete queue's tasks included) sees it; it goes with the process.
std::string small_fs;        // its mount point; "" when it could not be made
std::string small_fs_error;  // why not

class SmallFileSystem : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNS) != 0) return Fail("unshare(CLONE_NEWNS)");
    // Mounts made here must not reach the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return Fail("making / private");
    }
    std::string pattern = (fs::temp_directory_path() / "lv-small-fs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return Fail("mkdtemp");
    const std::string size = "size=" + std::to_string(kSmallFsBytes);
    if (::mount("tmpfs", pattern.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      ::rmdir(pattern.c_str());
      return Fail("mounting a tmpfs");
    }
    small_fs = pattern;
  }
  void TearDown() override {
    if (small_fs.empty()) return;
    ::umount2(small_fs.c_str(), MNT_DETACH);
    ::rmdir(small_fs.c_str());
  }

 private:
  void Fail(const char* step) {
    small_fs_error = std::string(step) + ": " + std::strerror(errno) + " (the test needs root)";
  }
};
const auto* const kSmallFileSystem = ::testing::AddGlobalTestEnvironment(new SmallFileSystem);

// ---- Fixture

// One stored event with one play whose image and video folders hold media.
// With a cloud id the event and its play are held whole by the cloud (ids
// and synced flags), unless `synced` is off.
struct StoredEvent {
  const char* guid;
  int64_t team_id;
  int year;  // its date: January 1st of that year
  int64_t cloud_id = 0;
  bool deleted = false;
  bool synced = true;
};

class DiskCleanupTest : public ::db::testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    current_user::internal::ResetForTesting();
    current_user::testing::ProfileDocs docs;
    docs.team_id = kTeam;
    docs.team_guid = kTeamGuid;
    docs.camera_id = 0;
    current_user::testing::StoreProfile(docs);
    ASSERT_TRUE(::db::Upsert("teams", std::nullopt,
                             bsondoc::Document{{"id", kOtherTeam}, {"guid", kOtherTeamGuid}})
                    .ok());
    current_user::ResetProfile();
    images_ = disk_.media() + "/images";
    videos_ = disk_.media() + "/videos";
  }
  void TearDown() override {
    current_user::internal::ResetForTesting();
    current_user::ResetProfile();
    SessionTest::TearDown();
  }

  // Puts the video folders on the small file system, empty.
  void UseSmallFileSystem() {
    ASSERT_FALSE(small_fs.empty()) << small_fs_error;
    videos_ = small_fs + "/videos";
    std::error_code ec;
    fs::remove_all(videos_, ec);
    fs::create_directories(videos_);
  }

  static std::string TeamGuidOf(int64_t team_id) {
    return team_id == kTeam ? kTeamGuid : kOtherTeamGuid;
  }
  static std::string PlayOf(const std::string& event_guid) { return "play-of-" + event_guid; }
  std::string ImageFolder(const StoredEvent& e) const {
    return images_ + "/" + TeamGuidOf(e.team_id) + "/" + PlayOf(e.guid);
  }
  std::string VideoFolder(const StoredEvent& e) const {
    return videos_ + "/" + TeamGuidOf(e.team_id) + "/" + PlayOf(e.guid);
  }

  // Stores the event and its play (synced like it, and deleted like it),
  // each as `adjust` changes it, and writes its image and kEventMediaBytes
  // of video.
  void Store(const StoredEvent& e,
             const std::function<void(models::FootballEvent&, models::Play&)>& adjust = {}) {
    models::FootballEvent event;
    event.guid = e.guid;
    event.name = std::string("Game ") + e.guid;
    event.team_id = e.team_id;
    event.id = e.cloud_id;
    event.deleted = e.deleted;
    event.synced = e.synced;
    event.date = models::Time::FromCivil({e.year, 1, 1});
    models::Play play;
    play.guid = PlayOf(e.guid);
    play.football_event_guid = e.guid;
    play.team_id = e.team_id;
    play.id = e.cloud_id;
    play.deleted = e.deleted;
    play.synced = e.synced;
    if (adjust) adjust(event, play);
    ASSERT_TRUE(events_.SaveEvent(event).ok()) << e.guid;
    ASSERT_TRUE(plays_.SavePlay(play).ok()) << e.guid;
    fs::create_directories(ImageFolder(e) + "/0");
    std::ofstream(ImageFolder(e) + "/0/frame.jpg") << "jpeg";
    fs::create_directories(VideoFolder(e) + "/0");
    const std::string clip = VideoFolder(e) + "/0/clip.mp4";
    const int fd = ::open(clip.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << clip;
    ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(kEventMediaBytes)), 0) << clip;
    ::close(fd);
  }

  bool EventStored(const StoredEvent& e) const {
    return ::db::Count(repos::db::kEventsCollection, {{"guid", e.guid}}).value_or(-1) == 1;
  }
  bool PlayStored(const StoredEvent& e) const {
    return ::db::Count(repos::db::kPlaysCollection, {{"guid", PlayOf(e.guid)}}).value_or(-1) == 1;
  }
  // Everything of the event is where it was.
  void ExpectKept(const StoredEvent& e) const {
    EXPECT_TRUE(EventStored(e)) << e.guid;
    EXPECT_TRUE(PlayStored(e)) << e.guid;
    EXPECT_TRUE(Exists(ImageFolder(e))) << e.guid;
    EXPECT_TRUE(Exists(VideoFolder(e))) << e.guid;
  }
  // Nothing of the event is left once the queued removals are done.
  void ExpectDeleted(const StoredEvent& e) const {
    EXPECT_FALSE(EventStored(e)) << e.guid;
    EXPECT_FALSE(PlayStored(e)) << e.guid;
    EXPECT_TRUE(WaitFor([&] { return !Exists(ImageFolder(e)) && !Exists(VideoFolder(e)); }))
        << e.guid;
  }

  // A play's image and video folders with a file each.
  void WritePlayMedia(const std::string& play_guid) const {
    const std::string image = images_ + "/" + kTeamGuid + "/" + play_guid + "/0";
    const std::string video = videos_ + "/" + kTeamGuid + "/" + play_guid + "/0";
    fs::create_directories(image);
    std::ofstream(image + "/frame.jpg") << "jpeg";
    fs::create_directories(video);
    std::ofstream(video + "/clip.mp4") << "video";
  }
  // A play the desktop records into the event, not yet in the cloud.
  void StoreLatePlay(const std::string& event_guid) const {
    models::Play play;
    play.guid = event_guid + "-late";
    play.football_event_guid = event_guid;
    play.team_id = kTeam;
    ASSERT_TRUE(plays_.SavePlay(play).ok());
    WritePlayMedia(play.guid);
  }

  uint64_t VideoFreeBytes() const { return utils::GetFreeBytesAt(videos_).value_or(0); }

  using StageReached = std::function<void(DiskCleanup::Stage, const models::FootballEvent&)>;

  // The clean-up over this test's folders and `queue`, measuring with
  // `free_bytes`.
  // `in_use` is the event the desktop client works on.
  std::unique_ptr<DiskCleanup> MakeCleanup(MediaDeleteQueue& queue,
                                           std::function<apperrors::Result<uint64_t>()> free_bytes,
                                           std::chrono::milliseconds folder_wait = 10s,
                                           std::string in_use = "",
                                           StageReached stage_reached = {}) {
    auto folders = [this] { return MediaFolders{.images = images_, .videos = videos_}; };
    DiskCleanup::Options options{.free_bytes = std::move(free_bytes),
                                 .folders = folders,
                                 .team_guid = [] { return std::string(kTeamGuid); },
                                 .event_in_use = [in_use] { return in_use; },
                                 .folder_wait = folder_wait,
                                 .poll_interval = 5ms};
    if (stage_reached) options.stage_reached = std::move(stage_reached);
    return std::make_unique<DiskCleanup>(std::move(options), events_, plays_,
                                         MediaService(events_, plays_, queue, folders));
  }
  MediaDeleteOptions QueueOptions() {
    return MediaDeleteOptions{.media_roots = [this] {
      return std::vector<std::string>{images_, videos_};
    }};
  }

  const repos::db::EventsDb events_{
      repos::db::RepoContext{[] { return 1.0; }, [] { return kTeam; }}};
  const repos::db::PlaysDb plays_{repos::db::RepoContext{[] { return 1.0; }, [] { return kTeam; }}};
  queues::media::testing::MediaTree disk_;
  std::string images_;
  std::string videos_;
};

// Another team's old event, the signed-in team's oldest (marked deleted),
// a synced one, and the newest, all held whole by the cloud.
const StoredEvent kOtherTeams{"other-teams", kOtherTeam, 2019, 3};
const StoredEvent kOldest{"oldest", kTeam, 2020, 2, /*deleted=*/true};
const StoredEvent kMiddle{"middle", kTeam, 2021, 5};
const StoredEvent kNewest{"newest", kTeam, 2022, 6};

// ---- Low-space clean-up

TEST_F(DiskCleanupTest, TheTimedFunctionFreesTheVideoFileSystemDeletingOnlyTheOldestEvent) {
  UseSmallFileSystem();
  if (HasFatalFailure()) return;
  // The process's clean-up reads its folders from the environment; images
  // stay on the large disk, so only a measurement of the video folder's
  // file system finds the shortage.
  ::setenv(setup::environment::kImagePath, images_.c_str(), 1);
  ::setenv(setup::environment::kVideoPath, videos_.c_str(), 1);
  for (const StoredEvent& e : {kOtherTeams, kOldest, kMiddle, kNewest}) {
    Store(e);
    if (HasFatalFailure()) return;
  }
  ASSERT_LT(VideoFreeBytes(), kMinimumFreeBytes);
  ASSERT_GE(utils::GetFreeBytesAt(images_).value_or(0), kMinimumFreeBytes)
      << "the test's temporary folder needs 2 GB free";
  ASSERT_TRUE(ProcessDiskCleanup().ShouldCleanupMedia());

  CheckDiskSpace();  // the body of "checkDiskSpace"

  ExpectDeleted(kOldest);
  ExpectKept(kMiddle);
  ExpectKept(kNewest);
  ExpectKept(kOtherTeams);
  EXPECT_GE(VideoFreeBytes(), kMinimumFreeBytes);
  const std::string log = TakeLog();
  EXPECT_NE(log.find("Disk cleanup required :("), std::string::npos) << log;
  EXPECT_NE(log.find("Hard Deleting event:2020-01-01T00:00:00Z"), std::string::npos) << log;
  EXPECT_NE(log.find("Deleting play:play-of-oldest"), std::string::npos) << log;

  // Enough space now: the next tick does nothing.
  CheckDiskSpace();
  ExpectKept(kMiddle);
  EXPECT_EQ(TakeLog().find("Disk cleanup required"), std::string::npos);
  ::unsetenv(setup::environment::kImagePath);
  ::unsetenv(setup::environment::kVideoPath);
}

TEST_F(DiskCleanupTest, ItMeasuresAgainOnlyOnceTheEventsFoldersAreGoneAndRunsOneAtATime) {
  UseSmallFileSystem();
  if (HasFatalFailure()) return;
  for (const StoredEvent& e : {kOtherTeams, kOldest, kMiddle, kNewest}) {
    Store(e);
    if (HasFatalFailure()) return;
  }
  ASSERT_LT(VideoFreeBytes(), kMinimumFreeBytes);
  // The delete queue's removals are held until the gate opens.
  concurrency::testing::Gate removals;
  MediaDeleteOptions held = QueueOptions();
  held.media_roots = [&removals, roots = held.media_roots] {
    removals.Pass();
    return roots();
  };
  MediaDeleteQueue queue(held);
  auto cleanup = MakeCleanup(
      queue, [this] { return utils::GetFreeBytesAt(videos_); }, 60s);
  auto run = std::async(std::launch::async, [&] { cleanup->CheckDiskSpace(); });
  ASSERT_TRUE(WaitFor([&] { return !EventStored(kOldest); }));

  // The run waits for the oldest event's folders; a tick meanwhile
  // returns at once and deletes nothing.
  cleanup->CheckDiskSpace();
  EXPECT_TRUE(EventStored(kMiddle));
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
  removals.Open();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  ExpectDeleted(kOldest);
  ExpectKept(kMiddle);
  ExpectKept(kNewest);
  ExpectKept(kOtherTeams);
  queue.WaitForFirstRemovals();
}

TEST_F(DiskCleanupTest, FoldersThatDoNotGoAreWaitedForOnlyUpToTheBound) {
  UseSmallFileSystem();
  if (HasFatalFailure()) return;
  for (const StoredEvent& e : {kOtherTeams, kOldest, kMiddle, kNewest}) {
    Store(e);
    if (HasFatalFailure()) return;
  }
  concurrency::testing::Gate removals;
  MediaDeleteOptions held = QueueOptions();
  held.media_roots = [&removals, roots = held.media_roots] {
    removals.Pass();
    return roots();
  };
  MediaDeleteQueue queue(held);
  auto cleanup = MakeCleanup(
      queue, [this] { return utils::GetFreeBytesAt(videos_); }, 200ms);
  auto run = std::async(std::launch::async, [&] { cleanup->CheckDiskSpace(); });
  // No space comes back, so after each bounded wait the next event goes,
  // and the run ends once the team has none left.
  const bool ended = run.wait_for(30s) == std::future_status::ready;
  removals.Open();
  ASSERT_TRUE(ended);
  for (const StoredEvent& e : {kOldest, kMiddle, kNewest}) ExpectDeleted(e);
  ExpectKept(kOtherTeams);
  queue.WaitForFirstRemovals();
}

TEST_F(DiskCleanupTest, TheThresholdIsTwoBillionBytesAndAFailedMeasurementIsEnough) {
  const struct {
    const char* name;
    apperrors::Result<uint64_t> free_while_oldest_stays;
    bool oldest_deleted = false;
  } kCases[] = {
      {"one byte short", uint64_t{1'999'999'999}, true},
      {"exactly the threshold", kMinimumFreeBytes, false},
      {"the measurement fails", apperrors::Status::Internal("statfs failed")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const StoredEvent& e : {kOtherTeams, kOldest, kMiddle}) {
      Store(e);
      if (HasFatalFailure()) return;
    }
    MediaDeleteQueue queue(QueueOptions());
    // The oldest event's video folder is what holds the space.
    auto cleanup = MakeCleanup(queue, [&]() -> apperrors::Result<uint64_t> {
      if (!Exists(VideoFolder(kOldest))) return uint64_t{3'000'000'000};
      return c.free_while_oldest_stays;
    });
    EXPECT_EQ(cleanup->ShouldCleanupMedia(), c.oldest_deleted);
    cleanup->CheckDiskSpace();
    if (c.oldest_deleted) {
      ExpectDeleted(kOldest);
    } else {
      ExpectKept(kOldest);
    }
    ExpectKept(kMiddle);
    ExpectKept(kOtherTeams);
    queue.WaitForFirstRemovals();
    ASSERT_TRUE(::db::DeleteAll(repos::db::kEventsCollection, {}).ok());
    ASSERT_TRUE(::db::DeleteAll(repos::db::kPlaysCollection, {}).ok());
  }
}

TEST_F(DiskCleanupTest, ATeamWithoutEventsLeavesTheDiskAsItWas) {
  Store(kOtherTeams);
  MediaDeleteQueue queue(QueueOptions());
  auto cleanup = MakeCleanup(queue, [] { return uint64_t{1}; });
  TakeLog();
  // Each tick finds the shortage and nothing to delete, and ends its run.
  cleanup->CheckDiskSpace();
  cleanup->CheckDiskSpace();
  ExpectKept(kOtherTeams);
  const std::string log = TakeLog();
  size_t runs = 0;
  for (size_t at = log.find("Disk cleanup required :("); at != std::string::npos;
       at = log.find("Disk cleanup required :(", at + 1)) {
    ++runs;
  }
  EXPECT_EQ(runs, 2u) << log;
  EXPECT_EQ(log.find("Hard Deleting"), std::string::npos) << log;
}

// Gives the play one image and one video, each with a cloud id and synced.
void WithWholeMedia(models::Play& play) {
  models::Play_Image image;
  image.id = 31;
  image.guid = "image-of-" + play.guid;
  image.synced = true;
  models::Play_Video video;
  video.id = 32;
  video.guid = "video-of-" + play.guid;
  video.synced = true;
  play.images = std::vector<models::Play_Image>{image};
  play.videos = std::vector<models::Play_Video>{video};
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr char kNothingFreed[] =
    "Disk space is low and nothing can be freed without losing unsynced recordings";

TEST_F(DiskCleanupTest, OnlyEventsTheCloudHoldsWholeAreTakenOldestFirst) {
  using Adjust = std::function<void(models::FootballEvent&, models::Play&)>;
  const struct {
    const char* guid;
    int year;
    Adjust adjust;
    bool taken;
  } kCases[] = {
      {"whole", 2010, [](auto&, auto&) {}, true},
      {"event-not-synced", 2011, [](auto& e, auto&) { e.synced = false; }, false},
      {"event-without-cloud-id", 2012, [](auto& e, auto&) { e.id = 0; }, false},
      {"play-not-synced", 2013, [](auto&, auto& p) { p.synced = false; }, false},
      {"play-without-cloud-id", 2014, [](auto&, auto& p) { p.id = 0; }, false},
      {"image-not-synced", 2015, [](auto&, auto& p) { (*p.images)[0].synced = false; }, false},
      {"image-without-cloud-id", 2016, [](auto&, auto& p) { (*p.images)[0].id = 0; }, false},
      {"video-not-synced", 2017, [](auto&, auto& p) { (*p.videos)[0].synced = false; }, false},
      {"video-without-cloud-id", 2018, [](auto&, auto& p) { (*p.videos)[0].id = 0; }, false},
      {"hosted", 2019, [](auto& e, auto&) { e.hosted = true; }, false},
      {"in-use", 2020, [](auto&, auto&) {}, false},
      {"whole-and-newer", 2021, [](auto&, auto&) {}, true},
  };
  std::vector<StoredEvent> stored;
  for (const auto& c : kCases) {
    stored.push_back(StoredEvent{c.guid, kTeam, c.year, 7});
    Store(stored.back(), [&](models::FootballEvent& event, models::Play& play) {
      WithWholeMedia(play);
      c.adjust(event, play);
    });
    if (HasFatalFailure()) return;
  }
  MediaDeleteQueue queue(QueueOptions());
  // The disk never has enough: every event that may go goes.
  auto cleanup = MakeCleanup(
      queue, [] { return uint64_t{1}; }, 2s, "in-use");
  TakeLog();
  cleanup->CheckDiskSpace();
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(kCases[i].guid);
    if (kCases[i].taken) {
      ExpectDeleted(stored[i]);
    } else {
      ExpectKept(stored[i]);
    }
  }
  const std::string log = TakeLog();
  const size_t oldest = log.find("Hard Deleting event:2010-01-01T00:00:00Z");
  const size_t newer = log.find("Hard Deleting event:2021-01-01T00:00:00Z");
  EXPECT_NE(oldest, std::string::npos) << log;
  EXPECT_NE(newer, std::string::npos) << log;
  EXPECT_LT(oldest, newer) << log;
  EXPECT_EQ(Occurrences(log, "Hard Deleting event:"), 2u) << log;
  EXPECT_EQ(log.find(kNothingFreed), std::string::npos) << "something was freed\n" << log;
  queue.WaitForFirstRemovals();
}

// Unsynced recordings fill the small file system: every tick finds the
// shortage and deletes nothing, and says so once a minute, not every tick.
TEST_F(DiskCleanupTest, UnsyncedRecordingsStayAndTheShortageIsReportedOnceAMinute) {
  UseSmallFileSystem();
  if (HasFatalFailure()) return;
  const StoredEvent kUnsynced[] = {{"unsynced-2020", kTeam, 2020},
                                   {"unsynced-2021", kTeam, 2021},
                                   {"half-synced-2022", kTeam, 2022, 8, false, false},
                                   {"unsynced-2023", kTeam, 2023}};
  for (const StoredEvent& e : kUnsynced) {
    Store(e);
    if (HasFatalFailure()) return;
  }
  ASSERT_LT(VideoFreeBytes(), kMinimumFreeBytes);
  MediaDeleteQueue queue(QueueOptions());
  auto cleanup = MakeCleanup(queue, [this] { return utils::GetFreeBytesAt(videos_); });
  TakeLog();
  for (int tick = 0; tick < 3; ++tick) cleanup->CheckDiskSpace();
  for (const StoredEvent& e : kUnsynced) ExpectKept(e);
  EXPECT_LT(VideoFreeBytes(), kMinimumFreeBytes);
  const std::string log = TakeLog();
  EXPECT_EQ(Occurrences(log, "Disk cleanup required :("), 3u) << log;
  EXPECT_EQ(Occurrences(log, kNothingFreed), 1u) << log;
  EXPECT_EQ(log.find("Hard Deleting"), std::string::npos) << log;
}

// The profile's team is not stored (a sign-in may answer 201 then): no
// folder of the event can be named, so its records stay with its media.
TEST_F(DiskCleanupTest, AnEventWhoseMediaCannotBeQueuedKeepsItsRecords) {
  Store(kMiddle);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(::db::DeleteAll("teams", {{"id", kTeam}}).ok());
  MediaDeleteQueue queue(QueueOptions());
  auto cleanup = MakeCleanup(
      queue, [] { return uint64_t{1}; }, 200ms);
  TakeLog();
  cleanup->CheckDiskSpace();
  ExpectKept(kMiddle);
  const std::string log = TakeLog();
  EXPECT_EQ(log.find("Hard Deleting"), std::string::npos) << log;
  EXPECT_NE(log.find(kNothingFreed), std::string::npos) << log;
}

// What the desktop writers of the race below had answered: each play
// stored, by event.
class AnsweredPlays {
 public:
  void Add(const std::string& play, const std::string& event) EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    plays_.emplace_back(play, event);
    ++per_event_[event];
  }
  int In(const std::string& event) const EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    auto it = per_event_.find(event);
    return it == per_event_.end() ? 0 : it->second;
  }
  std::vector<std::pair<std::string, std::string>> All() const EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    return plays_;
  }
  // The event the writers record into; "" while there is none.
  void SetTarget(std::string event) EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    target_ = std::move(event);
  }
  std::string Target() const EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    return target_;
  }

 private:
  mutable concurrency::Mutex mu_;
  std::vector<std::pair<std::string, std::string>> plays_ GUARDED_BY(mu_);
  std::map<std::string, int> per_event_ GUARDED_BY(mu_);
  std::string target_ GUARDED_BY(mu_);
};

// Desktop writers record into an event while the clean-up takes it: they
// turn to it once the clean-up has checked it, and the clean-up waits
// until one of them has stored a play there, so that every round has a
// play stored between the check and the deletion; the writers go on
// meanwhile. Every play answered stays, with
// its media and its event; the plays that were checked go with their
// media, and the event waits for a later round, which takes it once the
// cloud holds it whole.
TEST_F(DiskCleanupTest, PlaysStoredWhileTheirEventIsTakenStayWithIt) {
  constexpr int kRounds = 12;
  constexpr int kWriters = 3;
  constexpr int kCheckedPlays = 3;
  auto checked_play = [](const std::string& event, int i) {
    return event + "-checked-" + std::to_string(i);
  };
  auto video_folder = [this](const std::string& play) {
    return videos_ + "/" + kTeamGuid + "/" + play;
  };
  auto image_folder = [this](const std::string& play) {
    return images_ + "/" + kTeamGuid + "/" + play;
  };
  AnsweredPlays answered;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // The writers end with the test, however it ends.
  struct StopWriters {
    std::atomic<bool>& stop;
    std::vector<std::thread>& writers;
    void Now() {
      stop.store(true);
      for (std::thread& t : writers) {
        if (t.joinable()) t.join();
      }
    }
    ~StopWriters() { Now(); }
  } stop_writers{stop, writers};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; !stop.load(); ++n) {
        const std::string event = answered.Target();
        // As the desktop's create does, a play goes only into a stored event.
        auto stored = event.empty() ? apperrors::Result<models::FootballEvent>(
                                          apperrors::Status::NotFound("no event yet"))
                                    : events_.GetEvent(event);
        if (!stored.ok() || stored->guid.empty()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        models::Play play;
        play.guid = "writer-" + std::to_string(w) + "-" + std::to_string(n);
        play.football_event_guid = event;
        play.team_id = kTeam;
        play.play_number = n + 1;
        if (!plays_.SavePlay(play).ok()) continue;
        fs::create_directories(video_folder(play.guid) + "/0");
        std::ofstream(video_folder(play.guid) + "/0/clip.mp4") << "recorded";
        answered.Add(play.guid, event);
      }
    });
  }
  MediaDeleteQueue queue(QueueOptions());
  auto cleanup = MakeCleanup(
      queue, [] { return uint64_t{1}; }, 2s, "",
      [&](DiskCleanup::Stage stage, const models::FootballEvent& event) {
        if (stage != DiskCleanup::Stage::kChecked) return;
        // The writers turn to the event just as it is taken.
        const int before = answered.In(event.guid);
        answered.SetTarget(event.guid);
        EXPECT_TRUE(WaitFor([&] { return answered.In(event.guid) > before; }))
            << "no writer stored a play into " << event.guid;
      });
  std::vector<std::string> events;
  for (int round = 0; round < kRounds; ++round) {
    const std::string guid = "raced-" + std::to_string(round);
    events.push_back(guid);
    models::FootballEvent event;
    event.guid = guid;
    event.name = "Game " + guid;
    event.team_id = kTeam;
    event.id = 100 + round;
    event.synced = true;
    event.date = models::Time::FromCivil({2000 + round, 1, 1});
    ASSERT_TRUE(events_.SaveEvent(event).ok());
    for (int i = 0; i < kCheckedPlays; ++i) {
      models::Play play;
      play.guid = checked_play(guid, i);
      play.football_event_guid = guid;
      play.team_id = kTeam;
      play.id = 1000 * (round + 1) + i;
      play.synced = true;
      WithWholeMedia(play);
      ASSERT_TRUE(plays_.SavePlay(play).ok());
      fs::create_directories(image_folder(play.guid) + "/0");
      std::ofstream(image_folder(play.guid) + "/0/frame.jpg") << "jpeg";
      fs::create_directories(video_folder(play.guid) + "/0");
      std::ofstream(video_folder(play.guid) + "/0/clip.mp4") << "synced";
    }
    cleanup->CheckDiskSpace();
  }
  stop_writers.Now();

  const auto all = answered.All();
  int lost = 0;
  int without_event = 0;
  int without_media = 0;
  for (const auto& [play, event] : all) {
    if (::db::Count(repos::db::kPlaysCollection, {{"guid", play}}).value_or(-1) != 1) ++lost;
    if (::db::Count(repos::db::kEventsCollection, {{"guid", event}}).value_or(-1) != 1) {
      ++without_event;
    }
    if (!Exists(video_folder(play))) ++without_media;
  }
  EXPECT_EQ(lost, 0) << "of " << all.size() << " plays answered";
  EXPECT_EQ(without_event, 0) << "of " << all.size() << " plays answered";
  EXPECT_EQ(without_media, 0) << "of " << all.size() << " plays answered";
  for (const std::string& event : events) {
    SCOPED_TRACE(event);
    EXPECT_EQ(::db::Count(repos::db::kEventsCollection, {{"guid", event}}).value_or(-1), 1);
    for (int i = 0; i < kCheckedPlays; ++i) {
      const std::string play = checked_play(event, i);
      EXPECT_EQ(::db::Count(repos::db::kPlaysCollection, {{"guid", play}}).value_or(-1), 0);
      EXPECT_TRUE(WaitFor([&] {
        return !Exists(video_folder(play)) && !Exists(image_folder(play));
      })) << play;
    }
  }

  // Once the cloud holds the first event's plays whole, a round takes it.
  ASSERT_TRUE(::db::UpdateAll(repos::db::kPlaysCollection, {{"football_event_guid", events[0]}},
                              {{"$set", bsondoc::Document{{"id", int64_t{7}}, {"synced", true}}}})
                  .ok());
  auto later = MakeCleanup(queue, [] { return uint64_t{1}; });
  later->CheckDiskSpace();
  EXPECT_EQ(::db::Count(repos::db::kEventsCollection, {{"guid", events[0]}}).value_or(-1), 0);
  EXPECT_EQ(
      ::db::Count(repos::db::kPlaysCollection, {{"football_event_guid", events[0]}}).value_or(-1),
      0);
  for (int e = 1; e < kRounds; ++e) {
    EXPECT_EQ(::db::Count(repos::db::kEventsCollection, {{"guid", events[e]}}).value_or(-1), 1);
  }
  queue.WaitForFirstRemovals();
}

// What changes between the clean-up's check of an event and its deletion
// is kept: a play stored or changed meanwhile stays with its media, and
// so does the event, which the cloud then no longer holds whole; a play
// stored by a writer that found the event just before it went brings the
// event back.
TEST_F(DiskCleanupTest, WhatChangesBetweenTheCheckAndTheDeletionStays) {
  using Stage = DiskCleanup::Stage;
  const struct {
    const char* event;
    Stage stage;  // when the change is made
    std::function<void(const std::string& event)> change;
    bool event_kept;
    std::vector<std::string> plays_kept;  // of "checked-0", "checked-1", "late"
  } kCases[] = {
      {"unchanged", Stage::kChecked, [](const std::string&) {}, false, {}},
      {"a-play-stored",
       Stage::kChecked,
       [this](const std::string& event) { StoreLatePlay(event); },
       true,
       {"late"}},
      {"a-video-recorded-into-a-checked-play",
       Stage::kChecked,
       [this](const std::string& event) {
         models::Play_Video video;
         video.guid = "late-video";
         video.play_guid = event + "-checked-0";
         ASSERT_TRUE(plays_.SavePlayVideo(video).ok());
       },
       true,
       {"checked-0"}},
      {"the-event-no-longer-synced",
       Stage::kChecked,
       [](const std::string& event) {
         ASSERT_TRUE(::db::UpdateAll(repos::db::kEventsCollection, {{"guid", event}},
                                     {{"$set", bsondoc::Document{{"synced", false}}}})
                         .ok());
       },
       true,
       {}},
      {"a-play-stored-as-the-event-goes",
       Stage::kEventDeleted,
       [this](const std::string& event) { StoreLatePlay(event); },
       true,
       {"late"}},
  };
  MediaDeleteQueue queue(QueueOptions());
  int year = 2001;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.event);
    models::FootballEvent event;
    event.guid = c.event;
    event.team_id = kTeam;
    event.id = 7;
    event.synced = true;
    event.date = models::Time::FromCivil({year++, 1, 1});
    ASSERT_TRUE(events_.SaveEvent(event).ok());
    for (const char* suffix : {"-checked-0", "-checked-1"}) {
      models::Play play;
      play.guid = c.event + std::string(suffix);
      play.football_event_guid = c.event;
      play.team_id = kTeam;
      play.id = 8;
      play.synced = true;
      WithWholeMedia(play);
      ASSERT_TRUE(plays_.SavePlay(play).ok());
      WritePlayMedia(play.guid);
    }
    auto cleanup = MakeCleanup(
        queue, [] { return uint64_t{1}; }, 2s, "",
        [&](Stage stage, const models::FootballEvent& taken) {
          if (stage == c.stage && taken.guid == c.event) c.change(c.event);
        });
    cleanup->CheckDiskSpace();

    EXPECT_EQ(::db::Count(repos::db::kEventsCollection, {{"guid", c.event}}).value_or(-1),
              c.event_kept ? 1 : 0);
    for (const char* play : {"checked-0", "checked-1", "late"}) {
      SCOPED_TRACE(play);
      const std::string guid = c.event + std::string("-") + play;
      const bool kept = std::count(c.plays_kept.begin(), c.plays_kept.end(), play) > 0;
      const bool stored =
          ::db::Count(repos::db::kPlaysCollection, {{"guid", guid}}).value_or(-1) == 1;
      if (kept) {
        EXPECT_TRUE(stored);
        EXPECT_TRUE(Exists(videos_ + "/" + kTeamGuid + "/" + guid + "/0/clip.mp4"));
      } else {
        EXPECT_FALSE(stored);
        EXPECT_TRUE(WaitFor([&] { return !Exists(videos_ + "/" + kTeamGuid + "/" + guid); }));
      }
    }
  }
  queue.WaitForFirstRemovals();
}

// ---- Synced-media clean-up

TEST_F(DiskCleanupTest, SyncedMediaUnchangedForFourteenDaysIsDeletedAndTheRecordsStay) {
  const struct {
    const char* guid;
    int64_t play_id;
    std::vector<int64_t> video_ids;
    std::vector<int64_t> image_ids;
    std::chrono::hours age;
    const char* event;  // the synced event of the team, unless named
    bool media_deleted;
  } kPlays[] = {
      {"fifteen-days", 1, {11}, {21}, 15 * 24h, "synced", true},
      {"thirteen-days", 2, {12}, {22}, 13 * 24h, "synced", false},
      {"no-media-lists", 3, {}, {}, 15 * 24h, "synced", true},
      {"a-video-not-in-the-cloud", 4, {13, 0}, {23}, 15 * 24h, "synced", false},
      {"an-image-not-in-the-cloud", 5, {14}, {0}, 15 * 24h, "synced", false},
      {"play-not-in-the-cloud", 0, {15}, {24}, 15 * 24h, "synced", false},
      {"event-not-in-the-cloud", 6, {16}, {25}, 15 * 24h, "unsynced", false},
      {"another-teams", 7, {17}, {26}, 15 * 24h, "other-team", false},
  };
  const struct {
    const char* guid;
    int64_t id;
    int64_t team_id;
  } kEvents[] = {{"synced", 9, kTeam}, {"unsynced", 0, kTeam}, {"other-team", 10, kOtherTeam}};
  for (const auto& e : kEvents) {
    models::FootballEvent event;
    event.guid = e.guid;
    event.id = e.id;
    event.team_id = e.team_id;
    ASSERT_TRUE(events_.SaveEvent(event).ok());
  }
  auto image_folder = [&](const auto& p) {
    return images_ + "/" + (std::string(p.event) == "other-team" ? kOtherTeamGuid : kTeamGuid) +
           "/" + p.guid;
  };
  auto video_folder = [&](const auto& p) {
    return videos_ + "/" + (std::string(p.event) == "other-team" ? kOtherTeamGuid : kTeamGuid) +
           "/" + p.guid;
  };
  for (const auto& p : kPlays) {
    models::Play play;
    play.guid = p.guid;
    play.id = p.play_id;
    play.football_event_guid = p.event;
    play.team_id = std::string(p.event) == "other-team" ? kOtherTeam : kTeam;
    if (!p.video_ids.empty()) {
      play.videos.emplace();
      for (int64_t id : p.video_ids) {
        models::Play_Video video;
        video.id = id;
        play.videos->push_back(video);
      }
    }
    if (!p.image_ids.empty()) {
      play.images.emplace();
      for (int64_t id : p.image_ids) {
        models::Play_Image image;
        image.id = id;
        play.images->push_back(image);
      }
    }
    ASSERT_TRUE(plays_.SavePlay(play).ok()) << p.guid;
    fs::create_directories(image_folder(p) + "/0");
    std::ofstream(image_folder(p) + "/0/frame.jpg") << "jpeg";
    fs::create_directories(video_folder(p) + "/0");
    std::ofstream(video_folder(p) + "/0/clip.mp4") << "video";
    // The video folder's last change, `age` ago.
    const auto when = std::chrono::system_clock::now() - p.age;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec =
        std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, video_folder(p).c_str(), times, 0), 0);
  }

  MediaDeleteQueue queue(QueueOptions());
  auto cleanup = MakeCleanup(queue, [] { return uint64_t{1}; });
  cleanup->CleanupSyncedEvents();
  queue.WaitForFirstRemovals();

  for (const auto& p : kPlays) {
    SCOPED_TRACE(p.guid);
    EXPECT_EQ(::db::Count(repos::db::kPlaysCollection, {{"guid", p.guid}}).value_or(-1), 1)
        << "the record stays";
    EXPECT_EQ(Exists(image_folder(p)), !p.media_deleted);
    EXPECT_EQ(Exists(video_folder(p)), !p.media_deleted);
  }
  EXPECT_EQ(::db::Count(repos::db::kEventsCollection, {}).value_or(-1), 3);
  EXPECT_NE(TakeLog().find("Cleaning Synced Events"), std::string::npos);
}

}  // namespace
}  // namespace services
