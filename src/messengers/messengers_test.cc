/*
 * Tests the messengers over real loopback sockets. FakeLanHost plays the remote event socket
 * behind TLS. DesktopRoute runs a fresh messenger for each request, as the desktop route would,
 * and reports each ConnectResult. The test itself dials DesktopRoute as the desktop client, so
 * frames travel from the desktop through the relay to FakeLanHost and back. Each test can then
 * check both what the remote side saw and what Connect returned. Every wait is bounded by kBound,
 * so a hung relay fails a test instead of blocking it. TestServer and RunningHandlers keep each
 * fake alive until the handlers that touch its members have returned.
 */
#include "messengers/messengers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/escape.h"
#include "api/testing/fake_peer.h"
#include "concurrency/channel.h"
#include "concurrency/mutex.h"
#include "net/server.h"
#include "orbisk/orbisk.h"

namespace messengers {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

// The bound on each single wait in these tests, not on a whole test.
constexpr milliseconds kBound{5000};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The handlers under way on a test server. Once stopped it lets no handler
// start, so that the wait for the running ones is the last.
class RunningHandlers {
 public:
  bool Begin() EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    // Refused once stopped: the server's handler then returns without serving.
    if (stopped_) return false;
    ++running_;
    return true;
  }
  void End() EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    --running_;
    // Wakes StopAndWait so it checks the count again.
    cv_.SignalAll();
  }
  // Stops, then waits (bounded) until no handler runs.
  bool StopAndWait() EXCLUDES(mu_) {
    const auto deadline = Clock::now() + kHandlerBound;
    concurrency::MutexLock lock(mu_);
    stopped_ = true;
    while (running_ > 0) {
      // A wait that reports false while handlers still run gives up; otherwise the count is
      // checked again.
      if (!cv_.WaitUntil(mu_, deadline) && running_ > 0) return false;
    }
    return true;
  }

 private:
  // Past the relay's own limits and net's close-handshake time-out.
  static constexpr std::chrono::seconds kHandlerBound{45};

  concurrency::Mutex mu_;
  concurrency::CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  int running_ GUARDED_BY(mu_) = 0;
};

// A real server on loopback running `handler`; TLS with the given
// certificate when `cert` is set. It goes only once its handlers have
// returned: the server itself does not wait for them, and they use the
// members of the fakes that own it.
class TestServer {
 public:
  TestServer(net::Handler handler, const std::string& cert = "", const std::string& key = "") {
    net::ServerOptions options;
    // An empty cert leaves TLS off.
    if (!cert.empty()) {
      options.tls = true;
      options.cert_file = api::testing::TestDataPath(cert);
      options.key_file = api::testing::TestDataPath(key);
    }
    // The lambda takes its own copy of running_, so the counter stays alive while a handler
    // outlives the TestServer.
    auto server = net::Server::Listen(options, [running = running_, handler = std::move(handler)](
                                                   net::ResponseWriter& w, net::Request& r) {
      // Once StopAndWait has begun, a late request runs no handler at all.
      if (!running->Begin()) return;
      handler(w, r);
      running->End();
    });
    EXPECT_TRUE(server.ok()) << server.status().message();
    server_ = std::move(server).value();
    serving_ = std::thread([this] { server_->Serve().IgnoreError(); });
  }
  ~TestServer() {
    // The order matters: serving stops and the serve thread is joined first, then the handlers are
    // awaited; waiting first could block on handlers whose sockets are still open.
    server_->Shutdown();  // closes the sockets the handlers wait on
    serving_.join();
    EXPECT_TRUE(running_->StopAndWait()) << "a handler still runs";
  }
  uint16_t port() const { return server_->port(); }

 private:
  // Shared with the server's handler, which may outlive this.
  const std::shared_ptr<RunningHandlers> running_ = std::make_shared<RunningHandlers>();
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

// The LAN host's event socket: records the TeamId header, the path and every
// frame, and echoes each frame with its own type. With `silent` it reads
// nothing, so it answers no ping.
class FakeLanHost {
 public:
  // A greeting_bytes above zero makes the host first send that many bytes as one text frame, which
  // is how the tests produce a remote frame that is too large.
  explicit FakeLanHost(bool silent = false, const char* cert = "lan_cert.pem",
                       const char* key = "lan_key.pem", size_t greeting_bytes = 0)
      : silent_(silent),
        greeting_bytes_(greeting_bytes),
        server_([this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); }, cert, key) {}

