// The LAN media routes over real HTTPS against the whole LAN router of a
// host signed in as team 12: image and video records stored in the path's
// play, source files, previews and the log sent byte for byte from disk
// under a quoted file name, and the refusals.
#include "routes/lan_media_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "models/events.h"
#include "models/plays.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "routes/answers.h"
#include "routes/testing/lan_host_fixture.h"

namespace routes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LanAnswer;

const std::string kNotFound = std::string(kMediaNotFoundText) + "\n";
const std::string kInternal = std::string(kInternalErrorText) + "\n";

// Bytes of every value, so that a text-mode or truncating copy shows.
std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 256);
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

class LanMediaRoutesTest : public testing::LanHostTest {
 protected:
  void SetUp() override {
    LanHostTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(201, Call("POST", "/lan/teams/12/football_events",
                        R"({"football_event":{"guid":"ev-1","event_type_id":1,)"
                        R"("date":"2024-09-06T19:00:00Z"}})")
                       .status);
    for (const char* guid : {"pl-1", "pl-bare"}) {
      ASSERT_EQ(201, Call("POST", "/lan/football_events/ev-1/plays",
                          std::string(R"({"football_play":{"guid":")") + guid + R"("}})")
                         .status);
    }
  }

  LanAnswer PostImage(const std::string& play, const std::string& guid, int64_t camera,
                      const std::string& body_play = "") {
    return Call("POST", "/lan/football_plays/" + play + "/images",
                json{{"image",
                      {{"guid", guid},
                       {"play_guid", body_play.empty() ? play : body_play},
                       {"camera_id", camera},
                       {"file_name", "/sdcard/" + guid + ".jpg"},
                       {"width", 1920},
                       {"height", 1080}}}}
                    .dump());
  }
  // A video of `camera` with two renditions, r1 then r2.
  LanAnswer PostVideo(const std::string& play, const std::string& guid, int64_t camera,
                      const std::string& r1, const std::string& r2) {
    return Call(
        "POST", "/lan/football_plays/" + play + "/videos",
        json{{"football_play_video",
              {{"guid", guid},
               {"camera_id", camera},
               {"length", 12},
               {"renditions_attributes",
                json::array({json{{"guid", r1}, {"file_path", "/media/x/" + r1 + ".mp4"}},
                             json{{"guid", r2}, {"file_path", "/media/x/" + r2 + ".mp4"}}})}}}}
            .dump());
  }
  // Where this host's media paths put a play's file of `camera`.
  std::string MediaFile(const std::string& play, int64_t camera, const std::string& name) const {
    return media_ + "/team-guid/" + play + "/" + std::to_string(camera) + "/" + name;
  }
  static models::Play Play(const std::string& guid) {
    auto p = repos::db::DefaultPlaysDb().GetPlay(guid);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : models::Play{};
  }
};

TEST_F(LanMediaRoutesTest, RecordsAreStoredInThePathsPlayOfTheTeam) {
  LanAnswer image = PostImage("pl-1", "im-1", 3, /*body_play=*/"pl-bare");
  ASSERT_EQ(201, image.status) << image.body;
  ASSERT_EQ('\n', image.body.back());
  json stored_image = json::parse(image.body)["football_play_image"];
  EXPECT_EQ("im-1", stored_image["guid"]);
  EXPECT_EQ("pl-1", stored_image["play_guid"]) << "the path's play";
  LanAnswer video = PostVideo("pl-1", "v-1", 3, "vr-1", "vr-2");
  ASSERT_EQ(201, video.status) << video.body;
  EXPECT_EQ("v-1", json::parse(video.body)["football_play_video"]["guid"]);

  const models::Play play = Play("pl-1");
  ASSERT_EQ(1u, play.images.value_or(std::vector<models::Play_Image>{}).size());
  ASSERT_EQ(1u, play.videos.value_or(std::vector<models::Play_Video>{}).size());
  EXPECT_EQ(2u, (*play.videos)[0].renditions_attributes.size());
  EXPECT_FALSE(Play("pl-bare").images.has_value() && !Play("pl-bare").images->empty());

  // Another team's play on the same host.
  models::FootballEvent other;
  other.guid = "ev-13";
  other.team_id = 13;
  ASSERT_TRUE(repos::db::DefaultEventsDb().SaveEvent(other).ok());
  models::Play theirs;
  theirs.guid = "pl-13";
  theirs.football_event_guid = "ev-13";
  theirs.team_id = 13;
  ASSERT_TRUE(repos::db::DefaultPlaysDb().SavePlay(theirs).ok());

  const struct {
    LanAnswer answer;
    long want_status;
    std::string want_body;
  } kCases[] = {
      {PostImage("pl-1", "im-1", 4), 422, "An image with the guid im-1 has already been taken\n"},
      {PostImage("pl-1", "im-2", 3), 422,
       "Offline: An image already exists for this camera id. 3. Image Guid: im-2\n"},
      {PostImage("pl-1", "im-3", 0), 422, "An image must have a valid camera id.\n"},
      {PostImage("pl-13", "im-4", 3), 422, "The requested play could not be found.\n"},
      {PostImage("nowhere", "im-5", 3), 422, "The requested play could not be found.\n"},
      {PostVideo("pl-1", "v-2", 4, "vr-1", "vr-3"), 422,
       "A video with the guid vr-1 has already been taken\n"},
      {PostVideo("pl-13", "v-3", 3, "vr-4", "vr-5"), 422,
       "The play guid you provided does not represent a play.\n"},
      {Call("POST", "/lan/football_plays/pl-1/images", ""), 500, kInternal},
      {Call("POST", "/lan/football_plays/pl-1/videos", "[1,2]"), 500, kInternal},
      {Call("POST", "/lan/football_plays/pl-1/videos", "{}"), 422,
       "A video guid must be provided.\n"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kCases[i].want_status, kCases[i].answer.status);
    EXPECT_EQ(kCases[i].want_body, kCases[i].answer.body);
  }
  EXPECT_EQ(1u, Play("pl-1").images->size()) << "refused records are not stored";
  EXPECT_FALSE(Play("pl-13").images.has_value() && !Play("pl-13").images->empty());
}

TEST_F(LanMediaRoutesTest, SourceFilesAreSentFromDiskUnderTheirGuids) {
  ASSERT_EQ(201, PostImage("pl-1", "im-1", 3).status);
  ASSERT_EQ(201, PostImage("pl-1", "im-2", 4).status);
  ASSERT_EQ(201, PostVideo("pl-1", "v-1", 3, "vr-1", "vr-2").status);
  ASSERT_EQ(201, PostVideo("pl-1", "v-2", 4, "vr-3", "vr-4").status);
  const std::string image1 = Pattern(300 * 1024, 1), image2 = Pattern(1000, 2);
  const std::string video1 = Pattern(2 * 1024 * 1024 + 7, 3);
  WriteFile(MediaFile("pl-1", 3, "im-1.jpg"), image1);
  WriteFile(MediaFile("pl-1", 4, "im-2.jpg"), image2);
  WriteFile(MediaFile("pl-1", 3, "vr-1.mp4"), video1);
  // v-2's file (vr-3.mp4) never came.

  const struct {
    const char* path;
    std::string want_body;
    const char* want_name;
  } kSent[] = {
      {"/lan/football_plays/pl-1/source_images", image1, "im-1.jpg"},
      {"/lan/football_plays/pl-1/source_images/im-2", image2, "im-2.jpg"},
      {"/lan/football_plays/pl-1/source_videos", video1, "vr-1.mp4"},
      {"/lan/football_plays/pl-1/source_videos/vr-1", video1, "vr-1.mp4"},
  };
  for (const auto& c : kSent) {
    SCOPED_TRACE(c.path);
    LanAnswer answer = Call("GET", c.path);
    EXPECT_EQ(200, answer.status);
    EXPECT_TRUE(answer.body == c.want_body) << "byte for byte; got " << answer.body.size();
    EXPECT_EQ(std::string("attachment; filename=\"") + c.want_name + "\"",
              answer.Header("content-disposition"));
    EXPECT_EQ(std::to_string(c.want_body.size()), answer.Header("content-length"));
    EXPECT_FALSE(answer.Header("file-path").empty());
  }

  std::vector<std::string> ranged = Team();
  ranged.push_back("Range: bytes=10-19");
  LanAnswer part = Call("GET", "/lan/football_plays/pl-1/source_videos/vr-1", "", ranged);
  EXPECT_EQ(206, part.status);
  EXPECT_EQ(video1.substr(10, 10), part.body);

  std::vector<std::string> as_json = Team();
  as_json.push_back("Accept: application/json");
  LanAnswer where = Call("GET", "/lan/football_plays/pl-1/source_images", "", as_json);
  EXPECT_EQ(200, where.status);
  EXPECT_EQ(fs::canonical(MediaFile("pl-1", 3, "im-1.jpg")).string(),
            json::parse(where.body, nullptr, false).value("file_path", ""));

  const struct {
    const char* path;
    long want_status;
    std::string want_body;
  } kRefused[] = {
      // Only first renditions name a video.
      {"/lan/football_plays/pl-1/source_videos/vr-2", 404, kNotFound},
      {"/lan/football_plays/pl-1/source_images/im-9", 404, kNotFound},
      {"/lan/football_plays/pl-bare/source_images", 404, kNotFound},
      {"/lan/football_plays/pl-bare/source_videos", 404, kNotFound},
      {"/lan/football_plays/nowhere/source_images", 404, kNotFound},
      // The record is stored, its file is not: a host fetches nothing.
      {"/lan/football_plays/pl-1/source_videos/vr-3", 500, kInternal},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.path);
    LanAnswer answer = Call("GET", c.path);
    EXPECT_EQ(c.want_status, answer.status);
    EXPECT_EQ(c.want_body, answer.body);
    EXPECT_EQ("", answer.Header("content-disposition")) << "an error is no attachment";
  }
  EXPECT_FALSE(fs::exists(MediaFile("pl-1", 4, "vr-3.mp4")));
}

