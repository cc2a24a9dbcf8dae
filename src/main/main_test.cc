// The program as a whole: started from a temporary root folder in a network
// namespace of its own, reached over real HTTP and HTTPS.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/testing/service_instance.h"
#include "net/websocket.h"

namespace {

using namespace std::chrono_literals;
using main_testing::ServiceInstance;

constexpr auto kStartTimeout = 30s;

// Holds a TCP listener on 0.0.0.0:port inside the instance's namespace.
int TakePort(ServiceInstance& service, uint16_t port) {
  int fd = -1;
  service.ns().Run([&] {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
      close(fd);
      fd = -1;
    }
  });
  return fd;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service_.ns().ok()) GTEST_FAIL() << "cannot make a network namespace (needs root)";
    auto db = service_.StartDatabase();
    ASSERT_TRUE(db.ok()) << db.message();
  }

  void StartAndWait() {
    ASSERT_TRUE(service_.Start().ok());
    auto port = service_.WaitForPortFile(kStartTimeout);
    ASSERT_TRUE(port.ok()) << port.status().message();
    port_text_ = *port;
    ASSERT_TRUE(service_.WaitForAnswer("http://127.0.0.1:" + port_text_ + "/", kStartTimeout))
        << service_.Stderr();
  }

  ServiceInstance service_;
  std::string port_text_;
};

TEST_F(ProgramTest, ServesTheWebFolderOnBothPortsBehindTheChain) {
  StartAndWait();
  EXPECT_EQ("13060", port_text_) << "the port file holds the port and no line end";
  struct stat st {};
  ASSERT_EQ(0, stat((service_.root() + "/config/running.port").c_str(), &st));
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0666 & ~mask, st.st_mode & 0777);

  const std::string desktop = "http://127.0.0.1:13060";
  ASSERT_TRUE(service_.WaitForAnswer("https://localhost:1306/", kStartTimeout))
      << service_.Stderr();
  const std::string lan = "https://localhost:1306";
  for (const std::string& base : {desktop, lan}) {
    SCOPED_TRACE(base);
    auto root = service_.Get(base + "/");
    EXPECT_EQ(200, root.status) << root.error;
    EXPECT_NE(std::string::npos, root.body.find("<html")) << "index.html answers the folder";
    EXPECT_EQ("no-cache, no-store, must-revalidate", root.Header("cache-control"));
    EXPECT_EQ("no-cache", root.Header("pragma"));
    EXPECT_EQ("0", root.Header("expires"));

    auto index = service_.Get(base + "/index.html");
    EXPECT_EQ(200, index.status);
    EXPECT_EQ("", index.Header("cache-control")) << "no-cache is for \"/\" alone";

    auto missing = service_.Get(base + "/no/such/page", {"Accept: application/json"});
    EXPECT_EQ(404, missing.status);
    EXPECT_EQ("404 page not found\n", missing.body);
    EXPECT_EQ("nosniff", missing.Header("x-content-type-options"));
  }

  // Folders under the root folder, made at start-up.
  for (const char* folder :
       {"media/temp", "export", "config", "preview/temp", "vyn", "update", "logs"}) {
    SCOPED_TRACE(folder);
    struct stat fs {};
    EXPECT_EQ(0, stat((service_.root() + "/" + folder).c_str(), &fs));
    EXPECT_TRUE(S_ISDIR(fs.st_mode));
  }

  // The six start lines, at error level, in order.
  std::string err = service_.Stderr();
  size_t at = 0;
  for (const char* line :
       {"msg=\"Version: 18.0.0.3175\"", "msg=\"Architecture: amd64\"",
        "msg=\"Current User - Team ID: 0\"", "msg=\"Current User - Camera ID: 0\"",
        "msg=\"Current User - Team GUID: \"", "msg=\"Current Mode: cloud\""}) {
    SCOPED_TRACE(line);
    size_t found = err.find(line, at);
    ASSERT_NE(std::string::npos, found) << err;
    at = found;
  }
}

