/*
 * Exercises WebSocket upgrades and dials end to end against a real server on a loopback port, over
 * plain HTTP and over TLS. It covers echo, origin and key checks, subprotocol choice, read limits
 * and deadlines, prompt teardown, asynchronous reads and writes, descriptor inheritance by started
 * programs, concurrent upgrades, and the bound on held connections. The WebSocketTest fixture
 * starts a TestServer whose handler upgrades each request and either echoes on the conn or hands
 * it to the test through accepted_, while failed upgrades post their status to refusals_. Dial,
 * Pair and SilentPeer build the client side. Tests that need other server options start servers of
 * their own.
 */
#include "net/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "concurrency/channel.h"
#include "concurrency/mutex.h"
#include "concurrency/testing/waits.h"
#include "logging/log.h"
#include "net/server.h"
#include "net/testing/test_client.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An absolute deadline on the steady clock, so wall-clock changes do not move it.
Deadline In(milliseconds d) { return Clock::now() + d; }

// The socket descriptors of this process with `port` at either end, as
// /proc names them ("socket:[inode]").
std::vector<std::string> SocketsOnPort(uint16_t port) {
  std::vector<std::string> found;
  // Each entry of /proc/self/fd is one open descriptor of this process, named by its number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    std::error_code ec;
    const std::string link = std::filesystem::read_symlink(entry.path(), ec).string();
    // rfind at position 0 is a prefix test: only "socket:[inode]" links pass. An entry that fails
    // readlink (for example one already closed) is skipped.
    if (ec || link.rfind("socket:", 0) != 0) continue;
    // Non-IP families such as Unix sockets give -1, which no uint16_t port equals.
    auto port_of = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    // A listener has a local address but no peer, so getpeername fails and only its local port
    // counts. The served end matches by its local port and the dialled end by its peer's port.
    const bool bound = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0;
    const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0;
    if ((bound && port_of(local) == port) || (connected && port_of(peer) == port)) {
      found.push_back(link);
    }
  }
  return found;
}

// What a program started now holds open: `ls` lists its own descriptors.
std::string DescriptorsOfAStartedProgram() {
  std::string listed;
  // popen runs a shell whose ls lists its own /proc/self/fd, the child's descriptors. Any socket
  // it inherited shows up with the same "socket:[inode]" text that SocketsOnPort collects, and the
  // pipe popen reads through shows up as "pipe:".
  FILE* out = ::popen("ls -l /proc/self/fd", "r");
  if (out == nullptr) return listed;
  char buf[4096];
  // Reads until fread returns 0 at EOF, appending each chunk.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) listed.append(buf, n);
  ::pclose(out);
  return listed;
}

// A server whose handler upgrades every request and hands the connection to
// the test (or echoes on it), over plain HTTP or TLS.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test gets a fresh certificate folder; an empty PEM means openssl failed, and the test
    // stops at once.
    cert_ = testing::MakeTestCert();
    ASSERT_FALSE(cert_.cert_pem.empty()) << "openssl could not make a certificate";
  }
  void TearDown() override {
    // The server goes first so that no handler still uses the certificate files when the folder is
    // removed.
    server_.reset();
    std::filesystem::remove_all(cert_.dir);
  }

  // Replaces any earlier server_, which stops it. The handler copies `echo` and `upgrade` and
  // reaches the channels through `this`.
  void Start(bool tls, bool echo, UpgradeOptions upgrade = {}) {
    tls_ = tls;
    ServerOptions options;
    options.tls = tls;
    options.cert_file = cert_.cert_file;
    options.key_file = cert_.key_file;
    // A failed upgrade has already answered the client. The handler posts the status with TrySend,
    // so a full channel (capacity 4) drops it instead of blocking the handler.
    server_ =
        testing::TestServer::Start(options, [this, echo, upgrade](ResponseWriter& w, Request& r) {
          auto conn = w.UpgradeWebSocket(r, upgrade);
          if (!conn.ok()) {
            refusals_.TrySend(conn.status());
            return;
          }
          if (!echo) {
            // The conn outlives the handler. Send waits while 4 conns are still untaken.
            accepted_.Send(std::move(conn).value());
            return;
          }
          // Echoes until a read fails (close frame, broken socket) or a write misses its 5 s
          // deadline; returning then destroys the conn.
          while (true) {
            auto message = (*conn)->ReadMessage();
            if (!message.ok()) return;
            if (!(*conn)->WriteMessage(*message, In(milliseconds(5000))).ok()) return;
          }
        });
    ASSERT_NE(server_, nullptr);
  }

  std::string Url(const std::string& path = "/websocket") {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server_->port()) +
           path;
  }

  apperrors::Result<std::unique_ptr<WebSocketConn>> Dial(Headers headers = {}) {
    DialOptions options;
    options.headers = std::move(headers);
    // Pins the fixture's own certificate, since the system store does not trust it.
    options.pinned_certificate_pem = cert_.cert_pem;
    options.handshake_timeout = milliseconds(5000);
    return DialWebSocket(Url(), options);
  }

  // Dials and returns both ends.
  std::pair<std::unique_ptr<WebSocketConn>, std::unique_ptr<WebSocketConn>> Pair() {
    // The client dials first, and the handler's conn is then taken from accepted_ within 5 s.
    // EXPECT is used because the function returns a value, and the empty pair it returns on
    // failure makes callers' null checks fail.
    auto client = Dial();
    EXPECT_TRUE(client.ok()) << client.status().message();
    auto server = accepted_.ReceiveFor(std::chrono::seconds(5));
    EXPECT_TRUE(server.has_value());
    if (!client.ok() || !server) return {};
    return {std::move(client).value(), std::move(*server)};
  }

  // Upgrades over a raw socket and hands back that socket with the server's
  // end: a peer that neither reads nor answers anything from then on.
  // `extra_headers` are added to the upgrade request.
  std::pair<std::unique_ptr<testing::TestConn>, std::unique_ptr<WebSocketConn>> SilentPeer(
      const std::string& extra_headers = "", testing::TestResponse* answer = nullptr) {
    // A raw socket that speaks the upgrade by hand and then stays silent, neither reading nor
    // answering frames.
    auto peer = testing::TestConn::Connect(server_->port(), tls_);
    EXPECT_NE(peer, nullptr);
    if (peer == nullptr) return {};
    // The key line is fixed and valid. `extra_headers` must end in CRLF and go before the blank
    // line that ends the head.
    const std::string request =
        "GET /websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n" +
        extra_headers + "\r\n";
    EXPECT_TRUE(peer->Send(request));
    // head=true because a 101 answer carries no body to read.
    auto response = peer->ReadResponse(/*head=*/true);
    EXPECT_TRUE(response.has_value());
    if (!response) return {};
    EXPECT_EQ(101, response->status);
    // The whole response, headers included, is copied for callers that check the answer.
    if (answer != nullptr) *answer = *response;
    auto server = accepted_.ReceiveFor(std::chrono::seconds(5));
    EXPECT_TRUE(server.has_value());
    if (!server) return {};
    return {std::move(peer), std::move(*server)};
  }

  testing::TestCert cert_;
  bool tls_ = false;
  std::unique_ptr<testing::TestServer> server_;
  // Capacity 4: at most that many upgraded conns or refusals wait untaken.
  concurrency::Channel<std::unique_ptr<WebSocketConn>> accepted_{4};
  concurrency::Channel<apperrors::Status> refusals_{4};
};

