// An HTTP/1.1 server, plain or TLS, that passes every request to one
// handler. Safe for concurrent use.
// Threading: an event loop (io_threads) accepts, reads, parses and writes
// for every connection, so idle and half-open connections cost no thread; a
// fixed pool of workers (worker_threads) runs the handler, which may block.
// A handler that upgrades to a WebSocket keeps its thread, and the pool
// starts another in its place; the WebSocket's I/O runs on the loop.
// Bodies written with ResponseWriter::Write are buffered up to 64 KiB (then
// sent chunked); files written with WriteFile are sent by the loop after the
// handler returns. Every read and write has a deadline (ServerOptions).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apperrors/status.h"
#include "net/http.h"

namespace net {

struct ServerOptions {
  std::string address = "127.0.0.1";  // "0.0.0.0" for all interfaces
  uint16_t port = 0;                  // 0: the system picks one
  bool tls = false;
  std::string cert_file;  // PEM, read by Listen when tls
  std::string key_file;
  // Threads that run handlers. 0: one per processor core, at least 4.
  size_t worker_threads = 0;
  // Threads of the event loop; they never run a handler.
  size_t io_threads = 1;
  // Request header block; larger is answered 431.
  size_t header_limit = 64 * 1024;
  // Largest body of a request that is not an upload (the database's own
  // document limit); a larger one is answered 413 before it is read.
  uint64_t body_limit = 16 * 1024 * 1024;
  // Bodies up to this size are kept in memory (Request::body), larger ones
  // spooled to a file in spool_dir (the system's temporary folder when
  // empty).
  size_t memory_body_limit = 16 * 1024 * 1024;
  // Decides from a request's head (no body yet) whether its body is an
  // upload: streamed to a file in spool_dir as it arrives (Request::
  // body_file), up to upload_limit and not bound by body_limit. Empty: no
  // request is. Runs on the event loop, so it must not block.
  std::function<bool(const Request&)> is_upload;
  uint64_t upload_limit = 8ULL * 1024 * 1024 * 1024;
  std::string spool_dir;
  // From a connection's start (TLS handshake included), or from the first
  // bytes of a kept connection's next request, until the header block is
  // complete: a client that never finishes its request is cut off.
  std::chrono::milliseconds header_timeout{5000};
  // Deadline for each read of a body.
  std::chrono::milliseconds read_timeout{60000};
  // Deadline for each write (a stalled peer, not a long download).
  std::chrono::milliseconds write_timeout{600000};
  // A keep-alive connection with no new request for this long is closed.
  std::chrono::milliseconds idle_timeout{120000};
  // Connections held at once, WebSockets included: far above what a few
  // client processes can open (1,024 files each by default). At the limit a
  // new connection closes the one that has waited longest for a request;
  // with none waiting, the new one is closed.
  size_t max_connections = 16384;
};

class Server {
 public:
  // Shuts down, closing every connection, and returns without waiting for
  // handlers still running: they finish on their own, and what they use
  // stays until they return.
  virtual ~Server() = default;
  // Opens the listener, and for TLS loads the certificate and key. Fails
  // when either cannot be done. Raises the process's limit on open files
  // to its hard limit, so that max_connections can be reached.
  static apperrors::Result<std::unique_ptr<Server>> Listen(ServerOptions options, Handler handler);
  virtual uint16_t port() const = 0;
  // Serves until Shutdown; returns a failure when the listener fails or the
  // server's threads cannot be started.
  virtual apperrors::Status Serve() = 0;
  // Stops accepting and makes Serve return; open connections, the
  // WebSockets upgraded from them included, are closed. Returns at once.
  virtual void Shutdown() = 0;
  // The number of worker threads handlers run on.
  virtual size_t worker_threads() const = 0;
};

}  // namespace net