  // Unblocks a silent host's handler before server_'s destructor waits for it.
  ~FakeLanHost() { release_.Close(); }

  std::string Url() const {
    return "wss://127.0.0.1:" + std::to_string(server_.port()) + "/lan/ws/events";
  }
  std::optional<net::WebSocketMessage> NextFrame() { return frames_.ReceiveFor(kBound); }
  std::optional<std::string> NextPath() { return paths_.ReceiveFor(kBound); }
  // The request target exactly as it arrived.
  std::optional<std::string> NextTarget() { return targets_.ReceiveFor(kBound); }
  // Waits until the host's side of the socket has ended.
  bool WaitEnded() { return ended_.ReceiveFor(kBound).has_value(); }

 private:
  void Serve(net::ResponseWriter& w, net::Request& r) {
    // The path and TeamId go into one record, checked as for example "/lan/ws/events/event-1
    // TeamId=12".
    paths_.TrySend(r.path + " TeamId=" + r.headers.Get("TeamId"));
    targets_.TrySend(r.target);
    auto conn = w.UpgradeWebSocket(r, {});
    if (!conn.ok()) return;
    if (greeting_bytes_ > 0) {
      conn.value()
          ->WriteMessage({true, std::string(greeting_bytes_, 'g')}, Clock::now() + kBound)
          .IgnoreError();
    }
    if (silent_) {
      (void)release_.ReceiveFor(kBound);  // reads nothing until the test ends
    } else {
      for (;;) {
        auto message = conn.value()->ReadMessage();
        if (!message.ok()) break;
        frames_.TrySend(message.value());
        // Echoes the message object as it was read, so its text flag comes back unchanged.
        if (!conn.value()->WriteMessage(message.value(), Clock::now() + kBound).ok()) break;
      }
    }
    conn.value()->Close();
    ended_.TrySend(true);
  }

  const bool silent_;
  const size_t greeting_bytes_;
  concurrency::Channel<net::WebSocketMessage> frames_{64};
  concurrency::Channel<std::string> paths_{16};
  concurrency::Channel<std::string> targets_{16};
  concurrency::Channel<bool> ended_{16};
  concurrency::Channel<bool> release_{0};
  TestServer server_;
};

// The desktop API's test route "/ws/events/{eventGuid}": builds a messenger
// with `make` and reports what Connect returned.
class DesktopRoute {
 public:
  explicit DesktopRoute(std::function<std::unique_ptr<Messenger>()> make)
      : make_(std::move(make)), server_([this](net::ResponseWriter& w, net::Request& r) {
          // Takes the room as whatever follows "/ws/events/" in r.path; for "/ws/events/event-1"
          // the room is "event-1".
          const std::string room = r.path.substr(std::string("/ws/events/").size());
          ConnectResult result = make_()->Connect(room, w, r);
          // Acts like a caller that answers whatever the messenger left unanswered: a failed dial
          // gets a 500 with the error text, while a failed upgrade that already answered is left
          // alone.
          if (!result.connected && !w.committed()) net::Error(w, result.error.message(), 500);
          // Recorded only after Connect returns, so for a relay the result arrives once the relay
          // has ended.
          results_.TrySend(std::move(result));
        }) {}

  std::string Url(const std::string& room) const {
    return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/ws/events/" + room;
  }
  std::optional<ConnectResult> NextResult() { return results_.ReceiveFor(kBound); }

 private:
  std::function<std::unique_ptr<Messenger>()> make_;
  concurrency::Channel<ConnectResult> results_{16};
  TestServer server_;
};

// Every relay built here sends TeamId 12 and pins the test certificate, which is read again each
// time the factory runs.
std::function<std::unique_ptr<Messenger>()> Relay(const std::string& url, ProxyTimings timings = {},
                                                  const char* pinned = "lan_cert.pem") {
  return [url, timings, pinned] {
    auto messenger = std::make_unique<ProxyMessenger>(timings);
    ProxyMessengerConfig config;
    config.url = url;
    config.header.Set("TeamId", "12");
    config.pinned_certificate_pem = ReadText(api::testing::TestDataPath(pinned));
    messenger->SetConfig(std::move(config));
    return messenger;
  };
}