TEST_F(WebSocketTest, EchoOverPlainAndTls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    // Each pass starts a new server; the one from the previous pass was reset at the end of its
    // loop.
    Start(tls, /*echo=*/true);
    auto conn = Dial();
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    EXPECT_EQ(0u, (*conn)->remote_address().rfind("127.0.0.1:", 0));
    // A short text, a binary message whose NUL bytes count toward its length, and a 200000-byte
    // text larger than any default buffer.
    const WebSocketMessage messages[] = {
        {true, "hello"}, {false, std::string("\0\1\2", 3)}, {true, std::string(200000, 'x')}};
    for (const auto& m : messages) {
      ASSERT_TRUE((*conn)->WriteMessage(m, In(milliseconds(5000))).ok());
      auto echoed = (*conn)->ReadMessage();
      ASSERT_TRUE(echoed.ok()) << echoed.status().message();
      EXPECT_EQ(m.text, echoed->text);
      EXPECT_EQ(m.data, echoed->data);
    }
    // Ends with an orderly close with code 1000 before the server is dropped.
    EXPECT_TRUE((*conn)->WriteClose(1000, "bye", In(milliseconds(5000))).ok());
    server_.reset();
  }
}

// A program the service starts (an opener, a probe script) holds none of
// its sockets: not the listener, whose port it would keep taken after the
// service ends, nor a served or a dialled connection.
TEST_F(WebSocketTest, AStartedProgramHoldsNoSocketOfTheServerOrOfADial) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    // No echo: the handler hands the served end to the test, so it stays open while descriptors
    // are counted.
    Start(tls, /*echo=*/false);
    {
      // The inner block closes both ends before server_.reset.
      auto [client, served] = Pair();
      ASSERT_NE(client, nullptr);
      ASSERT_NE(served, nullptr);
      // The listener, the served end and the dialled end.
      const std::vector<std::string> sockets = SocketsOnPort(server_->port());
      ASSERT_EQ(3u, sockets.size());
      const std::string listed = DescriptorsOfAStartedProgram();
      // "pipe:" proves the listing came from the child, through popen's pipe.
      ASSERT_NE(std::string::npos, listed.find("pipe:")) << "ls listed nothing: " << listed;
      for (const std::string& socket : sockets) {
        // A socket's link names its inode, so a match means the child holds that very socket.
        EXPECT_EQ(std::string::npos, listed.find(socket)) << socket << " in\n" << listed;
      }
    }
    server_.reset();
  }
}

TEST_F(WebSocketTest, OriginCheck) {
  Start(false, /*echo=*/true);
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string origin;
    bool accepted;
  };
  const Case cases[] = {
      {"", true},
      {"http://127.0.0.1:" + port, true},
      {"http://127.0.0.1", false},
      {"http://evil.example:" + port, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    Headers headers;
    if (!c.origin.empty()) headers.Set("Origin", c.origin);
    auto conn = Dial(headers);
    EXPECT_EQ(c.accepted, conn.ok());
    if (!c.accepted) {
      // The dial's error carries the 403 status the server answered with.
      EXPECT_NE(std::string::npos, conn.status().message().find("403")) << conn.status().message();
      auto refusal = refusals_.ReceiveFor(std::chrono::seconds(5));
      ASSERT_TRUE(refusal.has_value());
      // The handler, not just the client, learns why: kPermissionDenied.
      EXPECT_TRUE(refusal->Is(apperrors::Code::kPermissionDenied));
    }
  }
}