TEST_F(ProgramTest, DesktopApiRefusesHostsOtherThanLoopback) {
  StartAndWait();
  struct Case {
    const char* host;
    long want;
  };
  const Case cases[] = {
      {"Host: localhost:13060", 200},  {"Host: 127.0.0.1", 200},        {"Host: [::1]:13060", 200},
      {"Host: attacker.example", 403}, {"Host: 127.0.0.1.nip.io", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(c.want, service_.Get("http://127.0.0.1:13060/", {c.host}).status);
  }
}

TEST_F(ProgramTest, TakenDesktopPortsMoveToTheNextFree) {
  int a = TakePort(service_, 13060);
  int b = TakePort(service_, 13070);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  StartAndWait();
  EXPECT_EQ("13080", port_text_);
  close(a);
  close(b);
}

TEST_F(ProgramTest, NoFreeDesktopPortExitsWithStatus2) {
  std::vector<int> held;
  for (uint16_t p : {13060, 13070, 13080, 13090, 13100}) held.push_back(TakePort(service_, p));
  ASSERT_TRUE(service_.Start().ok());
  EXPECT_EQ(std::optional<int>(2), service_.WaitForExit(kStartTimeout)) << service_.Stderr();
  for (int fd : held) close(fd);
}

TEST_F(ProgramTest, MissingLanCertificateTearsDownAndExitsWithStatus1) {
  service_.RemoveCertificate();
  ASSERT_TRUE(service_.Start().ok());
  EXPECT_EQ(std::optional<int>(1), service_.WaitForExit(kStartTimeout)) << service_.Stderr();
  auto port = service_.WaitForPortFile(1s);
  EXPECT_TRUE(port.ok()) << "the port file is written before the servers start";
  EXPECT_NE(std::string::npos, service_.Stderr().find("level=error")) << service_.Stderr();
}

}  // namespace

namespace {

// The stored host GUID and revision number, read from the program's database.
struct StoredIdentity {
  std::string host_guid;
  int64_t revision = -1;
};

StoredIdentity ReadIdentity(ServiceInstance& service) {
  StoredIdentity out;
  auto setting = service.FindDocument("app_settings", R"({"name":"hostGuid"})");
  if (setting.ok()) {
    auto doc = nlohmann::json::parse(*setting, nullptr, false);
    if (doc.is_object() && doc["value"].is_string()) out.host_guid = doc["value"];
  }
  auto counter = service.FindDocument("revisions", R"({"id":1})");
  if (counter.ok()) {
    auto doc = nlohmann::json::parse(*counter, nullptr, false);
    if (doc.is_object() && doc["number"].is_number()) out.revision = doc["number"];
  }
  return out;
}

TEST_F(ProgramTest, RestartsAgainstTheSameDatabase) {
  // The second start finds its host identity, revision and migrations stored.
  StartAndWait();
  // The clock stores its number on its first tick.
  StoredIdentity first = ReadIdentity(service_);
  for (int i = 0; i < 200 && first.revision < 0; ++i) {
    std::this_thread::sleep_for(50ms);
    first = ReadIdentity(service_);
  }
  EXPECT_FALSE(first.host_guid.empty());
  EXPECT_GE(first.revision, 0);
  service_.Kill();
  std::remove((service_.root() + "/config/running.port").c_str());
  StartAndWait();
  EXPECT_EQ("13060", port_text_);
  const StoredIdentity second = ReadIdentity(service_);
  EXPECT_EQ(first.host_guid, second.host_guid) << "the host identity is kept";
  EXPECT_GE(second.revision, first.revision) << "the revision clock goes on from its stored number";
  EXPECT_EQ(std::string::npos, service_.Stderr().find("Error setting host guid"))
      << service_.Stderr();
  EXPECT_EQ(std::string::npos, service_.Stderr().find("Migrations halted")) << service_.Stderr();
}

// How often `part` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// With no database server answering, the program says once where it waits
// for one and goes on waiting (running, no port file); once the server
// answers, it starts. A start with the server answering says nothing of it.
TEST_F(ProgramTest, SaysOnceThatItWaitsForTheDatabase) {
  const std::string waiting = "Waiting for the database server at localhost:27017";
  const std::string port_file = service_.root() + "/config/running.port";
  service_.StopDatabase();
  ASSERT_TRUE(service_.Start().ok());
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (Occurrences(service_.Stderr(), waiting) == 0 && service_.running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(1u, Occurrences(service_.Stderr(), waiting)) << service_.Stderr();
  EXPECT_TRUE(service_.running()) << service_.Stderr();
  EXPECT_NE(0, access(port_file.c_str(), F_OK)) << "no port file before the database answers";

  auto db = service_.StartDatabase();
  ASSERT_TRUE(db.ok()) << db.message();
  auto port = service_.WaitForPortFile(kStartTimeout);
  ASSERT_TRUE(port.ok()) << port.status().message();
  EXPECT_EQ(1u, Occurrences(service_.Stderr(), waiting)) << service_.Stderr();

  service_.Kill();
  std::remove(port_file.c_str());
  StartAndWait();
  EXPECT_EQ(0u, Occurrences(service_.Stderr(), waiting)) << service_.Stderr();
}

TEST_F(ProgramTest, DesktopClientsReceivePushMessages) {
  StartAndWait();
  std::string frame;
  std::string error;
  service_.ns().Run([&] {
    auto ws = net::DialWebSocket("ws://127.0.0.1:13060/websocket", net::DialOptions{});
    if (!ws.ok()) {
      error = ws.status().message();
      return;
    }
    // The timed status broadcasts reach every connected client every 2 s.
    (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto message = (*ws)->ReadMessage();
    if (message.ok())
      frame = message->data;
    else
      error = message.status().message();
  });
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(0u, frame.find("{\"event\":\"")) << frame;
  EXPECT_NE(std::string::npos, frame.find("\"data\":{\"Info\":")) << frame;
}

}  // namespace

namespace {

// A client socket connected to 127.0.0.1:port inside the instance's
// namespace, every send and receive bounded by 10 s; -1 when it cannot.
int ConnectInside(ServiceInstance& service, uint16_t port) {
  int fd = -1;
  service.ns().Run([&] {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
    }
  });
  if (fd < 0) return -1;
  timeval bound{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What arrives until the peer closes (or the receive bound passes).
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The namespace's TCP sockets, as /proc/PID/net/tcp and tcp6 list them.
struct TcpSocket {
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  int state = 0;  // 0x0A: listening
  uint64_t unread = 0;
  unsigned long inode = 0;
};

std::vector<TcpSocket> TcpSockets(pid_t pid) {
  std::vector<TcpSocket> out;
  auto port_of = [](const std::string& address) {
    return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
  };
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (fields.fail()) continue;
      TcpSocket s;
      s.local_port = port_of(local);
      s.remote_port = port_of(remote);
      s.state = std::stoi(state, nullptr, 16);
      s.unread = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
      s.inode = inode;
      out.push_back(s);
    }
  }
  return out;
}

// Breaks the program's listener on `port` as a failing socket would: a
// copy of its descriptor, taken from the process (pidfd_getfd), is shut
// down for reading, so that accepting on it fails.
bool BreakListener(pid_t pid, uint16_t port) {
  unsigned long inode = 0;
  for (const TcpSocket& s : TcpSockets(pid)) {
    if (s.local_port == port && s.state == 0x0A) inode = s.inode;
  }
  if (inode == 0) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  bool broken = false;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_error;
    if (std::filesystem::read_symlink(entry.path(), link_error).string() != wanted) continue;
    const int target = std::stoi(entry.path().filename().string());
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd >= 0) {
      broken = shutdown(fd, SHUT_RD) == 0;
      close(fd);
    }
    break;
  }
  close(pidfd);
  return broken;
}

