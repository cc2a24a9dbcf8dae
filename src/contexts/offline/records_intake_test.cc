// The LAN host's intake of image and video records against the real
// database: the checks in order, the taken tests, the angle, the queueing
// by mode and the one-per-camera rule under concurrent posts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/mutex.h"
#include "contexts/offline/create_image/create_image.h"
#include "contexts/offline/create_video/create_video.h"
#include "contexts/offline/testing/intake_fixture.h"
#include "db/typed.h"
#include "mapdecode/json_to_struct.h"
#include "models/bson_form.h"

namespace contexts::offline {
namespace {

using create_image::CreateImageContext;
using create_image::CreateImageForm;
using create_video::CreateVideoContext;
using create_video::CreateVideoForm;
using create_video::VideoRenditionForm;
using testing::kOtherTeam;
using testing::kTeam;

// The defaults are camera 2, angle 9 and play "p1". The file name is derived from the GUID, for
// example "i1" gives "i1.jpg".
CreateImageForm Image(const std::string& guid, int64_t camera = 2, const std::string& play = "p1") {
  return CreateImageForm{.Guid = guid,
                         .PlayGuid = play,
                         .Camera_id = camera,
                         .Angle_id = 9,
                         .Filename = guid + ".jpg",
                         .Width = 1920,
                         .Height = 1080};
}

VideoRenditionForm Rendition(const std::string& guid) {
  return VideoRenditionForm{.Guid = guid,
                            .Bitrate = 4000,
                            .Width = 1280,
                            .Height = 720,
                            .File_path = "/media/" + guid + ".mp4",
                            .Size = 1000};
}

// Carries two renditions, named after the video GUID as "-r1" and "-r2", so rendition checks can
// target the second entry.
CreateVideoForm Video(const std::string& guid, int64_t camera = 2, const std::string& play = "p1") {
  return CreateVideoForm{
      .Guid = guid,
      .PlayGuid = play,
      .Camera_id = camera,
      .Angle_id = 9,
      .Smil_playback_path = "smil",
      .Length = 12,
      .Renditions_Attributes = {Rendition(guid + "-r1"), Rendition(guid + "-r2")},
      .OfficialsOnly = true};
}

class RecordsIntakeTest : public testing::IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    if (HasFatalFailure()) return;
    StoreEvent("e1");
    models::Play p = StorePlay("p1", "e1");
    // Angle 77 is the play's own, used later when neither the form nor the stored "Angle" codes
    // give one.
    p.angle_id = 77;
    ASSERT_TRUE(plays_.SavePlay(p).ok());
    StoreEvent("theirs", kOtherTeam);
    // A play of kOtherTeam, used to show that another team's play reads as not found.
    StorePlay("their-play", "theirs", kOtherTeam);
  }
  common::RecordIntakeDeps Deps() {
    // Records each GUID handed to the upload queue under mu_, because posts run on several threads
    // in ConcurrentPostsForOneCameraStoreOneRecord.
    return {.plays = plays_, .add_to_upload_queue = [this](const std::string& guid) {
              concurrency::MutexLock lock(mu_);
              queued_.push_back(guid);
            }};
  }
  apperrors::Result<models::Play_Image> PostImage(const CreateImageForm& form) {
    return CreateImageContext(form, kTeam, Deps()).Go();
  }
  apperrors::Result<models::Play_Video> PostVideo(const CreateVideoForm& form) {
    return CreateVideoContext(form, kTeam, Deps()).Go();
  }
  std::vector<std::string> Queued() {
    concurrency::MutexLock lock(mu_);
    return queued_;
  }
  void StoreAngles(std::vector<int64_t> ids) {
    models::Code_Type angles{.id = 5, .name = "Angle", .sport_id = 1, .codes = {{}}};
    for (int64_t id : ids) angles.codes->push_back(models::Code{.id = id, .name = "A"});
    ASSERT_TRUE(::db::Upsert("code_types", std::nullopt, angles).ok());
  }

