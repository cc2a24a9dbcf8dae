/*
 * Tests HostService against a local peer that records what it receives. Each upload case writes a
 * media file at the path PathService gives for a record, uploads that same record, and checks the
 * single POST: its path, its TeamId header and its multipart fields. The fixture stores and loads
 * a default profile and points both media roots at a temporary folder. It then selects "lanclient"
 * mode aimed at the peer's port. TearDown returns to cloud mode and resets the profile so the next
 * test does not see these settings. A second test checks how a non-201 status, a host with another
 * certificate and missing host settings come back.
 */
#include "services/host_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <utility>

#include "api/testing/fake_peer.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "repos/api/testing/remote_test.h"
#include "services/media/path_service.h"
#include "setup/environment/environment.h"
#include "utils/testing/test_dir.h"

namespace services {
namespace {

using ::testing::HasSubstr;

class HostServiceTest : public repos::api::testing::RemoteRepoTest {
 protected:
  void SetUp() override {
    RemoteRepoTest::SetUp();
    // Stops after a fatal failure in the base SetUp, since every step below relies on it.
    if (HasFatalFailure()) return;
    // The profile must be stored and loaded before any path or upload, because both services read
    // the team GUID, team id and fallback camera id from it.
    current_user::testing::StoreProfile({});
    current_user::LoadFromDb();
    // Both media roots point at the temporary folder, so the file the test writes is the one the
    // service reads.
    media_ = temp_.path();
    ::setenv("ENV_IMAGEPATH", media_.c_str(), 1);
    ::setenv("ENV_VIDEOPATH", media_.c_str(), 1);
    UseHost(lan_->port());
  }
  void TearDown() override {
    // Restores cloud mode and an empty profile so later tests do not inherit lanclient settings or
    // this profile.
    current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kCloud);
    current_user::ResetProfile();
    RemoteRepoTest::TearDown();
  }

  void UseHost(uint16_t port) {
    current_user::ClientSettingsService().SetServerMode(
        R"({"modes":{"selected":"lanclient"},"serverIp":"127.0.0.1","serverPort":")" +
        std::to_string(port) + R"("})");
  }

  utils::testing::TestDir temp_;
  std::string media_;
};

// No filename is set, so PathService names the local file by the guid, giving "img-1.jpg".
models::Play_Image Image(int64_t camera_id, std::string play_guid = "play-1") {
  models::Play_Image i;
  i.guid = "img-1";
  i.play_guid = std::move(play_guid);
  i.camera_id = camera_id;
  return i;
}

// Two renditions with empty file paths: only the first names the local file ("rend-1.mp4") and is
// uploaded.
models::Play_Video Video() {
  models::Play_Video v;
  v.guid = "vid-1";
  v.play_guid = "play-1";
  v.camera_id = 9;
  models::VideoRendition first;
  first.guid = "rend-1";
  models::VideoRendition second;
  second.guid = "rend-2";
  v.renditions_attributes = {first, second};
  return v;
}

TEST_F(HostServiceTest, SendsTheFileWithTheTeamsIdentityToTheSourcePaths) {
  struct Case {
    std::string name;
    bool video;
    int64_t camera_id;
    std::string path;
    std::string camera_field;
    std::string play_guid = "play-1";
  } cases[] = {
      {"image", false, 3, "/lan/football_plays/play-1/source_images", "3"},
      // Stored under the profile's camera, sent with the record's own 0.
      {"image without camera", false, 0, "/lan/football_plays/play-1/source_images", "0"},
      {"video: first rendition only", true, 9, "/lan/football_plays/play-1/source_videos", "9"},
      // The GUID is one path segment whatever it holds.
      {"image of an odd GUID", false, 3, "/lan/football_plays/p%201%3Fx%23y%2Bz/source_images", "3",
       "p 1?x#y+z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests left from an earlier case would break the one-request check.
    lan_->ClearRequests();
    const media::PathService paths;
    // The same record goes to PathService and to the upload, so the file written here is the one
    // the upload reads.
    const std::string local = c.video
                                  ? paths.GetLocalVideoPathForPlay(Video())
                                  : paths.GetLocalImagePathForPlay(Image(c.camera_id, c.play_guid));
    // Bytes differ per case, so the body check proves that this case's file was sent.
    const std::string bytes = "media bytes of " + c.name;
    std::ofstream(local, std::ios::binary) << bytes;
    const HostService host;
    ASSERT_TRUE((c.video ? host.UploadVideoToHost(Video())
                         : host.UploadImageToHost(Image(c.camera_id, c.play_guid)))
                    .ok());
    const auto requests = lan_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    // The TeamId header and team_guid field come from the profile stored in SetUp.
    EXPECT_EQ(r.Header("TeamId"), "40");
    EXPECT_THAT(r.Header("Content-Type"), HasSubstr("multipart/form-data; boundary="));
    EXPECT_THAT(r.body, HasSubstr("name=\"team_guid\"\r\n\r\nteam-guid\r\n"));
    EXPECT_THAT(r.body, HasSubstr("name=\"camera_id\"\r\n\r\n" + c.camera_field + "\r\n"));
    // The multipart filename is the last path element, e.g. "img-1.jpg" for the first case.
    const std::string base = local.substr(local.find_last_of('/') + 1);
    EXPECT_THAT(r.body, HasSubstr("name=\"file\"; filename=\"" + base + "\""));
    EXPECT_THAT(r.body, HasSubstr("\r\n\r\n" + bytes + "\r\n"));
    // The first rendition's guid names the file, so the second rendition is never used.
    if (c.video) EXPECT_THAT(local, HasSubstr("rend-1"));
  }
}

// Failures come back as the uploader's Status, message included.
TEST_F(HostServiceTest, FailuresComeBackAsTheUploaderGivesThem) {
  const media::PathService paths;
  std::ofstream(paths.GetLocalImagePathForPlay(Image(3)), std::ios::binary) << "x";

  // Another status than 201 is a failure with its reason phrase.
  lan_->Script({.status = 200});
  EXPECT_EQ(HostService().UploadImageToHost(Image(3)).message(), "OK");

  // A host with another certificate is refused; nothing reaches it.
  ::api::testing::PeerOptions other;
  // A TLS peer serving a certificate other than the deployed LAN one; the upload is refused before
  // any request reaches it.
  other.tls = true;
  other.cert_file = ::api::testing::TestDataPath("other_cert.pem");
  other.key_file = ::api::testing::TestDataPath("other_key.pem");
  ::api::testing::FakePeer impostor(other);
  UseHost(impostor.port());
  EXPECT_FALSE(HostService().UploadImageToHost(Image(3)).ok());
  EXPECT_TRUE(impostor.Requests().empty());

  // No host in the settings: the address has no host and port 0.
  current_user::ClientSettingsService().SetServerMode(R"({"modes":{"selected":"lanclient"}})");
  // Without serverIp or serverPort the URL has an empty host and port 0, and an upload to it
  // fails.
  EXPECT_EQ(HostService().GetHostImageUrl("p"), "https://:0/lan/football_plays/p/source_images");
  EXPECT_FALSE(HostService().UploadImageToHost(Image(3)).ok());
}

}  // namespace
}  // namespace services
