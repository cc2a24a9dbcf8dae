// The desktop road's benchmarks (bench/road/run builds and runs them), each
// on the built program started in a network namespace of its own (its
// fixed ports and database never meet another run), signed in against the
// fake cloud, with the figures printed beside a reference measured in the
// same run:
//
//   road_bench capture
//     1,000 captures (a play, then its image and its video from local 1 MB
//     files) through the desktop API in "lanserver" mode (the built-in
//     default: nothing is uploaded meanwhile): the time per capture on one
//     client and the requests per second on four, beside the database round
//     trips a capture makes (counted on a second instance whose database is
//     reached through a counting relay) times one bare round trip. Then the
//     plays list of the event, grown to 2,000 plays, after revision 0: the
//     time per request beside the bare database query of the same plays.
//
//   road_bench fetch
//     200 parallel GETs of "/download/video/{guid}" for one 50 MB video
//     that is missing locally, in "cloud" mode, served by a delivery
//     server: the number of remote fetches and the time until the last
//     client has the whole file, beside one fetch of it straight from the
//     delivery server.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "concurrency/mutex.h"
#include "main/testing/service_instance.h"
#include "queues/priority/testing/delivery_server.h"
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

constexpr char kBase[] = "http://127.0.0.1:13060";
constexpr char kCoach[] = "coach@team.example";
constexpr char kPassword[] = "Secret-1";
constexpr char kTeamGuid[] = "tigers-guid";
constexpr char kEvent[] = "bench-event";
constexpr char kDatabase[] = "lorvanta";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "road_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string RandomBytes(size_t n) {
  std::mt19937_64 gen(42);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// ---- HTTP, on keep-alive handles ----------------------------------------

