// The soak benchmark (bench/soak/run builds and runs it): one instance of
// the built program, in a network namespace of its own with its own
// database server, signed in against the fake cloud and in "lanserver"
// mode (the one mode in which both desktop clients and LAN clients use one
// instance), worked for a set time by
// - desktop clients, each holding the push WebSocket "/websocket" open and
//   reading every frame, and each, once a period, reading the plays of its
//   event since the last revision it saw and the events list, and every
//   fifth period first recording a play with its image and video from
//   local files through the desktop API;
// - LAN clients, each posting to the LAN HTTPS API, once a period, a play
//   of its own event, its source image and video (the client's multipart
//   uploader) and their records, as a "lanclient" machine's upload
//   pipeline does, and reading its event's plays since the last revision.
// Printed: the requests per second and the latency of each minute, the
// service's RSS at the start, each minute and the end, and its peak; the
// CPU of the service and of its database server each minute and while idle
// before and after the load; the frames each push client received; a count of every play recorded,
// by GUID, in the service's database and media tree, and of the uploads the host took and the fake
// cloud received (none: a "lanserver" machine keeps what it receives); beside a reference measured
// in the same run: nginx serving a small file to the same number of closed-loop clients, and the
// bare database round trip.
//
//   soak_bench [--seconds N] [--period-ms N] [--record-every N] [--desktop N]
//              [--lan N] [--events N] [--nginx URL] [--reference-seconds N]
#include <curl/curl.h>
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/http_transport.h"
#include "file_uploader/file_uploader.h"
#include "main/testing/cloud_peers.h"
#include "main/testing/service_instance.h"
#include "net/websocket.h"
#include "repos/api/testing/fake_remote.h"

#ifndef LV_SOURCE_DIR
#error "LV_SOURCE_DIR must name the source tree"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using main_testing::ServiceInstance;
using repos::api::testing::FakeRemote;
using Json = nlohmann::ordered_json;

constexpr char kDesktop[] = "http://127.0.0.1:13060";
constexpr char kLan[] = "https://localhost:1306";
using main_testing::kCoach;
using main_testing::kPassword;
using main_testing::kTeamGuid;
constexpr int64_t kTeam = main_testing::kTeamId;
constexpr char kDatabase[] = "lorvanta";

struct Options {
  int seconds = 600;
  int period_ms = 2000;
  int desktop = 100;
  int lan = 3;
  int events = 10;
  int record_every = 5;  // a desktop client records a play every this many periods
  size_t image_bytes = 8 << 10;
  size_t video_bytes = 64 << 10;
  std::string nginx_url;
  int reference_seconds = 10;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What a failed run would leave behind: exit runs no destructor of the
// objects on the stack, so Fail stops and removes these itself. Set by the
// instance before its clients start, cleared when it is torn down.
struct Leftovers {
  std::atomic<pid_t> program{-1}, db{-1};
  std::string ns_name, root;  // written before any client thread starts
};
Leftovers& ToRemoveOnFailure() {
  static Leftovers* leftovers = new Leftovers();  // lives until exit
  return *leftovers;
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "soak_bench: %s\n", why.c_str());
  Leftovers& left = ToRemoveOnFailure();
  for (pid_t pid : {left.program.exchange(-1), left.db.exchange(-1)}) {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  if (!left.ns_name.empty()) {
    std::system(("ip netns del " + left.ns_name + " >/dev/null 2>&1").c_str());
  }
  std::error_code ec;
  if (!left.root.empty()) fs::remove_all(left.root, ec);
  std::exit(1);
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// A field of /proc/PID/status in KiB; 0 when it cannot be read.
int64_t StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  }
  return 0;
}

// The CPU time a process has used (user and system), in clock ticks.
int64_t CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the name may hold blanks
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  int64_t ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::atoll(field.c_str());
  }
  return ticks;
}

// ---- One timed request ------------------------------------------------------

enum class Side { kDesktop, kLan, kReference };

// What a request was, for the figures by kind.
enum class Kind : uint8_t {
  kPlay,
  kImage,
  kVideo,
  kPlays,
  kEvents,
  kLanEvent,
  kLanPlay,
  kLanImageFile,
  kLanImage,
  kLanVideoFile,
  kLanVideo,
  kLanPlays,
  kReference,
};
constexpr int kKinds = static_cast<int>(Kind::kReference) + 1;
constexpr const char* kKindNames[kKinds] = {
    "POST play",        "POST image",       "POST video",     "GET plays since",
    "GET events",       "LAN POST event",   "LAN POST play",  "LAN image upload",
    "LAN POST image",   "LAN video upload", "LAN POST video", "LAN GET plays since",
    "nginx small file",
};
Side SideOf(Kind k) {
  if (k == Kind::kReference) return Side::kReference;
  return k < Kind::kLanEvent ? Side::kDesktop : Side::kLan;
}

struct Sample {
  int minute;
  Kind kind;
  float ms;
  bool ok;
};

// The samples of one client thread, merged after it ends.
class Samples {
 public:
  explicit Samples(Clock::time_point start) : start_(start) {}
  // Times `call`, which tells whether the answer was the one expected.
  bool Time(Kind kind, const std::function<bool()>& call) {
    const auto begin = Clock::now();
    const bool ok = call();
    const auto end = Clock::now();
    const int minute = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(
                                            std::max(begin - start_, Clock::duration::zero()))
                                            .count());
    samples_.push_back({minute, kind, static_cast<float>(Ms(end - begin)), ok});
    return ok;
  }
  std::vector<Sample>& all() { return samples_; }

 private:
  Clock::time_point start_;
  std::vector<Sample> samples_;
};