  concurrency::Mutex mu_;
  std::vector<std::string> queued_ GUARDED_BY(mu_);
};

TEST_F(RecordsIntakeTest, TheFormsReadTheirDottedPaths) {
  CreateImageForm image;
  ASSERT_TRUE(mapdecode::JSONToStruct(R"({"image": {"guid": "i1", "play_guid": "p9",
      "camera_id": 3, "angle_id": 4, "file_name": "i1.jpg", "width": 10, "height": 20}})",
                                      &image, true)
                  .ok());
  EXPECT_EQ("i1", image.Guid);
  EXPECT_EQ("p9", image.PlayGuid);
  EXPECT_EQ(3, image.Camera_id);
  EXPECT_EQ(4, image.Angle_id);
  EXPECT_EQ("i1.jpg", image.Filename);
  EXPECT_EQ(20, image.Height);

  CreateVideoForm video;
  ASSERT_TRUE(mapdecode::JSONToStruct(R"({"football_play_video": {"guid": "v1",
      "camera_id": 3, "length": 8, "officials_only": true, "smil_playback_path": "s",
      "renditions_attributes": [{"guid": "r1", "bitrate": 5, "width": 6, "height": 7,
      "file_path": "/a/r1.mp4", "size": 8}, {"guid": "r2"}]}})",
                                      &video, true)
                  .ok());
  EXPECT_EQ("v1", video.Guid);
  EXPECT_EQ(8, video.Length);
  EXPECT_TRUE(video.OfficialsOnly);
  ASSERT_EQ(2u, video.Renditions_Attributes.size());
  EXPECT_EQ("/a/r1.mp4", video.Renditions_Attributes[0].File_path);
  EXPECT_EQ(8, video.Renditions_Attributes[0].Size);
  // The second rendition gives only its GUID, and the decode still succeeds.
  EXPECT_EQ("r2", video.Renditions_Attributes[1].Guid);
}

TEST_F(RecordsIntakeTest, ImageChecksInOrder) {
  // Each case starts from a valid form and breaks one field, so the expected text belongs to the
  // first check that fails.
  auto with = [](auto change) {
    CreateImageForm f = Image("i1");
    change(f);
    return f;
  };
  const struct {
    const char* name;
    CreateImageForm form;
    std::string_view want;
  } kCases[] = {
      {"nothing", CreateImageForm{}, create_image::kGuidRequiredText},
      {"no play", with([](auto& f) { f.PlayGuid = ""; }), create_image::kPlayGuidRequiredText},
      {"camera 0", with([](auto& f) { f.Camera_id = 0; }), create_image::kCameraIdText},
      {"negative width", with([](auto& f) { f.Width = -1; }), create_image::kWidthText},
      {"negative height", with([](auto& f) { f.Height = -1; }), create_image::kHeightText},
      {"no file name", with([](auto& f) { f.Filename = ""; }), create_image::kFileNameText},
      {"no stored play", Image("i1", 2, "missing"), create_image::kPlayNotFoundText},
      {"another team's play", Image("i1", 2, "their-play"), create_image::kPlayNotFoundText},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = PostImage(c.form);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(c.want, refused.status().message());
  }
  EXPECT_FALSE(Play("p1").images.has_value() && !Play("p1").images->empty());
  EXPECT_TRUE(Queued().empty());
}