size_t Collect(char* data, size_t size, size_t n, void* out) {
  if (out != nullptr) static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
size_t CountOnly(char*, size_t size, size_t n, void* out) {
  *static_cast<size_t*>(out) += size * n;
  return size * n;
}

// One client connection (libcurl keeps it alive between calls). Used on
// one thread, inside the namespace.
class Client {
 public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() {
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  void SetSession(const std::string& token) {
    headers_ = curl_slist_append(headers_, ("X-User-Email: " + std::string(kCoach)).c_str());
    headers_ = curl_slist_append(headers_, ("X-User-Token: " + token).c_str());
  }
  // The status; the body into `body` when given.
  long Call(const std::string& method, const std::string& url, const std::string& payload,
            std::string* body = nullptr) {
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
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
  // A GET whose body is only counted; the status and the byte count.
  std::pair<long, size_t> Fetch(const std::string& url) {
    size_t bytes = 0;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, CountOnly);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &bytes);
    if (curl_easy_perform(curl_) != CURLE_OK) return {0, bytes};
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return {status, bytes};
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// ---- A relay that counts the database requests --------------------------

// Listens on 127.0.0.1:`listen_port` and passes every connection on to
// `target_port`, counting the wire-protocol messages the clients send (each
// is one round trip). Made and run inside the namespace.
class CountingRelay {
 public:
  CountingRelay(uint16_t listen_port, uint16_t target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listen_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0) {
      Fail("relay: cannot listen");
    }
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~CountingRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    // No connection comes any more: the lists are taken whole, and the
    // pumps joined outside the lock.
    std::vector<int> sockets;
    std::vector<std::thread> pumps;
    {
      concurrency::MutexLock lock(mu_);
      sockets.swap(sockets_);
      pumps.swap(pumps_);
    }
    for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps) t.join();
    for (int fd : sockets) ::close(fd);
  }
  int64_t messages() const { return messages_.load(); }

 private:
  void Accept() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
      concurrency::MutexLock lock(mu_);
      sockets_.push_back(client);
      sockets_.push_back(server);
      pumps_.emplace_back([this, client, server] { Pump(client, server, true); });
      pumps_.emplace_back([this, client, server] { Pump(server, client, false); });
    }
  }
  // Copies from `from` to `to`; on the clients' side counts the messages
  // by their length prefixes.
  void Pump(int from, int to, bool count) {
    std::vector<char> buf(256 * 1024);
    int64_t left_in_message = 0;  // bytes of the current message still to come
    std::string prefix;           // the current message's first bytes
    for (;;) {
      const ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0) break;
      if (count) {
        for (ssize_t i = 0; i < n;) {
          if (left_in_message > 0) {
            const int64_t take = std::min<int64_t>(left_in_message, n - i);
            if (prefix.size() < kPrefix) {
              prefix.append(buf.data() + i, std::min<size_t>(take, kPrefix - prefix.size()));
            }
            left_in_message -= take;
            i += take;
            if (left_in_message == 0) Record(prefix);
            continue;
          }
          prefix.push_back(buf[i++]);
          if (prefix.size() == 4) {
            const auto* h = reinterpret_cast<const unsigned char*>(prefix.data());
            const int64_t length =
                h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<int64_t>(h[3]) << 24);
            left_in_message = length - 4;
            messages_.fetch_add(1);
          }
        }
      }
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(to, buf.data() + off, n - off);
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  static constexpr size_t kPrefix = 160;
  // The command name and its collection of an OP_MSG whose first section
  // is its body, kept while tracing.
  void Record(std::string& prefix) {
    if (tracing_ && prefix.size() > 26) {
      const auto u = [&](size_t at) { return static_cast<unsigned char>(prefix[at]); };
      const int32_t opcode = u(12) | (u(13) << 8) | (u(14) << 16) | (u(15) << 24);
      std::string name = "opcode " + std::to_string(opcode);
      if (opcode == 2013 && prefix[20] == 0) {
        const size_t key = 26;
        const size_t key_end = prefix.find('\0', key);
        if (key_end != std::string::npos) {
          name = prefix.substr(key, key_end - key);
          if (prefix[25] == 0x02 && key_end + 5 < prefix.size()) {
            const size_t value = key_end + 5;
            const size_t value_end = prefix.find('\0', value);
            if (value_end != std::string::npos) {
              name += " " + prefix.substr(value, value_end - value);
            }
          }
        }
      }
      concurrency::MutexLock lock(mu_);
      trace_.push_back(name);
    }
    prefix.clear();
  }

 public:
  // Starts keeping the commands' names; returns those kept so far.
  void Trace(bool on) { tracing_ = on; }
  std::vector<std::string> TakeTrace() {
    concurrency::MutexLock lock(mu_);
    return std::exchange(trace_, {});
  }

 private:
  std::atomic<bool> tracing_{false};
  std::vector<std::string> trace_ GUARDED_BY(mu_);
  const uint16_t target_port_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> messages_{0};
  std::thread acceptor_;
  concurrency::Mutex mu_;
  std::vector<int> sockets_ GUARDED_BY(mu_);
  std::vector<std::thread> pumps_ GUARDED_BY(mu_);
};

// ---- The signed-in instance ----------------------------------------------

class Instance {
 public:
  // Extra environment of the program, made once the namespace exists (so
  // that a peer can be started in it first).
  using BeforeStart = std::function<std::map<std::string, std::string>(ServiceInstance&)>;