// ---- Desktop HTTP, on a keep-alive handle -----------------------------------

size_t Collect(char* data, size_t size, size_t n, void* out) {
  if (out != nullptr) static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One client connection (libcurl keeps it alive between calls), used on
// one thread.
class Client {
 public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() {
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void SetSession(const std::string& token) {
    headers_ = curl_slist_append(headers_, ("X-User-Email: " + std::string(kCoach)).c_str());
    headers_ = curl_slist_append(headers_, ("X-User-Token: " + token).c_str());
  }
  // The status (0 when no answer came); the body into `body` when given.
  long Call(const std::string& method, const std::string& url, const std::string& payload,
            std::string* body = nullptr) {
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, payload.empty() ? nullptr : payload.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    if (method == "GET") curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, body);
    if (curl_easy_perform(curl_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// The client's files: one master image and video, hard-linked to a fresh
// name for each play (the desktop capture moves the file into the media
// tree; the LAN upload sends it under its base name, then it is removed).
class ClientFiles {
 public:
  ClientFiles(const std::string& dir, size_t image_bytes, size_t video_bytes) : dir_(dir) {
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/master.jpg", std::ios::binary) << RandomBytes(image_bytes, 1);
    std::ofstream(dir_ + "/master.mp4", std::ios::binary) << RandomBytes(video_bytes, 2);
  }
  std::string Link(const std::string& name, const char* extension) const {
    const std::string path = dir_ + "/" + name + extension;
    if (::link((dir_ + "/master" + extension).c_str(), path.c_str()) != 0) Fail("link " + path);
    return path;
  }

 private:
  std::string dir_;
};

// The highest "revision" of a plays list answer (a list, or null), or
// `seen` when it holds none higher.
double HighestRevision(const std::string& body, double seen) {
  const Json list = Json::parse(body, nullptr, false);
  if (!list.is_array()) return seen;
  for (const Json& play : list) {
    if (play.is_object() && play.contains("revision") && play["revision"].is_number()) {
      seen = std::max(seen, play["revision"].get<double>());
    }
  }
  return seen;
}

std::string Revision(double r) { return std::to_string(static_cast<int64_t>(r)); }

// What one client recorded: the play, image and rendition GUIDs whose
// every request was answered as stored.
struct Recorded {
  std::vector<std::string> plays, images, renditions;
  int64_t failed_plays = 0;
};

// ---- The signed-in instance ---------------------------------------------------

class Instance {
 public:
  Instance() {
    if (!service_.ns().ok()) Fail("cannot make a network namespace (needs root)");
    ToRemoveOnFailure().ns_name = service_.ns().name();
    ToRemoveOnFailure().root = service_.root();
    StartDatabase();
    service_.ns().Run([&] { cloud_ = std::make_unique<FakeRemote>(FakeRemote::Kind::kCloud); });
    main_testing::SeedCoachAndTeam(*cloud_);
    cloud_->SetCredentials(Json{{"credentials",
                                 {{"s3_credentials",
                                   {{"access_key_id", "AKIAFAKE"},
                                    {"secret_access_key", "fake-secret"},
                                    {"session_token", ""},
                                    {"s3_region", "us-east-1"},
                                    {"image_bucket", "images"},
                                    {"video_bucket", "videos"}}}}}});
    std::map<std::string, std::string> env;
    env["LORVANTA_API_URL"] = cloud_->base_url() + "/";
    env["LORVANTA_REACHABLE_URL"] = cloud_->base_url() + "/reachable";
    env["ENCRYPTION_KEY"] = "0123456789abcdef";
    const bool started = service_.Start(env).ok();
    ToRemoveOnFailure().program = service_.pid();
    if (!started || !service_.WaitForPortFile(30s).ok() ||
        !service_.WaitForAnswer(std::string(kDesktop) + "/", 30s)) {
      Fail("the program did not start: " + service_.Stderr());
    }
    main_testing::HttpCall sign_in;
    sign_in.method = "POST";
    sign_in.url = std::string(kDesktop) + "/sign_in";
    sign_in.body = Json{{"user", {{"email", kCoach}, {"password", kPassword}}}}.dump();
    sign_in.timeout = 60s;
    const auto answer = service_.Call(sign_in);
    if (answer.status != 201) {
      Fail("sign-in answered " + std::to_string(answer.status) + " " + answer.body);
    }
    token_ = Json::parse(answer.body).value("Token", "");
  }
  ~Instance() {
    ToRemoveOnFailure().program = -1;
    ToRemoveOnFailure().db = -1;
    service_.Kill();
    if (db_pid_ > 0) {
      ::kill(db_pid_, SIGKILL);
      ::waitpid(db_pid_, nullptr, 0);
    }
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  ServiceInstance& service() { return service_; }
  FakeRemote& cloud() { return *cloud_; }
  const std::string& token() const { return token_; }
  pid_t db_pid() const { return db_pid_; }
  // Runs `fn` inside the namespace with a client that holds the session.
  void WithClient(const std::function<void(Client&)>& fn) {
    service_.ns().Run([&] {
      Client c;
      c.SetSession(token_);
      fn(c);
    });
  }

 private:
  // The database server of the tests, with more heap than theirs: the
  // soak's plays stay in its memory.
  void StartDatabase() {
    const std::string dir = std::string(LV_SOURCE_DIR) + "/.cache/dbserver";
    service_.ns().Run([&] {
      db_pid_ = ::fork();
      if (db_pid_ == 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        const std::string cp = dir + "/lib/*:" + dir;
        ::execlp("java", "java", "-Xmx2g", "-cp", cp.c_str(), "DbServer", "127.0.0.1", "27017", "",
                 static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ToRemoveOnFailure().db = db_pid_;
    });
    const auto give_up = Clock::now() + 60s;
    for (;;) {
      bool up = false;
      service_.ns().Run([&] {
        mongoc_client_t* client = mongoc_client_new(
            "mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=500&connectTimeoutMS=500");
        bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
        up = mongoc_client_command_simple(client, "admin", ping, nullptr, nullptr, nullptr);
        bson_destroy(ping);
        mongoc_client_destroy(client);
      });
      if (up) return;
      if (Clock::now() > give_up) Fail("the database server did not start");
      std::this_thread::sleep_for(200ms);
    }
  }

  ServiceInstance service_;
  std::unique_ptr<FakeRemote> cloud_;
  pid_t db_pid_ = -1;
  std::string token_;
};

// ---- The clients --------------------------------------------------------------

// One capture through the desktop API, numbered `n`: the play, its image
// and its video; recorded when every request was answered as stored.
void Capture(Client& c, const ClientFiles& files, const std::string& event, int index, int n,
             Samples& samples, Recorded& rec) {
  const std::string tag = "soak-d" + std::to_string(index) + "-" + std::to_string(n);
  const std::string play = tag + "-play";
  const std::string image = tag + "-image";
  const std::string rendition = tag + "-rendition";
  const std::string image_file = files.Link(image, ".jpg");
  const std::string video_file = files.Link(rendition, ".mp4");
  auto post = [&](Kind kind, const std::string& path, const Json& body) {
    return samples.Time(
        kind, [&] { return c.Call("POST", std::string(kDesktop) + path, body.dump()) == 201; });
  };
  bool stored =
      post(Kind::kPlay, "/football_events/" + event + "/plays",
           Json{{"football_play", {{"guid", play}, {"play_number", n + 1}, {"title", "Dive"}}}});
  stored = stored && post(Kind::kImage, "/football_plays/" + play + "/images",
                          Json{{"football_play_image",
                                {{"guid", image},
                                 {"file_name", image + ".jpg"},
                                 {"width", 1920},
                                 {"height", 1080},
                                 {"file_path", image_file}}}});
  stored =
      stored && post(Kind::kVideo, "/football_plays/" + play + "/videos",
                     Json{{"football_play_video",
                           {{"guid", tag + "-video"},
                            {"length", 4000},
                            {"file_path", video_file},
                            {"renditions_attributes", Json::array({Json{{"guid", rendition},
                                                                        {"bitrate", 8000},
                                                                        {"width", 1920},
                                                                        {"height", 1080},
                                                                        {"file_path", video_file},
                                                                        {"size", 1}}})}}}});
  if (stored) {
    rec.plays.push_back(play);
    rec.images.push_back(image);
    rec.renditions.push_back(rendition);
  } else {
    ++rec.failed_plays;
  }
  std::error_code ec;  // a link left by a refused capture
  fs::remove(image_file, ec);
  fs::remove(video_file, ec);
}

// One desktop client's work until `end`: every period the plays of its
// event since the revision it saw and the events list, and every
// `record_every` periods a capture before them (a round that ran late is
// followed at once by the next).
Recorded DesktopClient(Instance& in, const Options& o, int index, Clock::time_point start,
                       Clock::time_point end, Samples& samples) {
  Recorded rec;
  Client c;
  c.SetSession(in.token());
  const ClientFiles files(in.service().root() + "/clients/desktop-" + std::to_string(index),
                          o.image_bytes, o.video_bytes);
  const std::string event = "soak-event-" + std::to_string(index % o.events);
  double seen = 0;
  auto next = start + std::chrono::milliseconds(o.period_ms) * index / o.desktop;
  for (int n = 0;; ++n) {
    std::this_thread::sleep_until(next);
    if (Clock::now() >= end) break;
    next = std::max(next + std::chrono::milliseconds(o.period_ms), Clock::now());
    if ((n + index) % o.record_every == 0) Capture(c, files, event, index, n, samples, rec);
    samples.Time(Kind::kPlays, [&] {
      std::string body;
      const long status = c.Call("GET",
                                 std::string(kDesktop) + "/football_events/" + event +
                                     "/plays?from_revision=" + Revision(seen),
                                 "", &body);
      seen = HighestRevision(body, seen);
      return status == 200;
    });
    samples.Time(Kind::kEvents, [&] {
      std::string body;
      return c.Call("GET", std::string(kDesktop) + "/football_events", "", &body) == 200;
    });
  }
  return rec;
}

// One LAN client's work until `end`, as a "lanclient" machine's pipeline
// sends it: its event once, then every period a play, its source image
// upload and record, its source video upload and record, and the plays of
// the event since the revision it saw. The working folder holds the
// deployed certificate.
Recorded LanClient(Instance& in, const Options& o, int index, Clock::time_point start,
                   Clock::time_point end, Samples& samples) {
  Recorded rec;
  api::TransportOptions options;
  options.certificate = api::ServerCertificate::kDeployedLanCertificate;
  options.keep_connections = true;
  options.overall_timeout = 60s;
  const api::HttpTransport transport(options);
  const std::string camera = std::to_string(100 + index);
  auto call = [&](Kind kind, const std::string& method, const std::string& path, const Json& body,
                  int expected, std::string* answer_body = nullptr) {
    return samples.Time(kind, [&] {
      api::HttpRequest request;
      request.method = method;
      request.url = std::string(kLan) + path;
      request.headers = {{"TeamId", std::to_string(kTeam)}, {"Content-Type", "application/json"}};
      if (!body.is_null()) request.body = body.dump();
      auto answer = transport.Do(request);
      if (!answer.ok() || answer->status != expected) return false;
      if (answer_body != nullptr) *answer_body = answer->body;
      return true;
    });
  };
  auto upload = [&](Kind kind, const std::string& file, const std::string& path) {
    return samples.Time(kind, [&] {
      file_uploader::Uploader uploader(file, std::string(kLan) + path, /*self_signed_ssl=*/true);
      uploader.AddHeader("TeamId", std::to_string(kTeam));
      uploader.AddFormValue("team_guid", kTeamGuid);
      uploader.AddFormValue("camera_id", camera);
      return uploader.Upload(201).ok();
    });
  };
  const std::string event = "soak-lan-event-" + std::to_string(index);
  if (!call(Kind::kLanEvent, "POST", "/lan/teams/" + std::to_string(kTeam) + "/football_events",
            {{"football_event",
              {{"guid", event},
               {"name", "LAN game " + std::to_string(index)},
               {"event_type_id", 1},
               {"date", "2024-09-06T19:00:00Z"}}}},
            201)) {
    Fail("the LAN event was not taken");
  }
  const ClientFiles files(in.service().root() + "/clients/lan-" + std::to_string(index),
                          o.image_bytes, o.video_bytes);
  double seen = 0;
  auto next = start + std::chrono::milliseconds(o.period_ms) * index / std::max(1, o.lan);
  for (int n = 0;; ++n) {
    std::this_thread::sleep_until(next);
    if (Clock::now() >= end) break;
    next = std::max(next + std::chrono::milliseconds(o.period_ms), Clock::now());
    const std::string tag = "soak-l" + std::to_string(index) + "-" + std::to_string(n);
    const std::string play = tag + "-play";
    const std::string image = tag + "-image";
    const std::string rendition = tag + "-rendition";
    const std::string image_file = files.Link(image, ".jpg");
    const std::string video_file = files.Link(rendition, ".mp4");
    bool stored =
        call(Kind::kLanPlay, "POST", "/lan/football_events/" + event + "/plays",
             {{"football_play", {{"guid", play}, {"play_number", n + 1}, {"title", "Dive"}}}}, 201);
    stored = stored && upload(Kind::kLanImageFile, image_file,
                              "/lan/football_plays/" + play + "/source_images");
    stored = stored && call(Kind::kLanImage, "POST", "/lan/football_plays/" + play + "/images",
                            {{"image",
                              {{"guid", image},
                               {"play_guid", play},
                               {"camera_id", 100 + index},
                               {"file_name", image + ".jpg"},
                               {"width", 1920},
                               {"height", 1080}}}},
                            201);
    stored = stored && upload(Kind::kLanVideoFile, video_file,
                              "/lan/football_plays/" + play + "/source_videos");
    stored =
        stored &&
        call(
            Kind::kLanVideo, "POST", "/lan/football_plays/" + play + "/videos",
            {{"football_play_video",
              {{"guid", tag + "-video"},
               {"play_guid", play},
               {"camera_id", 100 + index},
               {"length", 4000},
               {"renditions_attributes",
                Json::array({Json{{"guid", rendition},
                                  {"play_guid", play},
                                  {"bitrate", 8000},
                                  {"width", 1920},
                                  {"height", 1080},
                                  {"size", static_cast<int64_t>(o.video_bytes)},
                                  {"file_path", std::string("/videos/") + kTeamGuid + "/" + play +
                                                    "/" + camera + "/" + rendition + ".mp4"}}})}}}},
            201);
    if (stored) {
      rec.plays.push_back(play);
      rec.images.push_back(image);
      rec.renditions.push_back(rendition);
    } else {
      ++rec.failed_plays;
    }
    std::error_code ec;
    fs::remove(image_file, ec);
    fs::remove(video_file, ec);
    std::string body;
    call(Kind::kLanPlays, "GET",
         "/lan/football_events/" + event + "/plays?from_revision=" + Revision(seen), nullptr, 200,
         &body);
    seen = HighestRevision(body, seen);
  }
  return rec;
}

// A push client: reads every frame until `stop` (the service pushes
// "online" every 2 seconds, so a read ends soon after); a lost connection
// is counted and dialled again.
struct PushCounts {
  int64_t frames = 0;
  int64_t lost = 0;
};

void PushClient(const std::atomic<bool>& stop, std::atomic<int>& connected, PushCounts& counts) {
  bool counted = false;
  while (!stop) {
    // All clients dial at once, as desktop clients do when the service
    // comes up.
    auto conn = net::DialWebSocket(std::string("ws://127.0.0.1:13060/websocket"), {});
    if (!conn.ok()) {
      ++counts.lost;
      std::this_thread::sleep_for(1s);
      continue;
    }
    if (!counted) {
      counted = true;
      ++connected;
    }
    while (!stop) {
      (*conn)->SetReadDeadline(Clock::now() + 30s);
      if (!(*conn)->ReadMessage().ok()) {
        if (!stop) ++counts.lost;
        break;
      }
      ++counts.frames;
    }
  }
}

// ---- The reference: nginx, closed loop ---------------------------------------

// `clients` closed-loop keep-alive GETs of `url` for `seconds`: the
// samples, all in minute 0.
std::vector<Sample> ClosedLoop(const std::string& url, int clients, int seconds) {
  std::vector<Samples> per_client;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  for (int i = 0; i < clients; ++i) per_client.emplace_back(start);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Client c;
      while (Clock::now() < end) {
        per_client[i].Time(Kind::kReference, [&] {
          std::string body;
          return c.Call("GET", url, "", &body) == 200;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<Sample> all;
  for (auto& s : per_client) all.insert(all.end(), s.all().begin(), s.all().end());
  return all;
}

// ---- After the soak ---------------------------------------------------------

// Runs a find on `collection` and calls `each` with every document as
// relaxed extended JSON parsed.
void FindAll(mongoc_client_t* client, const char* collection, bson_t* filter, bson_t* opts,
             const std::function<void(const Json&)>& each) {
  mongoc_collection_t* c = mongoc_client_get_collection(client, kDatabase, collection);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, filter, opts, nullptr);
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    char* text = bson_as_relaxed_extended_json(doc, nullptr);
    each(Json::parse(text));
    bson_free(text);
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) Fail(std::string("find: ") + error.message);
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(c);
}

// How often each GUID occurs.
using Counts = std::map<std::string, int>;

struct Stored {
  Counts plays, images, videos_by_rendition;
  int64_t highest_revision = 0;
};

Stored ReadStored(Instance& in) {
  Stored s;
  in.service().ns().Run([&] {
    mongoc_client_t* client = mongoc_client_new("mongodb://127.0.0.1:27017");
    bson_t* filter = bson_new();
    FindAll(client, "plays", filter, nullptr, [&](const Json& play) {
      ++s.plays[play.value("guid", "")];
      if (play.contains("revision") && play["revision"].is_number()) {
        s.highest_revision = std::max(s.highest_revision, play["revision"].get<int64_t>());
      }
      if (play.contains("images") && play["images"].is_array()) {
        for (const Json& image : play["images"]) ++s.images[image.value("guid", "")];
      }
      if (play.contains("videos") && play["videos"].is_array()) {
        for (const Json& video : play["videos"]) {
          const char* key = "renditions_attributes";
          if (!video.contains(key) || !video[key].is_array()) continue;
          for (const Json& r : video[key]) ++s.videos_by_rendition[r.value("guid", "")];
        }
      }
    });
    bson_destroy(filter);
    mongoc_client_destroy(client);
  });
  return s;
}

// Media files by their base name without extension.
Counts MediaFiles(const std::string& dir) {
  Counts files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) ++files[it->path().stem().string()];
  }
  return files;
}

// Of `guids`: how many occur exactly once in `counts`, how many never,
// how many more than once.
struct Tally {
  int64_t once = 0, missing = 0, repeated = 0;
};
Tally Count(const std::vector<std::string>& guids, const Counts& counts) {
  Tally t;
  for (const std::string& g : guids) {
    const auto it = counts.find(g);
    if (it == counts.end()) {
      ++t.missing;
    } else if (it->second == 1) {
      ++t.once;
    } else {
      ++t.repeated;
    }
  }
  return t;
}

// The mean milliseconds of `rounds` calls of `call` on one client of the
// program's database.
double BareMs(Instance& in, int rounds, const std::function<void(mongoc_client_t*)>& call) {
  double mean = 0;
  in.service().ns().Run([&] {
    mongoc_client_t* client = mongoc_client_new("mongodb://127.0.0.1:27017");
    call(client);  // the connection is made
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) call(client);
    mean = Ms(Clock::now() - start) / rounds;
    mongoc_client_destroy(client);
  });
  return mean;
}

// ---- Figures ------------------------------------------------------------------

struct Minute {
  int64_t requests = 0, failed = 0;
  std::vector<float> ms;
};

double Percentile(std::vector<float>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Requests begun after the last whole or part minute (a round that began
// before the end) count in it.
std::map<int, Minute> ByMinute(const std::vector<Sample>& samples, Side side, int last_minute) {
  std::map<int, Minute> minutes;
  for (const Sample& s : samples) {
    if (SideOf(s.kind) != side) continue;
    Minute& m = minutes[std::min(s.minute, last_minute)];
    ++m.requests;
    if (!s.ok) ++m.failed;
    m.ms.push_back(s.ms);
  }
  return minutes;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--seconds") {
      o.seconds = std::stoi(value);
    } else if (name == "--period-ms") {
      o.period_ms = std::stoi(value);
    } else if (name == "--desktop") {
      o.desktop = std::stoi(value);
    } else if (name == "--lan") {
      o.lan = std::stoi(value);
    } else if (name == "--record-every") {
      o.record_every = std::stoi(value);
    } else if (name == "--events") {
      o.events = std::stoi(value);
    } else if (name == "--nginx") {
      o.nginx_url = value;
    } else if (name == "--reference-seconds") {
      o.reference_seconds = std::stoi(value);
    } else {
      Fail("unknown option " + name);
    }
  }
  if (argc % 2 == 0) Fail("an option without its value");
  if (o.seconds <= 0 || o.period_ms <= 0 || o.desktop <= 0 || o.lan < 0 || o.events <= 0 ||
      o.record_every <= 0) {
    Fail("counts and times must be positive");
  }
  return o;
}

int Run(const Options& o) {
  // The reference first, on an idle machine: nginx, as many closed-loop
  // clients as the soak has desktop clients.
  std::vector<Sample> reference;
  if (!o.nginx_url.empty()) reference = ClosedLoop(o.nginx_url, o.desktop, o.reference_seconds);

  Instance in;
  in.WithClient([&](Client& c) {
    if (c.Call("POST", std::string(kDesktop) + "/user_settings",
               R"({"modes":{"selected":"lanserver"},"advancedCapture":false})") != 200) {
      Fail("settings refused");
    }
    for (int e = 0; e < o.events; ++e) {
      const std::string guid = "soak-event-" + std::to_string(e);
      if (c.Call("POST", std::string(kDesktop) + "/football_events",
                 Json{{"guid", guid}, {"name", "Soak " + std::to_string(e)}}.dump()) != 201) {
        Fail("event not created");
      }
    }
  });
  // The LAN clients' uploader reads the deployed certificate from the
  // working folder.
  const std::string lan_folder = in.service().root() + "/clients/lan-root";
  fs::create_directories(lan_folder + "/config");
  fs::copy_file(in.service().cert_file(), lan_folder + "/config/cert.crt");
  if (::chdir(lan_folder.c_str()) != 0) Fail("chdir");
  const pid_t pid = in.service().pid();
  in.cloud().ClearRequests();

  std::atomic<bool> stop_push{false};
  std::atomic<int> connected{0};
  std::vector<PushCounts> push(o.desktop);
  std::vector<Samples> samples;
  std::vector<Recorded> recorded(o.desktop + o.lan);
  struct Tick {
    int second;
    int64_t rss_kb, cpu, db_cpu;  // the service's RSS, both processes' CPU ticks
  };
  std::vector<Tick> ticks;
  int64_t rss_start = 0, hwm_start = 0, rss_end = 0, rss_idle = 0, hwm_end = 0;
  int64_t db_rss_start = 0, db_rss_end = 0;
  // CPU % of the service and the database server while idle with the push
  // clients connected, before the load and after it: what the timed
  // functions cost as the store grows.
  double idle_cpu_before = 0, idle_db_before = 0, idle_cpu_after = 0, idle_db_after = 0;
  const double tick_hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto idle_cpu = [&](std::chrono::seconds span, double& service, double& db) {
    const int64_t cpu = CpuTicks(pid), db_cpu = CpuTicks(in.db_pid());
    std::this_thread::sleep_for(span);
    service = 100.0 * (CpuTicks(pid) - cpu) / tick_hz / span.count();
    db = 100.0 * (CpuTicks(in.db_pid()) - db_cpu) / tick_hz / span.count();
  };
  Clock::time_point start;
  in.service().ns().Run([&] {
    std::vector<std::thread> push_threads;
    for (int i = 0; i < o.desktop; ++i) {
      push_threads.emplace_back([&, i] { PushClient(stop_push, connected, push[i]); });
    }
    const auto connect_by = Clock::now() + 60s;
    while (connected < o.desktop && Clock::now() < connect_by) std::this_thread::sleep_for(10ms);
    if (connected < o.desktop) Fail("push clients did not connect");
    idle_cpu(10s, idle_cpu_before, idle_db_before);  // it settles with its clients
    rss_start = StatusKb(pid, "VmRSS");
    hwm_start = StatusKb(pid, "VmHWM");
    db_rss_start = StatusKb(in.db_pid(), "VmRSS");

    start = Clock::now();
    const auto end = start + std::chrono::seconds(o.seconds);
    for (int i = 0; i < o.desktop + o.lan; ++i) samples.emplace_back(start);
    std::atomic<bool> stop_sampler{false};
    std::thread sampler([&] {
      ticks.push_back({0, StatusKb(pid, "VmRSS"), CpuTicks(pid), CpuTicks(in.db_pid())});
      for (int s = 1; !stop_sampler; ++s) {
        std::this_thread::sleep_until(start + std::chrono::seconds(s));
        ticks.push_back({s, StatusKb(pid, "VmRSS"), CpuTicks(pid), CpuTicks(in.db_pid())});
      }
    });
    std::vector<std::thread> workers;
    for (int i = 0; i < o.desktop; ++i) {
      workers.emplace_back(
          [&, i] { recorded[i] = DesktopClient(in, o, i, start, end, samples[i]); });
    }
    for (int i = 0; i < o.lan; ++i) {
      workers.emplace_back([&, i] {
        recorded[o.desktop + i] = LanClient(in, o, i, start, end, samples[o.desktop + i]);
      });
    }
    for (auto& t : workers) t.join();
    rss_end = StatusKb(pid, "VmRSS");
    stop_sampler = true;
    sampler.join();
    idle_cpu(10s, idle_cpu_after, idle_db_after);
    stop_push = true;
    for (auto& t : push_threads) t.join();
    std::this_thread::sleep_for(10s);  // idle: what the instance keeps
    rss_idle = StatusKb(pid, "VmRSS");
    hwm_end = StatusKb(pid, "VmHWM");
    db_rss_end = StatusKb(in.db_pid(), "VmRSS");
  });
  const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();

  // What was recorded, and what is stored.
  Recorded desktop_rec, lan_rec;
  for (int i = 0; i < o.desktop + o.lan; ++i) {
    Recorded& into = i < o.desktop ? desktop_rec : lan_rec;
    Recorded& r = recorded[i];
    into.plays.insert(into.plays.end(), r.plays.begin(), r.plays.end());
    into.images.insert(into.images.end(), r.images.begin(), r.images.end());
    into.renditions.insert(into.renditions.end(), r.renditions.begin(), r.renditions.end());
    into.failed_plays += r.failed_plays;
  }
  const Stored stored = ReadStored(in);
  const Counts media = MediaFiles(in.service().root() + "/media");
  int64_t cloud_writes = 0;
  for (const auto& r : in.cloud().Requests()) {
    if (r.method != "GET" && r.path.find("sign_in") == std::string::npos) ++cloud_writes;
  }

  // The bare round trips, on the soak's database: a play by its GUID, and
  // one play written.
  const std::string probe = desktop_rec.plays.empty() ? "none" : desktop_rec.plays.front();
  const double bare_read_ms = BareMs(in, 2000, [&](mongoc_client_t* client) {
    bson_t* filter = BCON_NEW("guid", BCON_UTF8(probe.c_str()));
    bson_t* opts = BCON_NEW("limit", BCON_INT64(1));
    FindAll(client, "plays", filter, opts, [](const Json&) {});
    bson_destroy(opts);
    bson_destroy(filter);
  });
  int bare_n = 0;
  const double bare_write_ms = BareMs(in, 2000, [&](mongoc_client_t* client) {
    mongoc_collection_t* c = mongoc_client_get_collection(client, kDatabase, "bare_probe");
    bson_t* doc = BCON_NEW("guid", BCON_UTF8(("probe-" + std::to_string(bare_n++)).c_str()));
    bson_error_t error;
    if (!mongoc_collection_insert_one(c, doc, nullptr, nullptr, &error)) Fail(error.message);
    bson_destroy(doc);
    mongoc_collection_destroy(c);
  });
  // The plays list's own query, as the service sends it, on the soak's
  // database: one event's plays since a recent revision, in their order.
  // Since a recent revision (a few hundred plays back), and since the
  // highest (one play at most): what the answer's size costs, and what the
  // search itself costs.
  int64_t listed = 0;
  auto bare_list = [&](int64_t since) {
    return BareMs(in, 100, [&](mongoc_client_t* client) {
      bson_t* filter = BCON_NEW("football_event_guid", BCON_UTF8("soak-event-0"), "revision", "{",
                                "$gte", BCON_INT64(since), "}");
      bson_t* opts =
          BCON_NEW("sort", "{", "play_number", BCON_INT32(1), "tempcreatedat", BCON_INT32(1), "}");
      listed = 0;
      FindAll(client, "plays", filter, opts, [&](const Json&) { ++listed; });
      bson_destroy(opts);
      bson_destroy(filter);
    });
  };
  const double bare_list_ms = bare_list(std::max<int64_t>(0, stored.highest_revision - 2000));
  const int64_t bare_listed = listed;
  const double bare_newest_ms = bare_list(stored.highest_revision);
  const int64_t newest_listed = listed;

  // ---- Printed ----
  std::vector<Sample> all;
  for (auto& s : samples) all.insert(all.end(), s.all().begin(), s.all().end());
  const int last_minute = (o.seconds - 1) / 60;
  std::map<int, Minute> desktop = ByMinute(all, Side::kDesktop, last_minute);
  std::map<int, Minute> lan = ByMinute(all, Side::kLan, last_minute);
  // The last sample of each minute, and the CPU each process used in it.
  std::map<int, Tick> last_of_minute;
  for (const Tick& t : ticks) last_of_minute[t.second == 0 ? -1 : (t.second - 1) / 60] = t;
  const double offered_desktop = o.desktop * (2 + 3.0 / o.record_every) * 1000.0 / o.period_ms;
  const double offered_lan = o.lan * 6 * 1000.0 / o.period_ms;

  std::printf("\nsoak: one instance in \"lanserver\" mode, %d s, %u cores\n", o.seconds,
              std::thread::hardware_concurrency());
  std::printf(
      "  %d desktop clients (push WebSocket; every %d ms: plays since revision, events; every %d "
      "ms before them: play, image, video)\n",
      o.desktop, o.period_ms, o.period_ms * o.record_every);
  std::printf(
      "  %d LAN clients over TLS (6 requests every %d ms: play, image upload + record, video "
      "upload + record, plays since revision)\n",
      o.lan, o.period_ms);
  std::printf("  image %zu bytes, video %zu bytes; offered %.0f desktop + %.1f LAN requests/s\n\n",
              o.image_bytes, o.video_bytes, offered_desktop, offered_lan);
  std::printf("%-7s %10s %8s %8s %8s %6s | %9s %8s %8s %6s | %9s %5s %5s\n", "minute", "desk req/s",
              "p50 ms", "p99 ms", "max ms", "failed", "LAN req/s", "p50 ms", "p99 ms", "failed",
              "RSS KiB", "CPU%", "db%");
  for (auto& [minute, m] : desktop) {
    const double span = std::min(60.0, o.seconds - minute * 60.0);
    Minute& l = lan[minute];
    const double desk_p50 = Percentile(m.ms, 0.5), desk_p99 = Percentile(m.ms, 0.99);
    const double desk_max = m.ms.empty() ? 0.0 : m.ms.back();
    const double lan_p50 = Percentile(l.ms, 0.5), lan_p99 = Percentile(l.ms, 0.99);
    // Held: within 5 % of the offered rate.
    const bool held =
        m.requests / span >= 0.95 * offered_desktop && l.requests / span >= 0.95 * offered_lan;
    const Tick& before = last_of_minute[minute - 1];
    const Tick& now = last_of_minute[minute];
    const double seconds = std::max(1, now.second - before.second);
    std::printf(
        "%-7d %10.1f %8.2f %8.2f %8.2f %6lld | %9.1f %8.2f %8.2f %6lld | %9lld %5.0f %5.0f %s\n",
        minute + 1, m.requests / span, desk_p50, desk_p99, desk_max,
        static_cast<long long>(m.failed), l.requests / span, lan_p50, lan_p99,
        static_cast<long long>(l.failed), static_cast<long long>(now.rss_kb),
        100.0 * (now.cpu - before.cpu) / tick_hz / seconds,
        100.0 * (now.db_cpu - before.db_cpu) / tick_hz / seconds,
        span < 60 ? "(part of a minute)"
        : held    ? "held"
                  : "NOT held");
  }
  if (!reference.empty()) {
    std::vector<float> ref_ms;
    int64_t ref_failed = 0;
    for (const Sample& s : reference) {
      ref_ms.push_back(s.ms);
      if (!s.ok) ++ref_failed;
    }
    const double p50 = Percentile(ref_ms, 0.5), p99 = Percentile(ref_ms, 0.99);
    const double max = ref_ms.empty() ? 0.0 : ref_ms.back();
    std::printf(
        "%-7s %10.1f %8.2f %8.2f %8.2f %6lld   (nginx, small file, %d closed-loop clients, %d "
        "s)\n",
        "ref", ref_ms.size() / static_cast<double>(o.reference_seconds), p50, p99, max,
        static_cast<long long>(ref_failed), o.desktop, o.reference_seconds);
  }
  // By kind: the first minute beside the last.
  {
    std::vector<float> first[kKinds], last[kKinds];
    for (const Sample& x : all) {
      if (x.minute == 0) first[static_cast<int>(x.kind)].push_back(x.ms);
      if (std::min(x.minute, last_minute) == last_minute) {
        last[static_cast<int>(x.kind)].push_back(x.ms);
      }
    }
    std::printf("\n%-22s %24s   %24s\n", "by request (ms)", "minute 1: n, p50, p99",
                ("minute " + std::to_string(last_minute + 1) + ": n, p50, p99").c_str());
    for (int k = 0; k < static_cast<int>(Kind::kReference); ++k) {
      const size_t n1 = first[k].size(), n2 = last[k].size();
      const double a50 = Percentile(first[k], 0.5), a99 = Percentile(first[k], 0.99);
      const double b50 = Percentile(last[k], 0.5), b99 = Percentile(last[k], 0.99);
      std::printf("%-22s %8zu %7.2f %8.2f   %8zu %7.2f %8.2f\n", kKindNames[k], n1, a50, a99, n2,
                  b50, b99);
    }
  }
  std::printf("  bare database round trip: %.3f ms a read of a play by GUID, %.3f ms an insert\n",
              bare_read_ms, bare_write_ms);
  std::printf(
      "  bare plays list query at the end (%zu plays stored), one event's plays since a "
      "revision:\n    %.2f ms for %lld plays, %.2f ms for %lld\n",
      stored.plays.size(), bare_list_ms, static_cast<long long>(bare_listed), bare_newest_ms,
      static_cast<long long>(newest_listed));

  std::printf("\nservice RSS (KiB): start %lld (peak so far %lld), end of load %lld\n",
              static_cast<long long>(rss_start), static_cast<long long>(hwm_start),
              static_cast<long long>(rss_end));
  std::printf("  after 10 s idle %lld, peak (VmHWM) %lld; database server RSS %lld -> %lld\n",
              static_cast<long long>(rss_idle), static_cast<long long>(hwm_end),
              static_cast<long long>(db_rss_start), static_cast<long long>(db_rss_end));

  std::printf(
      "idle CPU %% with the push clients connected: service %.0f, database %.0f before the "
      "load; %.0f, %.0f after it\n",
      idle_cpu_before, idle_db_before, idle_cpu_after, idle_db_after);
  int64_t frames_min = INT64_MAX, frames_max = 0, lost = 0;
  for (const PushCounts& p : push) {
    frames_min = std::min(frames_min, p.frames);
    frames_max = std::max(frames_max, p.frames);
    lost += p.lost;
  }
  std::printf("push: %d clients connected, frames per client %lld..%lld, connections lost %lld\n",
              o.desktop, static_cast<long long>(frames_min), static_cast<long long>(frames_max),
              static_cast<long long>(lost));

  auto line = [](const char* what, size_t n, const Tally& t) {
    std::printf("  %-34s %7zu: once %lld, missing %lld, more than once %lld\n", what, n,
                static_cast<long long>(t.once), static_cast<long long>(t.missing),
                static_cast<long long>(t.repeated));
  };
  std::printf("\nstored, by GUID (%.0f s of load)\n", wall_s);
  std::printf(
      "  desktop plays recorded %zu (refused %lld), LAN plays uploaded %zu (refused %lld)\n",
      desktop_rec.plays.size(), static_cast<long long>(desktop_rec.failed_plays),
      lan_rec.plays.size(), static_cast<long long>(lan_rec.failed_plays));
  line("desktop plays in the database", desktop_rec.plays.size(),
       Count(desktop_rec.plays, stored.plays));
  line("  their images in the database", desktop_rec.images.size(),
       Count(desktop_rec.images, stored.images));
  line("  their video renditions", desktop_rec.renditions.size(),
       Count(desktop_rec.renditions, stored.videos_by_rendition));
  line("  their image files", desktop_rec.images.size(), Count(desktop_rec.images, media));
  line("  their video files", desktop_rec.renditions.size(), Count(desktop_rec.renditions, media));
  line("LAN plays in the host's database", lan_rec.plays.size(),
       Count(lan_rec.plays, stored.plays));
  line("  their images in the database", lan_rec.images.size(),
       Count(lan_rec.images, stored.images));
  line("  their video renditions", lan_rec.renditions.size(),
       Count(lan_rec.renditions, stored.videos_by_rendition));
  line("  their image uploads (files)", lan_rec.images.size(), Count(lan_rec.images, media));
  line("  their video uploads (files)", lan_rec.renditions.size(),
       Count(lan_rec.renditions, media));
  std::printf("  plays in the database in all %zu; writes the fake cloud received %lld\n",
              stored.plays.size(), static_cast<long long>(cloud_writes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  mongoc_init();
  const Options o = Parse(argc, argv);
  const int rc = Run(o);
  mongoc_cleanup();
  return rc;
}
