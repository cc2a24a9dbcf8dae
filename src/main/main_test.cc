// The program as a whole: started from a temporary root folder in a network
// namespace of its own, reached over real HTTP and HTTPS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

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