  // With `counting`, the program's database sits behind a CountingRelay.
  explicit Instance(bool counting, const BeforeStart& before_start = {}) {
    if (!service_.ns().ok()) Fail("cannot make a network namespace (needs root)");
    std::map<std::string, std::string> env;
    if (before_start) env = before_start(service_);
    if (counting) {
      StartRelayedDatabase();
    } else if (auto db = service_.StartDatabase(); !db.ok()) {
      Fail(db.message());
    }
    service_.ns().Run([&] { cloud_ = std::make_unique<FakeRemote>(FakeRemote::Kind::kCloud); });
    cloud_->AddAccount(
        Json{{"email", kCoach},
             {"id", 7},
             {"first_name", "First"},
             {"last_name", "Last"},
             {"team_users",
              Json::array({Json{{"id", 107}, {"user_id", 7}, {"team_id", 40}, {"role_id", 3}}})}},
        kPassword);
    cloud_->SetReferenceData(Json{
        {"teams", Json::array({Json{{"id", 40},
                                    {"name", "Tigers"},
                                    {"guid", kTeamGuid},
                                    {"organization", "North High"},
                                    {"expiry_date", "2030-01-31"},
                                    {"ruleset_id", 2}}})},
        {"roles", Json::array({Json{{"id", 3}, {"name", "Coach"}, {"permissions", {101, 104}}}})},
        {"permissions", Json::array({Json{{"id", 101}, {"name", "Upload"}}})},
        {"sports", Json::array({Json{{"id", 1},
                                     {"name", "Football"},
                                     {"code_types", Json::array()},
                                     {"event_types", Json::array()}}})},
        {"settings", Json::object()}});
    cloud_->SetCredentials(Json{{"credentials",
                                 {{"s3_credentials",
                                   {{"access_key_id", "AKIAFAKE"},
                                    {"secret_access_key", "fake-secret"},
                                    {"session_token", ""},
                                    {"s3_region", "us-east-1"},
                                    {"image_bucket", "images"},
                                    {"video_bucket", "videos"}}}}}});
    env["LORVANTA_API_URL"] = cloud_->base_url() + "/";
    env["LORVANTA_REACHABLE_URL"] = cloud_->base_url() + "/reachable";
    env["ENCRYPTION_KEY"] = "0123456789abcdef";
    if (!service_.Start(env).ok() || !service_.WaitForPortFile(30s).ok() ||
        !service_.WaitForAnswer(std::string(kBase) + "/", 30s)) {
      Fail("the program did not start: " + service_.Stderr());
    }
    main_testing::HttpCall sign_in;
    sign_in.method = "POST";
    sign_in.url = std::string(kBase) + "/sign_in";
    sign_in.body = Json{{"user", {{"email", kCoach}, {"password", kPassword}}}}.dump();
    sign_in.timeout = 60s;
    const auto answer = service_.Call(sign_in);
    if (answer.status != 201) Fail("sign-in answered " + std::to_string(answer.status));
    token_ = Json::parse(answer.body).value("Token", "");
  }
  ~Instance() {
    service_.Kill();
    relay_.reset();
    if (db_pid_ > 0) {
      ::kill(db_pid_, SIGKILL);
      ::waitpid(db_pid_, nullptr, 0);
    }
  }

  ServiceInstance& service() { return service_; }
  const std::string& token() const { return token_; }
  int64_t relayed_messages() const { return relay_ ? relay_->messages() : 0; }
  CountingRelay* relay() { return relay_.get(); }
  // Runs `fn` inside the namespace with a client that holds the session.
  void WithClient(const std::function<void(Client&)>& fn) {
    service_.ns().Run([&] {
      Client c;
      c.SetSession(token_);
      fn(c);
    });
  }
  void Settings(const std::string& text) {
    WithClient([&](Client& c) {
      if (c.Call("POST", std::string(kBase) + "/user_settings", text) != 200) {
        Fail("settings refused");
      }
    });
  }

