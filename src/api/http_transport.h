// The outbound HTTP(S) transport behind every client of the request layer,
// the online checks and the file uploader: one request in, its whole answer
// (or why there is none) out, bounded by the time-outs of its options.
// A transport that keeps connections reuses them between its requests; a
// LAN host's certificate can be pinned to the one deployed with the service.
// Safe for concurrent use: any number of requests may run on one transport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperrors/status.h"

namespace api {

// Where the deployed LAN certificate is read from, relative to the working
// directory.
inline constexpr char kDeployedLanCertificate[] = "config/cert.crt";

enum class ServerCertificate {
  // Verified against the system's trusted roots, host name included.
  kSystemRoots,
  // Accepted only when the leaf certificate is byte for byte the one in
  // kDeployedLanCertificate; every other one is refused, also one that the
  // system trusts or that the deployed certificate's key has issued. The
  // pinned certificate is the host's identity, so its names are not
  // compared with the address.
  kDeployedLanCertificate,
};

// Header fields in order, name and value; names compare without regard to
// case.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;
// The first value of `name`, or "" when absent.
std::string HeaderValue(const HeaderFields& fields, std::string_view name);

// Every limit of one client set-up. A zero duration means no such limit.
struct TransportOptions {
  std::chrono::milliseconds dial_timeout{0};
  std::chrono::milliseconds tls_handshake_timeout{0};
  // From the moment the whole request (body included) is written until
  // the answer's status line and header fields have arrived.
  std::chrono::milliseconds header_timeout{0};
  // The whole request, answer body included.
  std::chrono::milliseconds overall_timeout{0};
  // While the request body is sent or the answer body is received: gives
  // up when no byte has moved for this long.
  std::chrono::milliseconds stall_timeout{0};
  // TCP keep-alive probes after this much idle time (0: none).
  std::chrono::milliseconds keepalive{0};
  // Off: no proxy, whatever the environment says. On: the proxy that the
  // environment names for the address (https_proxy, http_proxy, no_proxy).
  bool proxy_from_environment = false;
  ServerCertificate certificate = ServerCertificate::kSystemRoots;
  // Reuse connections between requests of this transport; off closes each
  // connection when its request ends.
  bool keep_connections = true;
  // Answer bodies larger than this fail the request.
  size_t max_body_bytes = 64u << 20;
  // Reads the answer body to its end but keeps none of it.
  bool discard_body = false;
  // Bytes the answer body is received in at a time (0: libcurl's 16 KiB):
  // large bodies take fewer reads and hand-offs to the sink when larger.
  size_t receive_buffer_bytes = 0;
};

// A multipart/form-data body: one file part first, streamed from disk,
// then the text fields in the given order.
struct MultipartBody {
  std::string file_field;    // "file"
  std::string file_path;     // read while the request is sent
  std::string file_name;     // the part's file name
  std::string content_type;  // the file part's content type
  std::vector<std::pair<std::string, std::string>> fields;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "PATCH", ...
  std::string url;     // a whole http or https address
  HeaderFields headers;
  std::string body;                        // sent when not empty, or always for POST, PUT, PATCH
  std::optional<MultipartBody> multipart;  // replaces `body` when set
};

struct HttpResponse {
  int status = 0;
  HeaderFields headers;
  std::string body;
  // From the start of the request to the answer's header (the time a
  // request took, as the request layer logs it).
  std::chrono::milliseconds time_to_header{0};
};

// Where a streamed answer goes (HttpTransport::Stream), on the calling
// thread.
struct BodySink {
  // Once the status and header fields are in, before any body byte; false
  // reads the body to its end but hands none of it on.
  std::function<bool(int status, const HeaderFields& headers)> on_head;
  // Each piece of the body, in order; a failure stops the transfer and is
  // what Stream returns.
  std::function<apperrors::Status(std::string_view piece)> on_body;
};

// Stops a streamed request from another thread: the transfer ends within
// a few milliseconds and Stream fails with Unavailable "request canceled".
class Cancellation {
 public:
  void Cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

// Why a request got no answer. kDeadlineExceeded for every time-out,
// kUnavailable for every other transport failure (refused or broken
// connection, refused certificate, unreadable deployed certificate), and
// kInvalidArgument for an address that does not parse or a multipart file
// that cannot be opened (nothing is sent then).
class HttpTransport {
 public:
  explicit HttpTransport(TransportOptions options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends the request and reads the whole answer. Any status is an answer.
  apperrors::Result<HttpResponse> Do(const HttpRequest& request) const;
  // Sends the request and hands the answer's head and body to `sink` as
  // they arrive (no body size limit; the response carries no body).
  apperrors::Result<HttpResponse> Stream(const HttpRequest& request, const BodySink& sink,
                                         const Cancellation* cancel = nullptr) const;

  const TransportOptions& options() const { return options_; }

 private:
  struct Shared;  // the connection cache, when connections are kept
  apperrors::Result<HttpResponse> Perform(const HttpRequest& request, const BodySink* sink,
                                          const Cancellation* cancel) const;
  TransportOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace api
