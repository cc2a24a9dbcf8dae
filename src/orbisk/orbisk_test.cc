#include "orbisk/orbisk.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/mutex.h"
#include "net/server.h"
#include "net/websocket.h"

namespace orbisk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Conn = std::unique_ptr<net::WebSocketConn>;

constexpr auto kBound = 10s;  // the longest any single wait in these tests may take
// A handler returns once its connection is torn down. net's teardown of a
// server connection whose close handshake overlapped a pending read can take
// up to its 30 s close-handshake time-out, so waits for handlers allow that.
constexpr auto kHandlerBound = 45s;

// What the test route's handlers returned, and how many still run.
class HandlerLog {
 public:
  void Began() {
    concurrency::MutexLock lock(mu_);
    ++active_;
  }
  void Ended(apperrors::Status status) {
    concurrency::MutexLock lock(mu_);
    --active_;
    results_.push_back(std::move(status));
    cv_.SignalAll();
  }
  // Waits (bounded) until `count` handlers have returned in all.
  bool WaitEnded(size_t count) {
    const auto deadline = Clock::now() + kHandlerBound;
    concurrency::MutexLock lock(mu_);
    while (results_.size() < count) {
      if (!cv_.WaitUntil(mu_, deadline) && results_.size() < count) return false;
    }
    return true;
  }
  bool WaitIdle() {
    const auto deadline = Clock::now() + kHandlerBound;
    concurrency::MutexLock lock(mu_);
    while (active_ != 0) {
      if (!cv_.WaitUntil(mu_, deadline) && active_ != 0) return false;
    }
    return true;
  }
  std::vector<apperrors::Status> results() {
    concurrency::MutexLock lock(mu_);
    return results_;
  }

 private:
  concurrency::Mutex mu_;
  concurrency::CondVar cv_;
  int active_ GUARDED_BY(mu_) = 0;
  std::vector<apperrors::Status> results_ GUARDED_BY(mu_);
};

// A real server whose route "/rooms/{name}" joins the hub's room; a refused
// registration is answered 503 with the refusal's text.
class HubServer {
 public:
  explicit HubServer(Orbisk& hub) : hub_(hub) {
    auto server = net::Server::Listen({}, [this](net::ResponseWriter& w, net::Request& r) {
      log_.Began();
      const std::string prefix = "/rooms/";
      if (r.path.rfind(prefix, 0) != 0) {
        net::Error(w, "404 page not found", 404);
        log_.Ended(apperrors::Status::Ok());
        return;
      }
      apperrors::Status status = hub_.RegisterClient(r.path.substr(prefix.size()), w, r);
      if (!status.ok() && !w.committed()) net::Error(w, status.message(), 503);
      log_.Ended(std::move(status));
    });
    EXPECT_TRUE(server.ok()) << server.status().message();
    server_ = std::move(server).value();
    serving_ = std::thread([this] { server_->Serve().IgnoreError(); });
  }
  // Stops the hub first, which ends every handler still serving a client.
  ~HubServer() {
    hub_.Stop();
    EXPECT_TRUE(log_.WaitIdle());
    server_->Shutdown();
    serving_.join();
  }
  uint16_t port() const { return server_->port(); }
  std::string Url(const std::string& room) const {
    return "ws://127.0.0.1:" + std::to_string(port()) + "/rooms/" + room;
  }
  HandlerLog& log() { return log_; }