 private:
  // The database server on 27018 and the relay on 27017, where the program
  // looks for its database.
  void StartRelayedDatabase() {
    const std::string dir = std::string(LV_SOURCE_DIR) + "/.cache/dbserver";
    service_.ns().Run([&] {
      db_pid_ = ::fork();
      if (db_pid_ == 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        const std::string cp = dir + "/lib/*:" + dir;
        ::execlp("java", "java", "-Xmx512m", "-cp", cp.c_str(), "DbServer", "127.0.0.1", "27018",
                 "", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      relay_ = std::make_unique<CountingRelay>(27017, 27018);
    });
    const auto give_up = Clock::now() + 60s;
    for (;;) {
      bool up = false;
      service_.ns().Run([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(27018);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
      });
      if (up) return;
      if (Clock::now() > give_up) Fail("the database server did not start");
      std::this_thread::sleep_for(100ms);
    }
  }

  ServiceInstance service_;
  std::unique_ptr<FakeRemote> cloud_;
  std::unique_ptr<CountingRelay> relay_;
  pid_t db_pid_ = -1;
  std::string token_;
};

// ---- Captures --------------------------------------------------------------

// The client's files: one master image and video, hard-linked to a fresh
// name for each capture (the capture copies the bytes and removes the
// link), so no capture waits for its files to be written.
class ClientFiles {
 public:
  ClientFiles(const std::string& dir, size_t bytes) : dir_(dir) {
    fs::create_directories(dir_);
    const std::string content = RandomBytes(bytes);
    std::ofstream(dir_ + "/master.jpg", std::ios::binary) << content;
    std::ofstream(dir_ + "/master.mp4", std::ios::binary) << content;
  }
  std::string Link(const std::string& name, const char* extension) {
    const std::string path = dir_ + "/" + name + extension;
    if (::link((dir_ + "/master" + extension).c_str(), path.c_str()) != 0) Fail("link " + path);
    return path;
  }

 private:
  std::string dir_;
};

struct CaptureTimes {
  Clock::duration play{}, image{}, video{};
};

// One capture through the desktop API: the play, its image, its video.
CaptureTimes Capture(Client& c, ClientFiles& files, int n) {
  const std::string play = "bench-play-" + std::to_string(n);
  const std::string image = "bench-image-" + std::to_string(n);
  const std::string rendition = "bench-rendition-" + std::to_string(n);
  const std::string image_file = files.Link(image, ".jpg");
  const std::string video_file = files.Link(rendition, ".mp4");
  CaptureTimes t;
  auto timed = [&](Clock::duration& into, const std::string& path, const Json& body) {
    const auto start = Clock::now();
    const long status = c.Call("POST", std::string(kBase) + path, body.dump());
    into = Clock::now() - start;
    if (status != 201) Fail(path + " answered " + std::to_string(status));
  };
  timed(t.play, std::string("/football_events/") + kEvent + "/plays",
        Json{{"football_play", {{"guid", play}, {"play_number", n}}}});
  timed(t.image, "/football_plays/" + play + "/images",
        Json{{"football_play_image",
              {{"guid", image},
               {"file_name", image + ".jpg"},
               {"width", 1920},
               {"height", 1080},
               {"file_path", image_file}}}});
  timed(t.video, "/football_plays/" + play + "/videos",
        Json{{"football_play_video",
              {{"guid", "bench-video-" + std::to_string(n)},
               {"length", 4000},
               {"file_path", video_file},
               {"renditions_attributes", Json::array({Json{{"guid", rendition},
                                                           {"bitrate", 8000},
                                                           {"width", 1920},
                                                           {"height", 1080},
                                                           {"file_path", video_file},
                                                           {"size", 1}}})}}}});
  return t;
}

void CreateEvent(Instance& in) {
  in.WithClient([&](Client& c) {
    if (c.Call("POST", std::string(kBase) + "/football_events",
               Json{{"guid", kEvent}, {"name", "Bench"}}.dump()) != 201) {
      Fail("event not created");
    }
  });
}

// Captures n..n+count-1 on `clients` connections; the wall time.
Clock::duration CaptureMany(Instance& in, ClientFiles& files, int first, int count, int clients) {
  std::atomic<int> next{first};
  Clock::duration wall{};
  in.service().ns().Run([&] {
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        Client c;
        c.SetSession(in.token());
        for (int n = next++; n < first + count; n = next++) Capture(c, files, n);
      });
    }
    for (auto& t : threads) t.join();
    wall = Clock::now() - start;
  });
  return wall;
}

// ---- Bare database calls, inside the namespace -----------------------------

// Mean time of `rounds` calls of `call` on one client of the program's
// database.
double BareMs(Instance& in, int rounds, const std::function<void(mongoc_collection_t*)>& call) {
  double mean = 0;
  in.service().ns().Run([&] {
    mongoc_client_t* client = mongoc_client_new("mongodb://127.0.0.1:27017");
    mongoc_collection_t* plays = mongoc_client_get_collection(client, kDatabase, "plays");
    call(plays);  // the connection is made
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) call(plays);
    mean = Ms(Clock::now() - start) / rounds;
    mongoc_collection_destroy(plays);
    mongoc_client_destroy(client);
  });
  return mean;
}

// Runs a find and iterates its documents; their count.
int64_t Find(mongoc_collection_t* plays, bson_t* filter, bson_t* opts) {
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(plays, filter, opts, nullptr);
  const bson_t* doc = nullptr;
  int64_t n = 0;
  while (mongoc_cursor_next(cursor, &doc)) ++n;
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) Fail(std::string("find: ") + error.message);
  mongoc_cursor_destroy(cursor);
  return n;
}

