// The desktop play routes over real HTTP against the real database and the
// fake cloud service: lists and counts, one play, patch and soft delete by
// the synced flag and mode, the capture posts, the session checks.
#include "routes/play_handlers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/client_setups.h"
#include "api/escape.h"
#include "concurrency/testing/waits.h"
#include "contexts/local/capture/capture_media.h"
#include "contexts/record_key.h"
#include "current_user/profile.h"
#include "db/db.h"
#include "queues/media/media_delete_queue.h"
#include "repos/api/testing/remote_test.h"
#include "repos/db/plays_db.h"
#include "repos/socket/testing/push_channel_fixture.h"
#include "routes/router.h"
#include "routes/testing/served_router.h"
#include "routes/testing/signed_in_fixture.h"
#include "routes/testing/unusable_guids.h"
#include "services/play_tasks.h"

namespace routes {
namespace {

namespace fs = std::filesystem;
using repos::api::testing::cloud;
using repos::api::testing::Json;
using testing::Answer;
using testing::Send;
using testing::ServedRouter;

// Registered during static initialisation, so the fake cloud behind `cloud` is up before any test
// and is torn down once after all of them.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new repos::api::testing::CloudEnvironment);

// The media delete queue of the whole program.
class MediaDeleteEnvironment : public ::testing::Environment {
 public:
  // Started once for the whole run, so a soft delete's folder removal has a queue to go through.
  void SetUp() override { queues::media::InitMediaDeleteManager(); }
  void TearDown() override { queues::media::StopMediaDeleteManager(); }
};
const auto* const kMediaDelete = ::testing::AddGlobalTestEnvironment(new MediaDeleteEnvironment);

// Returning the full byte count tells curl that every header byte was taken; any other count makes
// curl abort the transfer.
size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// HEAD with the session: the status and the raw header block.
std::pair<long, std::string> Head(uint16_t port, const std::string& path,
                                  const std::vector<std::string>& headers) {
  // The status stays 0 when the transfer fails, since it is read only after a successful perform.
  std::pair<long, std::string> got{0, ""};
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // NOBODY makes curl send a HEAD request and skip reading any body.
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  // NOSIGNAL keeps curl from using signals for timeouts, and NOPROXY "*" keeps any proxy set in
  // the environment from diverting the loopback request.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &got.second);
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.first);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return got;
}

// The play routes in the desktop table's order.
std::unique_ptr<Router> PlayRoutes() {
  // Both "/football_events/{eventGuid}/plays" entries exist: GET and HEAD reach
  // PlaysHandler::Create, POST reaches LocalFootballPlayPost.
  const RouteContext ctx;
  auto router = std::make_unique<Router>();
  router->Add({"GET", "HEAD"}, "/football_events/{eventGuid}/plays",
              Bind(ctx, PlaysHandler::Create));
  router->Add({"GET"}, "/plays/{playGuid}", Bind(ctx, PlaysHandler::Get));
  router->Add({"PUT"}, "/plays/{playGuid}", Bind(ctx, PlaysHandler::Patch));
  router->Add({"PATCH"}, "/plays/{playGuid}", Bind(ctx, PlaysHandler::Patch));
  router->Add({"DELETE"}, "/plays/{playGuid}", Bind(ctx, PlaysHandler::Delete));
  router->Add({"POST"}, "/plays", Bind(ctx, PlaysHandler::Create));
  router->Add({"GET"}, "/football_events/{eventGuid}/plays/latest",
              Bind(ctx, LocalFootballPlayLatest));
  router->Add({"POST"}, "/football_events/{eventGuid}/plays", Bind(ctx, LocalFootballPlayPost));
  router->Add({"POST"}, "/football_plays/{playGuid}/images", Bind(ctx, LocalImagePost));
  router->Add({"POST"}, "/football_plays/{playGuid}/videos", Bind(ctx, LocalVideoPost));
  router->Add({"GET"}, "/football_plays/{playGuid}/processSynchronously",
              Bind(ctx, PlaysHandler::ProcessSynchronously));
  return router;
}

class PlayRoutesTest : public testing::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // If the base sign-in failed fatally, the rest of the setup is skipped.
    if (HasFatalFailure()) return;
    cloud->Reset();
    // mkdtemp needs a writable buffer; the XXXXXX in dir is replaced in place through data().
    std::string dir = (fs::temp_directory_path() / "lv-plays-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(dir.data()));
    dir_ = dir;
    ::setenv("ENV_IMAGEPATH", dir_.c_str(), 1);
    ::setenv("ENV_VIDEOPATH", dir_.c_str(), 1);
    SelectMode(R"({"modes":{"selected":"lanserver"}})");
  }
  void TearDown() override {
    // Background play tasks must finish before the folder is removed and the kept clients are
    // reset, so none of them writes into a removed tree.
    ASSERT_TRUE(services::testing::WaitForPlayTasks());
    ::api::testing::ResetKeptClients();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    SignedInTest::TearDown();
  }