// A Sec-WebSocket-Key must be the base64 form of 16 bytes: 22 characters
// of the base64 alphabet and "==". Anything else is answered 400, and the
// handler is told so.
TEST_F(WebSocketTest, AKeyThatIsNotBase64Of16BytesIsAnswered400) {
  Start(false, /*echo=*/true);
  struct Case {
    const char* name;
    std::string key_header;  // the whole header line; "" for none
    bool accepted;
  };
  // Builds the whole header line, CRLF included; "none" below leaves the header out.
  const auto key = [](const std::string& value) { return "Sec-WebSocket-Key: " + value + "\r\n"; };
  const Case cases[] = {
      {"the sample nonce", key("dGhlIHNhbXBsZSBub25jZQ=="), true},
      {"16 zero bytes", key("AAAAAAAAAAAAAAAAAAAAAA=="), true},
      {"16 bytes 0xff", key("/////////////////////w=="), true},
      {"plus and slash", key("+/+/+/+/+/+/+/+/+/+/+w=="), true},
      {"pad bits not zero", key("dGhlIHNhbXBsZSBub25jZR=="), true},
      {"three letters", key("abc"), false},
      {"a blank", key(" "), false},
      {"empty", key(""), false},
      {"none", "", false},
      {"not of the alphabet", key("!!!!!!!!!!!!!!!!!!!!!!=="), false},
      {"24 letters: 18 bytes", key(std::string(24, 'a')), false},
      {"28 characters", key("dGhlIHNhbXBsZSBub25jZQ==AAAA"), false},
      {"one padding character", key("dGhlIHNhbXBsZSBub25jZQA="), false},
      {"no padding", key("dGhlIHNhbXBsZSBub25jZQ"), false},
      {"15 bytes", key("dGhlIHNhbXBsZSBub25j"), false},
      {"padding inside", key("dGhlIHNhbXBsZSBub25j==QQ"), false},
      {"URL-safe alphabet", key("-_-_-_-_-_-_-_-_-_-_-w=="), false},
      {"a blank inside", key("dGhlIHNhbXBs ZSBub25jZQ=="), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = testing::TestConn::Connect(server_->port());
    ASSERT_NE(peer, nullptr);
    // Each case uses a new connection; the key line goes between Connection and
    // Sec-WebSocket-Version.
    ASSERT_TRUE(
        peer->Send("GET /websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\n" +
                   c.key_header + "Sec-WebSocket-Version: 13\r\n\r\n"));
    // A 101 has no body, but a 400 answer has one that must be read as part of the response.
    auto answer = peer->ReadResponse(/*head=*/c.accepted);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(c.accepted ? 101 : 400, answer->status);
    if (!c.accepted) {
      auto refusal = refusals_.ReceiveFor(std::chrono::seconds(5));
      // A refused key reaches the handler as kInvalidArgument.
      EXPECT_TRUE(refusal.has_value() && refusal->Is(apperrors::Code::kInvalidArgument))
          << (refusal ? refusal->message() : "the handler was told nothing");
    }
  }
}

// The rule the desktop API applies to its upgrades and its HTTP routes alike.
TEST(OriginAllowedTest, OwnHostOrALoopbackNameOnAListedPort) {
  const int ports[] = {13060, 13070};
  struct Case {
    std::string host;    // the request's Host
    std::string origin;  // "" for none
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1:13070", "", true},
      {"127.0.0.1:13070", "http://127.0.0.1:13070", true},
      {"127.0.0.1:13070", "HTTP://127.0.0.1:13070/page", true},
      {"127.0.0.1:13070", "http://localhost:13060", true},
      {"127.0.0.1:13070", "http://LOCALHOST:13070", true},
      {"localhost:13070", "http://[::1]:13060", true},
      {"localhost:13070", "ws://127.0.0.1:13060", true},
      {"127.0.0.1:13070", "http://localhost:13080", false},
      {"127.0.0.1:13070", "http://localhost", false},
      {"127.0.0.1:13070", "http://evil.example:13060", false},
      {"127.0.0.1:13070", "http://127.0.0.1.evil.example:13060", false},
      {"127.0.0.1:13070", "http://localhost:13060.evil.example", false},
      {"127.0.0.1:13070", "null", false},
      {"127.0.0.1:13070", "file://", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin);
    Request r;
    r.host = c.host;
    if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
    EXPECT_EQ(c.accepted, OriginAllowed(r, ports));
    if (c.origin.find(c.host) == std::string::npos && !c.origin.empty()) {
      EXPECT_FALSE(SameOriginOrNone(r));
    }
  }
  // A present but empty Origin is refused, unlike a missing one.
  Request empty_origin;
  empty_origin.host = "127.0.0.1:13060";
  empty_origin.headers.Set("Origin", "");
  EXPECT_FALSE(OriginAllowed(empty_origin, ports));
}

TEST_F(WebSocketTest, CustomOriginCheckAndPlainRequestRefused) {
  UpgradeOptions upgrade;
  upgrade.check_origin = [](const Request& r) { return r.headers.Get("Origin") == "app://x"; };
  Start(false, /*echo=*/true, upgrade);
  Headers headers;
  headers.Set("Origin", "app://x");
  EXPECT_TRUE(Dial(headers).ok());
  EXPECT_FALSE(Dial().ok());
  // A plain GET without Upgrade headers is answered 400 by UpgradeWebSocket.
  auto plain = testing::Fetch(server_->port(), testing::GetRequest("/websocket"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(400, plain->status);
}

TEST_F(WebSocketTest, ReaderAndWriterOnTwoThreadsAtOnce) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Start(tls, /*echo=*/false);
    auto [client, server] = Pair();
    ASSERT_TRUE(client && server);
    constexpr int kMessages = 3000;
    // Each side writes kMessages while it reads the other side's.
    auto run_side = [&](WebSocketConn& conn, std::string tag) {
      // The writer runs on its own thread, while the reader is the calling thread. The writer
      // returns how many messages it wrote before the first failure.
      auto writer = std::async(std::launch::async, [&conn, tag] {
        for (int i = 0; i < kMessages; ++i) {
          if (!conn.WriteMessage({true, tag + std::to_string(i)}, In(milliseconds(10000))).ok())
            return i;
          // A ping every 100 messages comes from the writing thread while the other thread reads,
          // so WritePing and WriteMessage share the write path under load.
          if (i % 100 == 0 && !conn.WritePing("p", In(milliseconds(10000))).ok()) return i;
        }
        return kMessages;
      });
      // Each message must be the peer's tag followed by the next index, so a lost, reordered or
      // duplicated message stops the count.
      int read = 0;
      for (; read < kMessages; ++read) {
        auto m = conn.ReadMessage();
        if (!m.ok() || m->data != (tag == "c" ? "s" : "c") + std::to_string(read)) break;
      }
      return std::make_pair(writer.get(), read);
    };
    // The server's side runs on another thread through a raw pointer; `server` stays owned here
    // until after get().
    auto server_side =
        std::async(std::launch::async, [&, s = server.get()] { return run_side(*s, "s"); });
    const auto client_result = run_side(*client, "c");
    const auto server_result = server_side.get();
    // Each pair is (messages written, messages read in order); anything short of 3000 names the
    // side that failed.
    EXPECT_EQ(std::make_pair(kMessages, kMessages), client_result);
    EXPECT_EQ(std::make_pair(kMessages, kMessages), server_result);
    // Both conns go before the server, and all of them before the next pass starts a new one.
    client.reset();
    server.reset();
    server_.reset();
  }
}

TEST_F(WebSocketTest, ReadLimitFailsTheReadAndClosesWith1009) {
  Start(false, /*echo=*/false);
  auto [client, server] = Pair();
  ASSERT_TRUE(client && server);
  // 100 bytes, so the 1000-byte message below exceeds the limit.
  server->SetReadLimit(100);
  // ReadMessage blocks, so it runs on its own thread while the client writes.
  auto server_read =
      std::async(std::launch::async, [&, s = server.get()] { return s->ReadMessage(); });
  ASSERT_TRUE(client->WriteMessage({true, std::string(1000, 'x')}, In(milliseconds(5000))).ok());
  // The client's read sees the server's close frame, and the status carries its code, 1009.
  auto client_read = client->ReadMessage();
  ASSERT_EQ(std::future_status::ready, server_read.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(server_read.get().ok());
  ASSERT_FALSE(client_read.ok());
  EXPECT_NE(std::string::npos, client_read.status().message().find("1009"))
      << client_read.status().message();
}

TEST_F(WebSocketTest, ReadDeadlineFailsThePendingRead) {
  Start(false, /*echo=*/false);
  auto [client, server] = Pair();
  ASSERT_TRUE(client && server);
  // Nothing is ever sent, so the read can only end when the 200 ms deadline passes.
  server->SetReadDeadline(In(milliseconds(200)));
  auto read = std::async(std::launch::async, [&, s = server.get()] { return s->ReadMessage(); });
  ASSERT_EQ(std::future_status::ready, read.wait_for(std::chrono::seconds(5)));
  auto result = read.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.status().Is(apperrors::Code::kDeadlineExceeded));
}

TEST_F(WebSocketTest, PongHandlerMovesThePendingReadDeadline) {
  Start(false, /*echo=*/false);
  auto [client, server] = Pair();
  ASSERT_TRUE(client && server);
  // The client reads, so that it answers pings.
  auto client_read =
      std::async(std::launch::async, [&, c = client.get()] { return c->ReadMessage(); });
  // Counts only pongs with the "keep" payload, but every pong moves the deadline.
  std::atomic<int> pongs{0};
  // Runs on the reading thread during the pending ReadMessage and pushes its deadline 400 ms on,
  // so a read that started with an earlier deadline obeys the new one.
  server->SetPongHandler([&, s = server.get()](std::string_view payload) {
    if (payload == "keep") ++pongs;
    s->SetReadDeadline(In(milliseconds(400)));
  });
  server->SetReadDeadline(In(milliseconds(400)));
  auto read = std::async(std::launch::async, [&, s = server.get()] { return s->ReadMessage(); });
  // Pings for longer than the first deadline, then a message.
  const auto until = Clock::now() + milliseconds(1200);
  // About 12 pings, 100 ms apart, over 1200 ms: three times the first deadline. Without the
  // handler's extension the read would fail long before "late" arrives.
  while (Clock::now() < until) {
    ASSERT_TRUE(server->WritePing("keep", In(milliseconds(1000))).ok());
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(client->WriteMessage({true, "late"}, In(milliseconds(1000))).ok());
  ASSERT_EQ(std::future_status::ready, read.wait_for(std::chrono::seconds(5)));
  auto result = read.get();
  ASSERT_TRUE(result.ok()) << result.status().message();
  EXPECT_EQ("late", result->data);
  // At least 5 of the roughly 12 pongs must have come back.
  EXPECT_GE(pongs.load(), 5);
  // Close ends the client's pending read; the wait lets the thread finish before the locals it
  // uses go.
  client->Close();
  ASSERT_EQ(std::future_status::ready, client_read.wait_for(std::chrono::seconds(5)));
}

TEST_F(WebSocketTest, CloseUnblocksPendingCallsAndEndsThePeer) {
  Start(true, /*echo=*/false);
  auto [client, server] = Pair();
  ASSERT_TRUE(client && server);
  auto read = std::async(std::launch::async, [&, s = server.get()] { return s->ReadMessage(); });
  auto peer_read =
      std::async(std::launch::async, [&, c = client.get()] { return c->ReadMessage(); });
  // Gives both reads time to be waiting before Close.
  std::this_thread::sleep_for(milliseconds(50));
  server->Close();
  ASSERT_EQ(std::future_status::ready, read.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(read.get().ok());
  // After Close, writes fail too.
  EXPECT_FALSE(server->WriteMessage({true, "x"}, In(milliseconds(1000))).ok());
  // Closing the server's socket ends the peer's read as well.
  ASSERT_EQ(std::future_status::ready, peer_read.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(peer_read.get().ok());
  // Destroying a conn with a read pending on its peer ends that read.
  auto [client2, server2] = Pair();
  ASSERT_TRUE(client2 && server2);
  auto read2 = std::async(std::launch::async, [&, c = client2.get()] { return c->ReadMessage(); });
  // Destroying the conn closes it as Close does, which ends the read pending on its peer.
  server2.reset();
  ASSERT_EQ(std::future_status::ready, read2.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(read2.get().ok());
}

TEST_F(WebSocketTest, WriteDeadlineFailsAndClosesWhenThePeerDoesNotRead) {
  Start(false, /*echo=*/false);
  auto [client, server] = Pair();
  ASSERT_TRUE(client && server);
  // The client never reads: the socket buffers fill and a write stalls.
  const std::string chunk(1 << 20, 'x');
  // 1 MiB binary chunks, up to 200, until one misses its 300 ms deadline once the kernel buffers
  // are full.
  apperrors::Status status;
  for (int i = 0; i < 200 && status.ok(); ++i) {
    status = server->WriteMessage({false, chunk}, In(milliseconds(300)));
  }
  EXPECT_TRUE(status.Is(apperrors::Code::kDeadlineExceeded)) << status.message();
  // A missed write deadline leaves the conn closed, so the next write fails.
  EXPECT_FALSE(server->WriteMessage({true, "x"}, In(milliseconds(300))).ok());
}

// A peer that never answers the close frame (nor reads) must not hold the
// server's end for the close handshake's own timer: closing and destroying it
// end at once, and a WriteClose ends by its deadline.
TEST_F(WebSocketTest, TeardownIsPromptWhenThePeerNeverAnswersTheClose) {
  struct Case {
    std::string name;
    bool read_pending;    // a ReadMessage waits while the close is sent
    bool close_deadline;  // WriteClose has a deadline; else Close() ends it
  };
  const Case cases[] = {
      {"close handshake overlapping a pending read", true, true},
      {"close handshake alone", false, true},
      {"close handshake without deadline ended by Close", true, false},
      {"close handshake without deadline, no read, ended by Close", false, false},
  };
  // Every step must end within 5 s, far below the 30 s the close handshake's timer would otherwise
  // take.
  const auto kBound = std::chrono::seconds(5);  // far below the handshake timer's 30 s
  for (bool tls : {false, true}) {
    Start(tls, /*echo=*/false);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls ? "tls: " : "plain: ") + c.name);
      auto [peer, server] = SilentPeer();
      ASSERT_TRUE(peer && server);
      const auto start = Clock::now();
      std::future<apperrors::Result<WebSocketMessage>> read;
      if (c.read_pending) {
        // A read that waits while the close frame goes out; 50 ms lets it start.
        read = std::async(std::launch::async, [s = server.get()] { return s->ReadMessage(); });
        std::this_thread::sleep_for(milliseconds(50));
      }
      // Deadline{} means none, so only Close can end that WriteClose.
      const Deadline deadline = c.close_deadline ? In(milliseconds(200)) : Deadline{};
      auto close = std::async(std::launch::async, [s = server.get(), deadline] {
        return s->WriteClose(1000, "bye", deadline);
      });
      // Close must end a WriteClose that has no deadline, from another thread, after 200 ms.
      if (!c.close_deadline) {
        std::this_thread::sleep_for(milliseconds(200));
        server->Close();
      }
      ASSERT_EQ(std::future_status::ready, close.wait_for(kBound));
      // The peer never answers the close frame, so WriteClose fails in every case.
      EXPECT_FALSE(close.get().ok());
      // Close comes here in every case, including after the deadline ran out or Close was already
      // called above.
      server->Close();
      if (c.read_pending) {
        ASSERT_EQ(std::future_status::ready, read.wait_for(kBound));
        EXPECT_FALSE(read.get().ok());
      }
      server.reset();
      // The whole case, destruction included, stays under the bound.
      EXPECT_LT(Clock::now() - start, kBound);
      // The silent peer sees the server's end close its socket.
      EXPECT_TRUE(peer->WaitClosed());
    }
    server_.reset();
  }
}

TEST_F(WebSocketTest, SubprotocolIsTheServersFirstChoiceThatTheClientOffers) {
  struct Case {
    std::vector<std::string> supported;
    std::string offered;  // header lines sent with the upgrade
    std::string chosen;   // "" for no Sec-WebSocket-Protocol in the answer
  };
  const std::vector<std::string> binary_base64 = {"binary", "base64"};
  // The server's order decides: "base64, binary" yields "binary". Values from two header lines,
  // with spaces around them, still match "base64". "Binary" matches nothing, because the match is
  // exact. An empty supported list never names one.
  const Case cases[] = {
      {binary_base64, "Sec-WebSocket-Protocol: base64, binary\r\n", "binary"},
      {binary_base64, "Sec-WebSocket-Protocol: base64\r\n", "base64"},
      {binary_base64, "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Protocol:  base64 \r\n",
       "base64"},
      {binary_base64, "Sec-WebSocket-Protocol: chat, Binary\r\n", ""},
      {binary_base64, "", ""},
      {{}, "Sec-WebSocket-Protocol: binary\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    UpgradeOptions upgrade;
    upgrade.subprotocols = c.supported;
    // Subprotocols are upgrade options, so each case starts its own server.
    Start(false, /*echo=*/false, upgrade);
    testing::TestResponse answer;
    auto [peer, server] = SilentPeer(c.offered, &answer);
    ASSERT_TRUE(peer && server);
    EXPECT_EQ(c.chosen, answer.headers.Get("Sec-WebSocket-Protocol"));
    // The answer carries at most one Sec-WebSocket-Protocol value.
    EXPECT_EQ(c.chosen.empty() ? 0u : 1u, answer.headers.Values("Sec-WebSocket-Protocol").size());
  }
}

// Buffer hints bound buffers, not messages: larger ones still pass whole.
TEST_F(WebSocketTest, SmallBufferHintsDoNotLimitMessages) {
  UpgradeOptions upgrade;
  upgrade.read_buffer_size = 1024;
  upgrade.write_buffer_size = 1024;
  Start(false, /*echo=*/true, upgrade);
  auto conn = Dial();
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  // Sizes fall below, at and just over the 1024-byte hints, up to far past them, then back to
  // small. Even sizes are sent as text and odd sizes as binary.
  for (size_t size : {10u, 1024u, 1025u, 32768u, 300000u, 20u}) {
    SCOPED_TRACE(size);
    const WebSocketMessage m{size % 2 == 0, std::string(size, 'y')};
    ASSERT_TRUE((*conn)->WriteMessage(m, In(milliseconds(5000))).ok());
    auto echoed = (*conn)->ReadMessage();
    ASSERT_TRUE(echoed.ok()) << echoed.status().message();
    EXPECT_EQ(m.text, echoed->text);
    EXPECT_EQ(m.data, echoed->data);
  }
}

TEST_F(WebSocketTest, DialWithPinnedCertificate) {
  Start(true, /*echo=*/true);
  // A second self-signed certificate with another common name; its PEM differs from the server's,
  // so pinning it must fail the dial.
  const auto other = testing::MakeTestCert("127.0.0.1");
  struct Case {
    std::string name;
    std::string pinned;
    bool ok;
  };
  // Without a pin the system store decides, and it does not know the self-signed certificate.
  const Case cases[] = {
      {"the server's certificate", cert_.cert_pem, true},
      {"another certificate", other.cert_pem, false},
      {"no pin: the system store does not know it", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialOptions options;
    options.pinned_certificate_pem = c.pinned;
    options.handshake_timeout = milliseconds(5000);
    auto conn = DialWebSocket(Url(), options);
    EXPECT_EQ(c.ok, conn.ok()) << conn.status().message();
    if (conn.ok()) {
      ASSERT_TRUE((*conn)->WriteMessage({true, "pinned"}, In(milliseconds(5000))).ok());
      auto echoed = (*conn)->ReadMessage();
      ASSERT_TRUE(echoed.ok());
      EXPECT_EQ("pinned", echoed->data);
    }
  }
  // The fixture removes only its own folder; this one is removed here.
  std::filesystem::remove_all(other.dir);
}

// Asynchronous use: the server's end is read, written and pinged without a
// task of the test's own waiting on it.
TEST_F(WebSocketTest, AsynchronousUseReadsWritesPingsAndClosesAfterTheWrites) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Start(tls, /*echo=*/false);
    auto [client, server] = Pair();
    ASSERT_TRUE(client && server);
    concurrency::Channel<std::string> got(16);
    concurrency::Channel<apperrors::Status> ended(1);
    std::atomic<int> pongs{0};
    // Runs on the conn's loop, so it only counts.
    server->SetPongHandler([&](std::string_view) { ++pongs; });
    // Pings every 20 ms, each with 5 s to be written.
    server->PingEvery(milliseconds(20), milliseconds(5000));
    // Each message goes into a 16-slot channel. on_end posts the reason into a 1-slot channel,
    // enough because it is called once.
    server->ReadAsync([&](WebSocketMessage m) { got.Send(std::move(m.data)); },
                      [&](apperrors::Status why) { ended.Send(std::move(why)); });
    // Each message must arrive before the next is sent, which checks that reading continues after
    // each callback.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(
          client->WriteMessage({true, "m" + std::to_string(i)}, In(milliseconds(5000))).ok());
      EXPECT_EQ(std::optional<std::string>("m" + std::to_string(i)),
                got.ReceiveFor(std::chrono::seconds(5)));
    }
    // The client reads (and so answers the pings) until the close frame.
    auto reading = std::async(std::launch::async, [c = client.get()] {
      // Collects messages until the read fails, and returns them with the failure's message, which
      // should name the close code.
      std::vector<std::string> texts;
      while (true) {
        auto m = c->ReadMessage();
        if (!m.ok()) return std::make_pair(texts, m.status().message());
        texts.push_back(m->data);
      }
    });
    // Three fit easily under max_queued 8.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(WebSocketConn::Queued::kYes,
                server->WriteAsync({true, "a" + std::to_string(i)}, 8, milliseconds(5000)));
    }
    // The client's reading answers pings, so pongs should keep arriving; 5 s bounds the wait for
    // three.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (pongs < 3 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_GE(pongs.load(), 3);
    // The three queued messages go out before the close frame, which the client sees as a failed
    // read naming 1000.
    server->CloseAfterWrites(1000, milliseconds(5000));
    ASSERT_EQ(std::future_status::ready, reading.wait_for(std::chrono::seconds(5)));
    auto [texts, why] = reading.get();
    EXPECT_EQ((std::vector<std::string>{"a0", "a1", "a2"}), texts);
    EXPECT_NE(std::string::npos, why.find("1000")) << why;
    auto end = ended.ReceiveFor(std::chrono::seconds(5));
    ASSERT_TRUE(end.has_value());
    // on_end reports a failure status even after an orderly close.
    EXPECT_FALSE(end->ok());
    // Once closed, WriteAsync refuses at once.
    EXPECT_EQ(WebSocketConn::Queued::kClosed,
              server->WriteAsync({true, "late"}, 8, milliseconds(5000)));
    client.reset();
    server.reset();
    server_.reset();
  }
}