int RunCapture() {
  constexpr int kSerial = 200;
  constexpr int kParallel = 800;
  constexpr int kClients = 4;
  constexpr int kListPlays = 2000;
  constexpr int kCounted = 50;
  constexpr int kListRounds = 20;
  constexpr size_t kFileBytes = 1 << 20;

  // The round trips of one capture, on an instance behind the relay.
  double trips_play = 0, trips_image = 0, trips_video = 0, idle_per_s = 0;
  {
    Instance counted(/*counting=*/true);
    counted.Settings(R"({"modes":{"selected":"lanserver"},"advancedCapture":false})");
    CreateEvent(counted);
    ClientFiles files(counted.service().root() + "/client", kFileBytes);
    // What the program sends while idle, per second (heartbeats, timed
    // functions), to set apart from the captures' own.
    const int64_t idle_before = counted.relayed_messages();
    std::this_thread::sleep_for(3s);
    idle_per_s = (counted.relayed_messages() - idle_before) / 3.0;
    // Each request's count, taken around it.
    counted.WithClient([&](Client& c) {
      for (int n = 0; n < kCounted; ++n) {
        const std::string play = "bench-play-" + std::to_string(n);
        const std::string image = "bench-image-" + std::to_string(n);
        const std::string rendition = "bench-rendition-" + std::to_string(n);
        const std::string image_file = files.Link(image, ".jpg");
        const std::string video_file = files.Link(rendition, ".mp4");
        auto count = [&](double& into, const std::string& path, const Json& body) {
          const bool trace = n == 0 && std::getenv("LV_BENCH_TRACE") != nullptr;
          counted.relay()->Trace(trace);
          const int64_t before = counted.relayed_messages();
          if (c.Call("POST", std::string(kBase) + path, body.dump()) != 201) Fail(path);
          into += static_cast<double>(counted.relayed_messages() - before) / kCounted;
          counted.relay()->Trace(false);
          if (trace) {
            std::printf("%s:", path.c_str());
            for (const std::string& command : counted.relay()->TakeTrace()) {
              std::printf(" [%s]", command.c_str());
            }
            std::printf("\n");
          }
        };
        count(trips_play, std::string("/football_events/") + kEvent + "/plays",
              Json{{"football_play", {{"guid", play}, {"play_number", n}}}});
        count(trips_image, "/football_plays/" + play + "/images",
              Json{{"football_play_image",
                    {{"guid", image},
                     {"file_name", image + ".jpg"},
                     {"file_path", image_file},
                     {"width", 1},
                     {"height", 1}}}});
        count(trips_video, "/football_plays/" + play + "/videos",
              Json{{"football_play_video",
                    {{"guid", "bench-video-" + std::to_string(n)},
                     {"file_path", video_file},
                     {"renditions_attributes",
                      Json::array({Json{{"guid", rendition}, {"file_path", video_file}}})}}}});
      }
    });
  }
  const double trips = trips_play + trips_image + trips_video;

  Instance in(/*counting=*/false);
  in.Settings(R"({"modes":{"selected":"lanserver"},"advancedCapture":false})");
  CreateEvent(in);
  ClientFiles files(in.service().root() + "/client", kFileBytes);

  // One client, one capture at a time.
  std::vector<double> per_capture;
  CaptureTimes sum;
  in.WithClient([&](Client& c) {
    for (int n = 0; n < kSerial; ++n) {
      const CaptureTimes t = Capture(c, files, n);
      sum.play += t.play;
      sum.image += t.image;
      sum.video += t.video;
      per_capture.push_back(Ms(t.play + t.image + t.video));
    }
  });
  std::sort(per_capture.begin(), per_capture.end());
  double mean_capture = 0;
  for (double v : per_capture) mean_capture += v / per_capture.size();
  // Four clients at once.
  const Clock::duration wall = CaptureMany(in, files, kSerial, kParallel, kClients);
  const double captures_per_s = kParallel / (Ms(wall) / 1000);

  // One bare round trip: a play read by its indexed GUID.
  const double trip_ms = BareMs(in, 2000, [](mongoc_collection_t* plays) {
    bson_t* filter = BCON_NEW("guid", BCON_UTF8("bench-play-7"));
    bson_t* opts = BCON_NEW("limit", BCON_INT64(1));
    if (Find(plays, filter, opts) != 1) Fail("bare read found nothing");
    bson_destroy(opts);
    bson_destroy(filter);
  });

  // The event grows to 2,000 plays (the rest with 1 kB files), then its
  // list after revision 0.
  ClientFiles small(in.service().root() + "/client-small", 1024);
  CaptureMany(in, small, kSerial + kParallel, kListPlays - kSerial - kParallel, kClients);
  double list_ms = 0;
  size_t list_bytes = 0;
  in.WithClient([&](Client& c) {
    std::string body;
    const std::string url = std::string(kBase) + "/football_events/" + kEvent + "/plays";
    if (c.Call("GET", url + "?from_revision=0", "", &body) != 200) Fail("list");
    const size_t listed = Json::parse(body).size();
    if (listed != kListPlays) Fail("list holds " + std::to_string(listed) + " plays");
    list_bytes = body.size();
    const auto start = Clock::now();
    for (int i = 0; i < kListRounds; ++i) {
      body.clear();
      if (c.Call("GET", url + "?from_revision=0", "", &body) != 200) Fail("list");
    }
    list_ms = Ms(Clock::now() - start) / kListRounds;
  });
  const double bare_list_ms = BareMs(in, kListRounds, [](mongoc_collection_t* plays) {
    bson_t* filter = BCON_NEW("football_event_guid", BCON_UTF8(kEvent));
    bson_t* opts =
        BCON_NEW("sort", "{", "play_number", BCON_INT32(1), "tempcreatedat", BCON_INT32(1), "}");
    if (Find(plays, filter, opts) != kListPlays) Fail("bare list");
    bson_destroy(opts);
    bson_destroy(filter);
  });

  std::printf("\ndesktop capture, 1 MB image and video each (%u cores)\n",
              std::thread::hardware_concurrency());
  std::printf("  one client, %d captures: %.2f ms per capture (median %.2f, p95 %.2f)\n", kSerial,
              mean_capture, per_capture[per_capture.size() / 2],
              per_capture[per_capture.size() * 95 / 100]);
  std::printf("    play %.2f ms, image %.2f ms, video %.2f ms\n", Ms(sum.play) / kSerial,
              Ms(sum.image) / kSerial, Ms(sum.video) / kSerial);
  std::printf("  %d clients, %d captures: %.0f captures/s, %.0f requests/s\n", kClients, kParallel,
              captures_per_s, 3 * captures_per_s);
  std::printf("  database round trips per capture: %.1f (play %.1f, image %.1f, video %.1f;\n",
              trips, trips_play, trips_image, trips_video);
  std::printf("    %.1f a second while idle, not taken off)\n", idle_per_s);
  std::printf("  bare round trip (a play by GUID): %.3f ms; x %.1f = %.2f ms per capture\n",
              trip_ms, trips, trip_ms * trips);
  std::printf("\nplays list of an event of %d plays, from revision 0 (%zu bytes)\n", kListPlays,
              list_bytes);
  std::printf("  GET /football_events/{guid}/plays: %.1f ms per request\n", list_ms);
  std::printf("  bare database query of the same plays: %.1f ms\n", bare_list_ms);
  return 0;
}

