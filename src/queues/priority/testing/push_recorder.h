// Test helper: a desktop client on the process-wide push channel (served
// by its own loopback server) that records every push message it receives,
// bulk frames flattened into their messages, so a test waits for the ones
// it expects. Waits are bounded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/mutex.h"
#include "repos/socket/testing/push_channel_fixture.h"

namespace queues::priority::testing {

struct Pushed {
  std::string event;
  nlohmann::json info;  // null when none
  std::string message;
  bool partial = false;
  bool error = false;
};

class PushRecorder {
 public:
  PushRecorder() : server_(std::make_unique<repos::socket::testing::PushChannelServer>()) {
    client_ = repos::socket::testing::DesktopClient::Connect(server_->port());
    if (!client_) return;
    server_->WaitForLastCount(1);
    reader_ = std::thread([this] {
      while (auto frame = client_->Read(std::chrono::milliseconds(100000))) Record(frame->text);
    });
  }
  ~PushRecorder() {
    if (client_) client_->conn().Close();
    if (reader_.joinable()) reader_.join();
    client_.reset();
    server_.reset();
  }

  std::vector<Pushed> Of(const std::string& event) EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    std::vector<Pushed> out;
    for (const auto& p : pushed_) {
      if (p.event == event) out.push_back(p);
    }
    return out;
  }
  // Waits until some message of `event` satisfies `match`.
  bool WaitFor(const std::string& event, const std::function<bool(const Pushed&)>& match,
               std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
    return repos::socket::testing::WaitUntil(
        [&] {
          for (const auto& p : Of(event)) {
            if (match(p)) return true;
          }
          return false;
        },
        bound);
  }

 private:
  void Record(const std::string& text) EXCLUDES(mu_) {
    const nlohmann::json frame = nlohmann::json::parse(text, nullptr, false);
    if (frame.is_discarded()) return;
    const std::string event = frame.value("event", "");
    const nlohmann::json& data = frame["data"];
    // Frames are decoded first and stored under the lock in one go.
    std::vector<Pushed> decoded;
    auto add = [&](const nlohmann::json& whole) {
      const nlohmann::json& m = whole.contains("data") ? whole["data"] : whole;
      Pushed p;
      p.event = event;
      p.info = m.contains("Info") ? m["Info"] : nlohmann::json();
      p.message = m.value("Message", "");
      p.partial = m.value("Partial", false);
      p.error = m.value("Error", false);
      decoded.push_back(std::move(p));
    };
    if (data.is_array()) {
      for (const auto& m : data) add(m);
    } else if (data.is_object()) {
      add(data);
    }
    concurrency::MutexLock lock(mu_);
    for (auto& p : decoded) pushed_.push_back(std::move(p));
  }

  std::unique_ptr<repos::socket::testing::PushChannelServer> server_;
  std::unique_ptr<repos::socket::testing::DesktopClient> client_;
  std::thread reader_;
  concurrency::Mutex mu_;
  std::vector<Pushed> pushed_ GUARDED_BY(mu_);
};

}  // namespace queues::priority::testing
