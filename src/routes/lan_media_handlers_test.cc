// The LAN media routes over real HTTPS against the whole LAN router of a
// host signed in as team 12: image and video records stored in the path's
// play, source files, previews and the log sent byte for byte from disk
// under a quoted file name, and the refusals.
#include "routes/lan_media_handlers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/escape.h"
#include "api/testing/fake_peer.h"
#include "contexts/offline/common/media_file.h"
#include "contexts/record_key.h"
#include "db/db.h"
#include "models/events.h"
#include "models/plays.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "routes/answers.h"
#include "routes/testing/lan_host_fixture.h"
#include "routes/testing/unusable_guids.h"
#include "routes/update_handlers.h"

namespace routes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LanAnswer;

// Every error answer is its text followed by a newline, so expected bodies carry one.
const std::string kNotFound = std::string(kMediaNotFoundText) + "\n";
const std::string kInternal = std::string(kInternalErrorText) + "\n";
const std::string kSaved = "{\"success\":\"The file saved successfully.\"}\n";
// The boundary both Form writes and FormHeaders announces; the two must stay identical or the body
// does not parse as a form.
constexpr char kBoundary[] = "------------------------lv5e6f7a8b9c0d";

struct Field {
  std::string name, value;
};

// A multipart form as an uploader writes it: the values, then the file
// part under `file_header` (its Content-Disposition parameters) when
// `file` is set.
std::string Form(const std::vector<Field>& values, const std::optional<std::string>& file = {},
                 const std::string& file_header = "name=\"file\"; filename=\"upload.bin\"") {
  // Each value becomes its own form-data part terminated by CRLF, in the order given, so a test
  // controls which value comes first.
  std::string body;
  for (const Field& f : values) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + f.name +
            "\"\r\n\r\n" + f.value + "\r\n";
  }
  // The file part's Content-Disposition parameters are taken verbatim, so a test can drop the name
  // or use another one to exercise the "no file part" refusals.
  if (file) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; " + file_header +
            "\r\nContent-Type: application/octet-stream\r\n\r\n" + *file + "\r\n";
  }
  // The closing delimiter is the boundary with a trailing "--"; tests that cut the body remove it
  // to make the form incomplete.
  return body + "--" + kBoundary + "--\r\n";
}

std::string FileHeader(const std::string& filename) {
  // The file name is inserted without escaping, so tests can pass sender paths such as
  // "cam/vr-1.mov" or "clips/..".
  return "name=\"file\"; filename=\"" + filename + "\"";
}

std::vector<std::string> FormHeaders(
    const std::string& content_type = std::string("multipart/form-data; boundary=") + kBoundary) {
  // Always signs in as team 12; tests pass another content type to post a well-formed body that
  // the server must not read as a form.
  return {"TeamId: 12", "Content-Type: " + content_type};
}

std::string ReadAll(const std::string& path) {
  // Read in binary mode so the comparison with the uploaded pattern sees every byte as sent.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file under `root` (none when it does not exist), sorted.
std::vector<std::string> FilesUnder(const std::string& root) {
  std::vector<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Directories are skipped, so empty folders a route leaves behind do not count as stored
    // files.
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root).string());
  }
  // Sorting makes the result comparable to a literal vector regardless of directory iteration
  // order.
  std::sort(files.begin(), files.end());
  return files;
}

// Bytes of every value, so that a text-mode or truncating copy shows.
std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // Because 131 is odd, any 256 consecutive indices take every byte value once. With seed 1, bytes
  // 0, 1 and 2 are 1, 132 and 263 % 256 = 7.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 256);
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  // An ASSERT in a void helper ends only this helper; the calling test continues, but the failure
  // is recorded.
  ASSERT_TRUE(out.good()) << path;
}

