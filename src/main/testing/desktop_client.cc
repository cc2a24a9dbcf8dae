/*
 * Drives the program's desktop API as the signed-in coach and checks what reached the fake cloud
 * and S3. MakePlay builds the plays, and DesktopClient::Record writes each play's media into the
 * client's own directory. Record then posts the play, its image and its video in that order and
 * derives the S3 keys from the camera named in the image answer. ExpectAtTheCloud compares those
 * filled-in plays with the cloud's records and S3's objects. PostsPerGuid, HeldByCloud and
 * RecordKeys all build "<body key> <guid>" strings, so their results compare directly.
 */
#include "main/testing/desktop_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "net/websocket.h"

namespace main_testing {

namespace fs = std::filesystem;

// "%012d" pads `n` with zeros to twelve digits: prefix "abcd1234", kind '2' and n 7 give
// "abcd1234-2222-11ee-8000-000000000007".
std::string TestGuid(const std::string& prefix, char kind, int n) {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012d", n);
  return prefix + "-" + std::string(4, kind) + "-11ee-8000-" + tail;
}

RecordedPlay MakePlay(const std::string& prefix, const std::string& event, int i, size_t image_size,
                      size_t video_size) {
  RecordedPlay p;
  p.event = event;
  p.guid = TestGuid(prefix, '2', i);
  p.image = TestGuid(prefix, '3', i);
  p.video = TestGuid(prefix, '4', i);
  p.rendition = TestGuid(prefix, '5', i);
  // Sizes grow by `i`, and the seeds are 2i+1 and 2i+2, so no two plays share a seed and no play's
  // image and video share one; for i 3, the image is image_size+3 bytes from seed 7 and the video
  // is video_size+3 bytes from seed 8.
  const auto n = static_cast<unsigned>(i);
  p.image_bytes = RandomBytes(image_size + n, 2 * n + 1);
  p.video_bytes = RandomBytes(video_size + n, 2 * n + 2);
  return p;
}

// An empty images or videos list fails the check, so a play whose media never arrived is not taken
// as synced.
bool AllSynced(const Json& play) {
  if (!play.is_object() || !play.value("synced", false)) return false;
  for (const char* list : {"images", "videos"}) {
    if (!play.contains(list) || !play[list].is_array() || play[list].empty()) return false;
    for (const Json& entry : play[list]) {
      if (!entry.value("synced", false)) return false;
    }
  }
  return true;
}

DesktopClient::DesktopClient(ServiceInstance& service, std::string client_dir)
    : service_(service), client_dir_(std::move(client_dir)) {
  fs::create_directories(client_dir_);
}

DesktopClient::~DesktopClient() {
  std::error_code ec;
  // Removal errors go to `ec` and are ignored, so a directory that is already gone raises nothing.
  fs::remove_all(client_dir_, ec);
}

HttpAnswer DesktopClient::Do(const std::string& method, const std::string& path,
                             const std::string& body, std::chrono::milliseconds timeout) {
  HttpCall call;
  call.method = method;
  call.url = std::string(kDesktopBase) + path;
  call.body = body;
  // Until set_token is called, the token header goes out empty.
  call.headers = {"X-User-Email: " + std::string(kCoach), "X-User-Token: " + token_};
  call.timeout = timeout;
  return service_.Call(call);
}

namespace {

Json ObjectOrEmpty(const HttpAnswer& a) {
  // A status other than 200, a body that fails to parse, and JSON that is not an object all come
  // back as {}, so callers can use value() without further checks.
  Json body = a.status == 200 ? Json::parse(a.body, nullptr, false) : Json::object();
  return body.is_object() ? body : Json::object();
}

}  // namespace

Json DesktopClient::StoredEvent(const std::string& guid) {
  return ObjectOrEmpty(Do("GET", "/football_events/" + guid));
}

Json DesktopClient::StoredPlay(const std::string& guid) {
  return ObjectOrEmpty(Do("GET", "/plays/" + guid));
}

bool DesktopClient::EverySynced(const std::vector<RecordedPlay>& plays) {
  for (const RecordedPlay& p : plays) {
    // Stops at the first play that is not fully synced, so later plays are not fetched.
    if (!AllSynced(StoredPlay(p.guid))) return false;
  }
  return true;
}

long DesktopClient::CreateEvent(const std::string& guid, const std::string& name) {
  return Do("POST", "/football_events",
            Json{{"guid", guid}, {"name", name}, {"event_type_id", kGameType}}.dump())
      .status;
}

namespace {

// Joins the step, the status, the transport error and the body with spaces.
std::string Refused(const char* step, const HttpAnswer& a) {
  return std::string(step) + ": " + std::to_string(a.status) + " " + a.error + " " + a.body;
}

}  // namespace

std::string DesktopClient::Record(RecordedPlay& p, int number, std::chrono::milliseconds timeout) {
  Json fields{{"guid", p.guid}, {"play_number", number}};
  if (p.angle_id != 0) fields["angle_id"] = p.angle_id;
  fields["title"] = "Play " + std::to_string(number);
  const HttpAnswer play = Do("POST", "/football_events/" + p.event + "/plays",
                             Json{{"football_play", fields}}.dump(), timeout);
  if (play.status != 201) return Refused("play", play);
  const std::string image_source = client_dir_ + "/" + p.image + ".jpg";
  const std::string video_source = client_dir_ + "/" + p.rendition + ".mp4";
  // Each temporary stream is flushed and closed at the end of its statement, so the files are
  // complete before the API is given their paths.
  std::ofstream(image_source, std::ios::binary) << p.image_bytes;
  std::ofstream(video_source, std::ios::binary) << p.video_bytes;
  const HttpAnswer image = Do("POST", "/football_plays/" + p.guid + "/images",
                              Json{{"football_play_image",
                                    {{"guid", p.image},
                                     {"file_name", p.image + ".jpg"},
                                     {"width", 1920},
                                     {"height", 1080},
                                     {"file_path", image_source}}}}
                                  .dump(),
                              timeout);
  if (image.status != 201) return Refused("image", image);
  const Json image_body = Json::parse(image.body, nullptr, false);
  // The camera is read from the answer's "football_play_image" object; a missing object or field
  // counts as 0 and stops the recording before the video.
  const int64_t camera = image_body.is_object() && image_body.contains("football_play_image")
                             ? image_body["football_play_image"].value("camera_id", int64_t{0})
                             : 0;
  if (camera == 0) return Refused("image without a camera", image);
  p.camera = camera;
  const HttpAnswer video =
      Do("POST", "/football_plays/" + p.guid + "/videos",
         Json{{"football_play_video",
               {{"guid", p.video},
                {"length", 4000},
                {"file_path", video_source},
                {"renditions_attributes", Json::array({Json{{"guid", p.rendition},
                                                            {"bitrate", 8000},
                                                            {"width", 1920},
                                                            {"height", 1080},
                                                            {"file_path", video_source},
                                                            {"size", p.video_bytes.size()}}})}}}}
             .dump(),
         timeout);
  if (video.status != 201) return Refused("video", video);
  // Keys follow "<team guid>/<play guid>/<camera>/", and the video key is named after the
  // rendition, not the video: play "p" with camera 5 gives "tigers-guid/p/5/<rendition>.mp4".
  const std::string folder =
      std::string(kTeamGuid) + "/" + p.guid + "/" + std::to_string(camera) + "/";
  p.image_key = folder + p.image + ".jpg";
  p.video_key = folder + p.rendition + ".mp4";
  return "";
}

PushChannel::PushChannel(ServiceInstance& service) {
  // The dial runs inside the namespace because the service listens there; on failure conn_ stays
  // null and no reading thread is started.
  service.ns().Run([&] {
    auto ws = net::DialWebSocket("ws://127.0.0.1:13060/websocket", net::DialOptions{});
    if (ws.ok()) conn_ = std::move(*ws);
  });
  if (conn_ == nullptr) return;
  conn_->SetReadLimit(0);
  // Reading answers the pings; it ends when the service or Close ends the
  // connection.
  reader_ = std::thread([conn = conn_.get()] {
    // The thread holds a raw pointer, which stays valid because the destructor closes and joins
    // before conn_ is destroyed.
    while (conn->ReadMessage().ok()) {
    }
  });
}

PushChannel::~PushChannel() {
  if (conn_ == nullptr) return;
  conn_->Close();
  reader_.join();
}

std::map<std::string, int> PostsPerGuid(repos::api::testing::FakeRemote& cloud) {
  std::map<std::string, int> posts;
  for (const auto& r : cloud.Requests()) {
    // Each top-level entry of a POST body whose value is an object with a "guid" counts once:
    // {"football_play":{"guid":"g"}} adds one to "football_play g". Non-POST requests and bodies
    // that are not objects are skipped, and counts above 1 show repeated posts.
    if (r.method != "POST") continue;
    const Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object()) continue;
    for (const auto& [kind, record] : body.items()) {
      if (record.is_object() && record.contains("guid")) {
        ++posts[kind + " " + record.value("guid", "")];
      }
    }
  }
  return posts;
}

