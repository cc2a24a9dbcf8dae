// The desktop capture flows against the real database and the fake cloud:
// client files on a second file system (tmpfs) moved into the media tree,
// the checks in order, and the hand-off to the upload queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/mutex.h"
#include "contexts/local/create_image/create_image.h"
#include "contexts/local/create_play/create_play.h"
#include "contexts/local/create_video/create_video.h"
#include "contexts/testing/cloud_fixture.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "queues/upload_manager.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "repos/db/testing/fail_on_nth_call.h"

namespace contexts::local {
namespace {

namespace fs = std::filesystem;
using contexts::testing::cloud;
using create_image::CreateImageContext;
using create_image::CreateImageForm;
using create_play::CaptureDeps;
using create_play::CreatePlayContext;
using create_play::CreatePlayForm;
using create_video::CreateVideoContext;
using create_video::CreateVideoForm;

const auto* const kCloud =
    ::testing::AddGlobalTestEnvironment(new contexts::testing::CloudEnvironment);

std::string MakeTempDir(const std::string& under) {
  std::string pattern = under + "/lv-capture-XXXXXX";
  return ::mkdtemp(pattern.data()) == nullptr ? "" : pattern;
}

// The GUIDs handed to the queue and the immediate uploads asked for.
class RecordingQueue {
 public:
  UploadQueue Queue(apperrors::Status skip_result = apperrors::Status::Ok()) {
    return UploadQueue{
        .add =
            [this](const std::string& guid) {
              concurrency::MutexLock lock(mu_);
              added_.push_back(guid);
            },
        .skip =
            [this, skip_result](const models::Play& play) {
              concurrency::MutexLock lock(mu_);
              skipped_.push_back(play.guid);
              return skip_result;
            },
    };
  }
  std::vector<std::string> added() {
    concurrency::MutexLock lock(mu_);
    return added_;
  }
  std::vector<std::string> skipped() {
    concurrency::MutexLock lock(mu_);
    return skipped_;
  }

 private:
  concurrency::Mutex mu_;
  std::vector<std::string> added_ GUARDED_BY(mu_);
  std::vector<std::string> skipped_ GUARDED_BY(mu_);
};

class CaptureTest : public contexts::testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    if (HasFatalFailure()) return;
    StoreSignedInCoach(/*camera_id=*/5);
    if (HasFatalFailure()) return;
    media_ = MakeTempDir(fs::temp_directory_path().string());
    ASSERT_FALSE(media_.empty());
    ::setenv("ENV_IMAGEPATH", media_.c_str(), 1);
    ::setenv("ENV_VIDEOPATH", media_.c_str(), 1);
    // The client's files on another file system when one is at hand, so
    // that the move must copy.
    client_ = MakeTempDir("/dev/shm");
    if (client_.empty()) client_ = MakeTempDir(fs::temp_directory_path().string());
    ASSERT_FALSE(client_.empty());
    Settings(R"({"modes":{"selected":"cloud"},"advancedCapture":false})");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!client_.empty()) fs::remove_all(client_, ignored);
    if (!media_.empty()) fs::remove_all(media_, ignored);
    CloudTest::TearDown();
  }

  void Settings(const std::string& text) {
    ASSERT_TRUE(current_user::ClientSettingsService().SaveUserSettings(text).ok());
  }
  std::string ClientFile(const std::string& name, const std::string& content) {
    const std::string path = client_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool OtherFileSystem() {
    struct stat a, b;
    return ::stat(client_.c_str(), &a) == 0 && ::stat(media_.c_str(), &b) == 0 &&
           a.st_dev != b.st_dev;
  }
  void StorePlay(const std::string& guid, bool deleted = false) {
    models::Play p;
    p.guid = guid;
    p.football_event_guid = "ev";
    p.team_id = kTeam;
    p.angle_id = 3;
    p.deleted = deleted;
    ASSERT_TRUE(repos::db::DefaultPlaysDb().SavePlay(p).ok());
  }
  models::Play Stored(const std::string& guid) {
    auto p = repos::db::DefaultPlaysDb().GetPlay(guid);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : models::Play{};
  }
  CaptureDeps Deps(RecordingQueue& q, apperrors::Status skip = apperrors::Status::Ok()) {
    return CaptureDeps{.upload = q.Queue(std::move(skip))};
  }
  CreateImageForm Image(const std::string& guid, const std::string& play, std::string path) {
    CreateImageForm f;
    f.Guid = guid;
    f.PlayGuid = play;
    f.Filename = guid + ".jpg";
    f.Width = 1920;
    f.Height = 1080;
    f.Filepath = std::move(path);
    return f;
  }
  std::string Team() { return current_user::GetProfile()->team_guid; }

  std::string media_;
  std::string client_;
};