class LanMediaRoutesTest : public testing::LanHostTest {
 protected:
  void SetUp() override {
    LanHostTest::SetUp();
    // Stops when the base fixture's setup failed, since the routes below would not be reachable.
    if (HasFatalFailure()) return;
    // Creates event ev-1 for team 12 through the LAN routes; later tests count exactly this one
    // event.
    ASSERT_EQ(201, Call("POST", "/lan/teams/12/football_events",
                        R"({"football_event":{"guid":"ev-1","event_type_id":1,)"
                        R"("date":"2024-09-06T19:00:00Z"}})")
                       .status);
    // Plays pl-1 and pl-bare are created, so every test starts with two plays, and pl-bare never
    // receives media.
    for (const char* guid : {"pl-1", "pl-bare"}) {
      ASSERT_EQ(201, Call("POST", "/lan/football_events/ev-1/plays",
                          std::string(R"({"football_play":{"guid":")") + guid + R"("}})")
                         .status);
    }
  }

  LanAnswer PostImage(const std::string& play, const std::string& guid, int64_t camera,
                      const std::string& body_play = "") {
    // With `body_play` left empty the body names the path's play; passing another play checks that
    // the path's play is the one used.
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
    // Each rendition gets a non-empty file_path, so the show route asks for a remote address when
    // the local file is missing.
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
    // For example, MediaFile("pl-1", 3, "im-1.jpg") is media_ + "/team-guid/pl-1/3/im-1.jpg";
    // uploads below send "team-guid" as their team_guid to land in this tree.
    return media_ + "/team-guid/" + play + "/" + std::to_string(camera) + "/" + name;
  }
  static models::Play Play(const std::string& guid) {
    // Reads the store directly rather than through a route, so it shows what was saved
    // independently of the answers.
    auto p = repos::db::DefaultPlaysDb().GetPlay(guid);
    EXPECT_TRUE(p.ok());
    // On a failed read an empty Play is returned after the EXPECT, so callers keep running and
    // report further mismatches.
    return p.ok() ? *p : models::Play{};
  }
};

TEST_F(LanMediaRoutesTest, RecordsAreStoredInThePathsPlayOfTheTeam) {
  // The body names pl-bare while the path names pl-1; the record must land in pl-1.
  LanAnswer image = PostImage("pl-1", "im-1", 3, /*body_play=*/"pl-bare");
  ASSERT_EQ(201, image.status) << image.body;
  // A successful record answer is one JSON line ending in a newline.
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
  // pl-bare must have no images, either as no list or as an empty one.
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

  // The answers are computed in order while the array is initialized, so each case sees the state
  // the earlier ones left. For example, im-2 on camera 3 is refused because im-1 already holds
  // that camera, and vr-1 is already taken.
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
  // SCOPED_TRACE(i) ties a failure to its index in kCases.
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kCases[i].want_status, kCases[i].answer.status);
    EXPECT_EQ(kCases[i].want_body, kCases[i].answer.body);
  }
  // Only the first im-1 remains; none of the refused posts added an image.
  EXPECT_EQ(1u, Play("pl-1").images->size()) << "refused records are not stored";
  EXPECT_FALSE(Play("pl-13").images.has_value() && !Play("pl-13").images->empty());
}

