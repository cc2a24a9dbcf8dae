// The media download proxy over real HTTP: files of the media tree served
// with ranges and caching, missing ones fetched from a delivery server or
// a LAN host over TLS with the deployed certificate, with the progress
// pushes seen by a desktop client on the push channel.
#include "routes/download_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/client_setups.h"
#include "api/testing/fake_peer.h"
#include "helpers/progress.h"
#include "helpers/write_behind.h"
#include "queues/priority/testing/delivery_server.h"
#include "queues/priority/testing/push_recorder.h"
#include "repos/db/plays_db.h"
#include "repos/socket/testing/push_channel_fixture.h"
#include "routes/router.h"
#include "routes/testing/served_router.h"
#include "routes/testing/signed_in_fixture.h"
#include "services/media/path_service.h"

namespace routes {
namespace {

namespace fs = std::filesystem;
using queues::priority::testing::DeliveryOptions;
using queues::priority::testing::DeliveryServer;
using queues::priority::testing::Pushed;
using queues::priority::testing::PushRecorder;
using queues::priority::testing::WritePatternFile;
using repos::socket::testing::WaitUntil;
using testing::ServedRouter;

// Settings texts given to SelectMode: "cloud" fetches missing files from the delivery server, and
// "lanserver" never fetches.
constexpr char kCloud[] = R"({"modes":{"selected":"cloud"}})";
constexpr char kLanServer[] = R"({"modes":{"selected":"lanserver"}})";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An answer with its header fields (names in lower case, last value kept).
struct Got {
  // Stays 0 when curl_easy_perform fails (time-out, refused connection), so a case expecting any
  // status then fails.
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// libcurl write callback: returning size * n tells curl every byte was taken, and any other count
// would abort the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
// libcurl calls this once per header line, including the status line and the blank end line;
// neither has a colon, so both are skipped.
size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  const std::string line(data, size * n);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only leading blanks are stripped from the value, and trailing CR and LF below; a repeated
    // name overwrites the earlier value.
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

// `method` of http://127.0.0.1:port + path with `headers`, within 60 s.
Got Fetch(uint16_t port, const std::string& path, const std::vector<std::string>& headers = {},
          const std::string& method = "GET") {
  Got got;
  // A fresh handle per call, so the concurrent fetches of the waiting test share no curl state.
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (method == "HEAD") {
    // NOBODY makes curl send HEAD and not wait for a body, so got.body stays empty for HEAD.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
  // With NOSIGNAL, libcurl's time-outs raise no signals, which matters because tests fetch from
  // several threads at once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Bypasses any proxy named in the environment so that the loopback server is reached directly.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &got.headers);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return got;
}

// Only the download route, for GET and HEAD alike, on a default RouteContext; every request of the
// suite goes through it.
std::unique_ptr<Router> DownloadRoutes() {
  const RouteContext ctx;
  auto router = std::make_unique<Router>();
  router->Add({"GET", "HEAD"}, "/download/{media}/{file:.*}", Bind(ctx, DownloadHandler::Create));
  return router;
}

// Runs signed in, as the team whose id the fetches carry as TeamId "12". ready_ is set only at the
// end of SetUp, so a SetUp that stops on a fatal failure leaves TearDown only the base class's
// part.
class DownloadProxyTest : public testing::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    if (HasFatalFailure()) return;
    cert_dir_ = std::make_unique<::api::testing::DeployedCertificateDir>();
    root_ = cert_dir_->path() + "/delivery";
    // The delivery root and the media tree both sit under the certificate directory's path.
    media_ = cert_dir_->path() + "/media";
    ::setenv("ENV_IMAGEPATH", media_.c_str(), 1);
    ::setenv("ENV_VIDEOPATH", media_.c_str(), 1);
    // The media path variables point the PathService local paths into media_, which MediaFiles
    // lists. The progress listener is started before any fetch so its pushes reach the recorder.
    helpers::StartProgressListener();
    SelectMode(kCloud);
    // canDownloadFromRemote refuses while offline, so every test starts online.
    SetOnline();
    pushes_ = std::make_unique<PushRecorder>();
    delivery_ = std::make_unique<DeliveryServer>(root_);
    desktop_ = std::make_unique<ServedRouter>(DownloadRoutes());
    ready_ = true;
  }
  void TearDown() override {
    if (ready_) {
      // The desktop router goes first, so that no request still in flight uses the delivery server
      // or the push recorder.
      desktop_.reset();
      delivery_.reset();
      pushes_.reset();
      ::api::testing::RestoreClientSetups();
      // Undoes ShortenFetches: the setups are restored, and the cached client is dropped so the
      // next test builds one with the restored options.
      routes::testing::ResetDownloadProxyClient();
      cert_dir_.reset();
    }
    SignedInTest::TearDown();
  }

