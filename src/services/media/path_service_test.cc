/*
 * Tests PathService's path building inside a temporary directory. The fixture points every media
 * environment variable below one test folder and signs in a stored profile with team "t" and
 * camera 5. The tests then check storage keys, local image and video paths (folder creation
 * included), CDN addresses, the preview, apk and log paths, and the escaping that keeps hostile
 * GUIDs and file names to one segment under the media folder. SignIn replaces the stored team
 * before reloading the profile, so a test can switch teams midway. TearDown resets the profile so
 * no test sees another's sign-in.
 */
#include "services/media/path_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "config/config.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/testing/session_fixture.h"
#include "setup/environment/environment.h"
#include "utils/testing/test_dir.h"

namespace services::media {
namespace {

namespace env = setup::environment;

class PathServiceTest : public db::testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    root_ = dir_.path();
    // Images and videos share this one folder, so every expected local path below starts with
    // media_.
    media_ = root_ + "/media";
    ::setenv(env::kImagePath, media_.c_str(), 1);
    ::setenv(env::kVideoPath, media_.c_str(), 1);
    ::setenv(env::kPreviewPath, (root_ + "/preview").c_str(), 1);
    ::setenv(env::kVynApkPath, (root_ + "/vyn").c_str(), 1);
    ::setenv(env::kLogPath, (root_ + "/logs").c_str(), 1);
    // Team "t" begins every expected key, and camera 5 is what records with camera 0 or below fall
    // back to.
    SignIn("t");
  }
  void TearDown() override {
    current_user::ResetProfile();
    SessionTest::TearDown();
  }
  void SignIn(const std::string& team_guid) {
    // Stored teams are cleared first, so the profile stored next is the one LoadFromDb loads.
    // ASSERT ends only this helper, not the calling test.
    ASSERT_TRUE(db::DeleteAll("teams", {}).ok());
    current_user::testing::StoreProfile({.team_guid = team_guid, .camera_id = 5});
    current_user::LoadFromDb();
  }
  // True when `path`, made lexically clean, lies under `folder`.
  static bool Under(const std::string& folder, const std::string& path) {
    const std::string clean = env::CleanPath(path);
    // rfind(prefix, 0) == 0 is a starts-with test. The added "/" keeps "/media2/x" from passing
    // for "/media", and the folder itself does not count as under itself.
    return clean.rfind(folder + "/", 0) == 0;
  }
  static models::Play_Image Image(std::string guid, std::string play, int64_t camera,
                                  std::string filename) {
    models::Play_Image image;
    image.guid = std::move(guid);
    image.play_guid = std::move(play);
    image.camera_id = camera;
    image.filename = std::move(filename);
    return image;
  }
  // Unlike Image, the GUID and file path here belong to the video's single rendition, and they
  // come after the camera.
  static models::Play_Video Video(std::string play, int64_t camera, std::string guid,
                                  std::string file_path) {
    models::Play_Video video;
    video.play_guid = std::move(play);
    video.camera_id = camera;
    models::VideoRendition r;
    r.guid = std::move(guid);
    r.file_path = std::move(file_path);
    video.renditions_attributes.push_back(r);
    return video;
  }

  utils::testing::TestDir dir_;
  std::string root_;
  std::string media_;
  PathService paths_;
};

TEST_F(PathServiceTest, MediaKeyTakesTheCameraOfTheRecordOrTheProfile) {
  // The key is team/play/camera/name+extension. Cameras 0 and -1 both take the profile's 5, while
  // 7 is kept.
  EXPECT_EQ(paths_.BuildS3PathForPlay("p", 0, "f", ".jpg"), "t/p/5/f.jpg");
  EXPECT_EQ(paths_.BuildS3PathForPlay("p", 7, "f", ".jpg"), "t/p/7/f.jpg");
  EXPECT_EQ(paths_.BuildS3PathForPlay("p", -1, "f", ".mp4"), "t/p/5/f.mp4");
}

