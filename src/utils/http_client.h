// A small outbound HTTP client with time-outs, for one-call fetches such as
// the published latest-version file. Each client has its own connections;
// nothing is shared between clients.
// A client is used by one task at a time; FetchUrl is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "apperrors/status.h"

namespace utils {

struct HttpClientOptions {
  // Dial and TLS handshake: 10 seconds each. The transport limits them
  // together, so the connection phase gets their sum.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  // The whole request, reading the body included.
  std::chrono::milliseconds overall_timeout{30'000};
  // Bodies larger than this fail the request rather than filling memory.
  size_t max_body_bytes = 16 << 20;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options) : options_(options) {}

  // Sends a GET (no proxy; http and https only) and reads the whole answer.
  // Any answer is a success, whatever its status; fails when no answer
  // arrives within the time-outs or the body cannot be read whole.
  apperrors::Result<HttpAnswer> Get(std::string_view address) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// A client with the default options above.
HttpClient GetHttpClientWithTimeout();

// GETs `address` with GetHttpClientWithTimeout and returns the body of any
// answer, also of an error status; fails only when the request fails.
apperrors::Result<std::string> FetchUrl(std::string_view address);

}  // namespace utils