  Answer Do(const std::string& method, const std::string& path, const std::string& body = "",
            std::vector<std::string> headers = {}) {
    // Session headers are always added; tests that need a request without a session call Send
    // directly.
    for (auto& h : SessionHeaders()) headers.push_back(h);
    return Send(desktop_.port(), method, path, body, headers);
  }
  void StorePlay(const std::string& guid, int64_t number, bool synced = false,
                 bool deleted = false) {
    // Every stored play belongs to event "ev" and has title "Dive", which later checks compare
    // against.
    models::Play p;
    p.guid = guid;
    p.football_event_guid = "ev";
    p.team_id = kTeam;
    p.play_number = number;
    p.title = "Dive";
    p.synced = synced;
    p.deleted = deleted;
    ASSERT_TRUE(repos::db::DefaultPlaysDb().SavePlay(p).ok());
  }
  // On a failed read this records a non-fatal failure and returns an empty Play, so the caller's
  // checks still run.
  models::Play Stored(const std::string& guid) {
    auto p = repos::db::DefaultPlaysDb().GetPlay(guid);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : models::Play{};
  }
  // Passing false for allow_exceptions makes a body that is not JSON give a discarded value
  // instead of throwing out of the test.
  static Json Body(const Answer& a) { return Json::parse(a.body, nullptr, false); }

  std::string dir_;
  ServedRouter desktop_{PlayRoutes()};
};

TEST_F(PlayRoutesTest, ListCountAndOnePlay) {
  // "abc" is read as revision 0, and with no plays stored the answer is the empty array.
  Answer empty = Do("GET", "/football_events/ev/plays?from_revision=abc");
  EXPECT_EQ(200, empty.status);
  EXPECT_EQ("[]", empty.body);

  StorePlay("p2", 2);
  StorePlay("p1", 1);
  StorePlay("gone", 3, false, /*deleted=*/true);
  Answer all = Do("GET", "/football_events/ev/plays?from_revision=0");
  ASSERT_EQ(200, all.status);
  Json list = Body(all);
  // The deleted play is listed too, three in all; p1 comes first although it was stored after p2,
  // so the list does not follow storing order.
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ("p1", list[0]["guid"]);
  EXPECT_EQ("gone", list[2]["guid"]);

  // The last play listed carries a new revision: a request from a later
  // revision than the others finds it again.
  const double last = Stored("gone").revision;
  // The revision of the last listed play is used as the lower bound: asking from that revision
  // must still return it.
  EXPECT_GE(last, list[2]["revision"].get<double>());
  Answer later =
      Do("GET", "/football_events/ev/plays?from_revision=" + std::to_string(int64_t(last)));
  ASSERT_EQ(200, later.status);
  EXPECT_FALSE(Body(later).empty());
  EXPECT_EQ("gone", Body(later).back()["guid"]);

  const auto [head_status, head_headers] =
      Head(desktop_.port(), "/football_events/ev/plays", SessionHeaders());
  EXPECT_EQ(200, head_status);
  // The raw header block carries CRLF endings; HEAD counts only the two plays not deleted.
  EXPECT_NE(std::string::npos, head_headers.find("X-Total-Count: 2\r\n")) << head_headers;

  Answer one = Do("GET", "/plays/gone");
  EXPECT_EQ(200, one.status);
  // Get returns a deleted play as well, with its flag set.
  EXPECT_EQ(true, Body(one)["deleted"]);
  EXPECT_EQ(404, Do("GET", "/plays/nobody").status);
  EXPECT_EQ("The requested play could not be found.\n", Do("GET", "/plays/nobody").body);

  Answer latest = Do("GET", "/football_events/ev/plays/latest");
  EXPECT_EQ(200, latest.status);
  // "gone" has the highest number but is deleted, so the latest active play is p2.
  EXPECT_EQ("p2", Body(latest)["football_play"]["guid"]);
  EXPECT_EQ(404, Do("GET", "/football_events/none/plays/latest").status);
}

