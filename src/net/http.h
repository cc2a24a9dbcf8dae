// The service's HTTP vocabulary, independent of the server library: requests,
// headers, the response writer handlers write to, handlers and chain steps.
// A Request and its ResponseWriter belong to the one task serving them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperrors/status.h"

namespace net {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string value);  // replaces all values
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;     // "GET", ...
  std::string target;     // exactly as received: path and query
  std::string path;       // the target's path, percent-decoded
  std::string raw_path;   // the target's path as received
  std::string raw_query;  // after "?", as received ("" when none)
  std::string host;       // the Host header
  Headers headers;
  std::string body;            // the body when it was kept in memory
  std::string body_file;       // else the file holding it (removed after the request)
  std::string remote_address;  // "ip:port" of the peer
  bool tls = false;
  // Path variables set by a router.
  std::map<std::string, std::string> vars;

  // The first value of query parameter `name`, percent-decoded; "" if absent.
  std::string QueryValue(std::string_view name) const;
  // All query parameters in order, percent-decoded.
  std::vector<std::pair<std::string, std::string>> QueryParams() const;
};

class WebSocketConn;
struct UpgradeOptions;

// What a handler writes its answer to. The status line and headers are
// committed by the first WriteHeader or Write; later WriteHeader calls are
// ignored, as are header changes after commit.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; commits status 200 when nothing was committed.
  virtual void Write(std::string_view data) = 0;
  // Appends `length` bytes of the file at `path` from `offset` as body. The
  // file is opened at once (NotFound when it cannot be); large parts of it
  // may go out after the handler returns, and a file that then reads short
  // ends the connection before the promised length.
  virtual apperrors::Status WriteFile(const std::string& path, uint64_t offset,
                                      uint64_t length) = 0;
  // As WriteFile, from `fd`, already open (read-only) on the file at `path`,
  // whose size the caller has seen to hold offset + length: no second open.
  // The descriptor is the writer's from then on, whatever the outcome. A
  // writer that cannot send from one closes it and writes by path.
  virtual apperrors::Status WriteOpenFile(int fd, const std::string& path, uint64_t offset,
                                          uint64_t length);
  virtual bool committed() const = 0;
  virtual int status() const = 0;  // 0 until committed
  // Whether the client has closed or broken its connection (polled; a
  // writer that cannot tell says false). Callable from the handler's task,
  // or a task watching for it, while it waits on other work, so that it can
  // give that work up.
  virtual bool PeerGone() const { return false; }
  // Turns the connection into a WebSocket (101). On refusal or failure the
  // writer has answered the request (403 for a refused origin, 503 when the
  // server holds its most WebSockets, a refusal it logs itself) and the
  // Status says why. The connection is the caller's from then on.
  virtual apperrors::Result<std::unique_ptr<WebSocketConn>> UpgradeWebSocket(
      const Request& request, const UpgradeOptions& options) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
// A chain step: answers itself, or calls `next`.
using Middleware = std::function<void(ResponseWriter&, Request&, const Handler& next)>;

// Builds one handler from steps, outermost first, ending in `last`.
Handler Chain(std::vector<Middleware> steps, Handler last);

// Answers `request` from a file as HTTP defines it: Last-Modified,
// If-Modified-Since / If-None-Match, single and multiple byte ranges, HEAD,
// Content-Type from the extension.
void ServeFile(ResponseWriter& w, const Request& request, const std::string& path);
// As ServeFile, for the file at `path` that the caller has opened (read-only)
// as `fd`: the file is opened and looked at once. The descriptor is the
// writer's from then on (closed once answered or sent).
void ServeOpenFile(ResponseWriter& w, const Request& request, const std::string& path, int fd);

// Writes a text answer: the status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options nosniff, and the body with one line feed appended.
void Error(ResponseWriter& w, std::string_view text, int status);

// Percent-decoding (RFC 3986; "+" stays "+") and query-value decoding
// ("+" is a blank). Return false for malformed escapes.
bool PercentDecode(std::string_view in, std::string* out);
bool QueryUnescape(std::string_view in, std::string* out);
std::string QueryEscape(std::string_view in);

}  // namespace net