std::set<std::string> HeldByCloud(repos::api::testing::FakeRemote& cloud, const std::string& event,
                                  const std::vector<RecordedPlay>& plays) {
  std::set<std::string> held;
  // Uses the key forms of PostsPerGuid, with "image" for images and "football_play_video" for
  // videos; a play the cloud lacks adds none of its keys.
  if (cloud.Event(event)) held.insert("football_event " + event);
  for (const RecordedPlay& p : plays) {
    const auto remote = cloud.Play(p.guid);
    if (!remote) continue;
    held.insert("football_play " + p.guid);
    for (const Json& i : remote->value("images", Json::array())) {
      held.insert("image " + i.value("guid", ""));
    }
    for (const Json& v : remote->value("videos", Json::array())) {
      held.insert("football_play_video " + v.value("guid", ""));
    }
  }
  return held;
}

std::vector<std::string> RecordKeys(const std::string& event,
                                    const std::vector<RecordedPlay>& plays) {
  std::vector<std::string> keys = {"football_event " + event};
  for (const RecordedPlay& p : plays) {
    keys.push_back("football_play " + p.guid);
    keys.push_back("image " + p.image);
    keys.push_back("football_play_video " + p.video);
  }
  return keys;
}

void ExpectAtTheCloud(CloudPeers& peers, const std::vector<RecordedPlay>& plays) {
  for (const RecordedPlay& p : plays) {
    const auto remote = peers.cloud().Play(p.guid);
    // ADD_FAILURE and EXPECT_* do not abort the test, so a missing play is reported and the
    // remaining plays are still checked.
    if (!remote.has_value()) {
      ADD_FAILURE() << p.guid << " is not at the cloud";
      continue;
    }
    EXPECT_EQ((*remote)["football_event_guid"], p.event);
    const Json images = remote->value("images", Json::array());
    const Json videos = remote->value("videos", Json::array());
    EXPECT_EQ(images.size(), 1u) << remote->dump();
    if (images.size() == 1) {
      EXPECT_EQ(images[0]["guid"], p.image);
    }
    EXPECT_EQ(videos.size(), 1u) << remote->dump();
    if (videos.size() == 1) {
      EXPECT_EQ(videos[0]["guid"], p.video);
    }
    // The optional from S3Object is compared with the bytes, so an absent object fails with its
    // key printed.
    EXPECT_EQ(peers.S3Object(kImageBucket, p.image_key), p.image_bytes) << p.image_key;
    EXPECT_EQ(peers.S3Object(kVideoBucket, p.video_key), p.video_bytes) << p.video_key;
  }
}

}  // namespace main_testing