 private:
  Orbisk& hub_;
  HandlerLog log_;
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

// The next message, or nullopt when the read fails or takes longer than kBound.
std::optional<net::WebSocketMessage> Next(net::WebSocketConn& conn) {
  conn.SetReadDeadline(Clock::now() + kBound);
  auto message = conn.ReadMessage();
  if (!message.ok()) return std::nullopt;
  return std::move(message).value();
}

std::string NextText(net::WebSocketConn& conn) {
  auto message = Next(conn);
  if (!message) return "<read failed>";
  return (message->text ? "" : "<binary>") + message->data;
}

// Reads until the connection fails; true when that happens within kBound.
bool ReadUntilClosed(net::WebSocketConn& conn) {
  const auto deadline = Clock::now() + kBound;
  conn.SetReadDeadline(deadline);
  while (Clock::now() < deadline) {
    if (!conn.ReadMessage().ok()) return Clock::now() < deadline;
  }
  return false;
}

apperrors::Status Send(net::WebSocketConn& conn, std::string data, bool text = true) {
  return conn.WriteMessage({.text = text, .data = std::move(data)}, Clock::now() + kBound);
}

// Dials the room and waits until the hub has registered the client: its
// own sync message comes back. Clients already in `others` (same room) read
// past that sync message too, so every client's next message is fresh.
Conn Join(HubServer& server, const std::string& room,
          const std::vector<net::WebSocketConn*>& others) {
  auto dialled = net::DialWebSocket(server.Url(room), {});
  EXPECT_TRUE(dialled.ok()) << dialled.status().message();
  if (!dialled.ok()) return nullptr;
  Conn conn = std::move(dialled).value();
  static std::atomic<int> joins{0};
  const std::string sync = "sync " + std::to_string(++joins);
  EXPECT_TRUE(Send(*conn, sync).ok());
  EXPECT_EQ(sync, NextText(*conn));
  for (net::WebSocketConn* other : others) EXPECT_EQ(sync, NextText(*other));
  return conn;
}

// A bare TCP client that speaks just enough WebSocket to join and then read
// frames at its own pace; its receive buffer is tiny, so a client that stops
// reading soon blocks the hub's writes to it.
class RawClient {
 public:
  explicit RawClient(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }

  // Sends an upgrade request; returns the answer's status code (0: none).
  int Handshake(const std::string& path, const std::string& host,
                const std::string& extra_headers = "") {
    if (!connected_) return 0;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n" +
                                extra_headers + "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return 0;
    }
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    int status = 0;
    std::sscanf(buffer_.c_str(), "HTTP/1.1 %d", &status);
    buffer_.erase(0, end + 4);
    return status;
  }

  // Sends one short masked text frame (the all-zero mask leaves it as is).
  bool SendText(const std::string& text) {
    if (!connected_ || text.size() > 125) return false;
    std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
    frame += text;
    return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
  }

  // Reads one whole server frame; false on end of stream, error or kBound.
  bool ReadFrame(int* opcode, std::string* payload) {
    while (true) {
      if (buffer_.size() >= 2) {
        const auto b = [&](size_t i) { return static_cast<unsigned char>(buffer_[i]); };
        uint64_t length = b(1) & 0x7f;
        size_t header = 2;
        if (length == 126 && buffer_.size() >= 4) {
          length = (uint64_t{b(2)} << 8) | b(3);
          header = 4;
        } else if (length == 127 && buffer_.size() >= 10) {
          length = 0;
          for (size_t i = 2; i < 10; ++i) length = (length << 8) | b(i);
          header = 10;
        }
        if ((b(1) & 0x7f) < 126 || header > 2) {
          if (buffer_.size() >= header + length) {
            *opcode = b(0) & 0x0f;
            payload->assign(buffer_, header, length);
            buffer_.erase(0, header + length);
            return true;
          }
        }
      }
      if (!Fill()) return false;
    }
  }

 private:
  bool Fill() {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, std::chrono::milliseconds(kBound).count()) != 1) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