TEST_F(PathServiceTest, LocalPathsAreNamedByTheFileNameAndTheirFolderIsMade) {
  const std::string image =
      paths_.GetLocalImagePathForPlay(Image("g", "p", 2, "/tmp/capture/IMG_0042.JPG"));
  // Only the last path element is kept, and its extension is replaced by ".jpg" in lower case:
  // "/tmp/capture/IMG_0042.JPG" gives "IMG_0042.jpg".
  EXPECT_EQ(image, media_ + "/t/p/2/IMG_0042.jpg");
  EXPECT_TRUE(std::filesystem::is_directory(media_ + "/t/p/2"));
  // An empty file name falls back to the image GUID "g", and camera 0 to 5.
  EXPECT_EQ(paths_.GetLocalImagePathForPlay(Image("g", "p", 0, "")), media_ + "/t/p/5/g.jpg");

  // Only the last extension goes: "clip.final.mov" gives "clip.final.mp4".
  EXPECT_EQ(paths_.GetLocalVideoPathForPlay(Video("p", 3, "vg", "/a/b/clip.final.mov")),
            media_ + "/t/p/3/clip.final.mp4");
  EXPECT_EQ(paths_.GetLocalVideoPathForPlay(Video("p", 3, "vg", "")), media_ + "/t/p/3/vg.mp4");
  // A video with no rendition has no path at all.
  EXPECT_EQ(paths_.GetLocalVideoPathForPlay(models::Play_Video{}), "");
}

TEST_F(PathServiceTest, RemoteAddresses) {
  // The CDN bases come from the configuration, so the expectations hold whatever those values are.
  const std::string image_cdn = config::EnvSpecific().ImageCDN;
  const std::string video_cdn = config::EnvSpecific().VideoCDN;
  models::Play_Image with_url = Image("g", "p", 2, "x.jpg");
  with_url.renditions.push_back({1920, 1080, "https://cdn.example/x.jpg"});
  EXPECT_EQ(paths_.GetRemoteImagePath(with_url), "https://cdn.example/x.jpg");
  models::Play_Image empty_url = Image("g", "p", 2, "x.jpg");
  empty_url.renditions.push_back({});
  // A rendition with an empty URL gives "" rather than falling back to a CDN address.
  EXPECT_EQ(paths_.GetRemoteImagePath(empty_url), "");
  // With no rendition, the address is the CDN base, a fixed fit-to-1920x1080 transform, then the
  // storage key built as for a local path.
  EXPECT_EQ(paths_.GetRemoteImagePath(Image("g", "p", 0, "/c/IMG_1.JPG")),
            image_cdn + "w_1920,h_1080,c_fit/t/p/5/IMG_1.jpg");

  // The key comes from the file path, not from the video's play or camera. Its first folder, if
  // there is one, is dropped: "/top/x.mp4", "/x.mp4" and "top/x.mp4" all give "x.mp4".
  for (const char* file_path : {"/top/x.mp4", "/x.mp4", "top/x.mp4"}) {
    SCOPED_TRACE(file_path);
    EXPECT_EQ(paths_.GetRemoteVideoPath(Video("p", 1, "v", file_path)), video_cdn + "x.mp4");
  }
  // Only that first folder goes: "/a/t/p/3/clip.mp4" keeps "t/p/3/clip.mp4".
  EXPECT_EQ(paths_.GetRemoteVideoPath(Video("p", 1, "v", "/a/t/p/3/clip.mp4")),
            video_cdn + "t/p/3/clip.mp4");
  EXPECT_EQ(paths_.GetRemoteVideoPath(Video("p", 1, "v", "")), "");
  EXPECT_EQ(paths_.GetRemoteVideoPath(models::Play_Video{}), "");
}