TEST_F(RecordsIntakeTest, VideoChecksInOrderRenditionsInListOrder) {
  auto with = [](auto change) {
    CreateVideoForm f = Video("v1");
    change(f);
    return f;
  };
  // Applies a rendition change to the second entry only, so the first entry passes and the check
  // has to reach the later one.
  auto bad_second = [](auto change) {
    return [change](CreateVideoForm& f) { change(f.Renditions_Attributes[1]); };
  };
  const struct {
    const char* name;
    CreateVideoForm form;
    std::string_view want;
  } kCases[] = {
      {"nothing", CreateVideoForm{}, create_video::kGuidRequiredText},
      {"no play", with([](auto& f) { f.PlayGuid = ""; }), create_video::kPlayGuidRequiredText},
      {"camera 0", with([](auto& f) { f.Camera_id = 0; }), create_video::kCameraIdText},
      {"negative length", with([](auto& f) { f.Length = -1; }), create_video::kLengthText},
      {"bitrate", with(bad_second([](auto& r) { r.Bitrate = -1; })), create_video::kBitrateText},
      {"width", with(bad_second([](auto& r) { r.Width = -1; })), create_video::kWidthText},
      {"height", with(bad_second([](auto& r) { r.Height = -1; })), create_video::kHeightText},
      {"file path", with(bad_second([](auto& r) { r.File_path = ""; })),
       create_video::kFilePathText},
      {"size", with(bad_second([](auto& r) { r.Size = -1; })), create_video::kSizeText},
      {"first bad entry wins", with([](auto& f) {
         // The first entry's bad size is reported, not the second's bad bitrate. Each rendition is
         // checked in full before the next one.
         f.Renditions_Attributes[0].Size = -1;
         f.Renditions_Attributes[1].Bitrate = -1;
       }),
       create_video::kSizeText},
      {"no renditions", with([](auto& f) { f.Renditions_Attributes.clear(); }),
       create_video::kFilePathText},
      {"no stored play", Video("v1", 2, "missing"), create_video::kPlayNotFoundText},
      {"another team's play", Video("v1", 2, "their-play"), create_video::kPlayNotFoundText},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = PostVideo(c.form);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(c.want, refused.status().message());
  }
  EXPECT_TRUE(Queued().empty());
}

TEST_F(RecordsIntakeTest, StoresTheRecordsInTheirPlayWithTheirAngle) {
  revision_ = 5;
  CreateImageForm zero = Image("i1");
  // A width of 0 passes. Only negative sizes are refused.
  zero.Width = 0;  // 0 is a valid size
  auto image = PostImage(zero);
  ASSERT_TRUE(image.ok()) << image.status().message();
  // The form's angle 9 is stored as given.
  EXPECT_EQ(9, image->angle_id);
  EXPECT_FALSE(image->synced);

  auto video = PostVideo(Video("v1"));
  ASSERT_TRUE(video.ok()) << video.status().message();
  const models::Play stored = Play("p1");
  ASSERT_TRUE(stored.images.has_value());
  ASSERT_EQ(1u, stored.images->size());
  EXPECT_EQ(*image, stored.images->front());
  ASSERT_TRUE(stored.videos.has_value());
  ASSERT_EQ(1u, stored.videos->size());
  models::Play_Video want = *video;
  // The video as returned carries renditions that the stored video lacks, so the stored ones are
  // copied over before comparing.
  want.renditions = stored.videos->front().renditions;  // never stored
  EXPECT_EQ(want, stored.videos->front());
  ASSERT_EQ(2u, video->renditions_attributes.size());
  EXPECT_EQ("v1-r2", video->renditions_attributes[1].guid);
  // Each rendition takes the video's play GUID, although the form's renditions carry none.
  EXPECT_EQ("p1", video->renditions_attributes[1].play_guid);
  EXPECT_EQ(1000, video->renditions_attributes[1].size);
  // The fixture's mode is a LAN host, so nothing reaches the queue.
  EXPECT_TRUE(Queued().empty()) << "a LAN host queues nothing";

  // An angle of 0: the first "Angle" code of sport 1, else the play's own.
  CreateImageForm no_angle = Image("i2", 3);
  no_angle.Angle_id = 0;
  // No "Angle" codes are stored yet, so the play's own angle, 77, is used.
  EXPECT_EQ(77, PostImage(no_angle)->angle_id);
  StoreAngles({31, 32});
  no_angle = Image("i3", 4);
  no_angle.Angle_id = 0;
  // Once codes 31 and 32 are stored, the first one, 31, wins over the play's 77, and the same
  // holds for videos.
  EXPECT_EQ(31, PostImage(no_angle)->angle_id);
  CreateVideoForm video_no_angle = Video("v2", 3);
  video_no_angle.Angle_id = 0;
  EXPECT_EQ(31, PostVideo(video_no_angle)->angle_id);
}