TEST(OrbiskTest, RoomsAreKeptApartAndTheSenderHearsItself) {
  Orbisk hub;
  hub.Start();
  HubServer server(hub);
  Conn a1 = Join(server, "event-a", {});
  Conn a2 = Join(server, "event-a", {a1.get()});
  Conn b1 = Join(server, "event-b", {});
  ASSERT_TRUE(a1 && a2 && b1);

  ASSERT_TRUE(Send(*a1, "to room a").ok());
  EXPECT_EQ("to room a", NextText(*a1));
  EXPECT_EQ("to room a", NextText(*a2));
  ASSERT_TRUE(Send(*b1, "to room b").ok());
  EXPECT_EQ("to room b", NextText(*b1));  // and not room a's message before it

  // A binary message goes out as a text frame with the same bytes; an empty
  // one goes to nobody.
  const std::string bytes = "binary \xc3\xa9";  // valid UTF-8, as a text frame needs
  ASSERT_TRUE(Send(*a2, bytes, /*text=*/false).ok());
  ASSERT_TRUE(Send(*a2, "").ok());
  ASSERT_TRUE(Send(*a2, "after empty").ok());
  for (net::WebSocketConn* conn : {a1.get(), a2.get()}) {
    EXPECT_EQ(bytes, NextText(*conn));
    EXPECT_EQ("after empty", NextText(*conn));
  }
}

// A binary message goes on as a text frame when its bytes are UTF-8, as
// the members of a room expect; any other bytes would make an invalid text
// frame, which a browser or a strict client fails the connection on, so
// they go on as a binary frame. The bytes are the same either way.
TEST(OrbiskTest, ABinaryMessageGoesOnAsTextOnlyWhenItsBytesAreUtf8) {
  Orbisk hub;
  hub.Start();
  HubServer server(hub);
  Conn a1 = Join(server, "event-a", {});
  Conn a2 = Join(server, "event-a", {a1.get()});
  ASSERT_TRUE(a1 && a2);
  struct Case {
    const char* name;
    std::string bytes;
    bool sent_as_text;
    bool goes_as_text;
  };
  const Case cases[] = {
      {"binary, ASCII", "plain", false, true},
      {"binary, two- and four-byte characters", "\xc3\xa9 \xf0\x9f\x8f\x88", false, true},
      {"binary, a NUL byte", std::string("a\0b", 3), false, true},
      {"binary, 0xff 0xfe", "\xff\xfe", false, false},
      {"binary, a character cut short at the end", "ab\xc3", false, false},
      {"binary, an overlong slash", "\xc0\xaf", false, false},
      {"binary, a surrogate", "\xed\xa0\x80", false, false},
      {"binary, past U+10FFFF", "\xf4\x90\x80\x80", false, false},
      {"binary, the read limit with its last byte astray", std::string(32767, 'x') + "\x80", false,
       false},
      {"text", "text \xc3\xa9", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Send(*a1, c.bytes, c.sent_as_text).ok());
    for (net::WebSocketConn* conn : {a1.get(), a2.get()}) {
      auto message = Next(*conn);
      ASSERT_TRUE(message.has_value()) << "the connection failed";
      EXPECT_EQ(c.goes_as_text, message->text);
      EXPECT_TRUE(c.bytes == message->data);
    }
  }
}

TEST(OrbiskTest, AMessageOverTheReadLimitEndsOnlyItsSender) {
  Orbisk hub;
  hub.Start();
  HubServer server(hub);
  Conn sender = Join(server, "event", {});
  Conn listener = Join(server, "event", {sender.get()});
  ASSERT_TRUE(sender && listener);

  const std::string at_limit(32768, 'x');
  ASSERT_TRUE(Send(*sender, at_limit).ok());
  EXPECT_EQ(at_limit, NextText(*listener));
  EXPECT_EQ(at_limit, NextText(*sender));

  // The hub may end the connection while the frame is still being written.
  Send(*sender, std::string(32769, 'y')).IgnoreError();
  EXPECT_TRUE(ReadUntilClosed(*sender));
  // The listener stays, alone in the room, and never saw the oversized one.
  ASSERT_TRUE(Send(*listener, "still here").ok());
  EXPECT_EQ("still here", NextText(*listener));
}