// ---- Create play

TEST_F(CaptureTest, APlayIsStoredUnderItsEventAndQueued) {
  models::FootballEvent e;
  e.guid = "ev";
  e.team_id = kTeam;
  ASSERT_TRUE(repos::db::DefaultEventsDb().SaveEvent(e).ok());
  RecordingQueue q;
  CreatePlayForm f;
  f.Guid = "p1";
  f.FootballEventGuid = "ev";
  f.PlayNumber = 7;
  f.Blitz = true;
  f.Title = "Sweep";
  f.MillisecondsAgo = 1500;
  const models::Time before = models::Time::Now();
  auto play = CreatePlayContext(f, Deps(q)).Go();
  ASSERT_TRUE(play.ok()) << play.status().message();
  EXPECT_EQ(kTeam, play->team_id);
  EXPECT_EQ(7, play->play_number);
  EXPECT_TRUE(play->blitz);
  EXPECT_EQ("Sweep", play->title);
  EXPECT_FALSE(play->synced);
  EXPECT_LT(play->client_created_at.ToSystemClock(), before.ToSystemClock());
  EXPECT_EQ(std::vector<std::string>{"p1"}, q.added());

  // The GUID is taken now, deleted or not, before any other check.
  models::PlayPatch deleted;
  deleted.guid = "p1";
  deleted.deleted = true;
  deleted.football_event_guid = "ev";
  ASSERT_TRUE(repos::db::DefaultPlaysDb().PatchPlay(deleted).ok());
  f.FootballEventGuid = "";
  auto again = CreatePlayContext(f, Deps(q)).Go();
  EXPECT_EQ("A play with the guid p1 has already been taken", again.status().message());
}

TEST_F(CaptureTest, FormChecksAndAnEventThatIsNotStored) {
  RecordingQueue q;
  CreatePlayForm f;
  f.FootballEventGuid = "ev";
  EXPECT_EQ(create_play::kGuidRequiredText, CreatePlayContext(f, Deps(q)).Go().status().message());
  f.Guid = "p2";
  f.FootballEventGuid = "";
  EXPECT_EQ(create_play::kEventGuidRequiredText,
            CreatePlayContext(f, Deps(q)).Go().status().message());
  f.FootballEventGuid = "no-such-event";
  auto play = CreatePlayContext(f, Deps(q)).Go();
  ASSERT_TRUE(play.ok());
  EXPECT_EQ(0, play->team_id);
}

TEST_F(CaptureTest, AdvancedCaptureHandsThePlayOnByModeAndConnection) {
  struct Case {
    const char* settings;
    bool online;
    bool skipped;
    bool queued;
  } kCases[] = {
      {R"({"modes":{"selected":"lanserver"},"advancedCapture":true})", true, false, false},
      {R"({"modes":{"selected":"lanserver"},"advancedCapture":false})", true, false, true},
      {R"({"modes":{"selected":"cloud"},"advancedCapture":true})", true, true, false},
      {R"({"modes":{"selected":"cloud"},"advancedCapture":true})", false, false, true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.settings) + (c.online ? " online" : " offline"));
    Settings(c.settings);
    SetOnline(c.online);
    RecordingQueue q;
    CreatePlayForm f;
    f.Guid = "adv-" + std::to_string(n++);
    f.FootballEventGuid = "ev";
    ASSERT_TRUE(CreatePlayContext(f, Deps(q)).Go().ok());
    EXPECT_EQ(c.skipped, !q.skipped().empty());
    EXPECT_EQ(c.queued, !q.added().empty());
  }
}

// The immediate upload runs the real event and play stages against the
// cloud; when the cloud refuses, the stored play is queued and the capture
// still succeeds.
TEST_F(CaptureTest, AdvancedCaptureSendsThePlayNowOrQueuesItOnAFailure) {
  models::FootballEvent e;
  e.guid = "ev";
  e.team_id = kTeam;
  ASSERT_TRUE(repos::db::DefaultEventsDb().SaveEvent(e).ok());
  Settings(R"({"modes":{"selected":"cloud"},"advancedCapture":true})");
  SetOnline(true);
  RecordingQueue q;
  CaptureDeps deps{.upload = q.Queue()};
  deps.upload.skip = [](const models::Play& p) { return queues::SkipUploadQueue(p); };

  CreatePlayForm f;
  f.Guid = "sent";
  f.FootballEventGuid = "ev";
  auto play = CreatePlayContext(f, deps).Go();
  ASSERT_TRUE(play.ok()) << play.status().message();
  EXPECT_TRUE(play->synced);
  EXPECT_TRUE(cloud->Play("sent").has_value());
  EXPECT_TRUE(q.added().empty());

  ::api::testing::Answer refused;
  refused.status = 500;
  refused.body = "refused";
  for (int i = 0; i < 4; ++i) cloud->Script(refused);
  f.Guid = "refused";
  play = CreatePlayContext(f, deps).Go();
  ASSERT_TRUE(play.ok()) << play.status().message();
  EXPECT_FALSE(play->synced);
  EXPECT_EQ(std::vector<std::string>{"refused"}, q.added());
}