TEST_F(LanMediaRoutesTest, SourceFilesAreSentFromDiskUnderTheirGuids) {
  // Four records are posted: an image and a video on camera 3, and another pair on camera 4.
  ASSERT_EQ(201, PostImage("pl-1", "im-1", 3).status);
  ASSERT_EQ(201, PostImage("pl-1", "im-2", 4).status);
  ASSERT_EQ(201, PostVideo("pl-1", "v-1", 3, "vr-1", "vr-2").status);
  ASSERT_EQ(201, PostVideo("pl-1", "v-2", 4, "vr-3", "vr-4").status);
  // The sizes are chosen so the bodies are neither round nor tiny, making a truncated or padded
  // send show up in the length.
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
  // The routes without a GUID must send the first image and the first video, which are im-1 and
  // vr-1.
  for (const auto& c : kSent) {
    SCOPED_TRACE(c.path);
    LanAnswer answer = Call("GET", c.path);
    EXPECT_EQ(200, answer.status);
    // Compared with == inside EXPECT_TRUE so that a failure prints only the received size, not
    // megabytes of bytes.
    EXPECT_TRUE(answer.body == c.want_body) << "byte for byte; got " << answer.body.size();
    EXPECT_EQ(std::string("attachment; filename=\"") + c.want_name + "\"",
              answer.Header("content-disposition"));
    // Content-Length must equal the file's exact byte count.
    EXPECT_EQ(std::to_string(c.want_body.size()), answer.Header("content-length"));
    EXPECT_FALSE(answer.Header("file-path").empty());
  }

  std::vector<std::string> ranged = Team();
  // The range 10-19 is inclusive, which is 10 bytes, hence substr(10, 10) and a 206 answer.
  ranged.push_back("Range: bytes=10-19");
  LanAnswer part = Call("GET", "/lan/football_plays/pl-1/source_videos/vr-1", "", ranged);
  EXPECT_EQ(206, part.status);
  EXPECT_EQ(video1.substr(10, 10), part.body);

  std::vector<std::string> as_json = Team();
  // With a JSON Accept header the route answers with the file's location instead of its bytes.
  as_json.push_back("Accept: application/json");
  LanAnswer where = Call("GET", "/lan/football_plays/pl-1/source_images", "", as_json);
  EXPECT_EQ(200, where.status);
  // The location is compared with the canonical path of the file written above.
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
  // Refusals must carry no Content-Disposition, which checks that FileFailed strips the header set
  // before the send.
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.path);
    LanAnswer answer = Call("GET", c.path);
    EXPECT_EQ(c.want_status, answer.status);
    EXPECT_EQ(c.want_body, answer.body);
    EXPECT_EQ("", answer.Header("content-disposition")) << "an error is no attachment";
  }
  // The record of vr-3 exists but its file does not; the failed show must not have fetched the
  // file into camera 4's folder.
  EXPECT_FALSE(fs::exists(MediaFile("pl-1", 4, "vr-3.mp4")));
}

TEST_F(LanMediaRoutesTest, PreviewsAndTheLogAreSentFromTheirFolders) {
  const std::string preview = Pattern(5000, 4);
  // other.jpg sits in the same folder to show that only preview.jpg is ever sent from it.
  WriteFile(previews_ + "/3/ev-1/preview.jpg", preview);
  WriteFile(previews_ + "/3/ev-1/other.jpg", "never sent");
  // "+3" reads the same folder as "3" because the handler rewrites the camera id in canonical
  // decimal.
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

  // The log route sends service.log from the fixture's log folder.
  WriteFile(logs_ + "/service.log", "line one\nline two\n");
  LanAnswer log = Call("GET", "/lan/log");
  EXPECT_EQ(200, log.status);
  EXPECT_EQ("line one\nline two\n", log.body);
  EXPECT_EQ("attachment; filename=\"log.log\"", log.Header("content-disposition"));

  // Drains earlier log output, so the search below sees only the lines from the refused calls.
  TakeLog();
  for (const char* path : {"/lan/log", "/lan/preview/3/ev-1"}) {
    // Team 13 is not the host's signed-in team; both routes answer 401.
    EXPECT_EQ(401, Call("GET", path, "", {"TeamId: 13"}).status);
  }
  const std::string logged = TakeLog();
  EXPECT_NE(std::string::npos, logged.find("NOT AUTHORIZED")) << logged;
}

