/*
 * Tests the chains directly through a recording writer, the port probing and the port file with
 * real sockets and files, and RunServers end to end over HTTP and TLS with libcurl. RootFolder
 * creates a temporary tree, TestRouter supplies the routes, TakenPort holds ports and Fetch sends
 * one request on a new connection. RunningServersTest runs RunServers on an async task with its
 * own stopper and a Gate shared with the routers. It redirects logging into a LockedLog and stops
 * the servers and waits for them in TearDown.
 */
#include "setup/servers.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "concurrency/mutex.h"
#include "logging/log.h"
#include "net/testing/recording_writer.h"
#include "routes/answers.h"
#include "routes/routers.h"

namespace setup {
namespace {

using net::testing::MakeRequest;
using net::testing::RecordingWriter;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder with "web" (index.html, a page, a sub-folder) and "config".
class RootFolder {
 public:
  RootFolder() {
    // mkdtemp replaces the Xs in place with a unique name and creates the folder. The constructor
    // throws on failure because it cannot return a status.
    char tmpl[] = "/tmp/lv-servers-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    path = tmpl;
    std::filesystem::create_directories(path + "/web/docs");
    std::filesystem::create_directories(path + "/config");
    // The tests compare these contents byte for byte.
    std::ofstream(path + "/web/index.html") << "<h1>index</h1>";
    std::ofstream(path + "/web/docs/index.html") << "docs";
    std::ofstream(path + "/web/page.json") << "{\"a\":1}";
  }
  // Removes the whole tree, including any port file written into it.
  ~RootFolder() { std::filesystem::remove_all(path); }
  std::string path;
};

// Holds the requests of the route "/hold" until released (at most 30 s).
struct Gate {
  std::promise<void> release;
  // A shared_future lets every held handler thread wait on the one promise.
  std::shared_future<void> released = release.get_future().share();
  // Counted before waiting, so a test can tell when handlers are inside the route.
  std::atomic<int> entered{0};
};

// The router of these tests: a JSON answer, a fault before and after
// writing, a route that records it was reached, and a route held at `gate`.
std::unique_ptr<routes::Router> TestRouter(std::string name, std::shared_ptr<Gate> gate = nullptr) {
  auto router = std::make_unique<routes::Router>();
  router->Add({"GET"}, "/hold", [gate](net::ResponseWriter& w, net::Request&) {
    // Without a gate the route answers at once.
    if (gate) {
      ++gate->entered;
      // The 30 s bound frees the handler thread even if the gate is never released.
      gate->released.wait_for(std::chrono::seconds(30));
    }
    w.Write("released");
  });
  // The name in the body shows which router answered.
  router->Add({"GET"}, "/api/thing", [name](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(200);
    w.Write("{\"router\":\"" + name + "\"}");
  });
  router->Add({"GET"}, "/boom", [](net::ResponseWriter&, net::Request&) {
    // The fault comes before anything is written, so recovery can still send 500.
    throw std::runtime_error("boom before writing");
  });
  router->Add({"GET"}, "/half", [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(200);
    w.Write("half;");
    // The 200 and "half;" are already sent, so recovery can only append its message to the body.
    throw std::runtime_error("boom after writing");
  });
  // Same path as a static file, to show that the static step answers first.
  router->Add({"GET"}, "/index.html", [](net::ResponseWriter& w, net::Request&) {
    w.Write("the router, not the static step");
  });
  return router;
}

ServerConfig ConfigFor(const RootFolder& root) {
  ServerConfig config;
  // Port 0 always probes as openable because the system picks a port, so setup succeeds without
  // fixed ports. The chain tests never listen on it.
  config.desktop_ports = {0};
  config.lan_ports = {0};
  config.root_folder = root.path;
  config.web_folder = root.path + "/web";
  config.cert_file = root.path + "/config/cert.crt";
  config.key_file = root.path + "/config/key.key";
  return config;
}

// Both routers share the one gate. A setup failure throws with its message.
Servers MustSetup(const ServerConfig& config, std::shared_ptr<Gate> gate = nullptr) {
  apperrors::Result<Servers> servers = SetupServers(
      config, [gate] { return TestRouter("desktop", gate); },
      [gate] { return TestRouter("lan", gate); });
  if (!servers.ok()) throw std::runtime_error(servers.status().message());
  return *servers;
}

class ChainTest : public ::testing::Test {
 protected:
  RecordingWriter Serve(const net::Handler& chain, const std::string& target,
                        std::map<std::string, std::string> headers = {},
                        std::string host = "localhost:13060") {
    RecordingWriter w;
    net::Request r = MakeRequest("GET", target, host);
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    ::testing::internal::CaptureStdout();
    chain(w, r);
    stdout_ = ::testing::internal::GetCapturedStdout();
    return w;
  }
  RootFolder root_;
  std::string stdout_;
};

TEST_F(ChainTest, BothChainsRunTheirStepsInOrder) {
  Servers servers = MustSetup(ConfigFor(root_));
  const std::map<std::string, std::string> json = {{"Accept", "text/html, application/json"}};
  for (const auto& [name, chain] :
       {std::pair{"desktop", servers.desktopServer}, std::pair{"lan", servers.lanServer}}) {
    SCOPED_TRACE(name);
    // "/" gets the no-cache headers and the index file from the static step.
    RecordingWriter root = Serve(chain, "/", json);
    EXPECT_EQ(root.status(), 200);
    EXPECT_EQ(root.body, "<h1>index</h1>");
    EXPECT_EQ(root.sent_headers().Get("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(root.sent_headers().Get("Pragma"), "no-cache");
    EXPECT_EQ(root.sent_headers().Get("Expires"), "0");
    // The static step answers before the JSON step and the router.
    RecordingWriter index = Serve(chain, "/index.html", json);
    EXPECT_EQ(index.body, "<h1>index</h1>");
    EXPECT_FALSE(index.sent_headers().Has("Cache-Control"));
    EXPECT_THAT(index.sent_headers().Get("Content-Type"), StartsWith("text/html"));
    // "/docs" is a folder without a trailing slash, and the static step answers it with a
    // redirect.
    EXPECT_EQ(Serve(chain, "/docs").status(), 302);
    EXPECT_EQ(Serve(chain, "/docs/").body, "docs");
    // What the static step does not serve reaches the JSON step, then the router.
    RecordingWriter api = Serve(chain, "/api/thing", json);
    EXPECT_EQ(api.body, std::string("{\"router\":\"") + name + "\"}");
    EXPECT_EQ(api.sent_headers().Get("Content-Type"), "application/json");
    // Without an Accept naming JSON, the same route's answer carries no Content-Type at all.
    EXPECT_FALSE(Serve(chain, "/api/thing").sent_headers().Has("Content-Type"));
    RecordingWriter missing = Serve(chain, "/nowhere", json);
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(missing.sent_headers().Get("Content-Type"), "text/plain; charset=utf-8");
    // The doubled slash is cleaned by a 301 that keeps the query.
    RecordingWriter unclean = Serve(chain, "/api//thing?x=1");
    EXPECT_EQ(unclean.status(), 301);
    EXPECT_EQ(unclean.sent_headers().Get("Location"), "/api/thing?x=1");
    // Recovery is outermost: a fault in the router is answered 500.
    RecordingWriter boom = Serve(chain, "/boom");
    EXPECT_EQ(boom.status(), 500);
    EXPECT_EQ(boom.body, "The action you requested could not be completed.");
    // stdout_ here holds the output of the "/boom" call only.
    EXPECT_THAT(stdout_, StartsWith("[lorvanta] PANIC: boom before writing\n"));
  }
}

TEST_F(ChainTest, OnlyTheDesktopChainRefusesHostsOtherThanLoopback) {
  Servers servers = MustSetup(ConfigFor(root_));
  // An empty Host is refused like a foreign one.
  for (const std::string host : {"evil.example:13060", "192.168.88.5:1306", ""}) {
    SCOPED_TRACE(host);
    // Before the static step: not even the index file is served.
    RecordingWriter desktop = Serve(servers.desktopServer, "/", {}, host);
    EXPECT_EQ(desktop.status(), 403);
    EXPECT_EQ(desktop.sent_headers().Get("X-Content-Type-Options"), "nosniff");
    // The LAN chain has no loopback check, so the same hosts get the index.
    EXPECT_EQ(Serve(servers.lanServer, "/", {}, host).status(), 200);
  }
  // Loopback names, with the bracketed IPv6 form included, pass.
  for (const std::string host : {"localhost:13060", "127.0.0.1:13060", "[::1]:13060"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Serve(servers.desktopServer, "/", {}, host).status(), 200);
  }
}

TEST_F(ChainTest, RequestLogOnlyWhenSwitchedOnAndOnlyForWhatPassesTheStaticStep) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    ServerConfig config = ConfigFor(root_);
    config.log_requests = on;
    Servers servers = MustSetup(config);
    for (const net::Handler& chain : {servers.desktopServer, servers.lanServer}) {
      ::testing::internal::CaptureStderr();
      Serve(chain, "/index.html");
      Serve(chain, "/api/thing");
      std::string log = ::testing::internal::GetCapturedStderr();
      if (on) {
        EXPECT_THAT(log, HasSubstr("request=\"/api/thing\""));
        // "/index.html" is answered by the static step, which comes before the log step.
        EXPECT_THAT(log, ::testing::Not(HasSubstr("index.html")));
      } else {
        EXPECT_EQ(log, "");
      }
    }
  }
}

// Listens on 0.0.0.0 (or 127.0.0.1) at a port the system picks, for as long
// as it lives.
class TakenPort {
 public:
  explicit TakenPort(const char* address = "0.0.0.0") {
    // Bound to port 0, so the system picks a free port.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    // Throws because a constructor cannot return failure.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot take a port");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  int port = 0;

 private:
  int fd_ = -1;
};

// The listener closes as soon as the call returns, so the port is free but nothing holds it.
int FreePort() { return TakenPort().port; }

TEST(FindFreePort, TakesTheFirstPortThatCanBeOpened) {
  TakenPort first;
  TakenPort second("127.0.0.1");  // as a running desktop API holds its port
  int free_port = FreePort();
  apperrors::Result<uint16_t> port = findFreePort({first.port, second.port, free_port});
  ASSERT_TRUE(port.ok()) << port.status().message();
  EXPECT_EQ(*port, free_port);
  // Ports that cannot be resolved are passed over as well.
  port = findFreePort({-1, 70000, free_port});
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(*port, free_port);
}

TEST(FindFreePort, NoPortThatCanBeOpenedIsAFailureNamingThePorts) {
  TakenPort first, second;
  apperrors::Result<uint16_t> port = findFreePort({first.port, second.port});
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.status().code(), apperrors::Code::kNotFound);
  // The message lists every port tried, the last one included.
  EXPECT_THAT(port.status().message(), HasSubstr(std::to_string(second.port)));
  // An empty list is a failure as well.
  EXPECT_FALSE(findFreePort({}).ok());
}

TEST(SetupServersPorts, ChoosesFromEachListAndFailsWhenAListHasNoFreePort) {
  RootFolder root;
  TakenPort taken1, taken2;
  int desktop_free = FreePort();
  ServerConfig config = ConfigFor(root);
  config.desktop_ports = {taken1.port, taken2.port, desktop_free};
  // taken2 comes first in the LAN list and is skipped again.
  config.lan_ports = {taken2.port, desktop_free};
  Servers servers = MustSetup(config);
  EXPECT_EQ(servers.desktopServerPort, desktop_free);
  // The desktop probe closed its listener, so the LAN probe can choose the same port.
  EXPECT_EQ(servers.lanServerPort, desktop_free);  // probed, not held

  // Only the LAN list fails now, after the desktop port has been chosen.
  config.lan_ports = {taken1.port};
  ::testing::internal::CaptureStderr();
  apperrors::Result<Servers> failed = SetupServers(
      config, [] { return TestRouter("d"); }, [] { return TestRouter("l"); });
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(failed.ok());
  EXPECT_THAT(printed, HasSubstr("The LAN API has no port"));
  EXPECT_THAT(printed, HasSubstr(std::to_string(taken1.port)));
}

TEST(WritePortToTemp, WritesDigitsOnlyWithMode0666UnderTheUmask) {
  RootFolder root;
  const std::string file = root.path + "/config/running.port";
  // With mask 022, 0666 becomes 0644.
  mode_t old_mask = ::umask(022);
  ASSERT_TRUE(writePortToTemp(root.path, 13080).ok());
  EXPECT_EQ(ReadFile(file), "13080");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  ::umask(0);
  // The rename replaces the file, so "80" leaves no trailing digits from "13080".
  ASSERT_TRUE(writePortToTemp(root.path, 80).ok());  // a shorter number replaces it whole
  EXPECT_EQ(ReadFile(file), "80");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666);
  ::umask(old_mask);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path + "/config"),
                          std::filesystem::directory_iterator()),
            1);
  // A missing folder is a failure.
  std::filesystem::remove_all(root.path + "/config");
  // Without the folder, creating the temporary file fails.
  EXPECT_FALSE(writePortToTemp(root.path, 13080).ok());
}