TEST_F(PathServiceTest, OtherPaths) {
  EXPECT_EQ(paths_.GetLocalImagePathForPreview("12", "e-1"), root_ + "/preview/12/e-1/preview.jpg");
  // Unlike the play paths, the preview path is built without making its folder.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/preview/12"));
  EXPECT_EQ(paths_.GetVynApkPath(), root_ + "/vyn/lorvanta_vyn.apk");
  EXPECT_EQ(paths_.GetLogPath(), root_ + "/logs/service.log");
}

TEST(FileNameTest, LastElementWithoutItsExtension) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"clips/day.2/play.final.mp4", "play.final"},
               {"play", "play"},
               {"a.b/c", "c"},
               {"c.", "c"},
               {"dir/", "dir"},
               {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(getFileNameWithoutExtension(c.in), c.want);
  }
}

TEST_F(PathServiceTest, HostileSegmentsStayOneSegmentUnderTheRoot) {
  const struct {
    std::string team_guid;
    std::string play_guid;
    std::string filename;
    std::string want;  // under the media folder
  } cases[] = {
      {"t", "../../etc", "x", "/t/..%2F..%2Fetc/2/x.jpg"},
      {"t", "..", "x", "/t/%2E%2E/2/x.jpg"},
      {"t", ".", "x", "/t/%2E/2/x.jpg"},
      {"..", "p", "x", "/%2E%2E/p/2/x.jpg"},
      {"a/b", "p\\q", "x", "/a%2Fb/p%5Cq/2/x.jpg"},
      {"t", std::string("p\0q", 3), "x", "/t/p%00q/2/x.jpg"},
      {"t", "p", "..\\..\\x", "/t/p/2/..%5C..jpg"},
      {"t", "p", "dir/..", "/t/p/2/..jpg"},
      {"t", "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "IMG_1.JPG",
       "/t/3f2504e0-4f89-11d3-9a0c-0305e82c3301/2/IMG_1.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.team_guid + " " + c.play_guid + " " + c.filename);
    SignIn(c.team_guid);
    const std::string path =
        paths_.GetLocalImagePathForPlay(Image("g", c.play_guid, 2, c.filename));
    EXPECT_EQ(path, media_ + c.want);
    // Under cleans the path lexically as well, so no escaped segment can climb out of the media
    // folder.
    EXPECT_TRUE(Under(media_, path)) << path;
  }
  // A GUID used as the file name (the storage key form).
  SignIn("t");
  // With an empty extension the bare ".." file name is escaped whole.
  EXPECT_EQ(paths_.BuildS3PathForPlay("p", 1, "..", ""), "t/p/1/%2E%2E");
  // The fallback name is the GUID plus ".jpg", so "../x" gives "../x.jpg", whose "/" is escaped.
  EXPECT_EQ(paths_.GetLocalImagePathForPlay(Image("../x", "p", 1, "")),
            media_ + "/t/p/1/..%2Fx.jpg");
  // Preview segments.
  const std::string preview = paths_.GetLocalImagePathForPreview("../../x", "..");
  EXPECT_EQ(preview, root_ + "/preview/..%2F..%2Fx/%2E%2E/preview.jpg");
  EXPECT_TRUE(Under(root_ + "/preview", preview));
}

TEST(EscapeSegmentTest, OnlyUnsafeSegmentsChange) {
  EXPECT_EQ(EscapeSegment("3f2504e0-4f89"), "3f2504e0-4f89");
  // "%" itself is not escaped, so an already escaped segment passes unchanged. "..." and "" are
  // not dot segments and stay as they are.
  EXPECT_EQ(EscapeSegment("a%2Fb"), "a%2Fb");
  EXPECT_EQ(EscapeSegment("..."), "...");
  EXPECT_EQ(EscapeSegment(""), "");
  EXPECT_EQ(EscapeSegment("."), "%2E");
  EXPECT_EQ(EscapeSegment("a/b\\c"), "a%2Fb%5Cc");
}

}  // namespace
}  // namespace services::media