  // A play of `team` with image "img-1" (delivered from /img/i1.jpg) and a
  // video whose renditions are "rend-1" and "rend-2".
  models::Play StorePlay(const std::string& guid, int64_t team = kTeam) {
    // Both images and renditions are named after `guid`: "img-p1", "rend-1-p1" and "rend-2-p1" for
    // "p1"; only the first rendition names the video's file.
    models::Play p;
    p.guid = guid;
    p.football_event_guid = "ev-1";
    p.team_id = team;
    p.play_number = 4;
    models::Play_Image image;
    image.guid = "img-" + guid;
    image.play_guid = guid;
    image.renditions.push_back(
        models::Image_rendition{1920, 1080, delivery_->base_url() + "/img/" + guid + ".jpg"});
    p.images = std::vector<models::Play_Image>{image};
    models::Play_Video video;
    video.guid = "vid-" + guid;
    video.play_guid = guid;
    for (const char* r : {"rend-1-", "rend-2-"}) {
      models::VideoRendition rendition;
      rendition.guid = r + guid;
      rendition.play_guid = guid;
      video.renditions_attributes.push_back(rendition);
    }
    p.videos = std::vector<models::Play_Video>{video};
    // Saved to the default plays store, which the handler's RouteContext reads.
    EXPECT_TRUE(repos::db::DefaultPlaysDb().SavePlay(p).ok());
    return p;
  }
  // The same PathService the handler uses, so these are exactly the paths it serves from and
  // fetches into.
  std::string LocalImage(const models::Play& p) {
    return services::media::PathService().GetLocalImagePathForPlay(p.images->at(0));
  }
  std::string LocalVideo(const models::Play& p) {
    return services::media::PathService().GetLocalVideoPathForPlay(p.videos->at(0));
  }
  // Every file under the media tree.
  std::vector<std::string> MediaFiles() {
    // Temporary fetch files count too, which the cancel test relies on; an error while walking
    // ends the list early rather than failing.
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(media_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path().string());
    }
    return files;
  }
  Got Get(const std::string& path, const std::vector<std::string>& headers = {}) {
    return Fetch(desktop_->port(), path, headers);
  }
  Got Head(const std::string& path) { return Fetch(desktop_->port(), path, {}, "HEAD"); }

  // The overall limit of the proxy's client shortened to `limit`.
  void ShortenFetches(std::chrono::milliseconds limit) {
    ::api::TransportOptions o = ::api::OptionsFor(::api::ClientSetup::kDownload);
    // The proxy's client is cached, so the override alone would not take effect; the reset makes
    // the next fetch build a client with this limit.
    o.overall_timeout = limit;
    ::api::testing::OverrideClientSetup(::api::ClientSetup::kDownload, o);
    routes::testing::ResetDownloadProxyClient();
  }

