// The desktop side of the cloud-mode process tests: a client that signs its
// calls with the coach's token and records plays with an image and a video
// from client files of its own, and the checks of what reached the cloud.
// Not safe for concurrent use, except that the calls of a DesktopClient
// (all but set_token) may come from several tasks at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/testing/cloud_peers.h"
#include "main/testing/service_instance.h"

namespace net {
class WebSocketConn;
}

namespace main_testing {

using Json = nlohmann::ordered_json;

// One play to record and its media, with the bytes the client gives.
struct RecordedPlay {
  std::string event;
  std::string guid;
  std::string image;
  std::string video;
  std::string rendition;
  std::string image_bytes;
  std::string video_bytes;
  std::string image_key;  // S3 keys, known once the camera is
  std::string video_key;
  int64_t angle_id = 0;  // the play's angle; sent only when not 0
  int64_t camera = 0;    // this machine's camera, known once the image is stored
};

// A GUID of the form `prefix` + "-kkkk-11ee-8000-" + `n` in twelve digits;
// `prefix` is eight hex digits that keep one test's records apart.
std::string TestGuid(const std::string& prefix, char kind, int n);

// Play `i` of `event`: its GUIDs from `prefix` (kinds '2' to '5') and media
// of about the sizes given, different for every `i`.
RecordedPlay MakePlay(const std::string& prefix, const std::string& event, int i, size_t image_size,
                      size_t video_size);

// True when the play (the desktop's JSON) and each of its images and
// videos, at least one of each, are marked synced.
bool AllSynced(const Json& play);

class DesktopClient {
 public:
  // `client_dir` holds the files the client hands over; it is made here
  // and removed on destruction.
  DesktopClient(ServiceInstance& service, std::string client_dir);
  ~DesktopClient();
  DesktopClient(const DesktopClient&) = delete;
  DesktopClient& operator=(const DesktopClient&) = delete;

  void set_token(std::string token) { token_ = std::move(token); }

  // One call to the desktop API as the signed-in coach.
  HttpAnswer Do(const std::string& method, const std::string& path, const std::string& body = "",
                std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The event and the play as the desktop reads them; an empty object when
  // not found.
  Json StoredEvent(const std::string& guid);
  Json StoredPlay(const std::string& guid);
  // True when every play of `plays` is AllSynced.
  bool EverySynced(const std::vector<RecordedPlay>& plays);
  // The status of the event's creation (201 when stored).
  long CreateEvent(const std::string& guid, const std::string& name);
  // Records the play, then its image and its video from client files, and
  // fills in its camera and S3 keys. "" when every step was answered as stored, else
  // the step that was not and its answer.
  std::string Record(RecordedPlay& play, int number,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  ServiceInstance& service_;
  std::string client_dir_;
  std::string token_;
};

// A desktop client's push channel: connected to the service's WebSocket and
// read on a task of its own, so that the service's pings are answered and
// it counts the desktop as connected (the cloud online check runs only
// then) until the channel goes.
class PushChannel {
 public:
  // Dials the channel inside `service`'s namespace; ok() tells whether it
  // is connected.
  explicit PushChannel(ServiceInstance& service);
  // Closes the connection and joins the reading task.
  ~PushChannel();
  PushChannel(const PushChannel&) = delete;
  PushChannel& operator=(const PushChannel&) = delete;

  bool ok() const { return conn_ != nullptr; }

 private:
  std::unique_ptr<net::WebSocketConn> conn_;
  std::thread reader_;
};

// The posts the cloud took since its requests were last cleared, by body
// key ("football_event", "football_play", "image", "football_play_video")
// and the GUID of the record posted: "football_play <guid>".
std::map<std::string, int> PostsPerGuid(repos::api::testing::FakeRemote& cloud);
// The keys of PostsPerGuid for the event and the plays the cloud holds now.
std::set<std::string> HeldByCloud(repos::api::testing::FakeRemote& cloud, const std::string& event,
                                  const std::vector<RecordedPlay>& plays);
// The keys of PostsPerGuid for the event and each play with its image and
// video.
std::vector<std::string> RecordKeys(const std::string& event,
                                    const std::vector<RecordedPlay>& plays);
// Expects each play once at the cloud, in its event, with its one image and
// one video, and its files byte for byte in S3.
void ExpectAtTheCloud(CloudPeers& peers, const std::vector<RecordedPlay>& plays);

}  // namespace main_testing