TEST_F(LanMediaRoutesTest, UploadsAreStoredByteForByteWhereTheRoutesSendThemFrom) {
  ASSERT_EQ(201, PostImage("pl-1", "im-1", 3).status);
  ASSERT_EQ(201, PostVideo("pl-1", "v-1", 3, "vr-1", "vr-2").status);
  const std::string image = Pattern(300 * 1024 + 1, 5);
  const std::string video = Pattern(5 * 1024 * 1024 + 3, 6);
  const std::string preview = Pattern(7000, 7);
  const std::string kSource = "/lan/football_plays/pl-1/source_";
  // Each upload is read back through the show route, so the test checks that the stored path and
  // the sent path agree.
  const struct {
    std::string path;
    std::string body;
    std::string read_back;  // the route that sends the stored file
    std::string want_bytes;
  } kUploads[] = {
      // The sender's folders are dropped; the extension is the intake's.
      {kSource + "images",
       Form({{"team_guid", "team-guid"}, {"camera_id", "3"}}, image,
            FileHeader("/sdcard/DCIM/im-1.JPEG")),
       kSource + "images/im-1", image},
      // Body values come before the query's.
      {kSource + "videos?camera_id=9&team_guid=other",
       Form({{"team_guid", "team-guid"}, {"camera_id", "+3"}}, video, FileHeader("cam/vr-1.mov")),
       kSource + "videos/vr-1", video},
      {"/lan/preview?camera_id=x",
       Form({{"camera_id", "3"}, {"event_guid", "ev-1"}}, preview, FileHeader("a/b/preview.jpg")),
       "/lan/preview/3/ev-1", preview},
  };
  for (const auto& c : kUploads) {
    SCOPED_TRACE(c.path);
    // FormHeaders signs in as team 12 and announces the form's boundary.
    LanAnswer stored = Call("POST", c.path, c.body, FormHeaders());
    EXPECT_EQ(201, stored.status);
    EXPECT_EQ(kSaved, stored.body);
    LanAnswer sent = Call("GET", c.read_back);
    EXPECT_EQ(200, sent.status) << sent.body;
    EXPECT_TRUE(sent.body == c.want_bytes) << "byte for byte; got " << sent.body.size();
  }
  // The image sent as "im-1.JPEG" is stored as "im-1.jpg", and "vr-1.mov" as "vr-1.mp4", each in
  // camera 3's folder of play pl-1.
  EXPECT_EQ((std::vector<std::string>{"team-guid/pl-1/3/im-1.jpg", "team-guid/pl-1/3/vr-1.mp4"}),
            FilesUnder(media_))
      << "no temporary file is left beside them";
  EXPECT_EQ(std::vector<std::string>{"3/ev-1/preview.jpg"}, FilesUnder(previews_));

  // A second upload replaces the file whole; a query value counts when the
  // body has none.
  const std::string smaller = Pattern(1000, 8);
  // The body has no camera_id, so the query's camera_id=3 is used.
  LanAnswer again =
      Call("POST", kSource + "images?camera_id=3",
           Form({{"team_guid", "team-guid"}}, smaller, FileHeader("im-1.jpg")), FormHeaders());
  EXPECT_EQ(201, again.status) << again.body;
  // The stored file is exactly the smaller upload, with no tail left from the larger file it
  // replaced.
  EXPECT_TRUE(ReadAll(MediaFile("pl-1", 3, "im-1.jpg")) == smaller);
  // The upload bodies the server spooled to disk must all be gone once the answers are sent.
  EXPECT_TRUE(FilesUnder(spool_).empty()) << "the spooled bodies are removed";
}