// A number of /proc/PID/status, by its field name (0 when unknown).
long StatusNumber(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = field + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

// The process's peak resident memory, in KiB (0 when unknown).
long PeakRssKiB(pid_t pid) { return StatusNumber(pid, "VmHWM"); }

// Waits (at most 10 s) for `condition`.
template <class Condition>
bool WaitFor(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

constexpr uint16_t kDesktopPort = 13060;
constexpr uint16_t kLanPort = 1306;
constexpr uint16_t kDatabasePort = 27017;

// A desktop lookup that waits in a store call while the database is frozen.
std::string StorageLookupRequest() {
  const std::string body = R"({"storage":{"name":"held"}})";
  return "POST /storage HTTP/1.1\r\nHost: 127.0.0.1:13060\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A request held by a handler stuck in a call that has no time-out (the
// database does not answer) does not hold up the tear-down: once the LAN
// API fails, the process exits with its status, and the held client gets
// no success answer.
TEST_F(ProgramTest, TearDownDoesNotWaitForAHandlerStuckInACall) {
  StartAndWait();
  ASSERT_TRUE(service_.WaitForAnswer("https://localhost:1306/", kStartTimeout))
      << service_.Stderr();
  const std::string lookup = StorageLookupRequest();
  service_.PauseDatabase();
  const int held = ConnectInside(service_, kDesktopPort);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(SendAll(held, lookup));
  const uint16_t held_port = LocalPort(held);
  // The program has read the request, and the database holds a call it
  // does not answer.
  ASSERT_TRUE(WaitFor([&] {
    bool read = false, waiting = false;
    for (const TcpSocket& s : TcpSockets(service_.pid())) {
      if (s.local_port == kDesktopPort && s.remote_port == held_port) read = s.unread == 0;
      if (s.local_port == kDatabasePort && s.unread > 0) waiting = true;
    }
    return read && waiting;
  }));
  // Past a tick of the revision clock (1 s), whose store is then held too.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(BreakListener(service_.pid(), kLanPort));
  // Well before the 10-s bound that ends a tear-down held up.
  EXPECT_EQ(std::optional<int>(1), service_.WaitForExit(7s)) << service_.Stderr();
  // The desktop server is not waited for, and runs until the process ends:
  // its held call may fail as the store closes and be answered with that
  // failure, but never as a success, since the database never answered.
  const std::string answer = ReadToEnd(held);
  EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 2", 0) != 0) << answer;
  close(held);
  service_.ResumeDatabase();
}

// The service's threads, as /proc/PID/status counts them.
long ThreadCount(pid_t pid) { return StatusNumber(pid, "Threads"); }

// With the database frozen (SIGSTOP), 40 LAN and 100 desktop requests
// waiting in store calls that have no time-out (more than either server has
// threads of its own), every one of them is read, and what needs no store
// call is still answered at once: a web file, "/lan/reachable" outside host
// mode and the push channel's ping. Once the database goes on, the waiting
// requests are answered too.
TEST_F(ProgramTest, AFrozenDatabaseHoldsOnlyTheRequestsThatWaitForIt) {
  StartAndWait();
  ASSERT_TRUE(service_.WaitForAnswer("https://localhost:1306/", kStartTimeout))
      << service_.Stderr();
  std::unique_ptr<net::WebSocketConn> push;
  service_.ns().Run([&] {
    auto ws = net::DialWebSocket("ws://127.0.0.1:13060/websocket", net::DialOptions{});
    if (ws.ok()) push = std::move(*ws);
  });
  ASSERT_NE(nullptr, push) << "the push channel is open before the database freezes";
  std::atomic<bool> ponged{false};
  push->SetPongHandler([&](std::string_view payload) {
    if (payload == "frozen") ponged = true;
  });

  const std::string lookup = StorageLookupRequest();
  service_.PauseDatabase();
  // Store calls the frozen database holds, one per connection to it.
  const auto held_calls = [&] {
    int calls = 0;
    for (const TcpSocket& s : TcpSockets(service_.pid())) {
      if (s.local_port == kDatabasePort && s.unread > 0) ++calls;
    }
    return calls;
  };
  constexpr int kLanHeld = 40;
  std::atomic<int> lan_answered{0};
  std::vector<std::thread> lan_clients;
  // Whichever way the test ends, the database goes on and the LAN clients
  // are joined.
  struct Ending {
    ServiceInstance& service;
    std::vector<std::thread>& clients;
    ~Ending() {
      service.ResumeDatabase();
      for (std::thread& client : clients) {
        if (client.joinable()) client.join();
      }
    }
  } ending{service_, lan_clients};
  for (int i = 0; i < kLanHeld; ++i) {
    lan_clients.emplace_back([&] {
      main_testing::HttpCall call;
      call.url = "https://localhost:1306/lan/version";
      call.ca_file = service_.cert_file();
      call.timeout = 60s;
      if (service_.Call(call).status == 200) ++lan_answered;
    });
  }
  EXPECT_TRUE(WaitFor([&] { return held_calls() >= kLanHeld; }))
      << "each LAN request is in its store call; calls: " << held_calls()
      << "; threads: " << ThreadCount(service_.pid());
  constexpr int kHeld = 100;
  std::vector<int> held;
  std::vector<uint16_t> held_ports;
  for (int i = 0; i < kHeld; ++i) {
    const int fd = ConnectInside(service_, kDesktopPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, lookup));
    held.push_back(fd);
    held_ports.push_back(LocalPort(fd));
  }
  // Every request has been read, and the database holds calls it does not
  // answer.
  EXPECT_TRUE(WaitFor([&] {
    size_t read = 0;
    bool waiting = false;
    for (const TcpSocket& s : TcpSockets(service_.pid())) {
      if (s.local_port == kDesktopPort && s.unread == 0 &&
          std::find(held_ports.begin(), held_ports.end(), s.remote_port) != held_ports.end()) {
        ++read;
      }
      if (s.local_port == kDatabasePort && s.unread > 0) waiting = true;
    }
    return read == held.size() && waiting;
  })) << "every held request is read; threads: "
      << ThreadCount(service_.pid());
  std::this_thread::sleep_for(300ms);  // the handlers are in their store calls

  constexpr auto kBound = 3s;
  const struct {
    const char* url;
    int status;
  } probes[] = {{"http://127.0.0.1:13060/index.html", 200},
                {"https://localhost:1306/lan/reachable", 404}};
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.url);
    main_testing::HttpCall call;
    call.url = probe.url;
    call.ca_file = service_.cert_file();
    call.timeout = kBound;
    const auto answer = service_.Call(call);
    EXPECT_EQ(probe.status, answer.status)
        << answer.error << "; threads: " << ThreadCount(service_.pid());
  }
  ASSERT_TRUE(push->WritePing("frozen", std::chrono::steady_clock::now() + kBound).ok());
  push->SetReadDeadline(std::chrono::steady_clock::now() + kBound);
  while (!ponged && push->ReadMessage().ok()) {
  }
  EXPECT_TRUE(ponged) << "the push channel answers its ping";

  service_.ResumeDatabase();
  for (int fd : held) {
    const timeval wait{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string head;
    char buf[4096];
    ssize_t n;
    while (head.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0) {
      head.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(0u, head.find("HTTP/1.1 ")) << "a held request is answered once the store goes on";
    close(fd);
  }
  for (std::thread& client : lan_clients) client.join();
  EXPECT_EQ(kLanHeld, lan_answered.load()) << "every held LAN request is answered";
  push->Close();
}

// A JSON body past 16 MiB is refused with 413 without the program taking
// memory for it: refused from its declared length before it is read, or,
// chunked, once it passes the limit.
TEST_F(ProgramTest, A200MegabyteJsonBodyIsRefusedWith413WithMemoryFarBelowItsSize) {
  StartAndWait();
  constexpr uint64_t kBody = 200ULL * 1024 * 1024;
  struct Case {
    std::string name;
    std::string framing;
    bool chunked;
  };
  const Case cases[] = {
      {"declared", "Content-Length: " + std::to_string(kBody) + "\r\n", false},
      {"chunked", "Transfer-Encoding: chunked\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = PeakRssKiB(service_.pid());
    ASSERT_GT(before, 0);
    const int fd = ConnectInside(service_, kDesktopPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd,
                        "POST /new_storage HTTP/1.1\r\nHost: 127.0.0.1:13060\r\n"
                        "Content-Type: application/json\r\n" +
                            c.framing + "\r\n"));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const std::string piece(64 * 1024, '[');
      char size_line[32];
      snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      const std::string framed = c.chunked ? size_line + piece + "\r\n" : piece;
      for (uint64_t sent = 0; sent < kBody && !stop; sent += piece.size()) {
        if (!SendAll(fd, framed)) return;
      }
    });
    std::string head;
    char buf[4096];
    ssize_t n;
    while (head.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0) {
      head.append(buf, static_cast<size_t>(n));
    }
    stop = true;
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
    EXPECT_EQ(0u, head.find("HTTP/1.1 413 ")) << head;
    const long grown = PeakRssKiB(service_.pid()) - before;
    EXPECT_LT(grown, 48L * 1024) << "KiB taken at peak for a body of 200 MiB";
  }
}

