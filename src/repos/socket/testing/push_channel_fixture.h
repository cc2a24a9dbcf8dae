// Test helpers for the push channel: the process-wide hub served by a real
// HTTP server on a free loopback port, a fake desktop client that records
// the frames it receives with their arrival times, and a capture of the
// log lines. Each object belongs to one test; waits are bounded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/mutex.h"
#include "logging/log.h"
#include "logging/testing/captured_log.h"
#include "net/server.h"
#include "net/websocket.h"
#include "repos/socket/socket_service.h"

namespace repos::socket::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Polls `done` until it holds or `bound` passes; returns its last value.
inline bool WaitUntil(const std::function<bool()>& done, milliseconds bound = milliseconds(10000)) {
  const auto give_up = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() >= give_up) return done();
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// Log lines written while it lives (at debug level and above).
class LogCapture {
 public:
  LogCapture() {
    previous_level_ = logging::GetLevel();
    logging::SetLevel(logging::Level::kDebug);
    logging::SetOutputForTesting(log_.stream());
  }
  ~LogCapture() {
    logging::SetOutputForTesting(nullptr);
    logging::SetLevel(previous_level_);
  }
  std::string Text() { return log_.Text(); }
  // Lines holding every one of `parts`.
  int CountLines(const std::vector<std::string>& parts) {
    const std::string text = Text();
    int n = 0;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) ++n;
      start = end + 1;
    }
    return n;
  }

 private:
  logging::testing::CapturedLog log_;
  logging::Level previous_level_;
};

struct ReceivedFrame {
  std::string text;
  Clock::time_point at;
};

// A desktop client on the push channel.
class DesktopClient {
 public:
  static std::unique_ptr<DesktopClient> Connect(uint16_t port, net::DialOptions options = {}) {
    auto conn =
        net::DialWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/websocket", options);
    if (!conn.ok()) {
      ADD_FAILURE() << "dial: " << conn.status().message();
      return nullptr;
    }
    return std::unique_ptr<DesktopClient>(new DesktopClient(std::move(conn).value()));
  }

  // The next frame, or nullopt when none arrives within `bound` or the
  // connection ends.
  std::optional<ReceivedFrame> Read(milliseconds bound = milliseconds(10000)) {
    conn_->SetReadDeadline(Clock::now() + bound);
    auto message = conn_->ReadMessage();
    if (!message.ok()) return std::nullopt;
    return ReceivedFrame{std::move(message->data), Clock::now()};
  }
  // `n` frames (fewer when they stop coming).
  std::vector<ReceivedFrame> ReadFrames(size_t n, milliseconds bound = milliseconds(10000)) {
    std::vector<ReceivedFrame> frames;
    while (frames.size() < n) {
      auto f = Read(bound);
      if (!f) break;
      frames.push_back(std::move(*f));
    }
    return frames;
  }
  bool Send(const std::string& text) {
    return conn_->WriteMessage({true, text}, Clock::now() + milliseconds(5000)).ok();
  }
  net::WebSocketConn& conn() { return *conn_; }

 private:
  explicit DesktopClient(std::unique_ptr<net::WebSocketConn> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<net::WebSocketConn> conn_;
};

// The process-wide hub (with `options`) served at "/websocket" on a free
// loopback port. With `drain` set, the fixture itself reads the count and
// incoming queues and records what it takes; otherwise the test runs the
// real readers of those queues.
class PushChannelServer {
 public:
  explicit PushChannelServer(HubOptions options = {}, bool drain = true) {
    net::Handler push = InitPushHub(options);
    net::ServerOptions server_options;
    server_options.address = "127.0.0.1";
    auto server =
        net::Server::Listen(server_options, [push](net::ResponseWriter& w, net::Request& r) {
          if (r.path == "/websocket" && r.method == "GET") return push(w, r);
          net::Error(w, "404 page not found", 404);
        });
    if (!server.ok()) {
      ADD_FAILURE() << "listen: " << server.status().message();
      return;
    }
    server_ = std::move(server).value();
    serve_thread_ = std::thread([this] { server_->Serve().IgnoreError(); });
    if (drain) {
      counts_thread_ = std::thread([this] {
        auto counts = WaitForConnectionCountChannel();
        ready_.fetch_add(1);
        while (auto n = counts->Receive()) {
          concurrency::MutexLock lock(mu_);
          counts_.push_back(*n);
        }
      });
      incoming_thread_ = std::thread([this] {
        auto incoming = WaitForIncomingMessagesChannel();
        ready_.fetch_add(1);
        while (auto f = incoming->Receive()) {
          concurrency::MutexLock lock(mu_);
          incoming_.push_back(*f);
        }
      });
      // A hub shut down before a reader took its queue would leave that
      // reader waiting for the next hub for ever.
      EXPECT_TRUE(WaitUntil([this] { return ready_.load() == 2; }));
    }
  }
  ~PushChannelServer() {
    // The hub first: its connections close, so the server's handlers end.
    ShutdownPushHubForTesting();
    if (counts_thread_.joinable()) counts_thread_.join();
    if (incoming_thread_.joinable()) incoming_thread_.join();
    if (server_) server_->Shutdown();
    if (serve_thread_.joinable()) serve_thread_.join();
  }

  uint16_t port() const { return server_ ? server_->port() : 0; }
  std::vector<int> counts() {
    concurrency::MutexLock lock(mu_);
    return counts_;
  }
  std::vector<std::string> incoming() {
    concurrency::MutexLock lock(mu_);
    return incoming_;
  }
  // Waits until the last recorded count is `n`.
  bool WaitForLastCount(int n) {
    return WaitUntil([&] {
      auto c = counts();
      return !c.empty() && c.back() == n;
    });
  }

 private:
  std::unique_ptr<net::Server> server_;
  std::thread serve_thread_;
  std::thread counts_thread_;
  std::thread incoming_thread_;
  std::atomic<int> ready_{0};  // readers that hold their queue
  concurrency::Mutex mu_;
  std::vector<int> counts_ GUARDED_BY(mu_);
  std::vector<std::string> incoming_ GUARDED_BY(mu_);
};

}  // namespace repos::socket::testing