std::unique_ptr<net::WebSocketConn> Dial(const std::string& url) {
  auto conn = net::DialWebSocket(url, {});
  EXPECT_TRUE(conn.ok()) << conn.status().message();
  // Returning nullptr on failure lets callers stop with ASSERT_NE.
  return conn.ok() ? std::move(conn).value() : nullptr;
}

std::optional<net::WebSocketMessage> Next(net::WebSocketConn& conn) {
  // Without this deadline, a relay that never answers would hang the test; a closed socket also
  // gives nullopt.
  conn.SetReadDeadline(Clock::now() + kBound);
  auto message = conn.ReadMessage();
  if (!message.ok()) return std::nullopt;
  return std::move(message).value();
}

TEST(ProxyMessengerTest, RelaysFramesBothWaysKeepingTheirType) {
  FakeLanHost host;
  DesktopRoute route(Relay(host.Url()));
  auto desktop = Dial(route.Url("event-1"));
  ASSERT_NE(desktop, nullptr);
  // The room is appended to the host URL's path, and the configured header reaches the host.
  EXPECT_EQ(host.NextPath(), "/lan/ws/events/event-1 TeamId=12");

  // One text frame and one binary frame; the binary one holds a NUL byte to show that data is not
  // cut there.
  for (const net::WebSocketMessage& sent :
       {net::WebSocketMessage{true, "hello"},
        net::WebSocketMessage{false, std::string("\0\1\2", 3)}}) {
    SCOPED_TRACE(sent.text ? "text" : "binary");
    ASSERT_TRUE(desktop->WriteMessage(sent, Clock::now() + kBound).ok());
    auto at_host = host.NextFrame();
    ASSERT_TRUE(at_host.has_value());
    EXPECT_EQ(at_host->text, sent.text);
    EXPECT_EQ(at_host->data, sent.data);
    auto back = Next(*desktop);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->text, sent.text);
    EXPECT_EQ(back->data, sent.data);
  }

  // The desktop client closes: the relay closes the host's side and ends.
  desktop->Close();
  // Closing the desktop socket makes the local reader fail; its CloseConnections closes the host
  // side, so the host's handler ends.
  EXPECT_TRUE(host.WaitEnded());
  auto result = route.NextResult();
  ASSERT_TRUE(result.has_value());
  // connected is true because the relay was set up and then ended, not because anything is still
  // open.
  EXPECT_TRUE(result->connected);
  EXPECT_TRUE(result->error.ok());
}

TEST(ProxyMessengerTest, ReachesTheRoomOfTheLanHostsHub) {
  orbisk::Orbisk hub;
  hub.Start();
  TestServer lan_api(
      [&](net::ResponseWriter& w, net::Request& r) {
        // Stands in for the LAN host's API: the room is whatever follows "/lan/ws/events/".
        hub.RegisterClient(r.path.substr(std::string("/lan/ws/events/").size()), w, r)
            .IgnoreError();
      },
      "lan_cert.pem", "lan_key.pem");
  DesktopRoute route(Relay("wss://127.0.0.1:" + std::to_string(lan_api.port()) + "/lan/ws/events"));
  auto desktop = Dial(route.Url("event-7"));
  ASSERT_NE(desktop, nullptr);
  // A binary frame reaches the room; the hub sends it back as text.
  ASSERT_TRUE(desktop->WriteMessage({false, "play 1"}, Clock::now() + kBound).ok());
  auto back = Next(*desktop);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->text);
  EXPECT_EQ(back->data, "play 1");
  // Connect returns only after this, which is why NextResult comes next.
  hub.Stop();  // the host ends the socket: the relay ends too
  auto result = route.NextResult();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->connected);
}