size_t KeepBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t KeepConnectionHeader(char* data, size_t size, size_t n, void* out) {
  const std::string line(data, size * n);
  if (strncasecmp(line.c_str(), "connection:", 11) == 0) {
    std::string value = line.substr(11);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    *static_cast<std::string*>(out) = value;
  }
  return size * n;
}

// The request bodies the program spools to a file, in `folder`.
long SpooledBodies(const std::string& folder) {
  long count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().rfind("lv-body-", 0) == 0) ++count;
  }
  return count;
}

// A body announced whole and fed as a peer on the network sends it, 64 KiB
// every 50 ms, given up at 2 MiB; the spool folder is looked at as it goes.
struct Feed {
  std::string spool;
  uint64_t fed = 0;
  long most_spooled = 0;
};

size_t FeedBody(char* data, size_t size, size_t n, void* user) {
  auto* feed = static_cast<Feed*>(user);
  feed->most_spooled = std::max(feed->most_spooled, SpooledBodies(feed->spool));
  if (feed->fed >= 2u << 20) return CURL_READFUNC_ABORT;
  std::this_thread::sleep_for(50ms);
  const size_t piece = std::min<size_t>(size * n, 64 * 1024);
  memset(data, 'v', piece);
  feed->fed += piece;
  return piece;
}

