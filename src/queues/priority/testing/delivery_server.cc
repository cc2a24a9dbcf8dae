/*
 * Runs a loopback HTTP or HTTPS server for tests that answers each request with the file under
 * root_ named by its path, sent in pieces of piece_bytes with an optional pause after each. The
 * handler records every request under mu_ before serving it, and the Serve loop runs on serving_
 * until the destructor shuts the server down.
 */
#include "queues/priority/testing/delivery_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/testing/fake_peer.h"
#include "net/http.h"

namespace queues::priority::testing {

DeliveryServer::DeliveryServer(std::string root, DeliveryOptions options)
    : root_(std::move(root)), options_(options), tls_(options.tls) {
  net::ServerOptions server_options;
  server_options.tls = options.tls;
  if (options.tls) {
    server_options.cert_file = ::api::testing::TestDataPath("lan_cert.pem");
    server_options.key_file = ::api::testing::TestDataPath("lan_key.pem");
  }
  auto server =
      net::Server::Listen(server_options, [this](net::ResponseWriter& w, net::Request& r) {
        ++count_;
        DeliveryOptions now;
        {
          concurrency::MutexLock lock(mu_);
          DeliveredRequest seen;
          seen.path = r.path;
          seen.has_team_id = r.headers.Has("TeamId");
          seen.team_id = r.headers.Get("TeamId");
          requests_.push_back(seen);
          // A snapshot: the response below uses these options throughout, even when SetOptions
          // runs midway.
          now = options_;
        }
        const std::string file = root_ + r.path;
        std::error_code ec;
        // A path with ".." anywhere, or one that is not a regular file under root_, gets 404; it
        // is still counted and recorded above.
        if (r.path.find("..") != std::string::npos || !std::filesystem::is_regular_file(file, ec)) {
          net::Error(w, "404 page not found", 404);
          return;
        }
        const uint64_t size = std::filesystem::file_size(file, ec);
        if (now.send_length) w.header().Set("Content-Length", std::to_string(size));
        w.WriteHeader(200);
        // For 150 KiB with the default 64 KiB pieces this writes 64, 64 and 22 KiB, pausing after
        // each, including the last.
        for (uint64_t offset = 0; offset < size;) {
          const uint64_t n = std::min<uint64_t>(now.piece_bytes, size - offset);
          if (!w.WriteFile(file, offset, n).ok()) return;
          offset += n;
          if (now.pause.count() > 0) std::this_thread::sleep_for(now.pause);
        }
      });
  if (!server.ok()) {
    // On failure server_ stays null, so port() gives 0 and the destructor has nothing to shut
    // down.
    ADD_FAILURE() << "delivery server: " << server.status().message();
    return;
  }
  server_ = std::move(server).value();
  serving_ = std::thread([this] { (void)server_->Serve().ok(); });
}

DeliveryServer::~DeliveryServer() {
  // Shutdown comes before the join, which waits for the thread running Serve to return.
  if (server_) server_->Shutdown();
  if (serving_.joinable()) serving_.join();
}

std::string DeliveryServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

uint16_t DeliveryServer::port() const { return server_ ? server_->port() : 0; }

std::vector<DeliveredRequest> DeliveryServer::Requests() const {
  concurrency::MutexLock lock(mu_);
  return requests_;
}

void DeliveryServer::SetOptions(DeliveryOptions options) {
  concurrency::MutexLock lock(mu_);
  options_ = options;
}

void WritePatternFile(const std::string& path, uint64_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  // A size of 0 still leaves an empty file; 2.5 MiB is written as 1, 1 and 0.5 MiB.
  for (uint64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  out.close();  // the last block is written here: a full disk fails it
  ASSERT_FALSE(out.fail()) << path;
}

}  // namespace queues::priority::testing