// A peer that does not read: the queue fills (the writer learns at once),
// then the write that does not finish in time ends the conn.
TEST_F(WebSocketTest, AsynchronousWritesToAPeerThatDoesNotReadFillTheQueueThenTimeOut) {
  Start(false, /*echo=*/false);
  auto [peer, server] = SilentPeer();
  ASSERT_TRUE(peer && server);
  concurrency::Channel<apperrors::Status> ended(1);
  // Messages are ignored; ReadAsync is what arranges for on_end.
  server->ReadAsync([](WebSocketMessage) {},
                    [&](apperrors::Status why) { ended.Send(std::move(why)); });
  const std::string chunk(1 << 20, 'x');
  WebSocketConn::Queued queued = WebSocketConn::Queued::kYes;
  for (int i = 0; i < 200 && queued == WebSocketConn::Queued::kYes; ++i) {
    // 1 MiB chunks with at most 4 queued: kFull comes as soon as the silent peer stops draining,
    // and the loop ends there.
    queued = server->WriteAsync({false, chunk}, 4, milliseconds(300));
  }
  EXPECT_EQ(WebSocketConn::Queued::kFull, queued);
  // The socket's buffers may still take what was queued (their size is the
  // kernel's); more is offered as the queue drains until a write stalls.
  std::optional<apperrors::Status> end;
  // Checks for the end every 50 ms and offers another chunk whenever the queue has room, until one
  // write misses its 300 ms timeout.
  for (int i = 0; i < 200 && !end; ++i) {
    end = ended.ReceiveFor(milliseconds(50));
    if (!end) (void)server->WriteAsync({false, chunk}, 4, milliseconds(300));
  }
  // A final wait if the loop ran out without the end arriving.
  if (!end) end = ended.ReceiveFor(std::chrono::seconds(5));
  ASSERT_TRUE(end.has_value());
  // The overdue write is what ended the conn.
  EXPECT_TRUE(end->Is(apperrors::Code::kDeadlineExceeded)) << end->message();
  EXPECT_TRUE(peer->WaitClosed());
}