struct EarlyAnswer {
  long status = 0;
  std::string body;
  std::string connection;
  uint64_t fed = 0;
  long most_spooled = 0;
  std::string error;
};

// POSTs a body of `announced` bytes (Content-Length) to `url` from inside
// the instance's namespace, for as long as the program reads it.
EarlyAnswer PostAnnounced(ServiceInstance& service, const std::string& url,
                          const std::vector<std::string>& headers, uint64_t announced,
                          const std::string& spool) {
  EarlyAnswer answer;
  Feed feed{spool};
  service.ns().Run([&] {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    list = curl_slist_append(list, "Expect:");  // the body follows the head at once
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(announced));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, FeedBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &feed);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CAINFO, service.cert_file().c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, KeepConnectionHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.connection);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    if (rc != CURLE_OK) answer.error = curl_easy_strerror(rc);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
  });
  answer.fed = feed.fed;
  answer.most_spooled = feed.most_spooled;
  return answer;
}

// A caller whom the route's session or TeamId check refuses gets its 401
// from the request's head, with the connection closed, before it has sent
// 1 MiB of the body it announced; nothing of it is spooled.
TEST_F(ProgramTest, ACallerTheRouteRefusesIsAnsweredBeforeItSendsItsBody) {
  const std::string spool = service_.root() + "/spool";
  std::filesystem::create_directories(spool);
  ASSERT_TRUE(service_.Start({{"TMPDIR", spool}}).ok());
  ASSERT_TRUE(service_.WaitForPortFile(kStartTimeout).ok());
  ASSERT_TRUE(service_.WaitForAnswer("http://127.0.0.1:13060/", kStartTimeout));
  ASSERT_TRUE(service_.WaitForAnswer("https://localhost:1306/", kStartTimeout));
  constexpr uint64_t k1GB = 1ULL << 30;
  constexpr uint64_t k10MB = 10ULL << 20;
  const std::string lan = "https://localhost:1306";
  const std::string desktop = "http://127.0.0.1:13060";
  const std::string multipart = "Content-Type: multipart/form-data; boundary=x";
  const std::string json = "Content-Type: application/json";
  const std::string refused = "You are not authorized to access this resource.\n";
  struct Case {
    std::string url;
    std::vector<std::string> headers;
    uint64_t announced;
    std::string answer;
  };
  const Case cases[] = {
      {lan + "/lan/app_update", {multipart}, k1GB, refused},
      {lan + "/lan/football_plays/p1/source_videos", {multipart}, k1GB, refused},
      // A TeamId of no team here: the check reads the mode and the profile.
      {lan + "/lan/football_events/e1/plays", {json, "TeamId: 7"}, k10MB, refused},
      {desktop + "/football_plays/p1/videos", {multipart}, k1GB, "Missing Authentication\n"},
      // A session nobody holds: the check reads the store.
      {desktop + "/football_events/e1/plays",
       {json, "X-User-Email: coach@example.com", "X-User-Token: forged"},
       k10MB,
       "Invalid Authentication\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const EarlyAnswer answer = PostAnnounced(service_, c.url, c.headers, c.announced, spool);
    EXPECT_EQ(401, answer.status) << answer.error;
    EXPECT_EQ(c.answer, answer.body);
    EXPECT_EQ("close", answer.connection);
    EXPECT_LT(answer.fed, 1u << 20) << "bytes of the body sent before the answer";
    EXPECT_EQ(0, answer.most_spooled);
  }
  EXPECT_EQ(0, SpooledBodies(spool));
}

// A page of another site, in a browser on this machine, may send the
// desktop API simple requests (a GET, a text/plain POST) without the browser
// asking first: none reaches a handler. The desktop client's forms (no
// Origin, the API's own, a loopback name on one of its ports) are served.
TEST_F(ProgramTest, PagesOfAnotherOriginReachNoDesktopRoute) {
  StartAndWait();
  const std::string desktop = "http://127.0.0.1:13060";
  struct Request {
    std::string method, path, body;
  };
  const Request requests[] = {
      {"GET", "/fakeOffline", ""},
      {"GET", "/football_events/stopUploadQueue", ""},
      {"GET", "/version", ""},
      {"POST", "/user_settings", R"({"modes":{"selected":"lanclient"},"lanHost":"203.0.113.9"})"},
      {"POST", "/sign_in", R"({"user":{"email":"coach@example.com","password":"wrong"}})"},
      {"POST", "/new_storage", R"({"storage":{"name":"planted","value":"by a page"}})"},
  };
  const std::string printed_before = service_.Stdout();
  for (const std::string origin : {"http://evil.example", "https://127.0.0.1.evil.example:13060",
                                   "http://localhost:8080", "null", "http://localhost:1306"}) {
    for (const Request& r : requests) {
      SCOPED_TRACE(origin + " " + r.method + " " + r.path);
      main_testing::HttpCall call;
      call.method = r.method;
      call.url = desktop + r.path;
      call.body = r.body;
      call.headers = {"Origin: " + origin, "Content-Type: text/plain"};
      EXPECT_EQ(403, service_.Call(call).status);
    }
  }
  EXPECT_EQ(printed_before, service_.Stdout()) << "no handler ran";
  // Nothing changed: the settings are the first start's, nothing is stored,
  // and fake offline was never switched on.
  EXPECT_EQ("{}", service_.Get(desktop + "/user_settings").body);
  main_testing::HttpCall lookup;
  lookup.method = "POST";
  lookup.url = desktop + "/storage";
  lookup.body = R"({"storage":{"name":"planted"}})";
  EXPECT_EQ(404, service_.Call(lookup).status);
  bool on = false;
  for (const std::string origin : {"", "http://127.0.0.1:13060", "http://localhost:13060",
                                   "http://[::1]:13070", "http://127.0.0.1:13100"}) {
    SCOPED_TRACE(origin);
    std::vector<std::string> headers;
    if (!origin.empty()) headers.push_back("Origin: " + origin);
    const main_testing::HttpAnswer toggled = service_.Get(desktop + "/fakeOffline", headers);
    EXPECT_EQ(200, toggled.status);
    on = !on;
    EXPECT_EQ(std::string("{\"FakeOfflineMode\":") + (on ? "true" : "false") + "}", toggled.body);
  }
}

// The guard of state-changing routes logged its refusals of a run on one
// line (once a minute at most).
void ExpectOneRefusalLine(const std::string& err) {
  const std::string refusal = "Refused a request that a page of another site sent";
  const size_t logged = err.find(refusal);
  ASSERT_NE(std::string::npos, logged) << err;
  EXPECT_EQ(std::string::npos, err.find(refusal, logged + 1)) << "one line a minute at most";
}

// Each of `calls` (a request's headers) switches fake offline once more,
// from off: nothing switched it before them.
void ExpectEachSwitchesFakeOffline(ServiceInstance& service,
                                   const std::span<const std::vector<std::string>> calls) {
  bool on = false;
  for (const std::vector<std::string>& headers : calls) {
    SCOPED_TRACE(headers.empty() ? std::string("no fetch metadata") : headers.front());
    const main_testing::HttpAnswer toggled =
        service.Get("http://127.0.0.1:13060/fakeOffline", headers);
    EXPECT_EQ(200, toggled.status);
    on = !on;
    EXPECT_EQ(std::string("{\"FakeOfflineMode\":") + (on ? "true" : "false") + "}", toggled.body);
  }
}

// A page of another site that a browser on this machine loads may point an
// image, a script or a link at a desktop route: the browser sends such a
// GET without Origin but marks it with fetch metadata, and "same-site" is
// what a page on another port of 127.0.0.1 gets. None of them starts, stops
// or switches anything. The service's own pages, the desktop client and
// curl (no fetch metadata) are served as before; so are reads of media and
// of the web folder.
TEST_F(ProgramTest, PagesOfAnotherSiteSwitchNothingWithAPlainGet) {
  StartAndWait();
  const std::string desktop = "http://127.0.0.1:13060";
  struct Request {
    std::string method, path, body;
  };
  const Request switches[] = {
      {"GET", "/fakeOffline", ""},
      {"GET", "/football_events/stopUploadQueue", ""},
      {"GET", "/football_events/e1/startUploadQueue", ""},
      {"GET", "/football_events/cancelDownloadExport", ""},
      {"GET", "/football_events/e1/download", ""},
      {"GET", "/football_events/e1/export", ""},
      {"GET", "/football_events/e1/cancelDownloadExport", ""},
      {"GET", "/football_events/e1/openExportFolder", ""},
      {"GET", "/football_events/e1/plays", ""},
      {"GET", "/football_plays/p1/processSynchronously", ""},
      // Browsers send Origin with every other method; a caller that marks
      // one as another site's and sends none is refused all the same.
      {"POST", "/user_settings", R"({"modes":{"selected":"lanclient"},"lanHost":"203.0.113.9"})"},
      {"POST", "/new_storage", R"({"storage":{"name":"planted","value":"by a page"}})"},
  };
  const std::vector<std::string> other_sites[] = {
      {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors", "Sec-Fetch-Dest: image"},
      {"Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: no-cors", "Sec-Fetch-Dest: image"},
      {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"},
  };
  const std::string printed_before = service_.Stdout();
  for (const std::vector<std::string>& marks : other_sites) {
    for (const Request& r : switches) {
      SCOPED_TRACE(marks.front() + " " + r.method + " " + r.path);
      main_testing::HttpCall call;
      call.method = r.method;
      call.url = desktop + r.path;
      call.body = r.body;
      call.headers = marks;
      call.headers.push_back("Content-Type: text/plain");
      const main_testing::HttpAnswer answer = service_.Call(call);
      EXPECT_EQ(403, answer.status);
      EXPECT_EQ("403 forbidden: the desktop API answers no page of another origin\n", answer.body);
    }
  }
  EXPECT_EQ(printed_before, service_.Stdout()) << "no handler ran";
  ExpectOneRefusalLine(service_.Stderr());
  // Nothing changed: the settings are the first start's and nothing is stored.
  EXPECT_EQ("{}", service_.Get(desktop + "/user_settings").body);
  main_testing::HttpCall lookup;
  lookup.method = "POST";
  lookup.url = desktop + "/storage";
  lookup.body = R"({"storage":{"name":"planted"}})";
  EXPECT_EQ(404, service_.Call(lookup).status);

  // Fake offline was never switched on: each call the service's own takes
  // switches it once more.
  const std::vector<std::string> own_calls[] = {
      {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: no-cors", "Sec-Fetch-Dest: image"},
      {},
      // A page of the service's own under another loopback name calls with
      // Origin (CORS mode).
      {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: cors", "Origin: http://localhost:13060"},
      {"Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: cors", "Origin: http://127.0.0.1:13070"},
  };
  ExpectEachSwitchesFakeOffline(service_, own_calls);

  // Reads of media and of the web folder answer another site's page as
  // they answer the desktop client.
  ASSERT_TRUE(service_
                  .InsertDocument("plays", R"({"guid":"pl-1","football_event_guid":"e1",)"
                                           R"("images":[{"guid":"im-1","playguid":"pl-1",)"
                                           R"("camera_id":511}]})")
                  .ok());
  // Nobody is signed in: the media tree has no team folder.
  const std::string image_file = service_.root() + "/media/pl-1/511/im-1.jpg";
  std::filesystem::create_directories(std::filesystem::path(image_file).parent_path());
  std::ofstream(image_file, std::ios::binary) << "an image's bytes";
  for (const std::string path : {"/index.html", "/download/image/im-1"}) {
    SCOPED_TRACE(path);
    const main_testing::HttpAnswer plain = service_.Get(desktop + path);
    const main_testing::HttpAnswer marked = service_.Get(desktop + path, other_sites[0]);
    EXPECT_EQ(200, plain.status) << plain.body;
    EXPECT_EQ(plain.status, marked.status);
    EXPECT_EQ(plain.body, marked.body);
  }
}

// The guarded routes that answer a GET: those a link, a redirect or a
// browser's own fetch can reach.
constexpr const char* kSwitchingGets[] = {
    "/fakeOffline",
    "/football_events/stopUploadQueue",
    "/football_events/e1/startUploadQueue",
    "/football_events/cancelDownloadExport",
    "/football_events/e1/download",
    "/football_events/e1/export",
    "/football_events/e1/cancelDownloadExport",
    "/football_events/e1/openExportFolder",
    "/football_events/e1/plays",
    "/football_plays/p1/processSynchronously",
};

// Every switching GET with each of `header_sets` is answered with the
// guard's 403, no handler runs, and the refusals are logged on one line.
void ExpectEachSwitchingGetRefused(ServiceInstance& service,
                                   const std::span<const std::vector<std::string>> header_sets) {
  const std::string printed_before = service.Stdout();
  for (const std::vector<std::string>& headers : header_sets) {
    for (const char* path : kSwitchingGets) {
      std::string trace = path;
      for (const std::string& header : headers) trace += " | " + header;
      SCOPED_TRACE(trace);
      const main_testing::HttpAnswer answer =
          service.Get(std::string("http://127.0.0.1:13060") + path, headers);
      EXPECT_EQ(403, answer.status);
      EXPECT_EQ("403 forbidden: the desktop API answers no page of another origin\n", answer.body);
    }
  }
  EXPECT_EQ(printed_before, service.Stdout()) << "no handler ran";
  ExpectOneRefusalLine(service.Stderr());
}

// What the desktop routes' own callers send: the service's page (its own
// origin, and under another loopback name with Origin) and the desktop
// client (no fetch metadata).
const std::vector<std::string> kOwnCalls[] = {
    {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: cors", "Origin: http://127.0.0.1:13060"},
    {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: cors", "Origin: http://localhost:13060"},
    {},
};

// A page of any origin may list a desktop route in its speculation rules:
// the browser itself then fetches it, with no click, as if its address
// were typed ("none") but saying that it is a prefetch or a prerender.
// None of them switches anything; the service's own callers still do.
TEST_F(ProgramTest, PrefetchesAndPrerendersSwitchNothing) {
  StartAndWait();
  // The headers a browser sends for a page's speculation rules, and those
  // of older prefetches.
  const std::vector<std::string> typed = {"Sec-Fetch-Site: none", "Sec-Fetch-Mode: navigate",
                                          "Sec-Fetch-Dest: document"};
  const auto with = [&](std::vector<std::string> purpose, std::vector<std::string> marks) {
    marks.insert(marks.end(), purpose.begin(), purpose.end());
    marks.push_back("Referer: http://127.0.0.1:8000/rules.html");
    return marks;
  };
  const std::vector<std::string> speculative[] = {
      with({"Sec-Purpose: prefetch"}, typed),
      with({"Sec-Purpose: prefetch;prerender"}, typed),
      with({"Sec-Purpose: prefetch;anonymous-client-ip"}, typed),
      with({"Sec-Purpose: prefetch"}, {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: navigate"}),
      with({"Purpose: prefetch"}, typed),
      with({"Purpose: prefetch"}, {}),
      with({"X-Moz: prefetch"}, {}),
  };
  ExpectEachSwitchingGetRefused(service_, speculative);
  // Fake offline was never switched on: each own call switches it once.
  ExpectEachSwitchesFakeOffline(service_, kOwnCalls);
}

// A navigation the browser starts on its own is marked "none" whatever
// led to it: a typed address, a bookmark, a link that a mail or chat
// program opens, a reload, or a redirect that such a navigation followed
// from a server anywhere. No header tells these apart, and no caller of
// the switching routes navigates a browser to them: none switches
// anything, with or without the user activation mark.
TEST_F(ProgramTest, NavigationsTheBrowserStartsOnItsOwnSwitchNothing) {
  StartAndWait();
  const std::vector<std::string> started_by_the_browser[] = {
      {"Sec-Fetch-Site: none", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document",
       "Sec-Fetch-User: ?1", "Upgrade-Insecure-Requests: 1"},
      {"Sec-Fetch-Site: none", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document",
       "Upgrade-Insecure-Requests: 1"},
      {"Sec-Fetch-Site: none"},
  };
  ExpectEachSwitchingGetRefused(service_, started_by_the_browser);
  ExpectEachSwitchesFakeOffline(service_, kOwnCalls);
}

}  // namespace