TEST(OrbiskTest, PongsKeepAClientAliveAndASilentOneIsDropped) {
  Options options;
  options.pong_wait = 400ms;  // pings every 200 ms
  Orbisk hub(options);
  hub.Start();
  HubServer server(hub);
  const auto joined = Clock::now();
  Conn reader = Join(server, "event", {});
  Conn silent = Join(server, "event", {reader.get()});
  ASSERT_TRUE(reader && silent);

  // The reader keeps reading (and so answers every ping) on a task of its
  // own until it hears "last call".
  std::promise<bool> heard;
  std::thread reading([&] {
    while (auto message = Next(*reader)) {
      if (message->data == "last call") return heard.set_value(true);
    }
    heard.set_value(false);
  });

  // The silent client never reads, so it answers no ping; sending does not
  // keep it registered: the hub ends its connection, and writes start to fail.
  bool dropped = false;
  for (const auto until = Clock::now() + kBound; !dropped && Clock::now() < until;) {
    dropped = !Send(*silent, "still talking").ok();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(dropped);

  // Well past several pong waits, the reader is still in the room.
  std::this_thread::sleep_until(joined + 3 * options.pong_wait);
  Conn late = Join(server, "event", {});
  ASSERT_TRUE(late);
  ASSERT_TRUE(Send(*late, "last call").ok());
  auto result = heard.get_future();
  ASSERT_EQ(std::future_status::ready, result.wait_for(kBound));
  EXPECT_TRUE(result.get());
  reading.join();
}

// Sends `count` numbered messages of `size` bytes from `sender`, 50 at a
// time, and checks that the sender and `listener` each receive every one in
// order: neither of their send queues ever holds more than 50.
void SendNumbered(net::WebSocketConn& sender, net::WebSocketConn& listener, int count,
                  size_t size) {
  constexpr int kBatch = 50;
  for (int first = 0; first < count; first += kBatch) {
    const int last = std::min(count, first + kBatch);
    for (int i = first; i < last; ++i) {
      std::string data = std::to_string(i);
      data.resize(size, '.');
      ASSERT_TRUE(Send(sender, std::move(data)).ok());
    }
    for (net::WebSocketConn* conn : {&sender, &listener}) {
      for (int i = first; i < last; ++i) {
        auto message = Next(*conn);
        ASSERT_TRUE(message);
        ASSERT_EQ(i, std::stoi(message->data));
      }
    }
  }
}

TEST(OrbiskTest, AClientThatStopsReadingMissesOnlyItsOwnMessages) {
  struct Case {
    std::string name;
    std::chrono::milliseconds write_wait;
    bool cut_off;  // the hub gives up on the slow client
  };
  const Case cases[] = {
      {"a full send queue drops messages for the slow client", 20s, false},
      {"a frame not written within the write deadline cuts it off", 1s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.write_wait = c.write_wait;
    Orbisk hub(options);
    hub.Start();
    HubServer server(hub);
    Conn sender = Join(server, "event", {});
    Conn listener = Join(server, "event", {sender.get()});
    ASSERT_TRUE(sender && listener);

    RawClient slow(server.port(), /*receive_buffer=*/4096);
    ASSERT_EQ(101, slow.Handshake("/rooms/event", "127.0.0.1:" + std::to_string(server.port())));
    // Registered once it hears its own message: the hub takes its
    // registration before anything it reads from it.
    int opcode = 0;
    std::string payload;
    ASSERT_TRUE(slow.SendText("hello slow"));
    ASSERT_TRUE(slow.ReadFrame(&opcode, &payload));
    EXPECT_EQ("hello slow", payload);
    EXPECT_EQ("hello slow", NextText(*sender));
    EXPECT_EQ("hello slow", NextText(*listener));

    // Far more than the slow client's socket buffers and queue can hold.
    constexpr int kCount = 600;
    SendNumbered(*sender, *listener, kCount, 32768);

    // Its writer is stuck on a full socket; past the write deadline the hub
    // ends the connection, and the slow client's handler returns.
    if (c.cut_off) {
      ASSERT_TRUE(server.log().WaitEnded(1));
    }

    // The slow client reads again. Kept: it has missed messages but hears
    // the room again. Cut off: it reads what was written, then the end.
    std::atomic<bool> stop_marking{false};
    std::thread marking([&] {
      for (auto until = Clock::now() + kBound; !stop_marking && Clock::now() < until;) {
        Send(*sender, "marker").IgnoreError();
        std::this_thread::sleep_for(20ms);
      }
    });
    int received = 0;
    bool heard_marker = false;
    bool in_order = true;
    int previous = -1;
    while (slow.ReadFrame(&opcode, &payload)) {
      if (opcode == 0x8) break;  // close frame
      if (opcode != 0x1) continue;
      if (payload == "marker") {
        heard_marker = true;
        break;
      }
      const int number = std::stoi(payload);
      in_order = in_order && number > previous;
      previous = number;
      ++received;
    }
    stop_marking = true;
    marking.join();
    EXPECT_LT(received, kCount);
    // Kept, it still hears the room; cut off, it never hears the marker.
    EXPECT_EQ(!c.cut_off, heard_marker);
    EXPECT_TRUE(in_order);
    // The others heard every message, and still hear the room.
    ASSERT_TRUE(Send(*listener, "done").ok());
    for (net::WebSocketConn* conn : {sender.get(), listener.get()}) {
      std::string text;
      do text = NextText(*conn);
      while (text == "marker");
      EXPECT_EQ("done", text);
    }
  }
}

TEST(OrbiskTest, OriginIsCheckedAgainstTheHost) {
  Orbisk hub;
  hub.Start();
  HubServer server(hub);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string origin_header;
    int want_status;
  };
  const Case cases[] = {
      {"", 101},
      {"Origin: http://" + host + "\r\n", 101},
      {"Origin: http://elsewhere.example\r\n", 403},
      {"Origin: http://127.0.0.1:1\r\n", 403},
  };
  size_t handled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin_header);
    {
      RawClient client(server.port());
      EXPECT_EQ(c.want_status, client.Handshake("/rooms/event", host, c.origin_header));
    }
    ASSERT_TRUE(server.log().WaitEnded(++handled));
    const apperrors::Status result = server.log().results().back();
    EXPECT_EQ(c.want_status == 101, result.ok()) << result.message();
  }
}