// A camera app that films outside any event sends its preview without an
// event GUID: it is stored in its camera's folder.
TEST_F(LanMediaRoutesTest, APreviewWithoutAnEventIsStoredInItsCamerasFolder) {
  const struct {
    const char* name;
    std::vector<Field> values;
    std::string bytes;
  } kCases[] = {
      {"no event_guid", {{"camera_id", "3"}}, Pattern(3000, 1)},
      {"an empty event_guid", {{"camera_id", "3"}, {"event_guid", ""}}, Pattern(4000, 2)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both cases post to the same camera, so the second overwrites the first's preview.
    LanAnswer stored = Call("POST", "/lan/preview",
                            Form(c.values, c.bytes, FileHeader("cam/preview.jpg")), FormHeaders());
    EXPECT_EQ(201, stored.status);
    EXPECT_EQ(kSaved, stored.body);
    // The file lies directly in the camera's folder, with no event folder in between.
    EXPECT_EQ(std::vector<std::string>{"3/preview.jpg"}, FilesUnder(previews_));
    EXPECT_TRUE(ReadAll(previews_ + "/3/preview.jpg") == c.bytes) << "the whole upload";
  }
}

// A client's GUID that cannot be a key is refused on every LAN create, with
// the Part's text for an empty one; nothing is stored.
TEST_F(LanMediaRoutesTest, CreatesRefuseGuidsThatCannotBeKeys) {
  // The text for a GUID that is present but unusable; rendition GUIDs get it even when empty.
  const std::string invalid(contexts::kInvalidGuidText);
  const auto dump = [](const json& j) {
    // The replace error handler lets GUIDs with invalid UTF-8 serialize instead of throwing, so
    // such bytes still reach the server.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  for (const testing::UnusableGuid& c : testing::UnusableGuids()) {
    SCOPED_TRACE(c.name);
    // Covers every LAN create: event, play, image, video, and a video's rendition GUID.
    const struct {
      std::string path;
      json body;
      std::string missing;
    } kCreates[] = {
        {"/lan/teams/12/football_events",
         json{{"football_event",
               {{"guid", c.guid}, {"event_type_id", 1}, {"date", "2024-09-06T19:00:00Z"}}}},
         "An event guid must be provided."},
        {"/lan/football_events/ev-1/plays", json{{"football_play", {{"guid", c.guid}}}},
         "A play guid must be provided."},
        {"/lan/football_plays/pl-1/images",
         json{{"image", {{"guid", c.guid}, {"camera_id", 3}, {"file_name", "i.jpg"}}}},
         "An image guid must be provided."},
        {"/lan/football_plays/pl-1/videos",
         json{{"football_play_video",
               {{"guid", c.guid},
                {"camera_id", 3},
                {"renditions_attributes", json::array({{{"guid", "r1"}, {"file_path", "a"}}})}}}},
         "A video guid must be provided."},
        {"/lan/football_plays/pl-1/videos",
         json{{"football_play_video",
               {{"guid", "v1"},
                {"camera_id", 3},
                {"renditions_attributes", json::array({{{"guid", c.guid}, {"file_path", "a"}}})}}}},
         invalid},
    };
    for (const auto& create : kCreates) {
      SCOPED_TRACE(create.path);
      const LanAnswer refused = Call("POST", create.path, dump(create.body));
      EXPECT_EQ(422, refused.status);
      // An empty GUID gets the route's "must be provided" text, and any other unusable GUID gets
      // kInvalidGuidText.
      EXPECT_EQ(refused.body, (c.empty ? create.missing : invalid) + "\n");
    }
  }
  // Only SetUp's event and two plays remain, and pl-1 has no media: no refused create stored
  // anything.
  EXPECT_EQ(1, db::Count("football_events", bsondoc::Document{}).value_or(-1));
  EXPECT_EQ(2, db::Count("plays", bsondoc::Document{}).value_or(-1));
  const models::Play play = Play("pl-1");
  EXPECT_FALSE(play.images.has_value() && !play.images->empty());
  EXPECT_FALSE(play.videos.has_value() && !play.videos->empty());
}

// A LAN client's play is stored under the event of the path, stored here or
// not: an event GUID that cannot be a key is refused as a body's GUID is.
TEST_F(LanMediaRoutesTest, PlayCreateRefusesAnEventGuidInThePathThatCannotBeAKey) {
  // Each play gets a fresh, valid GUID, so only the event GUID in the path can cause the refusal.
  int n = 0;
  for (const testing::UnusableGuid& c : testing::UnusablePathGuids()) {
    SCOPED_TRACE(c.name);
    // EscapeSegment keeps each GUID, even one containing slashes, as a single path segment for the
    // router.
    const LanAnswer refused =
        Call("POST", "/lan/football_events/" + api::EscapeSegment(c.guid) + "/plays",
             json{{"football_play", {{"guid", "p-" + std::to_string(++n)}}}}.dump());
    EXPECT_EQ(422, refused.status);
    EXPECT_EQ(std::string(contexts::kInvalidGuidText) + "\n", refused.body);
  }
  EXPECT_EQ(2, db::Count("plays", bsondoc::Document{}).value_or(-1));
}

TEST_F(LanMediaRoutesTest, UploadsThatAreNoWholeFormOrAreRefusedStoreNothing) {
  const std::string kCameraId = std::string(kCameraIdExpectedText) + "\n";
  const std::string kNoFile = std::string(kExpectingFileText) + "\n";
  const std::string kNotSaved = std::string(contexts::offline::common::kFileNotSavedText) + "\n";
  const std::string kNoPlay = std::string(contexts::offline::common::kNotAPlayText) + "\n";
  const std::string kInvalidGuid = std::string(contexts::kInvalidGuidText) + "\n";
  const std::string file = Pattern(4096, 9);
  const std::vector<Field> source = {{"team_guid", "team-guid"}, {"camera_id", "3"}};
  const std::vector<Field> preview = {{"camera_id", "3"}, {"event_guid", "ev-1"}};
  const std::string whole_source = Form(source, file, FileHeader("im-1.jpg"));
  const std::string whole_preview = Form(preview, file, FileHeader("preview.jpg"));
  const std::string kImages = "/lan/football_plays/pl-1/source_images";
  const std::string kVideos = "/lan/football_plays/pl-1/source_videos";
  // Bodies that are no form (no content type, no boundary, another type) surface as the camera-id
  // 400, because no camera_id can be read from them.
  const struct {
    const char* name;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    long want_status;
    std::string want_body;
  } kCases[] = {
      {"no content type", kImages, whole_source, {"TeamId: 12"}, 400, kCameraId},
      {"no boundary", kVideos, whole_source, FormHeaders("multipart/form-data"), 400, kCameraId},
      {"another type", "/lan/preview", whole_preview, FormHeaders("application/octet-stream"), 400,
       kCameraId},
      {"camera id not decimal", kImages,
       Form({{"team_guid", "team-guid"}, {"camera_id", "3.0"}}, file), FormHeaders(), 400,
       kCameraId},
      {"camera id missing", "/lan/preview", Form({{"event_guid", "ev-1"}}, file), FormHeaders(),
       400, kCameraId},
      {"no file part", kVideos, Form(source), FormHeaders(), 400, kNoFile},
      {"file part without a name", kImages, Form(source, file, "filename=\"im-1.jpg\""),
       FormHeaders(), 400, kNoFile},
      {"file part of another name", "/lan/preview",
       Form(preview, file, "name=\"picture\"; filename=\"preview.jpg\""), FormHeaders(), 400,
       kNoFile},
      {"value part named file", kVideos, Form({source[0], source[1], {"file", "x"}}), FormHeaders(),
       400, kNoFile},
      {"cut before its closing boundary", kImages + "?camera_id=3&team_guid=team-guid",
       whole_source.substr(0, whole_source.size() - 20), FormHeaders(), 400, kNoFile},
      {"cut, the camera only in the cut body", kVideos,
       whole_source.substr(0, whole_source.size() - 20), FormHeaders(), 400, kCameraId},
      {"team guid not one segment", kImages,
       Form({{"team_guid", ".."}, {"camera_id", "3"}}, file, FileHeader("im-1.jpg")), FormHeaders(),
       422, kNotSaved},
      {"file name only folders", kVideos, Form(source, file, FileHeader("clips/..")), FormHeaders(),
       422, kNotSaved},
      {"no such play", "/lan/football_plays/nowhere/source_images", whole_source, FormHeaders(),
       422, kNoPlay},
      {"event guid not one segment", "/lan/preview",
       Form({{"camera_id", "3"}, {"event_guid", "ev/1"}}, file, FileHeader("preview.jpg")),
       FormHeaders(), 422, kNotSaved},
      {"team guid of 65 characters", kImages,
       Form({{"team_guid", std::string(65, 't')}, {"camera_id", "3"}}, file,
            FileHeader("im-1.jpg")),
       FormHeaders(), 422, kInvalidGuid},
      {"team guid with a control character", kVideos,
       Form({{"team_guid", "team\x01guid"}, {"camera_id", "3"}}, file, FileHeader("vr-1.mp4")),
       FormHeaders(), 422, kInvalidGuid},
      {"event guid of 65 characters", "/lan/preview",
       Form({{"camera_id", "3"}, {"event_guid", std::string(65, 'e')}}, file,
            FileHeader("preview.jpg")),
       FormHeaders(), 422, kInvalidGuid},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LanAnswer answer = Call("POST", c.path, c.body, c.headers);
    EXPECT_EQ(c.want_status, answer.status);
    EXPECT_EQ(c.want_body, answer.body);
  }
  // No refused upload may leave a file in the media tree or in the preview folder.
  EXPECT_TRUE(FilesUnder(media_).empty());
  EXPECT_TRUE(FilesUnder(previews_).empty());
}

// A body that curl sends until `stop_at` bytes, then breaks off once the
// server has started spooling it.
struct CutBody {
  // The whole form to send; curl reads from it through ReadCutBody.
  const std::string* bytes = nullptr;
  // Bytes handed to curl so far.
  size_t sent = 0;
  // After this many bytes the callback aborts instead of sending more.
  size_t stop_at = 0;
  // The server's spool folder, watched to know when spooling has begun.
  std::string spool;
};

size_t ReadCutBody(char* buffer, size_t size, size_t n, void* data) {
  auto* body = static_cast<CutBody*>(data);
  // Waits up to 10 seconds for a spooled file to appear, so the abort happens while the server is
  // mid-body and not before it has started.
  if (body->sent >= body->stop_at) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FilesUnder(body->spool).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This makes curl_easy_perform fail with CURLE_ABORTED_BY_CALLBACK and drop the connection.
    return CURL_READFUNC_ABORT;
  }
  // Never hands out more than the bytes left before `stop_at`, so exactly `stop_at` bytes are sent
  // in total.
  const size_t count = std::min(size * n, body->stop_at - body->sent);
  std::copy_n(body->bytes->data() + body->sent, count, buffer);
  body->sent += count;
  return count;
}