TEST_F(PlayRoutesTest, PostPlaysIs405AndSessionRoutesNeedTheSession) {
  // Sent without a session: Create checks none, so POST "/plays" is 405 with an empty body rather
  // than 401.
  Answer a = Send(desktop_.port(), "POST", "/plays", "{}");
  EXPECT_EQ(405, a.status);
  EXPECT_EQ("", a.body);
  for (const char* path :
       {"/football_events/ev/plays", "/football_plays/p/images", "/football_plays/p/videos"}) {
    SCOPED_TRACE(path);
    Answer refused = Send(desktop_.port(), "POST", path, "{}");
    // Each session route refuses with a 401 and the "Missing Authentication" line before it reads
    // the body.
    EXPECT_EQ(401, refused.status);
    EXPECT_EQ("Missing Authentication\n", refused.body);
  }
  EXPECT_EQ(401, Send(desktop_.port(), "GET", "/football_events/ev/plays/latest", "").status);
}

TEST_F(PlayRoutesTest, CreatePlayUnderThePathsEvent) {
  Answer created =
      Do("POST", "/football_events/ev/plays",
         R"({"football_play":{"guid":"g1","football_event_guid":"other","play_number":5}})");
  ASSERT_EQ(201, created.status) << created.body;
  EXPECT_EQ("ev", Body(created)["football_play"]["football_event_guid"]);
  EXPECT_EQ('\n', created.body.back());
  EXPECT_EQ("ev", Stored("g1").football_event_guid);
  for (const char* body : {"{}", R"({"football_play":null})", "not json"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(422, Do("POST", "/football_events/ev/plays", body).status);
  }
  // A second create with the same GUID gives the duplicate text as a 422.
  Answer taken = Do("POST", "/football_events/ev/plays", R"({"football_play":{"guid":"g1"}})");
  EXPECT_EQ(422, taken.status);
  EXPECT_EQ("A play with the guid g1 has already been taken\n", taken.body);
}

TEST_F(PlayRoutesTest, CaptureImageAndVideoThroughTheApi) {
  StorePlay("p1", 1);
  const std::string source = dir_ + "/client-image.jpg";
  std::ofstream(source) << "jpeg";
  // The body's play_guid "x" must be replaced by the path's p1, and the client's source file must
  // be moved away.
  Answer image = Do("POST", "/football_plays/p1/images",
                    R"({"football_play_image":{"guid":"i1","play_guid":"x","file_name":"i1.jpg",)"
                    R"("width":10,"height":5,"file_path":")" +
                        source + R"("}})");
  ASSERT_EQ(201, image.status) << image.body;
  EXPECT_EQ("p1", Body(image)["football_play_image"]["play_guid"]);
  EXPECT_FALSE(fs::exists(source));
  // "[1]" is valid JSON but not the form's object, which ReadCaptureForm answers with 500.
  EXPECT_EQ(500, Do("POST", "/football_plays/p1/images", "[1]").status);

  const std::string video_source = dir_ + "/client-video.mp4";
  std::ofstream(video_source) << "mp4";
  Answer video =
      Do("POST", "/football_plays/p1/videos",
         R"({"football_play_video":{"guid":"v1","length":3,"file_path":")" + video_source +
             R"(","renditions_attributes":[{"guid":"r1","file_path":"a","size":3}]}})");
  ASSERT_EQ(201, video.status) << video.body;
  EXPECT_EQ("r1", Body(video)["football_play_video"]["renditions_attributes"][0]["guid"]);
  const models::Play stored = Stored("p1");
  // Both captures attached themselves to the stored p1.
  EXPECT_EQ(1u, stored.images->size());
  EXPECT_EQ(1u, stored.videos->size());
}

