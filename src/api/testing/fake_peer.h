// Test peer: a scripted HTTP or HTTPS server on a free loopback port that
// stands in for the cloud service or a LAN host. It records every request
// (method, target, headers, body) and answers each from a script: status,
// headers, body, a delay before the answer, or no answer at all. Options
// make it hold TLS handshakes, or read request bodies slowly or not at all,
// to drive each client time-out.
// Safe for concurrent use: every connection is served on a thread of its
// own, and the script and the record sit under one lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "concurrency/mutex.h"

namespace api::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // before "?", as received
  std::string query;   // after "?", as received ("" when none)
  HeaderList headers;  // in arrival order
  std::string body;

  // The first value of a header, compared without regard to case; "" when
  // absent. Has() tells absent from empty.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string reason;  // "" gives a fixed word
  HeaderList headers;
  std::string body;
  // Waits this long, after the whole request was read, before answering.
  std::chrono::milliseconds delay{0};
  // Reads the request and never answers; the connection stays open until
  // the client gives up or the peer stops.
  bool no_answer = false;
};

struct PeerOptions {
  bool tls = false;
  std::string cert_file;  // PEM, when tls
  std::string key_file;
  // Accepts connections but never completes a TLS handshake.
  bool hold_handshake = false;
  // Reads no request body (the client's sending stalls once the socket
  // buffers are full) and never answers.
  bool stall_body = false;
  // Pauses this long after each 64 KiB of request body read.
  std::chrono::milliseconds body_chunk_pause{0};
  // Answers "100 Continue" to a request that expects it before reading its
  // body, as S3 does; otherwise the client sends the body after its own wait.
  bool continue_on_expect = false;
};

class FakePeer {
 public:
  explicit FakePeer(PeerOptions options = {});
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing "/".
  std::string base_url() const;

  // Answers in order, one per request; once they are used up, the default
  // answer (200 with an empty body unless set).
  void Enqueue(Answer answer) EXCLUDES(mu_);
  void SetDefault(Answer answer) EXCLUDES(mu_);
  // Chooses the answer from the request (taking precedence over the queue).
  void SetHandler(std::function<Answer(const RecordedRequest&)> handler) EXCLUDES(mu_);

  // Forgets the script and the recorded requests (a peer shared by tests).
  void Reset() EXCLUDES(mu_);
  std::vector<RecordedRequest> Requests() const EXCLUDES(mu_);
  // Waits, at most `bound`, until `count` requests were read whole.
  bool WaitForRequests(size_t count, std::chrono::milliseconds bound) const EXCLUDES(mu_);
  // TCP connections accepted so far.
  int connections() const { return connections_.load(); }
  // Requests whose header block arrived (their body may not have).
  int requests_started() const { return requests_started_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);
  Answer Choose(const RecordedRequest& request) EXCLUDES(mu_);

  PeerOptions options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, kept out of this header
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_started_{0};
  std::thread accept_thread_;

  mutable concurrency::Mutex mu_;
  mutable concurrency::CondVar changed_;
  std::vector<Answer> queued_ GUARDED_BY(mu_);
  size_t next_queued_ GUARDED_BY(mu_) = 0;
  Answer default_answer_ GUARDED_BY(mu_);
  std::function<Answer(const RecordedRequest&)> handler_ GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  std::vector<int> open_fds_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// The test certificates under src/api/testdata: the LAN certificate that
// tests deploy as "config/cert.crt", another self-signed one, and one
// issued by the LAN certificate's key.
std::string TestDataPath(std::string_view file_name);

// A temporary working directory for one test, with "config/cert.crt"
// holding the deployed LAN certificate; the process works in it until the
// object is gone, then returns to where it was and removes it.
class DeployedCertificateDir {
 public:
  DeployedCertificateDir();
  ~DeployedCertificateDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

}  // namespace api::testing