  std::unique_ptr<::api::testing::DeployedCertificateDir> cert_dir_;
  std::string root_;
  std::string media_;
  std::unique_ptr<PushRecorder> pushes_;
  std::unique_ptr<DeliveryServer> delivery_;
  std::unique_ptr<ServedRouter> desktop_;
  bool ready_ = false;
};

// Every refusal comes before any file is opened or fetched. Another team's play is refused with
// 401 even though its image is present in the media tree.
TEST_F(DownloadProxyTest, RefusedBeforeAnyFileIsLookedAt) {
  const models::Play own = StorePlay("p-own");
  const models::Play other = StorePlay("p-other", 99);
  WritePatternFile(LocalImage(other), 100);
  const struct {
    const char* name;
    std::string path;
    long want_status;
    std::string want_body;
  } kCases[] = {
      {"plural media", "/download/images/img-p-own", 404,
       "You can only download images and videos.\n"},
      {"another kind", "/download/preview/img-p-own", 404,
       "You can only download images and videos.\n"},
      {"unknown image", "/download/image/img-none", 404,
       "The record you were searching for was not found.\n"},
      {"unknown rendition", "/download/video/rend-none", 404,
       "The record you were searching for was not found.\n"},
      // The play is found by any rendition, the video only by its first.
      {"second rendition", "/download/video/rend-2-p-own", 404,
       "The record you were searching for was not found.\n"},
      {"another team's play, file present", "/download/image/img-p-other", 401,
       "This play does not belong to your team.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case runs with both methods; a HEAD answer has no body, so only the GET body is
    // compared.
    for (const char* method : {"GET", "HEAD"}) {
      const Got got = Fetch(desktop_->port(), c.path, {}, method);
      EXPECT_EQ(c.want_status, got.status) << method;
      if (std::string(method) == "GET") {
        EXPECT_EQ(c.want_body, got.body);
      }
    }
  }
  // No case reached the delivery server.
  EXPECT_EQ(0, delivery_->requests());
}

// The store sends only the entry asked for: each of a play's images and
// videos is served with its own file, the video by its first rendition
// even when an earlier video holds that GUID as a later rendition.
TEST_F(DownloadProxyTest, EachEntryOfAPlayWithManyIsServedWithItsOwnFile) {
  // Three images and three videos in one play. Each local file holds its entry's GUID, so a body
  // shows which entry's file was served.
  models::Play p;
  p.guid = "p-many";
  p.football_event_guid = "ev-1";
  p.team_id = kTeam;
  p.play_number = 7;
  std::vector<models::Play_Image> images;
  for (int i = 0; i < 3; ++i) {
    models::Play_Image image;
    image.guid = "img-many-" + std::to_string(i);
    image.play_guid = p.guid;
    image.camera_id = i;
    images.push_back(image);
  }
  p.images = images;
  // "rend-shared" is the second rendition of video 0 and the first of video 2, so it serves
  // vid-many-2. "rend-c" is only a second rendition, so it is 404.
  const std::vector<std::vector<std::string>> renditions = {
      {"rend-a", "rend-shared"}, {"rend-b"}, {"rend-shared", "rend-c"}};
  std::vector<models::Play_Video> videos;
  for (size_t i = 0; i < renditions.size(); ++i) {
    models::Play_Video video;
    video.guid = "vid-many-" + std::to_string(i);
    video.play_guid = p.guid;
    video.camera_id = static_cast<int64_t>(i);
    for (const std::string& guid : renditions[i]) {
      models::VideoRendition rendition;
      rendition.guid = guid;
      rendition.play_guid = p.guid;
      video.renditions_attributes.push_back(rendition);
    }
    videos.push_back(video);
  }
  p.videos = videos;
  ASSERT_TRUE(repos::db::DefaultPlaysDb().SavePlay(p).ok());
  const services::media::PathService paths;
  for (const models::Play_Image& image : images) {
    // Written straight into the media tree: every answer must come from these files, with no
    // fetch.
    std::ofstream(paths.GetLocalImagePathForPlay(image), std::ios::binary) << image.guid;
  }
  for (const models::Play_Video& video : videos) {
    std::ofstream(paths.GetLocalVideoPathForPlay(video), std::ios::binary) << video.guid;
  }
  const struct {
    std::string path;
    long want_status;
    std::string want_body;
  } kCases[] = {
      {"/download/image/img-many-0", 200, "img-many-0"},
      {"/download/image/img-many-2", 200, "img-many-2"},
      {"/download/video/rend-a", 200, "vid-many-0"},
      {"/download/video/rend-b", 200, "vid-many-1"},
      {"/download/video/rend-shared", 200, "vid-many-2"},
      {"/download/video/rend-c", 404, "The record you were searching for was not found.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const Got got = Get(c.path);
    EXPECT_EQ(c.want_status, got.status);
    EXPECT_EQ(c.want_body, got.body);
  }
  EXPECT_EQ(0, delivery_->requests());
}

TEST_F(DownloadProxyTest, LocalFilesAreServedWithRangesAndCaching) {
  const models::Play play = StorePlay("p1");
  const std::string local = LocalImage(play);
  // 1000 bytes, so the suffix range "-5" is bytes 995 to 999, and "2000-" starts past the end.
  WritePatternFile(local, 1000);
  const std::string content = Slurp(local);
  const std::string path = "/download/image/img-p1";

  Got got = Get(path);
  EXPECT_EQ(200, got.status);
  EXPECT_EQ(content, got.body);
  EXPECT_EQ("image/jpeg", got.headers["content-type"]);
  EXPECT_EQ("1000", got.headers["content-length"]);
  EXPECT_EQ("bytes", got.headers["accept-ranges"]);
  EXPECT_EQ(local, got.headers["file-path"]);
  // The address answers JSON too, by Accept: no cache may hand one out for
  // the other.
  EXPECT_EQ("Accept", got.headers["vary"]);
  const std::string modified = got.headers["last-modified"];
  ASSERT_FALSE(modified.empty());

  // "items" is not a byte unit, so its Range is ignored and the whole file is served. A multipart
  // body is checked only after the loop, because its boundaries vary.
  const struct {
    const char* name;
    std::vector<std::string> headers;
    long want_status;
    std::string want_body;  // "*": not compared
  } kCases[] = {
      {"not modified since", {"If-Modified-Since: " + modified}, 304, ""},
      {"modified since", {"If-Modified-Since: Mon, 02 Jan 2006 15:04:05 GMT"}, 200, content},
      {"one range", {"Range: bytes=10-19"}, 206, content.substr(10, 10)},
      {"suffix range", {"Range: bytes=-5"}, 206, content.substr(995)},
      {"two ranges", {"Range: bytes=0-1,5-6"}, 206, "*"},
      {"range past the end", {"Range: bytes=2000-"}, 416, "*"},
      {"any tag", {"If-None-Match: *"}, 304, ""},
      {"range of another unit", {"Range: items=0-5"}, 200, content},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    got = Get(path, c.headers);
    EXPECT_EQ(c.want_status, got.status);
    if (c.want_body != "*") {
      EXPECT_EQ(c.want_body, got.body);
    }
    // A single range's Content-Length is its own size, for example 10 for "bytes=10-19".
    if (c.want_status == 206 && c.want_body != "*") {
      EXPECT_EQ(std::to_string(c.want_body.size()), got.headers["content-length"]);
    }
    // Vary is checked on every answer except the 416 one.
    if (c.want_status != 416) EXPECT_EQ("Accept", got.headers["vary"]);
  }
  got = Get(path, {"Range: bytes=0-1,5-6"});
  EXPECT_NE(std::string::npos, got.headers["content-type"].find("multipart/byteranges"));
  EXPECT_NE(std::string::npos, got.body.find(content.substr(5, 2)));

  got = Get(path, {"Accept: application/json"});
  // The JSON answer has the absolute, normalized path and a line feed, and still carries Vary.
  EXPECT_EQ(200, got.status);
  EXPECT_EQ(R"({"file_path":")" + fs::absolute(local).lexically_normal().string() + "\"}\n",
            got.body);
  EXPECT_EQ("Accept", got.headers["vary"]);

  // HEAD on a file that is present is 200 and also fetches nothing.
  EXPECT_EQ(200, Head(path).status);
  EXPECT_EQ(0, delivery_->requests());
}

TEST_F(DownloadProxyTest, AHeadForAMissingFileIsNotFoundInEveryModeAndFetchesNothing) {
  const models::Play play = StorePlay("p1");
  // Even in "lanclient" mode with no host settings, HEAD only looks at the media tree and never
  // fetches.
  for (const char* mode : {kCloud, kLanServer, R"({"modes":{"selected":"lanclient"}})"}) {
    SCOPED_TRACE(mode);
    SelectMode(mode);
    const Got got = Head("/download/image/img-p1");
    EXPECT_EQ(404, got.status);
  }
  EXPECT_EQ(0, delivery_->requests());
  EXPECT_TRUE(MediaFiles().empty());
}

TEST_F(DownloadProxyTest, AMissingFileIsFetchedOnceThenServedFromTheMediaTree) {
  const models::Play play = StorePlay("p1");
  // Several whole pieces of the fetch's progress reads and a part-filled last
  // one, past two chunks of the write-out started behind the writes.
  constexpr int64_t kFetched = 2 * helpers::WriteBehind::kChunk + 2 * 1024 * 1024 + 300000;
  // The delivered file is larger than the local file will be only if the fetch breaks off, so the
  // size check below proves a full copy.
  WritePatternFile(root_ + "/img/p1.jpg", kFetched);
  const std::string local = LocalImage(play);

  Got got = Get("/download/image/img-p1");
  EXPECT_EQ(200, got.status);
  EXPECT_EQ(Slurp(root_ + "/img/p1.jpg"), got.body);
  EXPECT_EQ(local, got.headers["file-path"]);
  // The renamed file is the only one left: no temporary file remains beside it.
  EXPECT_EQ(std::vector<std::string>{local}, MediaFiles());
  struct stat st {};
  ASSERT_EQ(0, ::stat(local.c_str(), &st));
  EXPECT_EQ(0777u, st.st_mode & 0777u);
  ASSERT_EQ(1u, delivery_->Requests().size());
  EXPECT_EQ("/img/p1.jpg", delivery_->Requests()[0].path);
  // The TeamId header of the fetch is the signed-in team.
  EXPECT_EQ("12", delivery_->Requests()[0].team_id);
  // The final push reports 100 percent of the whole size, under an identifier built from the
  // play's event GUID "ev-1", play number 4 and image GUID.
  EXPECT_TRUE(pushes_->WaitFor("progress", [](const Pushed& p) {
    return p.info.is_object() && p.info["Progress"] == 100 && p.info["Total"] == kFetched &&
           p.info["Identifier"]["ImageGuid"] == "img-p1" &&
           p.info["Identifier"]["EventGuid"] == "ev-1" && p.info["Identifier"]["PlayNumber"] == 4;
  }));
  // The fetched path leaves the set once the fetch ends.
  EXPECT_EQ(0u, routes::testing::CurrentlyDownloadingCount());

  // Now it is local: served without another fetch.
  got = Get("/download/image/img-p1", {"Range: bytes=0-9"});
  // Now that the file is local, the range is served from it and the delivery server's count stays
  // at 1.
  EXPECT_EQ(206, got.status);
  EXPECT_EQ(1, delivery_->requests());

  // Asked as JSON: fetched first, then its path.
  const models::Play second = StorePlay("p2");
  // The JSON Accept header passes through to the localFile call after the fetch, so the fetched
  // file's path is answered, not its bytes.
  WritePatternFile(root_ + "/img/p2.jpg", 5000);
  got = Get("/download/image/img-p2", {"Accept: application/json"});
  EXPECT_EQ(200, got.status);
  EXPECT_EQ(
      R"({"file_path":")" + fs::absolute(LocalImage(second)).lexically_normal().string() + "\"}\n",
      got.body);
  EXPECT_EQ(5000u, fs::file_size(LocalImage(second)));

  // A delivery without a length: the progress has none either.
  const models::Play third = StorePlay("p3");
  WritePatternFile(root_ + "/img/p3.jpg", 70000);
  // Without a Content-Length, ContentLength gives -1 and the push's Length is -1, while Total
  // still counts all 70000 bytes.
  delivery_->SetOptions(DeliveryOptions{.send_length = false});
  got = Get("/download/image/img-p3");
  EXPECT_EQ(200, got.status);
  EXPECT_EQ(70000u, got.body.size());
  EXPECT_TRUE(pushes_->WaitFor("progress", [](const Pushed& p) {
    return p.info.is_object() && p.info["Length"] == -1 && p.info["Total"] == 70000 &&
           p.info["Identifier"]["ImageGuid"] == "img-p3";
  }));
}

// Each case ends in 404 and leaves neither a file in the media tree nor a path in the fetch set.
TEST_F(DownloadProxyTest, FailedFetchesLeaveNoFileAndNoPath) {
  StorePlay("p1");
  WritePatternFile(root_ + "/img/p1.jpg", 200000);
  const struct {
    const char* name;
    const char* mode;
    bool online;
    DeliveryOptions delivery;
    std::string remove;  // a delivered file taken away first
    std::chrono::milliseconds limit;
    // In "lanserver" mode the handler answers with localFile's own open error before the online
    // check, so both host mode cases show the same text.
    std::string want_text;  // "*open": the file system's text for the local path
    bool fetches;
  } kCases[] = {
      {"offline",
       kCloud,
       false,
       {},
       "",
       std::chrono::milliseconds(30000),
       "The file could not be downloaded. The network appears to be offline.",
       false},
      {"host mode", kLanServer, true, {}, "", std::chrono::milliseconds(30000), "*open", false},
      {"host mode offline",
       kLanServer,
       false,
       {},
       "",
       std::chrono::milliseconds(30000),
       "*open",
       false},
      {"remote 404",
       kCloud,
       true,
       {},
       "/img/p1.jpg",
       std::chrono::milliseconds(30000),
       "File Not Found",
       true},
      {"slower than the whole limit", kCloud, true,
       DeliveryOptions{.pause = std::chrono::milliseconds(100), .piece_bytes = 16 * 1024}, "",
       std::chrono::milliseconds(300), "*", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SelectMode(c.mode);
    if (c.online) {
      SetOnline();
    } else {
      // The reset online state is offline, as the "offline" case needs.
      repos::api::testing::ResetOnlineStatus();
    }
    delivery_->SetOptions(c.delivery);
    // The delivered file is renamed away so that the delivery server answers 404, and it is put
    // back at the end of the case for the next one.
    if (!c.remove.empty()) fs::rename(root_ + c.remove, root_ + c.remove + ".away");
    // Applied in every case, so the 300 ms limit of the slow case does not carry over into later
    // cases.
    ShortenFetches(c.limit);
    const int before = delivery_->requests();
    const Got got = Get("/download/image/img-p1");
    EXPECT_EQ(404, got.status);
    if (c.want_text == "*open") {
      // A prefix check: rfind at position 0 returns 0 only when the body starts with "open " and
      // the media path.
      EXPECT_EQ(0u, got.body.rfind("open " + media_, 0)) << got.body.substr(0, 200);
      EXPECT_NE(std::string::npos, got.body.find("no such file or directory"))
          << got.body.substr(0, 200);
    } else if (c.want_text != "*") {
      EXPECT_EQ(c.want_text + "\n", got.body);
    }
    // Only "remote 404" and the time-out reach the delivery server; the offline and host mode
    // cases are refused first.
    EXPECT_EQ(c.fetches ? before + 1 : before, delivery_->requests());
    EXPECT_TRUE(MediaFiles().empty());
    EXPECT_EQ(0u, routes::testing::CurrentlyDownloadingCount());
    if (!c.remove.empty()) fs::rename(root_ + c.remove + ".away", root_ + c.remove);
  }
}

TEST_F(DownloadProxyTest, ALanClientFetchesTheSourceMediaFromItsLanHost) {
  // The LAN host is a TLS server on the deployed certificate; the proxy's lan_host transport is
  // pinned to that certificate.
  DeliveryServer lan_host(root_, DeliveryOptions{.tls = true});
  SelectMode(R"({"modes":{"selected":"lanclient"},"serverIp":"127.0.0.1","serverPort":")" +
             std::to_string(lan_host.port()) + R"("})");
  const models::Play play = StorePlay("p1");
  WritePatternFile(root_ + "/lan/football_plays/p1/source_videos/rend-1-p1", 70000);
  WritePatternFile(root_ + "/lan/football_plays/p1/source_images/img-p1", 3000);