TEST_F(PlayRoutesTest, PatchAnUnsyncedPlayLocally) {
  StorePlay("p1", 1);
  StorePlay("p2", 2);
  const double before = Stored("p1").revision;
  Answer patched =
      Do("PATCH", "/plays/p1",
         R"({"football_play":{"title":null,"Title":"x","down_id":3,"synced":true,"guid":"p2"}})",
         {"X-Request-Options: other;respond"});
  ASSERT_EQ(200, patched.status) << patched.body;
  const Json play = Body(patched)["football_play"];
  EXPECT_TRUE(play["title"].is_null());
  EXPECT_EQ(3, play["down_id"]);
  EXPECT_EQ(false, play["synced"]);
  EXPECT_GE(Stored("p1").revision, before);
  // The body's guid never redirects the change.
  EXPECT_EQ("Dive", Stored("p2").title);
  EXPECT_EQ(2, Stored("p2").play_number);

  // PUT shares the patch handler; without "respond" the answer is an empty 204.
  EXPECT_EQ(204, Do("PUT", "/plays/p1", R"({"football_play":{}})").status);
  Answer not_json = Do("PATCH", "/plays/p1", "{oops");
  EXPECT_EQ(422, not_json.status);
  // The error text is a single line.
  EXPECT_EQ(1u, std::count(not_json.body.begin(), not_json.body.end(), '\n'));
  EXPECT_EQ(422, Do("PATCH", "/plays/p1", R"({"football_play":5})").status);
  EXPECT_EQ(422, Do("PATCH", "/plays/p1", R"({"other":{}})").status);
  // A string where a number belongs is refused and nothing is stored: play_number stays 1.
  Answer wrong = Do("PATCH", "/plays/p1", R"({"football_play":{"play_number":"4"}})");
  EXPECT_EQ(422, wrong.status);
  EXPECT_EQ(1, Stored("p1").play_number);
  Answer unknown = Do("PATCH", "/plays/nobody", R"({"football_play":{}})");
  EXPECT_EQ(404, unknown.status);
  EXPECT_EQ("The play could not be found.\n", unknown.body);
}

// The upload pipeline stores the cloud's answer for the play (its cloud
// id, then synced) while the desktop client patches the play's title: the
// patch keeps the answer, whichever comes first. The patch starts a little
// later each round, so that the answer falls at each point of it in turn.
TEST_F(PlayRoutesTest, APatchBesideThePipelinesStoreKeepsTheCloudIdAndSynced) {
  // Counts the rounds in which the pipeline's cloud id or synced flag did not survive.
  int undone = 0;
  for (int round = 0; round < 80; ++round) {
    const std::string guid = "race-" + std::to_string(round);
    StorePlay(guid, round + 1);
    models::Play answer = Stored(guid);
    answer.id = 500 + round;
    Answer patched;
    // The delay is 40 microseconds times round % 50, from 0 to 1960, so the 80 rounds sweep the
    // offset a little over once and a half.
    concurrency::testing::RunBeside(
        [&] {
          EXPECT_TRUE(repos::db::DefaultPlaysDb().SavePlay(answer).ok());
          EXPECT_TRUE(repos::db::DefaultPlaysDb().SyncPlay(guid, true).ok());
        },
        std::chrono::microseconds(40 * (round % 50)),
        [&] { patched = Do("PATCH", "/plays/" + guid, R"({"football_play":{"down_id":2}})"); });
    // A play synced before the patch read it belongs to the cloud now: the
    // patch is refused and stores nothing.
    if (patched.status != 204) {
      // Any answer other than 204 must be the not-owner refusal, which stores nothing.
      EXPECT_EQ("The play could not be updated because you are not the owner.\n", patched.body);
    }
    const models::Play stored = Stored(guid);
    undone += stored.id != answer.id || !stored.synced;
  }
  EXPECT_EQ(0, undone);
}

// The pipeline stores an image's synced flag while the play is deleted: the
// soft delete writes only its flag.
TEST_F(PlayRoutesTest, ASoftDeleteBesideThePipelinesStoreKeepsTheImagesSynced) {
  int undone = 0;
  // 250 rounds sweep the same 50 delays five times.
  for (int round = 0; round < 250; ++round) {
    const std::string guid = "del-" + std::to_string(round);
    StorePlay(guid, round + 1);
    models::Play_Image image;
    image.guid = guid + "-img";
    image.play_guid = guid;
    image.camera_id = 5;
    ASSERT_TRUE(repos::db::DefaultPlaysDb().SavePlayImage(image).ok());
    // The copy saved beside the delete is marked synced and given a cloud id, as the pipeline's
    // store would do.
    image.synced = true;
    image.id = 900 + round;
    concurrency::testing::RunBeside(
        [&] { EXPECT_TRUE(repos::db::DefaultPlaysDb().SavePlayImage(image).ok()); },
        std::chrono::microseconds(40 * (round % 50)),
        [&] { EXPECT_EQ(204, Do("DELETE", "/plays/" + guid).status); });
    const models::Play stored = Stored(guid);
    EXPECT_TRUE(stored.deleted);
    // A round counts as undone if the image is missing or lost its synced flag.
    undone +=
        !stored.images.has_value() || stored.images->size() != 1 || !stored.images->front().synced;
  }
  EXPECT_EQ(0, undone);
}