// A client whose connection breaks midway never reaches the handler: the
// spooled body goes and nothing is stored.
TEST_F(LanMediaRoutesTest, AnUploadCutMidwayLeavesNoFile) {
  // A 4 MiB file, so half the form is large enough that the server has begun writing it to disk
  // before the cut.
  const std::string file = Pattern(4 * 1024 * 1024, 10);
  const struct {
    std::string path;
    std::string body;
  } kUploads[] = {
      {"/lan/football_plays/pl-1/source_images",
       Form({{"team_guid", "team-guid"}, {"camera_id", "3"}}, file, FileHeader("im-1.jpg"))},
      {"/lan/football_plays/pl-1/source_videos",
       Form({{"team_guid", "team-guid"}, {"camera_id", "3"}}, file, FileHeader("vr-1.mp4"))},
      {"/lan/preview",
       Form({{"camera_id", "3"}, {"event_guid", "ev-1"}}, file, FileHeader("preview.jpg"))},
  };
  for (const auto& c : kUploads) {
    SCOPED_TRACE(c.path);
    // Stops at half the body's size, well before the file part ends.
    CutBody body{&c.body, 0, c.body.size() / 2, spool_};
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const std::string& h : FormHeaders()) list = curl_slist_append(list, h.c_str());
    // The empty "Expect:" removes curl's Expect: 100-continue header, so the body starts at once
    // without waiting for the server's reply.
    list = curl_slist_append(list, "Expect:");
    const std::string url = "https://127.0.0.1:" + std::to_string(lan_->port()) + c.path;
    // The test certificate authority, so the fixture's HTTPS server is verified.
    const std::string ca = ::api::testing::TestDataPath("lan_cert.pem");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The full size is declared, so the server waits for bytes that never come and sees the
    // connection break.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadCutBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &body);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    // NOSIGNAL keeps curl from using signals for timeouts, which is needed inside a threaded test.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, curl_easy_perform(curl));
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    // The server removes the spooled part after the connection breaks, so the test polls for up to
    // 10 seconds before checking.
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!FilesUnder(spool_).empty() && std::chrono::steady_clock::now() < gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(FilesUnder(spool_).empty());
  }
  EXPECT_TRUE(FilesUnder(media_).empty());
  EXPECT_TRUE(FilesUnder(previews_).empty());
  // The host still takes the whole upload afterwards.
  EXPECT_EQ(201, Call("POST", kUploads[0].path, kUploads[0].body, FormHeaders()).status);
  EXPECT_TRUE(ReadAll(MediaFile("pl-1", 3, "im-1.jpg")) == file);
}

TEST(AttachmentDispositionTest, QuotesTheName) {
  EXPECT_EQ("attachment; filename=\"a.jpg\"", AttachmentDisposition("a.jpg"));
  // The quote and the backslash are each escaped, so the name cannot close the quoted string or
  // add a parameter.
  EXPECT_EQ(R"(attachment; filename="a\"; x=\\.jpg")", AttachmentDisposition("a\"; x=\\.jpg"));
  // CR and LF are dropped, joining the name into "ab.mp4" so it cannot break the header line.
  EXPECT_EQ("attachment; filename=\"ab.mp4\"", AttachmentDisposition("a\r\nb.mp4"));
}

}  // namespace
}  // namespace routes