TEST(ProxyMessengerTest, TheRoomIsOneEncodedSegmentOfTheRelaysAddress) {
  struct Case {
    std::string room;     // as the desktop route hands it over, decoded
    std::string segment;  // as it must reach the LAN host
  };
  // Each room holds a character that, left raw, would add a path segment, start a query or
  // fragment, or be read as an escape. Example: "a/../../admin" must arrive as
  // "a%2F..%2F..%2Fadmin", one segment, not a path that climbs out of /lan/ws/events.
  const Case cases[] = {
      {"a/../../admin", "a%2F..%2F..%2Fadmin"},
      {"e?team=1", "e%3Fteam%3D1"},
      {"e#x", "e%23x"},
      {"50% a+b", "50%25%20a%2Bb"},
  };
  FakeLanHost host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    {
      DesktopRoute route(Relay(host.Url()));
      // The desktop URL escapes the room too, so DesktopRoute hands the relay the decoded room
      // unchanged.
      auto desktop = Dial(route.Url(api::EscapeSegment(c.room)));
      ASSERT_NE(desktop, nullptr);
      // The raw target shows the relay's own escaping; the decoded path shows that the host gets
      // back the room as sent.
      EXPECT_EQ(host.NextTarget(), "/lan/ws/events/" + c.segment);
      EXPECT_EQ(host.NextPath(), "/lan/ws/events/" + c.room + " TeamId=12");
      desktop->Close();
      EXPECT_TRUE(host.WaitEnded());
      ASSERT_TRUE(route.NextResult().has_value());
    }
    // A failed dial names the address as it was dialled.
    ProxyMessengerConfig config;
    config.url = "wss://127.0.0.1:1/lan/ws/events";
    config.pinned_certificate_pem = "unused";
    DesktopRoute failing([&] {
      auto m = std::make_unique<ProxyMessenger>();
      m->SetConfig(config);
      return m;
    });
    // The desktop dial fails because DesktopRoute answers 500 instead of upgrading.
    EXPECT_FALSE(net::DialWebSocket(failing.Url(api::EscapeSegment(c.room)), {}).ok());
    auto failed = failing.NextResult();
    ASSERT_TRUE(failed.has_value());
    EXPECT_THAT(failed->error.message(),
                HasSubstr("at wss://127.0.0.1:1/lan/ws/events/" + c.segment + "\nERROR:\t"));
  }
}

TEST(ProxyMessengerTest, DialFailuresLeaveTheRequestToTheCaller) {
  FakeLanHost other_cert(false, "other_cert.pem", "other_key.pem");
  struct Case {
    const char* what;
    std::string url;
    const char* pinned;
  };
  // Neither dial reaches an open relay: port 1 refuses the connection, and the other host's
  // certificate is not the pinned one.
  const Case cases[] = {
      {"nobody listening", "wss://127.0.0.1:1/lan/ws/events", "lan_cert.pem"},
      {"another certificate", other_cert.Url(), "lan_cert.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopRoute route(Relay(c.url, {}, c.pinned));
    auto conn = net::DialWebSocket(route.Url("event-2"), {});
    EXPECT_FALSE(conn.ok());
    auto result = route.NextResult();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->connected);
    // The expected address is the configured URL plus "/event-2", built the same way Connect
    // builds it.
    EXPECT_THAT(result->error.message(), HasSubstr("Could not connect to the remote socket at " +
                                                   c.url + "/event-2\nERROR:\t"));
  }
}

TEST(ProxyMessengerTest, ErrorHeaderCarriesTheDialFailure) {
  ProxyMessenger messenger;
  ProxyMessengerConfig config;
  // The URL has no host, so the dial fails; the non-empty PEM keeps the dial from being refused
  // for lack of a certificate.
  config.url = "wss://:0/lan/ws/events";
  config.pinned_certificate_pem = "unused";
  messenger.SetConfig(config);
  // A writer that records the header and refuses to upgrade.
  struct Recorder : net::ResponseWriter {
    net::Headers headers;
    net::Headers& header() override { return headers; }
    void WriteHeader(int) override {}
    void Write(std::string_view) override {}
    apperrors::Status WriteFile(const std::string&, uint64_t, uint64_t) override {
      return apperrors::Status::Ok();
    }
    bool committed() const override { return false; }
    int status() const override { return 0; }
    apperrors::Result<std::unique_ptr<net::WebSocketConn>> UpgradeWebSocket(
        const net::Request&, const net::UpgradeOptions&) override {
      // Connect must not upgrade before it has a remote socket.
      ADD_FAILURE() << "upgraded before the dial succeeded";
      return apperrors::Status::Internal("no");
    }
  } w;
  net::Request r;
  ConnectResult result = messenger.Connect("event-3", w, r);
  EXPECT_FALSE(result.connected);
  EXPECT_THAT(
      result.error.message(),
      HasSubstr(
          "Could not connect to the remote socket at wss://:0/lan/ws/events/event-3\nERROR:\t"));
  const std::string header = w.headers.Get("Error");
  // The header copy has a space where the status text has "\n".
  EXPECT_THAT(header, HasSubstr("wss://:0/lan/ws/events/event-3 ERROR:\t"));
  EXPECT_EQ(header.find('\n'), std::string::npos);
}