// Sends what is written to standard error to a file until Stop.
class StderrCapture {
 public:
  // The file is named for this process: two runs of the suite on one machine
  // must not truncate each other's capture.
  StderrCapture()
      : path_(::testing::TempDir() + "orbisk_stderr." + std::to_string(::getpid()) + ".txt") {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Stop(); }
  // Restores standard error and returns the captured lines.
  std::vector<std::string> Stop() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ::unlink(path_.c_str());
    return lines;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(OrbiskTest, RoomsComeAndGoWithTheirClientsInTheLog) {
  StderrCapture capture;
  Orbisk hub;
  hub.Start();
  {
    HubServer server(hub);
    Conn a = Join(server, "event", {});
    Conn b = Join(server, "event", {a.get()});
    ASSERT_TRUE(a && b);
    a->Close();
    ASSERT_TRUE(server.log().WaitEnded(1));
    b->Close();
    ASSERT_TRUE(server.log().WaitEnded(2));
    // The room went with its last client, so it is made again.
    Conn c = Join(server, "event", {});
    ASSERT_TRUE(c);
    hub.Stop();
    EXPECT_TRUE(ReadUntilClosed(*c));
    ASSERT_TRUE(server.log().WaitEnded(3));
  }
  const std::vector<std::string> lines = capture.Stop();

  const std::regex plain_line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::vector<std::string> hub_lines;
  int read_errors = 0;
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_match(line, match, plain_line)) continue;
    const std::string text = match[1];
    if (text.rfind("Error in readPump ", 0) == 0) {
      ++read_errors;
    } else {
      hub_lines.push_back(text);
    }
  }
  const std::vector<std::string> want = {
      "Orbisk starting up...",
      "New room created: event",
      "New client joined room event - 1 clients in room",
      "New client joined room event - 2 clients in room",
      "Client left room event - 1 clients remaining",
      "Client left room event - 0 clients remaining",
      "New room created: event",
      "New client joined room event - 1 clients in room",
      "Orbisk shutting down...",
      "Housekeeping is visiting room event",
      "Client left room event - 0 clients remaining",
      "Orbisk shutting down...",  // the server's teardown; the hub is stopped already
  };
  EXPECT_EQ(want, hub_lines);
  EXPECT_EQ(3, read_errors);
}