TEST_F(RecordsIntakeTest, TakenGuidsAndCamerasAreRefused) {
  ASSERT_TRUE(PostImage(Image("i1", 2)).ok());
  ASSERT_TRUE(PostVideo(Video("v1", 2)).ok());
  StorePlay("p2", "e1");

  // The GUID i1 is refused even on another play and another camera.
  auto again = PostImage(Image("i1", 5, "p2"));
  EXPECT_EQ("An image with the guid i1 has already been taken", again.status().message())
      << "in any play";
  // Camera 2 of play p1 already has an image. The message names the new GUID, i9, not the stored
  // one.
  auto camera = PostImage(Image("i9", 2));
  EXPECT_EQ("Offline: An image already exists for this camera id. 2. Image Guid: i9",
            camera.status().message());

  CreateVideoForm same_rendition = Video("v8", 5, "p2");
  // A rendition GUID that is already stored refuses the whole video, even on another play and
  // camera.
  same_rendition.Renditions_Attributes[0].Guid = "v1-r1";
  EXPECT_EQ("A video with the guid v1-r1 has already been taken",
            PostVideo(same_rendition).status().message());
  EXPECT_EQ("Offline: A video already exists for this camera id. 2. Video Guid: v9",
            PostVideo(Video("v9", 2)).status().message());

  const models::Play p1 = Play("p1");
  EXPECT_EQ(1u, p1.images->size());
  EXPECT_EQ(1u, p1.videos->size());
  // Neither refused post added anything to p2.
  EXPECT_TRUE(Play("p2").images->empty());
  EXPECT_TRUE(Play("p2").videos->empty());
}

TEST_F(RecordsIntakeTest, OnlyCloudModeQueuesThePlay) {
  for (auto mode :
       {current_user::ApplicationMode::kLanServer, current_user::ApplicationMode::kLanClient}) {
    current_user::ClientSettingsService().SetMode(mode);
    // Each mode gets its own GUID and camera, so the one-per-camera rule cannot cause the refusal.
    ASSERT_TRUE(
        PostImage(Image("i" + std::to_string(static_cast<int>(mode)), 10 + static_cast<int>(mode)))
            .ok());
  }
  EXPECT_TRUE(Queued().empty());
  current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kCloud);
  ASSERT_TRUE(PostImage(Image("ic", 20)).ok());
  ASSERT_TRUE(PostVideo(Video("vc", 20)).ok());
  // In cloud mode each accepted record queues its play's GUID, one entry for the image and one for
  // the video.
  EXPECT_EQ((std::vector<std::string>{"p1", "p1"}), Queued());
}

// Six threads each post an image and then a video on camera 7. Exactly one of each is stored.
TEST_F(RecordsIntakeTest, ConcurrentPostsForOneCameraStoreOneRecord) {
  constexpr int kPosts = 6;
  std::atomic<int> images{0}, videos{0};
  std::vector<std::thread> posts;
  for (int i = 0; i < kPosts; ++i) {
    posts.emplace_back([&, i] {
      if (PostImage(Image("i" + std::to_string(i), 7)).ok()) ++images;
      if (PostVideo(Video("v" + std::to_string(i), 7)).ok()) ++videos;
    });
  }
  for (auto& t : posts) t.join();
  EXPECT_EQ(1, images.load());
  EXPECT_EQ(1, videos.load());
  const models::Play p1 = Play("p1");
  EXPECT_EQ(1u, p1.images->size());
  EXPECT_EQ(1u, p1.videos->size());
}

}  // namespace
}  // namespace contexts::offline