TEST_F(PlayRoutesTest, SoftDeleteQueuesTheMediaFolders) {
  StorePlay("p1", 1);
  // Media are stored under the image path (dir_ here), then the team GUID, then the play GUID.
  const std::string folder = dir_ + "/" + current_user::GetProfile()->team_guid + "/p1";
  fs::create_directories(folder + "/5");
  std::ofstream(folder + "/5/i.jpg") << "x";
  Answer deleted = Do("DELETE", "/plays/p1", "", {"X-Request-Options: respond"});
  ASSERT_EQ(200, deleted.status) << deleted.body;
  EXPECT_EQ(true, Body(deleted)["football_play"]["deleted"]);
  EXPECT_TRUE(Stored("p1").deleted);
  // The folder is removed through the media delete queue, after the answer, so the test waits for
  // it.
  EXPECT_TRUE(repos::socket::testing::WaitUntil([&] { return !fs::exists(folder); })) << TakeLog();

  StorePlay("p2", 2);
  EXPECT_EQ(204, Do("DELETE", "/plays/p2").status);
  // An unknown play is a 404 for delete, with or without "respond".
  EXPECT_EQ(404, Do("DELETE", "/plays/nobody").status);
}

TEST_F(PlayRoutesTest, ASyncedPlayBelongsToItsOwner) {
  // In lanserver mode a synced play is refused: the patch with 422 and the not-owner text, the
  // delete with 500, and nothing stored changes.
  StorePlay("s1", 1, /*synced=*/true);
  Answer patch = Do("PATCH", "/plays/s1", R"({"football_play":{"title":"New"}})");
  EXPECT_EQ(422, patch.status);
  EXPECT_EQ("The play could not be updated because you are not the owner.\n", patch.body);
  EXPECT_EQ(500, Do("DELETE", "/plays/s1").status);
  EXPECT_EQ("Dive", Stored("s1").title);
  EXPECT_FALSE(Stored("s1").deleted);

  // In "cloud" mode the change goes to the cloud first and its answer is
  // stored.
  SelectMode(R"({"modes":{"selected":"cloud"}})");
  SetOnline();
  cloud->PutPlay(Json{{"guid", "s1"}, {"football_event_guid", "ev"}, {"title", "Dive"}});
  Answer sent = Do("PATCH", "/plays/s1", R"({"football_play":{"title":"New"}})");
  ASSERT_EQ(204, sent.status) << sent.body;
  EXPECT_EQ("New", cloud->Play("s1").value()["title"]);
  EXPECT_EQ("New", Stored("s1").title);
  EXPECT_TRUE(Stored("s1").synced);

  // An unknown play is 404; a play that is already synced still answers 204.
  EXPECT_EQ(404, Do("GET", "/football_plays/nobody/processSynchronously").status);
  EXPECT_EQ(204, Do("GET", "/football_plays/s1/processSynchronously").status);
}