  Got got = Get("/download/video/rend-1-p1");
  EXPECT_EQ(200, got.status);
  // The content type comes from the local video path's extension, not from the LAN host's source
  // path.
  EXPECT_EQ("video/mp4", got.headers["content-type"]);
  EXPECT_EQ(Slurp(root_ + "/lan/football_plays/p1/source_videos/rend-1-p1"), got.body);
  EXPECT_EQ(70000u, fs::file_size(LocalVideo(play)));
  got = Get("/download/image/img-p1");
  EXPECT_EQ(200, got.status);
  EXPECT_EQ(3000u, got.body.size());
  const auto requests = lan_host.Requests();
  // Two requests in the order made, the video first; the cloud delivery server stays untouched.
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("/lan/football_plays/p1/source_videos/rend-1-p1", requests[0].path);
  EXPECT_EQ("/lan/football_plays/p1/source_images/img-p1", requests[1].path);
  EXPECT_EQ("12", requests[1].team_id);
  EXPECT_TRUE(pushes_->WaitFor("progress", [](const Pushed& p) {
    return p.info.is_object() && p.info["Progress"] == 100 &&
           p.info["Identifier"]["VideoRenditionGuid"] == "rend-1-p1";
  }));
  EXPECT_EQ(0, delivery_->requests());
}