TEST_F(CaptureTest, ProcessPlayIfUnsyncedSendsNothingForAnUnknownPlay) {
  SetOnline(true);
  RecordingQueue q;
  cloud->ClearRequests();
  apperrors::Status s = create_play::ProcessPlayIfUnsynced("nobody", Deps(q));
  EXPECT_TRUE(models::IsPlayNotFoundError(s)) << s.message();
  EXPECT_TRUE(q.skipped().empty());
  StorePlay("local");
  EXPECT_TRUE(create_play::ProcessPlayIfUnsynced("local", Deps(q)).ok());
  EXPECT_EQ(std::vector<std::string>{"local"}, q.skipped());
  SetOnline(false);
  EXPECT_TRUE(create_play::ProcessPlayIfUnsynced("nobody", Deps(q)).ok());
}

// ---- Create image and video

TEST_F(CaptureTest, AnImageIsCopiedAcrossFileSystemsStoredThenItsSourceRemoved) {
  if (!OtherFileSystem()) GTEST_SKIP() << "no second file system (tmpfs /dev/shm) here";
  StorePlay("p1");
  RecordingQueue q;
  const std::string source = ClientFile("i1.jpg", "jpeg bytes");
  const CreateImageForm f = Image("i1", "p1", source);
  auto image = CreateImageContext(f, Deps(q)).Run();
  ASSERT_TRUE(image.ok()) << image.status().message();
  const std::string target = media_ + "/" + Team() + "/p1/5/i1.jpg";
  EXPECT_EQ("jpeg bytes", Read(target));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(5, image->camera_id);
  EXPECT_EQ(3, image->angle_id);  // the play's, with no angle chosen
  const models::Play stored = Stored("p1");
  ASSERT_TRUE(stored.images.has_value());
  ASSERT_EQ(1u, stored.images->size());
  EXPECT_EQ("i1.jpg", stored.images->front().filename);
  EXPECT_EQ(std::vector<std::string>{"p1"}, q.added());
}

TEST_F(CaptureTest, RefusedImagesLeaveTheClientFileAndTheTreeAlone) {
  StorePlay("p1");
  RecordingQueue q;
  const std::string source = ClientFile("i.jpg", "x");
  ASSERT_TRUE(
      CreateImageContext(Image("first", "p1", ClientFile("f.jpg", "first")), Deps(q)).Run().ok());
  const std::string folder = client_ + "/a-folder";
  fs::create_directory(folder);
  const std::string link = client_ + "/a-link";
  fs::create_symlink(source, link);
  struct Case {
    CreateImageForm form;
    std::string want;
  };
  CreateImageForm negative = Image("i2", "p1", source);
  negative.Width = -1;
  std::vector<Case> cases = {
      {Image("i2", "nowhere", source), "The requested play could not be found."},
      {negative, "An image must have a valid width."},
      {Image("first", "p1", source), "An image with the guid first has already been taken"},
      {Image("i2", "p1", source),
       "Local: An image already exists for this camera id. 5. Image Guid: i2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto image = CreateImageContext(c.form, Deps(q)).Run();
    EXPECT_EQ(c.want, image.status().message());
    EXPECT_EQ("x", Read(source));
  }
  StorePlay("p2");
  for (const std::string& path : {folder, link, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    auto image = CreateImageContext(Image("i3", "p2", path), Deps(q)).Run();
    EXPECT_EQ(create_image::kInvalidFilePathText, image.status().message());
  }
  EXPECT_FALSE(fs::exists(media_ + "/" + Team() + "/p2"));
  EXPECT_EQ("first", Read(media_ + "/" + Team() + "/p1/5/first.jpg"));
  EXPECT_EQ(1u, Stored("p1").images->size());
}

// The client's folder keeps turning into a link to the service's config
// folder while captures run: a capture copies and removes only the file it
// checked, so the service's key is never copied nor removed.
TEST_F(CaptureTest, AFolderSwappedDuringACaptureNeverLeadsItToTheServicesFiles) {
  const std::string root = MakeTempDir(fs::temp_directory_path().string());
  ASSERT_FALSE(root.empty());
  const struct Cleanup {
    std::string root;
    ~Cleanup() {
      ::unsetenv("ENV_ROOTDIR");
      std::error_code ignored;
      fs::remove_all(root, ignored);
    }
  } cleanup{root};
  ::setenv("ENV_ROOTDIR", root.c_str(), 1);
  fs::create_directory(root + "/config");
  const std::string key = root + "/config/key.key";
  std::ofstream(key) << "private key";
  const std::string real = client_ + "/real";
  fs::create_directory(real);
  // "x" and "y" trade places without pause: the capture's x/key.key is
  // the client's file one moment and the service's key the next.
  const std::string x = client_ + "/x";
  const std::string y = client_ + "/y";
  fs::create_directory_symlink(real, x);
  fs::create_directory_symlink(root + "/config", y);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) ::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE);
  });
  RecordingQueue q;
  int copied = 0, leaked = 0, removed = 0;
  for (int round = 0; round < 200; ++round) {
    const std::string play = "swap-" + std::to_string(round);
    StorePlay(play);
    std::ofstream(real + "/key.key") << "the client's file";
    if (!fs::exists(key)) {
      ++removed;
      std::ofstream(key) << "private key";
    }
    if (CreateImageContext(Image("i-" + play, play, x + "/key.key"), Deps(q)).Run().ok()) {
      ++copied;
      leaked += Read(media_ + "/" + Team() + "/" + play + "/5/i-" + play + ".jpg") == "private key";
    }
  }
  stop = true;
  swapper.join();
  removed += !fs::exists(key);
  EXPECT_EQ(0, leaked) << "of " << copied << " captures";
  EXPECT_EQ(0, removed) << "times the key was removed in 200 captures";
  EXPECT_GT(copied, 0) << "no capture found the client's file";
}