// The service's own files are refused (422, nothing moved or removed); the
// desktop client's staging folder and files outside the root move, keeping
// their permission bits.
TEST_F(PlayRoutesTest, ACaptureTakesOnlyTheClientsFiles) {
  // A service root holding media, preview, config and export folders, and a folder outside it for
  // the client's own files.
  const std::string root = dir_ + "/root";
  const std::string media = root + "/media";
  const std::string outside = dir_ + "/outside";
  for (const std::string& folder :
       {media + "/temp", root + "/preview/temp", root + "/config", root + "/export", outside}) {
    fs::create_directories(folder);
  }
  ::setenv("ENV_ROOTDIR", root.c_str(), 1);
  ::setenv("ENV_IMAGEPATH", media.c_str(), 1);
  ::setenv("ENV_VIDEOPATH", media.c_str(), 1);
  ::setenv("ENV_PREVIEWPATH", (root + "/preview").c_str(), 1);
  ::setenv("ENV_EXPORTPATH", (root + "/export").c_str(), 1);
  // The team GUID is one level of the stored file path built by stored_file.
  const std::string team = current_user::GetProfile()->team_guid;
  const auto image = [&](const std::string& play, const std::string& guid,
                         const std::string& path) {
    return Do("POST", "/football_plays/" + play + "/images",
              Json{{"football_play_image",
                    {{"guid", guid}, {"file_name", guid + ".jpg"}, {"file_path", path}}}}
                  .dump());
  };
  // The place a capture stores an image: media, team, play, camera number, then guid.jpg.
  const auto stored_file = [&](const std::string& play, const std::string& guid) {
    return media + "/" + team + "/" + play + "/" + std::to_string(kCamera) + "/" + guid + ".jpg";
  };
  StorePlay("p1", 1);
  std::ofstream(outside + "/first.jpg") << "first";
  // p1 gets a stored image, which a later case offers as another play's file.
  ASSERT_EQ(201, image("p1", "first", outside + "/first.jpg").status);
  std::ofstream(root + "/config/key.key") << "key";
  std::ofstream(root + "/export/e.mp4") << "export";
  // The target itself, already in place.
  fs::create_directories(fs::path(stored_file("p3", "t1")).parent_path());
  std::ofstream(stored_file("p3", "t1")) << "target";
  // A folder outside the root that leads into it.
  fs::create_directory_symlink(root + "/config", outside + "/linked");

  const struct {
    const char* name;
    std::string play;
    std::string path;
    std::string content;
  } kRefused[] = {
      {"another play's stored image", "p2", stored_file("p1", "first"), "first"},
      {"a file of config/", "p2", root + "/config/key.key", "key"},
      {"the target itself", "p3", stored_file("p3", "t1"), "target"},
      {"config/ through a linked folder", "p2", outside + "/linked/key.key", "key"},
      {"a file of the export folder", "p2", root + "/export/e.mp4", "export"},
  };
  StorePlay("p2", 2);
  StorePlay("p3", 3);
  // Each source is refused with kServiceFileText, and its content is checked unchanged, so nothing
  // was moved or removed.
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    const Answer refused = image(c.play, "t1", c.path);
    EXPECT_EQ(422, refused.status);
    EXPECT_EQ(refused.body, std::string(contexts::local::kServiceFileText) + "\n");
    std::ifstream in(c.path);
    EXPECT_EQ(c.content, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // p2 has either no image list or an empty one, and no media folder was made for it.
  EXPECT_FALSE(Stored("p2").images.has_value() && !Stored("p2").images->empty());
  EXPECT_EQ(1u, Stored("p1").images->size());
  EXPECT_FALSE(fs::exists(media + "/" + team + "/p2"));

  // The staging folder is the client's: its file moves.
  const std::string staged = media + "/temp/staged.jpg";
  std::ofstream(staged) << "staged";
  ASSERT_EQ(201, image("p2", "staged", staged).status);
  // A file from the media staging folder is moved into the play's stored path.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(stored_file("p2", "staged")));

  // A private file stays private in the media tree.
  const std::string secret = outside + "/private.jpg";
  std::ofstream(secret) << "private";
  // Owner-only bits; the stored copy must keep exactly these bits.
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  StorePlay("p4", 4);
  ASSERT_EQ(201, image("p4", "private", secret).status);
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
            fs::status(stored_file("p4", "private")).permissions() & fs::perms::all);

  // SetUp sets the image and video paths again for each test, so only these three need removing.
  for (const char* name : {"ENV_ROOTDIR", "ENV_PREVIEWPATH", "ENV_EXPORTPATH"}) ::unsetenv(name);
}