TEST_F(LanMediaRoutesTest, PreviewsAndTheLogAreSentFromTheirFolders) {
  const std::string preview = Pattern(5000, 4);
  WriteFile(previews_ + "/3/ev-1/preview.jpg", preview);
  WriteFile(previews_ + "/3/ev-1/other.jpg", "never sent");
  for (const char* path : {"/lan/preview/3/ev-1", "/lan/preview/+3/ev-1"}) {
    SCOPED_TRACE(path);
    LanAnswer sent = Call("GET", path);
    EXPECT_EQ(200, sent.status);
    EXPECT_TRUE(sent.body == preview);
    EXPECT_EQ("attachment; filename=\"preview.jpg\"", sent.Header("content-disposition"));
  }
  const struct {
    const char* path;
    long want_status;
    std::string want_body;
  } kRefused[] = {
      {"/lan/preview/x/ev-1", 400, std::string(kCameraIdExpectedText) + "\n"},
      {"/lan/preview/3.0/ev-1", 400, std::string(kCameraIdExpectedText) + "\n"},
      {"/lan/preview/3/ev%5C..", 400, std::string(kEventGuidExpectedText) + "\n"},
      {"/lan/preview/4/ev-1", 500, kInternal},
      {"/lan/log", 500, kInternal},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.path);
    LanAnswer answer = Call("GET", c.path);
    EXPECT_EQ(c.want_status, answer.status);
    EXPECT_EQ(c.want_body, answer.body);
    EXPECT_EQ("", answer.Header("content-disposition"));
  }

  WriteFile(logs_ + "/service.log", "line one\nline two\n");
  LanAnswer log = Call("GET", "/lan/log");
  EXPECT_EQ(200, log.status);
  EXPECT_EQ("line one\nline two\n", log.body);
  EXPECT_EQ("attachment; filename=\"log.log\"", log.Header("content-disposition"));

  TakeLog();
  for (const char* path : {"/lan/log", "/lan/preview/3/ev-1"}) {
    EXPECT_EQ(401, Call("GET", path, "", {"TeamId: 13"}).status);
  }
  const std::string logged = TakeLog();
  EXPECT_NE(std::string::npos, logged.find("NOT AUTHORIZED")) << logged;
}

TEST(AttachmentDispositionTest, QuotesTheName) {
  EXPECT_EQ("attachment; filename=\"a.jpg\"", AttachmentDisposition("a.jpg"));
  EXPECT_EQ(R"(attachment; filename="a\"; x=\\.jpg")", AttachmentDisposition("a\"; x=\\.jpg"));
  EXPECT_EQ("attachment; filename=\"ab.mp4\"", AttachmentDisposition("a\r\nb.mp4"));
}

}  // namespace
}  // namespace routes
