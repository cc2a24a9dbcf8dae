// WebSocket connections, served (upgraded from a request) or dialled, with a
// blocking interface: one task may read while another writes. Writers
// (WriteMessage, WritePing, WriteClose) are serialised among themselves;
// Close may be called from any task and makes pending calls fail.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "net/http.h"

namespace net {

using Deadline = std::chrono::steady_clock::time_point;  // {} means none

struct WebSocketMessage {
  bool text = true;
  std::string data;
};

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // Waits for one whole data message. Pings are answered automatically and
  // pongs passed to the pong handler (on the reading task). Fails on a close
  // frame, a read past the deadline or the limit, or a broken connection.
  virtual apperrors::Result<WebSocketMessage> ReadMessage() = 0;
  virtual void SetReadDeadline(Deadline deadline) = 0;
  virtual void SetReadLimit(size_t bytes) = 0;  // 0: no limit
  virtual void SetPongHandler(std::function<void(std::string_view)> on_pong) = 0;

  virtual apperrors::Status WriteMessage(const WebSocketMessage& message, Deadline deadline) = 0;
  virtual apperrors::Status WritePing(std::string_view payload, Deadline deadline) = 0;
  virtual apperrors::Status WriteClose(int code, std::string_view reason, Deadline deadline) = 0;
  // Closes the socket without a closing handshake.
  virtual void Close() = 0;
  virtual std::string remote_address() const = 0;
};

struct UpgradeOptions {
  // Decides whether the request's origin is accepted; empty: the service's
  // rule (SameOriginOrNone).
  std::function<bool(const Request&)> check_origin;
};

// Accepts a request without an Origin header, or whose Origin names the same
// host and port as its Host header.
bool SameOriginOrNone(const Request& request);

struct DialOptions {
  Headers headers;  // sent with the upgrade request
  // For wss: accept the server only when its leaf certificate is exactly this
  // PEM certificate (no other, not even one the system trusts).
  std::string pinned_certificate_pem;
  std::chrono::milliseconds handshake_timeout{10000};
};

// Dials "ws://host:port/path" or "wss://host:port/path".
apperrors::Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const std::string& url,
                                                                 const DialOptions& options);

}  // namespace net