TEST(OrbiskTest, AnEmptyRoomNameMakesNoClient) {
  Orbisk hub;
  hub.Start();
  HubServer server(hub);
  auto conn = net::DialWebSocket(server.Url(""), {});
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  EXPECT_TRUE(ReadUntilClosed(**conn));
  ASSERT_TRUE(server.log().WaitEnded(1));
  EXPECT_TRUE(server.log().results()[0].ok());
}

TEST(OrbiskTest, StopDisconnectsEveryClientAndAStoppedHubRefusesAtOnce) {
  Orbisk hub;
  hub.Start();
  hub.Start();  // starts nothing more
  EXPECT_TRUE(hub.running());
  HubServer server(hub);
  Conn a = Join(server, "event-a", {});
  Conn b = Join(server, "event-b", {});
  Conn talker = Join(server, "event-b", {b.get()});
  ASSERT_TRUE(a && b && talker);

  // One client keeps sending while the hub stops; its reader must not wait
  // on the stopped hub. (It also reads, so that it answers the close.)
  std::atomic<bool> stop_talking{false};
  std::thread talking([&] {
    while (!stop_talking && Send(*talker, "chatter").ok()) std::this_thread::sleep_for(1ms);
  });
  std::thread listening([&] { EXPECT_TRUE(ReadUntilClosed(*talker)); });
  hub.Stop();
  EXPECT_FALSE(hub.running());
  EXPECT_TRUE(ReadUntilClosed(*a));
  EXPECT_TRUE(ReadUntilClosed(*b));
  EXPECT_TRUE(server.log().WaitEnded(3));
  stop_talking = true;
  talking.join();
  listening.join();

  // A stopped hub refuses before the upgrade, so the route still answers.
  {
    RawClient refused(server.port());
    EXPECT_EQ(503,
              refused.Handshake("/rooms/event-a", "127.0.0.1:" + std::to_string(server.port())));
  }
  ASSERT_TRUE(server.log().WaitEnded(4));
  EXPECT_TRUE(server.log().results().back().Is(apperrors::Code::kUnavailable));
  hub.Stop();  // stopping a stopped hub changes nothing

  // Started again, the same hub serves new clients.
  hub.Start();
  Conn again = Join(server, "event-a", {});
  Conn other = Join(server, "event-a", {again.get()});
  ASSERT_TRUE(again && other);
  ASSERT_TRUE(Send(*other, "back").ok());
  EXPECT_EQ("back", NextText(*again));
}

TEST(OrbiskTest, StoppingTheDefaultInstanceMakesWayForANewHub) {
  std::shared_ptr<Orbisk> first = DefaultInstance();
  EXPECT_EQ(first, DefaultInstance());
  EXPECT_FALSE(first->running());
  first->Start();
  {
    HubServer server(*first);
    Conn a = Join(server, "event", {});
    ASSERT_TRUE(a);
    first->Stop();
    EXPECT_TRUE(ReadUntilClosed(*a));
    EXPECT_TRUE(server.log().WaitEnded(1));
  }
  std::shared_ptr<Orbisk> second = DefaultInstance();
  EXPECT_NE(first, second);
  EXPECT_FALSE(second->running());
  second->Start();
  HubServer server(*second);
  Conn a = Join(server, "event", {});
  Conn b = Join(server, "event", {a.get()});
  ASSERT_TRUE(a && b);
  second->Stop();
  EXPECT_TRUE(ReadUntilClosed(*a));
  EXPECT_TRUE(ReadUntilClosed(*b));
}

}  // namespace
}  // namespace orbisk