TEST(ProxyMessengerTest, EndsWhenTheHostStopsAnsweringPings) {
  FakeLanHost host(/*silent=*/true);
  ProxyTimings timings;
  // A ping every 50 ms with a 300 ms pong deadline: the silent host answers none, so the relay's
  // read deadline passes after about 300 ms.
  timings.ping_period = milliseconds(50);
  timings.pong_wait = milliseconds(300);
  DesktopRoute route(Relay(host.Url(), timings));
  auto desktop = Dial(route.Url("event-4"));
  ASSERT_NE(desktop, nullptr);
  auto result = route.NextResult();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->connected);
  EXPECT_FALSE(Next(*desktop).has_value());  // the desktop side was closed too
}

TEST(ProxyMessengerTest, AnOversizedMessageEndsTheRelay) {
  {
    SCOPED_TRACE("from the desktop");
    FakeLanHost host;
    DesktopRoute route(Relay(host.Url()));
    auto desktop = Dial(route.Url("event-5"));
    ASSERT_NE(desktop, nullptr);
    // 32,768 bytes pass; one byte more ends the relay.
    ASSERT_TRUE(desktop->WriteMessage({true, std::string(32768, 'y')}, Clock::now() + kBound).ok());
    auto back = Next(*desktop);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->data.size(), 32768u);
    // This write may itself fail as the relay closes, so its status is ignored; the checks below
    // show the outcome.
    desktop->WriteMessage({true, std::string(32769, 'x')}, Clock::now() + kBound).IgnoreError();
    auto result = route.NextResult();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->connected);
    EXPECT_TRUE(host.WaitEnded());
  }
  {
    SCOPED_TRACE("from the host");
    // A 32,769-byte greeting is one byte over the relay's read limit on the host side.
    FakeLanHost host(false, "lan_cert.pem", "lan_key.pem", /*greeting_bytes=*/32769);
    DesktopRoute route(Relay(host.Url()));
    auto desktop = Dial(route.Url("event-5"));
    ASSERT_NE(desktop, nullptr);
    auto result = route.NextResult();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->connected);
    // The relay closed the desktop side without passing on the greeting.
    EXPECT_FALSE(Next(*desktop).has_value());
  }
}

TEST(MessengersTest, HubMessengerAndPubNubStub) {
  std::vector<std::string> rooms;
  // A fake Registrar that records each room and fails, to show that its status passes through
  // unchanged.
  auto hub_messenger =
      NewOrbiskMessenger([&](const std::string& room, net::ResponseWriter&, net::Request&) {
        rooms.push_back(room);
        return apperrors::Status::Unavailable("hub not running");
      });
  // Fails the test on any write or upgrade, showing that neither messenger answers the request
  // itself.
  struct NoWriter : net::ResponseWriter {
    net::Headers headers;
    net::Headers& header() override { return headers; }
    void WriteHeader(int) override { ADD_FAILURE(); }
    void Write(std::string_view) override { ADD_FAILURE(); }
    apperrors::Status WriteFile(const std::string&, uint64_t, uint64_t) override {
      return apperrors::Status::Ok();
    }
    bool committed() const override { return false; }
    int status() const override { return 0; }
    apperrors::Result<std::unique_ptr<net::WebSocketConn>> UpgradeWebSocket(
        const net::Request&, const net::UpgradeOptions&) override {
      ADD_FAILURE();
      return apperrors::Status::Internal("no");
    }
  } w;
  net::Request r;
  ConnectResult result = hub_messenger->Connect("event-6", w, r);
  EXPECT_FALSE(result.connected);
  EXPECT_EQ(result.error.message(), "hub not running");
  // The room reaches the Registrar exactly once and as given.
  EXPECT_EQ(rooms, std::vector<std::string>{"event-6"});

  result = NewPubNubMessenger()->Connect("event-6", w, r);
  EXPECT_FALSE(result.connected);
  EXPECT_EQ(result.error.message(), "The PubNub client isn't implemented yet.");
}

}  // namespace
}  // namespace messengers
