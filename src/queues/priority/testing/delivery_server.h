// Test peer: a media delivery server (the cloud delivery addresses, or the
// LAN host's source-video route over TLS) that serves the files under a
// folder by their path, with or without a Content-Length, optionally
// pausing between pieces, 404 for a missing file, and that counts and
// records the requests it gets.
// Safe for concurrent use; each connection is served on a task of the
// server's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/mutex.h"
#include "net/server.h"

namespace queues::priority::testing {

struct DeliveryOptions {
  bool tls = false;  // the deployed LAN certificate (api testdata)
  bool send_length = true;
  // Pause after each piece of `piece_bytes` of body.
  std::chrono::milliseconds pause{0};
  size_t piece_bytes = 64 * 1024;
};

struct DeliveredRequest {
  std::string path;
  std::string team_id;  // the TeamId header, "" when absent
  bool has_team_id = false;
};

class DeliveryServer {
 public:
  DeliveryServer(std::string root, DeliveryOptions options = {});
  ~DeliveryServer();
  DeliveryServer(const DeliveryServer&) = delete;
  DeliveryServer& operator=(const DeliveryServer&) = delete;

  // "http(s)://127.0.0.1:PORT", no trailing "/".
  std::string base_url() const;
  uint16_t port() const;
  int requests() const { return count_.load(); }
  std::vector<DeliveredRequest> Requests() const EXCLUDES(mu_);
  void SetOptions(DeliveryOptions options) EXCLUDES(mu_);

 private:
  const std::string root_;
  mutable concurrency::Mutex mu_;
  DeliveryOptions options_ GUARDED_BY(mu_);
  std::vector<DeliveredRequest> requests_ GUARDED_BY(mu_);
  std::atomic<int> count_{0};
  bool tls_ = false;
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

// Writes `size` bytes of a repeating pattern to `path` (its folders made).
void WritePatternFile(const std::string& path, uint64_t size);

}  // namespace queues::priority::testing