// Two captures of one camera for one play at once: one image is added.
TEST_F(CaptureTest, ConcurrentImagesOfOneCameraAddOneRecord) {
  StorePlay("p1");
  RecordingQueue q;
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    const std::string guid = "c" + std::to_string(i);
    const std::string path = ClientFile(guid + ".jpg", guid);
    threads.emplace_back([&, guid, path] {
      const CreateImageForm f = Image(guid, "p1", path);
      if (CreateImageContext(f, Deps(q)).Run().ok()) ++stored;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, stored.load());
  EXPECT_EQ(1u, Stored("p1").images->size());
}

TEST_F(CaptureTest, AVideoIsNamedByItsFirstRenditionWhosePathBecomesItsS3Object) {
  if (!OtherFileSystem()) GTEST_SKIP() << "no second file system (tmpfs /dev/shm) here";
  Settings(R"({"modes":{"selected":"lanserver"},"angle":{"selected":9}})");
  StorePlay("p1");
  RecordingQueue q;
  const std::string source = ClientFile("v.mp4", "mp4 bytes");
  CreateVideoForm f;
  f.Guid = "v1";
  f.PlayGuid = "p1";
  f.Length = 12;
  f.Filepath = source;
  f.Renditions_Attributes = {{"r1", 800, 1280, 720, "client/r1.mp4", 10},
                             {"r2", 400, 640, 360, "client/r2.mp4", 5}};
  auto video = CreateVideoContext(f, Deps(q)).Run();
  ASSERT_TRUE(video.ok()) << video.status().message();
  EXPECT_EQ("mp4 bytes", Read(media_ + "/" + Team() + "/p1/5/r1.mp4"));
  EXPECT_FALSE(fs::exists(source));
  const std::string bucket = current_user::GetProfile()->user.s3_video_bucket;
  const models::Play stored = Stored("p1");
  ASSERT_TRUE(stored.videos.has_value());
  ASSERT_EQ(1u, stored.videos->size());
  const models::Play_Video& v = stored.videos->front();
  EXPECT_EQ(9, v.angle_id);
  ASSERT_EQ(2u, v.renditions_attributes.size());
  EXPECT_EQ("/" + bucket + "/" + Team() + "/p1/5/r1.mp4", v.renditions_attributes[0].file_path);
  EXPECT_EQ("client/r2.mp4", v.renditions_attributes[1].file_path);
  EXPECT_EQ("p1", v.renditions_attributes[1].play_guid);
  EXPECT_EQ(std::vector<std::string>{"p1"}, q.added());  // queued in "lanserver" mode too

  f.Guid = "v2";
  f.Renditions_Attributes = {{"r1", 800, 1280, 720, "x", 10}};
  f.Filepath = ClientFile("v2.mp4", "again");
  EXPECT_EQ("A video with the guid r1 has already been taken",
            CreateVideoContext(f, Deps(q)).Run().status().message());
  f.Renditions_Attributes = {{"r3", 800, 1280, 720, "x", 10}};
  EXPECT_EQ("Local: A video already exists for this camera id. 5. Video Guid: v2",
            CreateVideoContext(f, Deps(q)).Run().status().message());
  EXPECT_EQ("again", Read(f.Filepath));
}

TEST_F(CaptureTest, VideoFormChecks) {
  StorePlay("p1");
  RecordingQueue q;
  CreateVideoForm f;
  f.Guid = "v1";
  f.PlayGuid = "p1";
  f.Filepath = ClientFile("v.mp4", "x");
  f.Renditions_Attributes = {{"r1", 1, 1, 1, "a", 1}, {"r2", 1, 1, 1, "b", -1}};
  EXPECT_EQ("A video rendition must have a valid size.",
            CreateVideoContext(f, Deps(q)).Run().status().message());
  f.Renditions_Attributes.clear();
  EXPECT_EQ(create_video::kNoRenditionText,
            CreateVideoContext(f, Deps(q)).Run().status().message());
  EXPECT_EQ("x", Read(f.Filepath));
  EXPECT_TRUE(q.added().empty());
}

// The store refuses the record after the file was copied: the copy goes,
// the client's file stays, nothing is queued. The failing call is the
// capture's last store call, counted on a capture that succeeds.
TEST_F(CaptureTest, AStoreFailureAfterTheCopyRemovesTheCopyAndKeepsTheSource) {
  struct Case {
    const char* name;
    std::function<apperrors::Status(const CaptureDeps&, const std::string& play,
                                    const std::string& source)>
        capture;
    std::string target;  // below the play's camera folder
    std::string refusal;
  };
  auto image = [this](const CaptureDeps& deps, const std::string& play, const std::string& source) {
    return CreateImageContext(Image("img-" + play, play, source), deps).Run().status();
  };
  auto video = [](const CaptureDeps& deps, const std::string& play, const std::string& source) {
    CreateVideoForm f;
    f.Guid = "vid-" + play;
    f.PlayGuid = play;
    f.Filepath = source;
    f.Renditions_Attributes = {{"rend-" + play, 800, 1280, 720, "client.mp4", 10}};
    return CreateVideoContext(f, deps).Run().status();
  };
  const repos::db::PlaysDb& real = repos::db::DefaultPlaysDb();
  for (const Case& c : {Case{"image", image, "img-", create_image::kImageNotSavedText},
                        Case{"video", video, "rend-", create_video::kVideoNotSavedText}}) {
    SCOPED_TRACE(c.name);
    RecordingQueue q;
    const std::string ok_play = std::string("ok-") + c.name;
    const std::string failed_play = std::string("failed-") + c.name;
    StorePlay(ok_play);
    StorePlay(failed_play);
    const std::string extension = std::string(c.name) == "image" ? ".jpg" : ".mp4";

    const repos::testing::FailOnNthCall<repos::db::PlaysRepository> counting(real, {.nth = 0});
    CaptureDeps deps = Deps(q);
    CaptureDeps counted{.plays = counting, .events = deps.events, .upload = deps.upload};
    ASSERT_TRUE(c.capture(counted, ok_play, ClientFile(ok_play, "kept")).ok());
    ASSERT_GT(counting.calls(), 0);
    EXPECT_EQ("kept",
              Read(media_ + "/" + Team() + "/" + ok_play + "/5/" + c.target + ok_play + extension));

    const repos::testing::FailOnNthCall<repos::db::PlaysRepository> failing(
        real, {.nth = counting.calls()});
    CaptureDeps failing_deps{.plays = failing, .events = deps.events, .upload = deps.upload};
    const std::string source = ClientFile(failed_play, "the client's only copy");
    EXPECT_EQ(c.refusal, c.capture(failing_deps, failed_play, source).message());
    EXPECT_EQ(1, failing.failures()) << "the store call that failed was the last one";
    EXPECT_EQ("the client's only copy", Read(source));
    EXPECT_FALSE(fs::exists(media_ + "/" + Team() + "/" + failed_play + "/5/" + c.target +
                            failed_play + extension));
    const models::Play stored = Stored(failed_play);
    EXPECT_TRUE(!stored.images.has_value() || stored.images->empty());
    EXPECT_TRUE(!stored.videos.has_value() || stored.videos->empty());
    EXPECT_EQ(std::vector<std::string>{ok_play}, q.added());
  }
}

}  // namespace
}  // namespace contexts::local