TEST_F(DownloadProxyTest, ASecondRequestWaitsForTheFetchUnderWay) {
  const models::Play play = StorePlay("p1");
  WritePatternFile(root_ + "/img/p1.jpg", 400000);
  // The paced delivery keeps the first fetch under way long enough for the second request to find
  // its path in the set.
  delivery_->SetOptions(
      DeliveryOptions{.pause = std::chrono::milliseconds(20), .piece_bytes = 16 * 1024});
  const uint16_t port = desktop_->port();
  auto first =
      std::async(std::launch::async, [port] { return Fetch(port, "/download/image/img-p1"); });
  // The second request starts only once the path is in the fetch set, so it takes the waiting
  // branch instead of fetching.
  ASSERT_TRUE(WaitUntil([] { return routes::testing::CurrentlyDownloadingCount() == 1; }));
  auto second =
      std::async(std::launch::async, [port] { return Fetch(port, "/download/image/img-p1"); });
  const Got a = first.get();
  const Got b = second.get();
  EXPECT_EQ(200, a.status);
  EXPECT_EQ(200, b.status);
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(400000u, b.body.size());
  // The waiting request was served from the fetched file: one delivery request in all.
  EXPECT_EQ(1, delivery_->requests());

  // The fetch under way fails: the waiting request finds no file.
  const models::Play slow = StorePlay("p2");
  // Paced delivery against a 1500 ms overall limit, so the first fetch times out; the waiting
  // request then finds no file and answers localFile's open error.
  WritePatternFile(root_ + "/img/p2.jpg", 800000);
  delivery_->SetOptions(
      DeliveryOptions{.pause = std::chrono::milliseconds(100), .piece_bytes = 16 * 1024});
  ShortenFetches(std::chrono::milliseconds(1500));
  auto failing =
      std::async(std::launch::async, [port] { return Fetch(port, "/download/image/img-p2"); });
  ASSERT_TRUE(WaitUntil([] { return routes::testing::CurrentlyDownloadingCount() == 1; }));
  auto waiting =
      std::async(std::launch::async, [port] { return Fetch(port, "/download/image/img-p2"); });
  EXPECT_EQ(404, failing.get().status);
  const Got w = waiting.get();
  EXPECT_EQ(404, w.status);
  EXPECT_EQ(0u, w.body.rfind("open " + LocalImage(slow), 0)) << w.body.substr(0, 200);
  // Only p1's file is in the media tree; the failed fetch of p2 left no temporary file.
  EXPECT_EQ(std::vector<std::string>{LocalImage(play)}, MediaFiles());
  EXPECT_EQ(0u, routes::testing::CurrentlyDownloadingCount());
}