struct Answer {
  long status = 0;  // 0: no answer
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// libcurl write callback: returning size * n takes all bytes, and any other count aborts the
// transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Called once per header line. Lines without a colon, such as the status line, are skipped, and a
// repeated name keeps its last value.
size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive, so they are stored in lower case.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    // Strips leading spaces and the trailing CR LF from the value.
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

// Read callback that fills every buffer curl offers; the declared size alone ends the upload.
size_t EndlessBody(char* data, size_t size, size_t n, void*) {
  std::memset(data, '[', size * n);
  return size * n;
}

struct FetchOptions {
  std::vector<std::string> headers;
  std::string request_target;  // sent instead of the URL's path when set
  uint64_t post_size = 0;      // a POST of this many bytes when set
};

// One request over a new connection, without following redirects or
// touching the path; every call has a 5-second bound.
Answer Fetch(const std::string& url, const FetchOptions& options) {
  Answer answer;
  // Each call uses a fresh handle, so no connection is reused between requests.
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : options.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (!options.request_target.empty()) {
    // Sends the given target in the request line, such as an absolute URL, while connecting to the
    // host of url.
    curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, options.request_target.c_str());
  }
  if (options.post_size > 0) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The large variant carries sizes above 2 GiB; curl sends this as the body length and pulls
    // the bytes from EndlessBody.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.post_size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, EndlessBody);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // Keeps "/./" and "//" in the path so the server sees the unclean form.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // The bound covers the whole transfer, connection and TLS included.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  // Verification is off because the certificate is self-signed.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);  // the test's own certificate
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  // Status stays 0 on any transport failure: refused or closed connection, TLS failure or
  // time-out. The tests read 0 as "no answer".
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

Answer Fetch(const std::string& url, std::vector<std::string> headers = {}) {
  // Only the header list is set; the other options keep their defaults.
  return Fetch(url, FetchOptions{std::move(headers)});
}

// Connections that begin a request and never finish it.
class HalfOpenConnections {
 public:
  HalfOpenConnections(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      // A failed socket or connect is skipped, so size() counts only the connections actually
      // held.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      // For the TLS port these bytes are a handshake that never completes.
      const char partial[] = "GET / HTTP/1.1\r\nHost: localhost\r\n";
      (void)::send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
  }
  ~HalfOpenConnections() {
    // Closing the descriptors ends every held connection.
    for (int fd : fds_) ::close(fd);
  }
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

bool MakeCertificate(const std::string& folder) {
  // A one-day self-signed certificate for CN=localhost with an unencrypted key, and all output
  // discarded.
  std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
      " -keyout " +
      folder + "/key.key -out " + folder + "/cert.crt >/dev/null 2>&1";
  // True only when the command exits with 0.
  return std::system(command.c_str()) == 0;
}

// Log lines, written by the servers' threads while the test reads them.
class LockedLog : public std::streambuf {
 public:
  std::ostream& stream() { return out_; }
  // Returns a copy, taken under the lock.
  std::string str() {
    concurrency::MutexLock lock(mu_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    // An eof passed in is acknowledged without storing anything.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    concurrency::MutexLock lock(mu_);
    text_.push_back(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    concurrency::MutexLock lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::ostream out_{this};
  concurrency::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// RunServers on a task of its own over a root folder with web files and a
// certificate, both ports free.
class RunningServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging output now goes into log_, so tests can read lines such as "level=error".
    logging::SetOutputForTesting(&log_.stream());
    config_ = ConfigFor(root_);
    // Real free ports, because RunServers listens on them.
    config_.desktop_ports = {FreePort()};
    config_.lan_ports = {FreePort()};
  }
  void TearDown() override {
    // Stopping first lets a test that never stops still end. run_ is invalid when nothing was
    // started.
    stopper_.Stop();
    if (run_.valid()) {
      ASSERT_EQ(run_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // Restored before log_ is destroyed.
    logging::SetOutputForTesting(nullptr);
  }

  // Starts RunServers; when `wait` is set, returns once both servers answer.
  void Start(bool wait = true) {
    servers_ = MustSetup(config_, gate_);
    run_ =
        std::async(std::launch::async, [this] { return RunServers(servers_, config_, &stopper_); });
    if (!wait) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Any HTTP status counts as an answer. The LAN server answers only after its TLS listener is
      // up.
      if (Fetch(Desktop("/")).status != 0 && Fetch(Lan("/")).status != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the servers did not answer within 10 s";
  }

  RunResult Wait() {
    EXPECT_EQ(run_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // get() hands over the result; it would also block if the wait above timed out.
    return run_.get();
  }

  // Plain HTTP to the desktop server on loopback.
  std::string Desktop(const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(servers_.desktopServerPort) + target;
  }
  // HTTPS to the LAN server, reached through loopback.
  std::string Lan(const std::string& target) {
    return "https://127.0.0.1:" + std::to_string(servers_.lanServerPort) + target;
  }

  RootFolder root_;
  LockedLog log_;
  ServerConfig config_;
  Servers servers_;
  ServerStopper stopper_;
  // Shared with both routers through MustSetup.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  // Declared last, so it is destroyed first. A future from std::async waits in its destructor for
  // the task, so the members the task uses are still alive.
  std::future<RunResult> run_;
};

TEST_F(RunningServersTest, BothServersAnswerThroughTheirChainsAndSurviveFaults) {
  ASSERT_TRUE(MakeCertificate(root_.path + "/config"));
  Start();
  // The port file holds the desktop port, not the LAN one.
  EXPECT_EQ(ReadFile(root_.path + "/config/running.port"),
            std::to_string(servers_.desktopServerPort));
  // Pairs each server's name with a builder of its URLs, so both run the same checks.
  for (const auto& [name, url] : {std::pair<std::string, std::function<std::string(std::string)>>{
                                      "desktop", [this](std::string t) { return Desktop(t); }},
                                  {"lan", [this](std::string t) { return Lan(t); }}}) {
    SCOPED_TRACE(name);
    Answer root = Fetch(url("/"));
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, "<h1>index</h1>");
    EXPECT_EQ(root.headers["cache-control"], "no-cache, no-store, must-revalidate");
    EXPECT_EQ(root.headers["pragma"], "no-cache");
    EXPECT_EQ(root.headers["expires"], "0");
    Answer index = Fetch(url("/index.html"));
    EXPECT_EQ(index.body, "<h1>index</h1>");
    EXPECT_EQ(index.headers.count("cache-control"), 0u);
    Answer missing = Fetch(url("/nowhere"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(missing.headers["content-type"], "text/plain; charset=utf-8");
    // The 404 carries the nosniff header.
    EXPECT_EQ(missing.headers["x-content-type-options"], "nosniff");
    // PATH_AS_IS sends "/./" as written, so the server's clean-up answers with a 301.
    Answer unclean = Fetch(url("/api/./thing?q=1"));
    EXPECT_EQ(unclean.status, 301);
    EXPECT_EQ(unclean.headers["location"], "/api/thing?q=1");
    Answer json = Fetch(url("/api/thing"), {"Accept: text/html, application/json"});
    EXPECT_EQ(json.headers["content-type"], "application/json");

    ::testing::internal::CaptureStdout();
    Answer boom = Fetch(url("/boom"));
    Answer half = Fetch(url("/half"));
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.body, "The action you requested could not be completed.");
    // The 200 was sent before the fault, so the status stays 200.
    EXPECT_EQ(half.status, 200);
    EXPECT_EQ(half.body, "half;The action you requested could not be completed.");
    EXPECT_THAT(printed, HasSubstr("[lorvanta] PANIC: boom before writing\n"));
    EXPECT_THAT(printed, HasSubstr("[lorvanta] PANIC: boom after writing\n"));
    // A fault ends neither server.
    EXPECT_EQ(Fetch(url("/")).status, 200);  // still serving
  }
  // The desktop API answers only requests addressed to loopback; the LAN
  // API answers any.
  EXPECT_EQ(Fetch(Desktop("/"), {"Host: rebound.example:13060"}).status, 403);
  // A loopback Host passes on the desktop server.
  EXPECT_EQ(Fetch(Desktop("/"), {"Host: localhost:13060"}).status, 200);
  // Any Host passes on the LAN server.
  EXPECT_EQ(Fetch(Lan("/"), {"Host: 192.168.88.5:1306"}).status, 200);
  // The LAN API speaks TLS only.
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(servers_.lanServerPort) + "/").status, 0);

  // Stopping through the stopper is the only way the status is ok with exit status 0.
  stopper_.Stop();
  RunResult result = Wait();
  EXPECT_TRUE(result.status.ok()) << result.status.message();
  EXPECT_EQ(result.exit_status, 0);
}

TEST_F(RunningServersTest, LanServerWithoutCertificateIsAFailureLoggedAtErrorLevel) {
  // Without a certificate the LAN Listen fails, and RunServers then stops and joins the desktop
  // server.
  Start(/*wait=*/false);  // no certificate in config/
  RunResult result = Wait();
  EXPECT_FALSE(result.status.ok());
  EXPECT_EQ(result.exit_status, kExitServersFailed);
  EXPECT_THAT(log_.str(), HasSubstr("level=error"));
  EXPECT_THAT(log_.str(), HasSubstr("The LAN API server stopped: "));
  // The port file was written before the servers started.
  EXPECT_EQ(ReadFile(root_.path + "/config/running.port"),
            std::to_string(servers_.desktopServerPort));
}

TEST_F(RunningServersTest, LanServerOnATakenPortIsAFailure) {
  ASSERT_TRUE(MakeCertificate(root_.path + "/config"));
  TakenPort taken;
  servers_ = MustSetup(config_);
  // Simulates a port taken between the probe and the LAN server's Listen.
  servers_.lanServerPort = static_cast<uint16_t>(taken.port);  // taken after the probe
  run_ =
      std::async(std::launch::async, [this] { return RunServers(servers_, config_, &stopper_); });
  RunResult result = Wait();
  EXPECT_EQ(result.exit_status, kExitServersFailed);
  EXPECT_THAT(log_.str(), HasSubstr("The LAN API server stopped: "));
}

TEST_F(RunningServersTest, DesktopServerFailureIsLoggedAndTheLanServerRunsOn) {
  ASSERT_TRUE(MakeCertificate(root_.path + "/config"));
  // The desktop server's Listen fails on its own thread while the LAN server starts normally.
  TakenPort taken("127.0.0.1");
  servers_ = MustSetup(config_);
  servers_.desktopServerPort = static_cast<uint16_t>(taken.port);
  run_ =
      std::async(std::launch::async, [this] { return RunServers(servers_, config_, &stopper_); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls the log, since the desktop failure is reported from another thread.
  while (log_.str().find("desktop API server stopped") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(log_.str(), HasSubstr("level=error"));
  EXPECT_THAT(log_.str(), HasSubstr("The desktop API server stopped: "));
  // Uses the same deadline, so both waits together stay under 10 s.
  while (Fetch(Lan("/")).status == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Fetch(Lan("/")).status, 200);
}

TEST_F(RunningServersTest, ANewClientIsAnsweredWhileAThousandHalfOpenConnectionsAreHeld) {
  ASSERT_TRUE(MakeCertificate(root_.path + "/config"));
  Start();
  for (const auto& [name, port, url] :
       {std::tuple{"desktop", servers_.desktopServerPort, Desktop("/api/thing")},
        std::tuple{"lan", servers_.lanServerPort, Lan("/api/thing")}}) {
    SCOPED_TRACE(name);
    // Held only for this iteration; the destructor closes them before the next server is tried.
    HalfOpenConnections held(port, 1000);
    ASSERT_EQ(held.size(), 1000u);
    Answer answer = Fetch(url);
    EXPECT_EQ(answer.status, 200);
    // The body names the router, which shows the request went through the right server.
    EXPECT_THAT(answer.body, HasSubstr(std::string("\"router\":\"") + name));
  }
}

// The JSON routes take at most 16 MiB, the database's document limit; more
// is refused before it is read.
TEST_F(RunningServersTest, A200MegabyteJsonBodyIsRefusedWith413) {
  ASSERT_TRUE(MakeCertificate(root_.path + "/config"));
  Start();
  for (const std::string& url : {Desktop("/api/thing"), Lan("/api/thing")}) {
    SCOPED_TRACE(url);
    FetchOptions post;
    post.headers = {"Content-Type: application/json"};
    // 200 MiB is 209715200 bytes, announced as the body length.
    post.post_size = 200ULL * 1024 * 1024;
    // A 413 can only arrive within Fetch's 5 s bound.
    EXPECT_EQ(Fetch(url, post).status, 413);
  }
}

TEST_F(RunningServersTest, AnAbsoluteFormRequestToAnotherHostIsRefusedByTheDesktopApi) {
  ASSERT_TRUE(MakeCertificate(root_.path + "/config"));
  Start();
  const std::string desktop_port = std::to_string(servers_.desktopServerPort);
  struct Case {
    std::string target;
    long desktop, lan;
  };
  // The Host header is always the desktop's loopback address, so only the host in the
  // absolute-form target decides the desktop result.
  const Case cases[] = {
      {"http://other.example/api/thing", 403, 200},
      {"http://other.example:" + desktop_port + "/api/thing", 403, 200},
      {"http://127.0.0.1:" + desktop_port + "/api/thing", 200, 200},
      {"http://localhost/api/thing", 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    FetchOptions absolute;
    // Sets Host for the desktop address in every case.
    absolute.headers = {"Host: 127.0.0.1:" + desktop_port};
    absolute.request_target = c.target;
    EXPECT_EQ(Fetch(Desktop("/"), absolute).status, c.desktop);
    EXPECT_EQ(Fetch(Lan("/"), absolute).status, c.lan);
  }
}

// A handler stuck in a call without a time-out does not hold up the
// tear-down: the servers return at once, with their status.
TEST_F(RunningServersTest, TearDownDoesNotWaitForAHandlerStillRunning) {
  ASSERT_TRUE(MakeCertificate(root_.path + "/config"));
  Start();
  auto desktop = std::async(std::launch::async, [this] { return Fetch(Desktop("/hold")); });
  auto lan = std::async(std::launch::async, [this] { return Fetch(Lan("/hold")); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until both handlers are inside the held route.
  while (gate_->entered < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(gate_->entered, 2);
  // Called while both handlers are still blocked at the gate.
  stopper_.Stop();
  RunResult result = Wait();
  EXPECT_TRUE(result.status.ok()) << result.status.message();
  EXPECT_EQ(result.exit_status, 0);
  // No further request reached the route during the tear-down.
  EXPECT_EQ(gate_->entered, 2) << "the handlers are still held";
  // The held clients' connections were closed with the servers.
  EXPECT_EQ(desktop.get().status, 0);
  EXPECT_EQ(lan.get().status, 0);
  // The release lets the blocked handler threads finish without waiting out their 30 s.
  gate_->release.set_value();
}

TEST_F(RunningServersTest, UnwritablePortFileStopsBeforeAnyServerWithStatus2) {
  // Without the config folder, the port file cannot be created.
  std::filesystem::remove_all(root_.path + "/config");
  ::testing::internal::CaptureStderr();
  Start(/*wait=*/false);
  RunResult result = Wait();
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.exit_status, kExitNoPortOrFile);
  // The error text names the port file.
  EXPECT_THAT(printed, HasSubstr("running.port"));
}

}  // namespace
}  // namespace setup