// The server's shutdown closes its WebSockets, which ends their reading.
TEST_F(WebSocketTest, ServerShutdownEndsAsynchronousReading) {
  Start(true, /*echo=*/false);
  auto [client, server] = Pair();
  ASSERT_TRUE(client && server);
  concurrency::Channel<apperrors::Status> ended(1);
  server->ReadAsync([](WebSocketMessage) {},
                    [&](apperrors::Status why) { ended.Send(std::move(why)); });
  // The server's shutdown closes the upgraded conn, which calls on_end with a failure and ends the
  // client's reading.
  server_.reset();
  auto end = ended.ReceiveFor(std::chrono::seconds(5));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->ok());
  EXPECT_FALSE(client->ReadMessage().ok());
}

// Many clients upgrading at the same moment (desktop clients reconnecting
// together) each get their handshake and are served, however few threads
// the server has: a handler waiting for its connection's handshake must
// never wait for a thread that another upgraded connection has taken. The
// handler holds the connection as the push hub does (reading until it
// closes), on its own thread or asynchronously, and answers the close.
TEST(ConcurrentUpgradeTest, EveryClientIsAnsweredAndEchoed) {
  struct Case {
    const char* name;
    bool tls;
    bool async;
    size_t workers;  // 0: the default pools
    size_t standby;
  };
  const Case cases[] = {
      {"plain, held on the handler's thread", false, false, 0, 0},
      {"plain, read asynchronously", false, true, 0, 0},
      {"plain, one worker and one standby thread", false, false, 1, 1},
      {"plain, two workers, asynchronously", false, true, 2, 1},
      {"tls, held on the handler's thread", true, false, 0, 0},
      {"tls, two workers, asynchronously", true, true, 2, 1},
  };
  // 200 clients, far more than the one or two worker threads in some cases.
  constexpr int kClients = 200;
  const testing::TestCert cert = testing::MakeTestCert();
  ASSERT_FALSE(cert.cert_pem.empty()) << "openssl could not make a certificate";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The asynchronously read conns, kept until their reading has ended.
    concurrency::Mutex held_mu;
    // The handler returns right after ReadAsync, so these shared pointers keep the async conns
    // alive until the server stops.
    std::vector<std::shared_ptr<WebSocketConn>> held;
    concurrency::testing::Counter ended;
    ServerOptions options;
    options.tls = c.tls;
    options.cert_file = cert.cert_file;
    options.key_file = cert.key_file;
    options.worker_threads = c.workers;
    options.standby_threads = c.standby;
    auto server = testing::TestServer::Start(options, [&](ResponseWriter& w, Request& r) {
      auto upgraded = w.UpgradeWebSocket(r, {});
      if (!upgraded.ok()) return;
      // The synchronous case holds the handler's thread and echoes until a read or a 10 s write
      // fails.
      if (!c.async) {
        while (true) {
          auto message = (*upgraded)->ReadMessage();
          if (!message.ok()) return;
          if (!(*upgraded)->WriteMessage(*message, In(milliseconds(10000))).ok()) return;
        }
      }
      std::shared_ptr<WebSocketConn> conn = std::move(upgraded).value();
      // The message callback holds only a weak pointer, so the conn does not own itself; a message
      // arriving after the conn is gone is dropped.
      std::weak_ptr<WebSocketConn> weak = conn;
      // Each echo is queued behind earlier ones with up to 8 waiting, and the result is not
      // checked. on_end only counts, to show that each reading ended.
      conn->ReadAsync(
          [weak](WebSocketMessage message) {
            if (auto conn = weak.lock())
              conn->WriteAsync(std::move(message), 8, milliseconds(10000));
          },
          [&ended](apperrors::Status) { ended.Add(); });
      // Handlers run on many threads at once, so `held` is guarded.
      concurrency::MutexLock lock(held_mu);
      held.push_back(std::move(conn));
    });
    ASSERT_NE(server, nullptr);
    const std::string url = std::string(c.tls ? "wss" : "ws") +
                            "://127.0.0.1:" + std::to_string(server->port()) + "/websocket";
    // Every client thread waits here, so that all 200 dial at the same moment.
    std::latch go(kClients);
    std::atomic<int> echoed{0};
    concurrency::Mutex failures_mu;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        // Records the client and why it failed; the report shows the count and the first one.
        auto fail = [&](const std::string& why) {
          concurrency::MutexLock lock(failures_mu);
          failures.push_back(std::to_string(i) + ": " + why);
        };
        DialOptions dial;
        dial.pinned_certificate_pem = cert.cert_pem;
        dial.handshake_timeout = milliseconds(10000);
        go.arrive_and_wait();
        auto conn = DialWebSocket(url, dial);
        if (!conn.ok()) return fail(conn.status().message());
        const std::string text = "client " + std::to_string(i);
        apperrors::Status wrote = (*conn)->WriteMessage({true, text}, In(milliseconds(10000)));
        if (!wrote.ok()) return fail(wrote.message());
        (*conn)->SetReadDeadline(In(milliseconds(10000)));
        // The read deadline set just before bounds the wait for the echo.
        auto echo = (*conn)->ReadMessage();
        if (!echo.ok()) return fail(echo.status().message());
        if (echo->data != text) return fail("echoed " + echo->data);
        // Ends once the server has answered the closing handshake.
        wrote = (*conn)->WriteClose(1000, "bye", In(milliseconds(10000)));
        if (!wrote.ok()) return fail("close: " + wrote.message());
        ++echoed;
      });
    }
    // Each client ends by its own deadlines, so the joins are bounded.
    for (std::thread& t : clients) t.join();
    {
      concurrency::MutexLock lock(failures_mu);
      EXPECT_EQ(kClients, echoed.load())
          << failures.size()
          << " failed, the first: " << (failures.empty() ? "" : failures.front());
    }
    // Stopping the server closes the async conns. Each held conn must then report its end before
    // the list is cleared.
    server.reset();
    if (c.async) {
      size_t count = 0;
      {
        concurrency::MutexLock lock(held_mu);
        count = held.size();
      }
      // The count is taken under the lock, and ended must reach at least that many.
      EXPECT_TRUE(ended.AwaitAtLeast(static_cast<int>(count)));
      concurrency::MutexLock lock(held_mu);
      held.clear();
    }
  }
  std::filesystem::remove_all(cert.dir);
}