// A service file is refused whatever name reaches it (another hard link, a
// symbolic link, a linked folder), and so are the kernel's files, the
// spool and log folders, the program and what lies beside it, its pages
// and its status scripts; the staging folders and a plain file outside the
// root still move.
TEST_F(PlayRoutesTest, ACaptureTakesNoServiceFileByAnyName) {
  const std::string root = dir_ + "/root";
  const std::string media = root + "/media";
  const std::string outside = dir_ + "/outside";
  for (const std::string& folder : {media + "/temp", root + "/preview/temp", root + "/config",
                                    root + "/spool", root + "/logs", outside}) {
    fs::create_directories(folder);
  }
  // The destructor runs on every way out of the test, an ASSERT's early return included, so later
  // tests never see these variables.
  const struct Unset {
    ~Unset() {
      for (const char* name : {"ENV_ROOTDIR", "ENV_PREVIEWPATH", "ENV_LOGPATH"}) ::unsetenv(name);
    }
  } unset;
  ::setenv("ENV_ROOTDIR", root.c_str(), 1);
  ::setenv("ENV_IMAGEPATH", media.c_str(), 1);
  ::setenv("ENV_VIDEOPATH", media.c_str(), 1);
  ::setenv("ENV_PREVIEWPATH", (root + "/preview").c_str(), 1);
  ::setenv("ENV_LOGPATH", (root + "/logs").c_str(), 1);
  const auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string key = root + "/config/key.key";
  std::ofstream(key) << "private key";
  // Hard links share the key's file, so a refusal must go by what the file is, not by its name or
  // folder; a new link inside the staging folder tests the same thing there.
  ASSERT_EQ(0, ::link(key.c_str(), (outside + "/key.jpg").c_str()));
  ASSERT_EQ(0, ::link(key.c_str(), (media + "/temp/key.jpg").c_str()));
  fs::create_symlink(key, outside + "/key-symlink.jpg");
  // A folder outside the root that leads into the process's kernel files.
  fs::create_directory_symlink("/proc/self", outside + "/self");
  std::ofstream(root + "/spool/body-1") << "a body in progress";
  std::ofstream(root + "/logs/service.log") << "a log line";
  std::ofstream(media + "/temp/staged.jpg") << "staged";
  std::ofstream(root + "/preview/temp/staged.jpg") << "preview staged";
  std::ofstream(outside + "/plain.jpg") << "plain";
  // The program's own files: the one this process runs (another name of it
  // where the file system allows one), a file beside it, its pages and its
  // status scripts.
  const std::string program_link = outside + "/program.jpg";
  std::error_code no_link;
  // The error_code overload lets the link fail quietly, for example across file systems; the case
  // is then skipped by the exists check below.
  fs::create_hard_link(fs::read_symlink("/proc/self/exe"), program_link, no_link);
  std::ofstream(root + "/beside-the-program.jpg") << "beside";
  fs::create_directories(root + "/web");
  std::ofstream(root + "/web/index.html") << "<html>";
  fs::create_directories(root + "/system_status/scripts/darwin");
  std::ofstream(root + "/system_status/scripts/darwin/wifi.sh") << "echo wifi";

  const std::string team = current_user::GetProfile()->team_guid;
  const struct {
    const char* name;
    std::string path;
    std::string content;  // what the file holds ("": a kernel file, not compared)
    bool refused;
  } kCases[] = {
      {"a hard link outside the root", outside + "/key.jpg", "private key", true},
      {"a hard link in the staging folder", media + "/temp/key.jpg", "private key", true},
      {"a symbolic link", outside + "/key-symlink.jpg", "private key", true},
      {"the process's environment", "/proc/self/environ", "", true},
      {"the kernel's files through a linked folder", outside + "/self/environ", "", true},
      {"a kernel setting", "/sys/kernel/uevent_seqnum", "", true},
      {"a body in the spool", root + "/spool/body-1", "a body in progress", true},
      {"a log", root + "/logs/service.log", "a log line", true},
      {"the running program", program_link, "", true},
      {"a file right in the root", root + "/beside-the-program.jpg", "beside", true},
      {"a page", root + "/web/index.html", "<html>", true},
      {"a status script", root + "/system_status/scripts/darwin/wifi.sh", "echo wifi", true},
      {"the media staging folder", media + "/temp/staged.jpg", "staged", false},
      {"the preview staging folder", root + "/preview/temp/staged.jpg", "preview staged", false},
      {"a plain file outside the root", outside + "/plain.jpg", "plain", false},
  };
  // Only the cases that run take a number, so play names stay consecutive.
  int number = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!fs::exists(c.path)) continue;  // a kernel file this machine lacks
    const std::string play = "p" + std::to_string(++number);
    StorePlay(play, number);
    const Answer answer =
        Do("POST", "/football_plays/" + play + "/images",
           Json{{"football_play_image",
                 {{"guid", "i-" + play}, {"file_name", "i.jpg"}, {"file_path", c.path}}}}
               .dump());
    const std::string folder = media + "/" + team + "/" + play;
    if (c.refused) {
      EXPECT_EQ(422, answer.status);
      EXPECT_EQ(std::string(contexts::local::kServiceFileText) + "\n", answer.body);
      if (!c.content.empty()) {
        // Refused files keep their content; the program link, which has no content to compare,
        // must still exist.
        EXPECT_EQ(c.content, read(c.path));
      } else if (c.path == program_link) {
        EXPECT_TRUE(fs::exists(c.path));
      }
      EXPECT_FALSE(Stored(play).images.has_value() && !Stored(play).images->empty());
      EXPECT_FALSE(fs::exists(folder));
    } else {
      EXPECT_EQ(201, answer.status) << answer.body;
      EXPECT_FALSE(fs::exists(c.path));
      // An accepted file is gone from its source and holds the same bytes at the stored path.
      EXPECT_EQ(c.content, read(folder + "/" + std::to_string(kCamera) + "/i-" + play + ".jpg"));
    }
  }
  // The key survives all of its links being offered.
  EXPECT_EQ("private key", read(key));
}

