// WebSocket connections, served (upgraded from a request) or dialled, with a
// blocking interface: one task may read while another writes. Writers
// (WriteMessage, WritePing, WriteClose) are serialised among themselves;
// Close may be called from any task and makes pending calls fail. A served
// conn may instead be used asynchronously (ReadAsync and the calls after
// it), so that it needs no task of its own; a server's shutdown closes the
// conns upgraded from it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  // Closes like Close and returns at once, whatever handshake is under way;
  // no call may be pending on the conn then.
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

  // Asynchronous use, for connections held by the hundred: no task waits on
  // them. A conn is used either this way or through ReadMessage and the
  // Write calls, never both.
  //
  // Reads messages on the conn's loop and hands each to `on_message` on a
  // thread that may block briefly; the next read starts once it returns.
  // When reading ends (a close frame, the read deadline or limit, a broken
  // connection, Close, a failed or overdue write), the conn closes and
  // `on_end` is called once, on such a thread, with why; both callbacks are
  // dropped then. Pongs go to the pong handler on the conn's loop, so it must
  // not block.
  virtual void ReadAsync(std::function<void(WebSocketMessage)> on_message,
                         std::function<void(apperrors::Status)> on_end) = 0;
  enum class Queued { kYes, kFull, kClosed };
  // Queues `message` behind those queued before, and never waits: kFull
  // (nothing queued) when `max_queued` messages wait already, kClosed when
  // the conn is closed or closing. A message not written within `timeout`
  // closes the conn.
  virtual Queued WriteAsync(WebSocketMessage message, size_t max_queued,
                            std::chrono::milliseconds timeout) = 0;
  // Sends an empty ping every `period`, behind the queued messages, until
  // the conn closes; a ping not written within `timeout` closes it.
  virtual void PingEvery(std::chrono::milliseconds period, std::chrono::milliseconds timeout) = 0;
  // Sends a close frame with `code` once the queued messages are written,
  // then closes the conn; within `timeout`, or it closes at once.
  virtual void CloseAfterWrites(int code, std::chrono::milliseconds timeout) = 0;
};

struct UpgradeOptions {
  // Decides whether the request's origin is accepted; empty: the service's
  // rule (SameOriginOrNone).
  std::function<bool(const Request&)> check_origin;
  // Subprotocols this server speaks, most preferred first. The answer's
  // Sec-WebSocket-Protocol names the first of them that the request's
  // Sec-WebSocket-Protocol offers (exact match); when it offers none of them,
  // or the list is empty, the answer names none and the upgrade still succeeds.
  std::vector<std::string> subprotocols;
  // Buffer hints in bytes; 0 keeps the default. Neither limits message size
  // (SetReadLimit does).
  // read_buffer_size: the capacity the message buffer keeps between reads; a
  // larger message grows it for that read only, so an idle connection holds
  // no more than this. Default: the largest message read so far is kept.
  // write_buffer_size: the buffer Beast copies frames through when it must
  // (at least 8 bytes; default 4096). A served connection sends every message
  // as one unmasked, uncompressed frame straight from the caller's bytes, so
  // there it bounds nothing on the wire.
  size_t read_buffer_size = 0;
  size_t write_buffer_size = 0;
};

// The origin rule of the service's own APIs: accepts a request without an
// Origin header, or whose Origin (http, https, ws or wss) names the same
// host and port as its Host header, or names a loopback host ("localhost",
// "127.0.0.1", "[::1]") on one of `loopback_ports` (a page of the service's
// may be loaded under another loopback name than the one it calls).
bool OriginAllowed(const Request& request, std::span<const int> loopback_ports);

// OriginAllowed with no loopback port: no Origin, or the request's own host
// and port.
bool SameOriginOrNone(const Request& request);

// True when `bytes` are well-formed UTF-8: what a text frame must carry,
// checked as the reader checks every text frame it reads.
bool IsUtf8(std::string_view bytes);

// True when `key` is a Sec-WebSocket-Key an upgrade accepts: the base64 form
// of 16 bytes (22 characters of the base64 alphabet, then "==").
bool IsWebSocketKey(std::string_view key);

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