// Runs `fn` once: at Now, or as it goes out of scope.
class OnExit {
 public:
  // Runs `fn` at most once, whether through Now or the destructor.
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnExit() { Now(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  // fn_ is set to null after the move because a moved-from std::function's state is unspecified.
  // Without that, the destructor after a Now could call it twice.
  void Now() {
    std::function<void()> fn = std::move(fn_);
    fn_ = nullptr;
    if (fn) fn();
  }

 private:
  std::function<void()> fn_;
};

// The same fixed upgrade request that SilentPeer sends, without extra headers.
constexpr char kUpgradeRequest[] =
    "GET /websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

// A raw upgrade request on a new connection, and the head of its answer.
std::pair<std::unique_ptr<testing::TestConn>, std::optional<testing::TestResponse>> RawUpgrade(
    uint16_t port, bool tls) {
  // Returns an empty pair when connect or send fails; the head is nullopt when no answer could be
  // read.
  auto peer = testing::TestConn::Connect(port, tls);
  if (peer == nullptr) return {};
  if (!peer->Send(kUpgradeRequest)) return {};
  auto head = peer->ReadResponse(/*head=*/true);
  return {std::move(peer), std::move(head)};
}

// The WebSockets a server holds at once are bounded: an upgrade past the
// bound is answered 503 with a sentence that says so, and closed, while
// the server's other requests are answered; once some close, their places
// are taken again. The handler holds its conn as the room hub does (on its
// own thread, reading until the peer goes) or as the push hub does
// (asynchronously, on no thread).
TEST(WebSocketBoundTest, UpgradesPastTheBoundAreAnswered503UntilSomeClose) {
  // Every server has a default bound of at least 256; this test sets its own.
  EXPECT_GE(ServerOptions{}.max_websockets, 256u) << "the bound every server has by default";
  struct Case {
    const char* name;
    bool tls;
    bool async;
  };
  const Case cases[] = {
      {"plain, held on the handler's thread", false, false},
      {"tls, held on the handler's thread", true, false},
      {"plain, read asynchronously", false, true},
  };
  // 4 places and 3 upgrades past them.
  constexpr size_t kBound = 4;
  constexpr size_t kExtra = 3;
  const testing::TestCert cert = testing::MakeTestCert();
  // The certificate folder goes however the test ends, an ASSERT included.
  OnExit remove_cert([&cert] { std::filesystem::remove_all(cert.dir); });
  ASSERT_FALSE(cert.cert_pem.empty()) << "openssl could not make a certificate";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the handlers touch outlives the case: an upgraded handler may
    // still be on its way out after the client saw its 101.
    struct Handled {
      concurrency::Mutex mu;
      // Async conns, held until their own on_end removes them.
      std::vector<std::shared_ptr<WebSocketConn>> held GUARDED_BY(mu);
      concurrency::testing::Counter refused;
      concurrency::testing::Counter kept;
    };
    // The handler shares ownership, so a handler still running after the case is over touches live
    // state.
    auto handled = std::make_shared<Handled>();
    ServerOptions options;
    options.tls = c.tls;
    options.cert_file = cert.cert_file;
    options.key_file = cert.key_file;
    options.max_websockets = kBound;
    auto server = testing::TestServer::Start(
        options, [handled, async = c.async](ResponseWriter& w, Request& r) {
          // /plain is answered normally, to show that other requests are served while upgrades are
          // refused.
          if (r.path == "/plain") {
            w.Write("served");
            return;
          }
          auto upgraded = w.UpgradeWebSocket(r, {});
          if (!upgraded.ok()) {
            // A refused upgrade reaches the handler as kUnavailable.
            EXPECT_TRUE(upgraded.status().Is(apperrors::Code::kUnavailable))
                << upgraded.status().message();
            handled->refused.Add();
            return;
          }
          if (!async) {
            // Holds the handler's thread and its place until the peer goes.
            while ((*upgraded)->ReadMessage().ok()) {
            }
            return;
          }
          std::shared_ptr<WebSocketConn> conn = std::move(upgraded).value();
          std::weak_ptr<WebSocketConn> weak = conn;
          // Weak, so an on_end after the case is over finds nothing and returns.
          std::weak_ptr<Handled> owner = handled;
          conn->ReadAsync([](WebSocketMessage) {},
                          [owner, weak](apperrors::Status) {
                            // The owner lets the ended conn go.
                            std::shared_ptr<Handled> still = owner.lock();
                            if (!still) return;
                            std::shared_ptr<WebSocketConn> ended = weak.lock();
                            // Removing the ended conn from held drops the list's reference to it.
                            // If weak.lock() found nothing, nothing matches.
                            concurrency::MutexLock lock(still->mu);
                            std::erase(still->held, ended);
                          });
          {
            concurrency::MutexLock lock(handled->mu);
            handled->held.push_back(std::move(conn));
          }
          // Counts conns handed to held, checked once all upgrades are made.
          handled->kept.Add();
        });
    ASSERT_NE(server, nullptr);
    std::ostringstream log;
    // Captures the log to count the refusal lines at the end.
    logging::SetOutputForTesting(&log);
    // Restores the log's output however the case ends.
    OnExit restore([] { logging::SetOutputForTesting(nullptr); });

    std::vector<std::unique_ptr<testing::TestConn>> open;
    // The first kBound upgrades take every place.
    for (size_t i = 0; i < kBound; ++i) {
      auto [peer, answer] = RawUpgrade(server->port(), c.tls);
      ASSERT_TRUE(answer.has_value()) << i;
      ASSERT_EQ(101, answer->status) << i;
      open.push_back(std::move(peer));
    }
    for (size_t i = 0; i < kExtra; ++i) {
      auto peer = testing::TestConn::Connect(server->port(), c.tls);
      ASSERT_NE(peer, nullptr);
      ASSERT_TRUE(peer->Send(kUpgradeRequest));
      // The full response is read, because a 503 has a body.
      auto answer = peer->ReadResponse();
      ASSERT_TRUE(answer.has_value()) << i;
      EXPECT_EQ(503, answer->status) << i;
      EXPECT_EQ("text/plain; charset=utf-8", answer->headers.Get("Content-Type"));
      // The body names the bound, 4.
      EXPECT_EQ("The server holds as many WebSocket connections as it can (4); try again later.\n",
                answer->body);
      EXPECT_TRUE(peer->WaitClosed()) << "a refused upgrade's connection closes";
    }
    // Each of the 3 refusals reached the handler.
    EXPECT_TRUE(handled->refused.AwaitAtLeast(static_cast<int>(kExtra)));
    // Plain requests are answered meanwhile.
    auto plain = testing::Fetch(server->port(), testing::GetRequest("/plain"), c.tls);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(200, plain->status);
    EXPECT_EQ("served", plain->body);

    // Two close: two places come free (once the server has seen them go),
    // and the one after those is refused again.
    open.resize(kBound - 2);
    // Dropping the last two TestConns closes their sockets. The server frees their places only
    // once it sees them go, so 503s until then are counted and retried every 10 ms, up to
    // kWaitBound.
    size_t taken = 0;
    int refusals_while_freeing = 0;
    const auto give_up = Clock::now() + concurrency::testing::kWaitBound;
    while (taken < 2 && Clock::now() < give_up) {
      auto [peer, answer] = RawUpgrade(server->port(), c.tls);
      ASSERT_TRUE(answer.has_value());
      if (answer->status == 101) {
        ++taken;
        open.push_back(std::move(peer));
        continue;
      }
      ASSERT_EQ(503, answer->status);
      ++refusals_while_freeing;
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(2u, taken) << refusals_while_freeing << " refused meanwhile";
    // With the freed places taken again, the next upgrade is past the bound.
    auto [peer, answer] = RawUpgrade(server->port(), c.tls);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(503, answer->status);
    // Every refusal so far reached the handler: 3 extra, those met while freeing, and this one.
    EXPECT_TRUE(
        handled->refused.AwaitAtLeast(static_cast<int>(kExtra) + refusals_while_freeing + 1));
    if (c.async) {
      // 4 first upgrades plus the 2 that took freed places.
      EXPECT_TRUE(handled->kept.AwaitAtLeast(static_cast<int>(kBound) + 2))
          << "every upgraded handler has handed its conn over";
    }

    // Peers go first, then the server, and the log's output is restored before it is read.
    open.clear();
    server.reset();
    restore.Now();
    // Every refusal came within a minute of the first: one line says so.
    const std::string lines = log.str();
    // Counts every occurrence of the refusal line; all the refusals together must give exactly
    // one.
    size_t logged = 0;
    for (size_t at = lines.find("WebSocket upgrade from"); at != std::string::npos;
         at = lines.find("WebSocket upgrade from", at + 1)) {
      ++logged;
    }
    EXPECT_EQ(1u, logged) << lines;
    // The held conns go outside the lock: the last one's end stops the
    // server's loop, which may be running an end callback that takes it.
    std::vector<std::shared_ptr<WebSocketConn>> last;
    {
      // The list is swapped out under the lock and cleared outside it, as the comment above
      // explains.
      concurrency::MutexLock lock(handled->mu);
      last.swap(handled->held);
    }
    last.clear();
  }
}

TEST(DialWebSocketTest, FailsClearly) {
  // A listener that never answers: the handshake deadline applies.
  auto silent = Server::Listen(ServerOptions{}, [](ResponseWriter&, Request&) {});
  ASSERT_TRUE(silent.ok());
  struct Case {
    std::string url;
    std::string message_part;
  };
  // A wrong scheme, an empty host, and a listener that never answers, with a 300 ms handshake
  // timeout. Each failure's message must name its cause.
  const Case cases[] = {
      {"http://127.0.0.1:1/", "scheme"},
      {"ws://:80/", "host"},
      {"ws://127.0.0.1:" + std::to_string((*silent)->port()) + "/", "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    DialOptions options;
    options.handshake_timeout = milliseconds(300);
    const auto start = Clock::now();
    auto conn = DialWebSocket(c.url, options);
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(std::string::npos, conn.status().message().find(c.message_part))
        << conn.status().message();
    // Even the silent listener's case ends well within 5 s, bounded by the handshake timeout.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace net