// A client's GUID that cannot be a key is refused on every desktop create,
// with the Part's text for an empty one; nothing is stored.
TEST_F(PlayRoutesTest, CreatesRefuseGuidsThatCannotBeKeys) {
  StorePlay("p1", 1);
  const std::string source = dir_ + "/client.jpg";
  // Every GUID that is not empty is expected to get this text; an empty one gets the per-create
  // "must be provided" text instead.
  const std::string invalid(contexts::kInvalidGuidText);
  for (const testing::UnusableGuid& c : testing::UnusableGuids()) {
    SCOPED_TRACE(c.name);
    std::ofstream(source) << "jpeg";
    const struct {
      std::string path;
      Json body;
      std::string missing;
    } kCreates[] = {
        {"/football_events/ev/plays", Json{{"football_play", {{"guid", c.guid}}}},
         "A play guid must be provided."},
        {"/football_plays/p1/images",
         Json{{"football_play_image",
               {{"guid", c.guid}, {"file_name", "i.jpg"}, {"file_path", source}}}},
         "An image guid must be provided."},
        {"/football_plays/p1/videos",
         Json{{"football_play_video",
               {{"guid", c.guid},
                {"file_path", source},
                {"renditions_attributes", Json::array({{{"guid", "r1"}, {"file_path", "a"}}})}}}},
         "A video guid must be provided."},
        {"/football_plays/p1/videos",
         Json{{"football_play_video",
               {{"guid", "v1"},
                {"file_path", source},
                {"renditions_attributes", Json::array({{{"guid", c.guid}, {"file_path", "a"}}})}}}},
         invalid},
    };
    for (const auto& create : kCreates) {
      SCOPED_TRACE(create.path);
      const Answer refused =
          Do("POST", create.path, create.body.dump(-1, ' ', false, Json::error_handler_t::replace));
      EXPECT_EQ(422, refused.status);
      EXPECT_EQ(refused.body, (c.empty ? create.missing : invalid) + "\n");
      // A refused capture leaves the client's source file in place.
      EXPECT_TRUE(fs::exists(source));
    }
  }
  // Only the play stored at the start exists, and no image or video was attached to it.
  EXPECT_EQ(1, ::db::Count("plays", {}).value_or(-1));
  const models::Play p1 = Stored("p1");
  EXPECT_FALSE(p1.images.has_value() && !p1.images->empty());
  EXPECT_FALSE(p1.videos.has_value() && !p1.videos->empty());
}

// The event GUID of a play's create comes in the path and is stored with
// the play, whether that event is stored or not: one that cannot be a key
// is refused as a body's GUID is.
TEST_F(PlayRoutesTest, CreateRefusesAnEventGuidInThePathThatCannotBeAKey) {
  int n = 0;
  for (const testing::UnusableGuid& c : testing::UnusablePathGuids()) {
    SCOPED_TRACE(c.name);
    const Answer refused =
        Do("POST", "/football_events/" + api::EscapeSegment(c.guid) + "/plays",
           Json{{"football_play", {{"guid", "p-" + std::to_string(++n)}}}}.dump());
    EXPECT_EQ(422, refused.status);
    EXPECT_EQ(std::string(contexts::kInvalidGuidText) + "\n", refused.body);
  }
  // No refused create stored a play.
  EXPECT_EQ(0, ::db::Count("plays", {}).value_or(-1));
}

}  // namespace
}  // namespace routes