// ---- The missing video ------------------------------------------------------

int RunFetch() {
  constexpr int kClients = 200;
  constexpr size_t kVideoBytes = 50u << 20;
  const std::string delivery_root =
      (fs::temp_directory_path() / ("road-bench-delivery-" + std::to_string(::getpid()))).string();
  fs::create_directories(delivery_root);
  // The delivery server listens in the program's namespace; its address is
  // the program's video delivery address.
  std::unique_ptr<queues::priority::testing::DeliveryServer> delivery;
  std::string delivery_base;
  auto in = std::make_unique<Instance>(false, [&](ServiceInstance& service) {
    service.ns().Run([&] {
      delivery = std::make_unique<queues::priority::testing::DeliveryServer>(delivery_root);
    });
    delivery_base = delivery->base_url();
    return std::map<std::string, std::string>{{"LORVANTA_VIDEO_CDN", delivery_base + "/"}};
  });

  // The play and its video through the desktop API (in "lanserver" mode,
  // so nothing is uploaded), then the local file removed and the video put
  // on the delivery server, and the mode switched to "cloud".
  in->Settings(R"({"modes":{"selected":"lanserver"},"advancedCapture":false})");
  CreateEvent(*in);
  ClientFiles files(in->service().root() + "/client", 1024);
  // Play 1 is fetched by one client alone, play 2 by all at once.
  std::string below_media[3];  // team/play/camera/file, by play
  for (int n : {1, 2}) {
    in->WithClient([&](Client& c) { Capture(c, files, n); });
    const std::string name = "bench-rendition-" + std::to_string(n) + ".mp4";
    std::string local;
    for (const auto& e : fs::recursive_directory_iterator(in->service().root() + "/media")) {
      if (e.path().filename() == name) local = e.path().string();
    }
    if (local.empty()) Fail("the captured video is not in the media tree");
    below_media[n] = fs::relative(local, in->service().root() + "/media").string();
    fs::remove(local);
    const std::string remote = delivery_root + "/" + below_media[n];
    fs::create_directories(fs::path(remote).parent_path());
    std::ofstream(remote, std::ios::binary) << RandomBytes(kVideoBytes);
  }
  in->Settings(R"({"modes":{"selected":"cloud"},"advancedCapture":false})");

  // The reference: one fetch straight from the delivery server.
  double direct_ms = 0;
  in->WithClient([&](Client& c) {
    const auto start = Clock::now();
    const auto [status, bytes] = c.Fetch(delivery_base + "/" + below_media[2]);
    direct_ms = Ms(Clock::now() - start);
    if (status != 200 || bytes != kVideoBytes) Fail("direct fetch");
  });
  // One client alone through the proxy, and again once the file is here.
  double alone_ms = 0, local_ms = 0;
  in->WithClient([&](Client& c) {
    for (double* into : {&alone_ms, &local_ms}) {
      const auto start = Clock::now();
      const auto [status, bytes] =
          c.Fetch(std::string(kBase) + "/download/video/bench-rendition-1");
      *into = Ms(Clock::now() - start);
      if (status != 200 || bytes != kVideoBytes) Fail("fetch through the proxy");
    }
  });
  const int fetched_before = delivery->requests();

  // 200 clients at once.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> whole{0};
  double first_ms = 0, last_ms = 0;
  in->service().ns().Run([&] {
    std::vector<std::thread> threads;
    std::vector<double> done_ms(kClients);
    Clock::time_point start;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        Client c;
        ++ready;
        while (!go) std::this_thread::yield();
        const auto [status, bytes] =
            c.Fetch(std::string(kBase) + "/download/video/bench-rendition-2");
        done_ms[i] = Ms(Clock::now() - start);
        if (status == 200 && bytes == kVideoBytes) ++whole;
      });
    }
    while (ready < kClients) std::this_thread::sleep_for(1ms);
    start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    first_ms = *std::min_element(done_ms.begin(), done_ms.end());
    last_ms = *std::max_element(done_ms.begin(), done_ms.end());
  });
  const int remote_fetches = delivery->requests() - fetched_before;

  std::printf("\nmissing 50 MB video, %d parallel GETs of /download/video/{guid} (%u cores)\n",
              kClients, std::thread::hardware_concurrency());
  std::printf("  clients with the whole file: %d of %d\n", whole.load(), kClients);
  std::printf("  remote fetches: %d\n", remote_fetches);
  std::printf("  until the first client has the file: %.0f ms\n", first_ms);
  std::printf("  until the last client has the file: %.0f ms\n", last_ms);
  std::printf("  one fetch straight from the delivery server: %.0f ms\n", direct_ms);
  std::printf("  one client alone through the proxy: %.0f ms missing, %.0f ms once local\n",
              alone_ms, local_ms);
  in->service().ns().Run([&] { delivery.reset(); });
  in.reset();
  std::error_code ec;
  fs::remove_all(delivery_root, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  mongoc_init();
  const std::string what = argc == 2 ? argv[1] : "";
  int rc = 2;
  if (what == "capture") {
    rc = RunCapture();
  } else if (what == "fetch") {
    rc = RunFetch();
  } else {
    std::fprintf(stderr, "usage: road_bench capture|fetch\n");
  }
  mongoc_cleanup();
  return rc;
}
