// Test helper: reads every message a WebSocket receives into a queue, so a
// test can wait for one text among others.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "concurrency/channel.h"
#include "net/websocket.h"

namespace net::testing {

class Inbox {
 public:
  explicit Inbox(WebSocketConn& conn) : conn_(conn) {
    reader_ = std::thread([this] {
      for (auto m = conn_.ReadMessage(); m.ok(); m = conn_.ReadMessage()) {
        messages_.TrySend(m->data);
      }
      messages_.Close();
    });
  }
  ~Inbox() {
    conn_.Close();
    reader_.join();
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Sends `text` from `sender` every 200 ms until it arrives here: a room's
  // registrations are not otherwise waited for. False after `bound` or once
  // either socket has ended.
  bool Hears(WebSocketConn& sender, const std::string& text, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (!sender.WriteMessage({true, text}, {}).ok()) return false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (auto m = messages_.ReceiveFor(deadline - std::chrono::steady_clock::now())) {
        if (*m == text) return true;
      }
      if (messages_.closed()) return false;
    }
    return false;
  }

 private:
  WebSocketConn& conn_;
  concurrency::Channel<std::string> messages_{64};
  std::thread reader_;
};

}  // namespace net::testing