TEST_F(DownloadProxyTest, ADesktopClientGoingAwayCancelsTheFetch) {
  // "Cancelling Request" is logged at Debug, so the level is lowered for TakeLog to see it.
  logging::SetLevel(logging::Level::kDebug);
  StorePlay("p1");
  // About 16 s to deliver in full: far longer than the cancel takes.
  WritePatternFile(root_ + "/img/p1.jpg", 4 * 1024 * 1024);
  // A raw socket, so the test can close the connection in the middle of the fetch.
  delivery_->SetOptions(
      DeliveryOptions{.pause = std::chrono::milliseconds(50), .piece_bytes = 16 * 1024});

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(desktop_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  const std::string request = "GET /download/image/img-p1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(fd, request.data(), request.size(), 0));
  // The temporary file exists only after a 200 head, when the progress indicator has been made, so
  // the failed read is then reported.
  ASSERT_TRUE(WaitUntil([&] { return delivery_->requests() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return !MediaFiles().empty(); }));  // the temporary file
  ::close(fd);

  // PeerWatch sees the closed peer and cancels the fetch. The path then leaves the set, and
  // TempFile's destructor removes the temporary file.
  ASSERT_TRUE(WaitUntil([] { return routes::testing::CurrentlyDownloadingCount() == 0; }));
  EXPECT_TRUE(MediaFiles().empty());
  EXPECT_NE(std::string::npos, TakeLog().find("Cancelling Request"));
  // The broken-off body reaches the reporter as a failed read, which shows in the push as a Total
  // of -1 for this image.
  EXPECT_TRUE(pushes_->WaitFor("progress", [](const Pushed& p) {
    return p.info.is_object() && p.info["Total"] == -1 &&
           p.info["Identifier"]["ImageGuid"] == "img-p1";
  }));
}

}  // namespace
}  // namespace routes
