// An HTTP/1.1 server, plain or TLS, that passes every request to one
// handler. Safe for concurrent use.
// Threading: connections are served on an event loop by a fixed pool of
// worker threads, each with its share of the connections, so idle and
// half-open connections cost no thread. A worker runs the handlers of its
// connections; handlers may block (database calls): a standby thread then
// serves the worker's other connections meanwhile, and when every standby
// thread is taken another is started (up to a bound far above the
// database driver's connections), so a request that makes no such call is
// answered while many others wait in them. A handler that upgrades to
// a WebSocket keeps its thread, and another takes its place in the pool; the
// WebSocket's I/O runs on the loop.
// Bodies written with ResponseWriter::Write are buffered up to 64 KiB (then
// sent chunked). Once an answer streams, its pieces (bytes, and files from
// WriteFile) go to the peer as they are written: a write waits only while
// 64 KiB or 8 files of the answer are queued unsent, and what is queued when
// the handler returns is sent by the loop after it, so a file written last
// holds no thread. Every read and write has a deadline (ServerOptions).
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
  // Threads that serve connections, each its own share of them: reading,
  // parsing, running their handlers and writing. 0: one per processor core
  // (at least 2).
  size_t worker_threads = 0;
  // Threads that stand in for a worker while handlers on it block, so that
  // its other connections go on. 0: as many as worker_threads.
  size_t standby_threads = 0;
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
  // Screens a request whose body is still to come, by its head alone
  // (Request::body and body_file empty), before a byte of the body is read,
  // so that a caller who may not send it is refused without it. Runs where
  // handlers run (it may block: a check that reads the database). When it
  // commits an answer, that answer ends the request and the connection; the
  // body is never read. Otherwise the body is read and the handler runs as
  // for any request. It must not upgrade. Empty: no screen. Requests
  // without a body go straight to the handler.
  Handler check_head;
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
  // WebSockets held at once. A served WebSocket may keep a thread or two
  // (a handler that serves it for its whole life, as the room hub does) and
  // their stacks, so thousands at once took thousands of threads and
  // hundreds of MB. 512 is twice the 256 that a coaching machine's clients
  // might ever hold on one server (a team's desktop clients and LAN devices
  // reconnecting together), and at most a thousand threads or so.
  static constexpr size_t kDefaultMaxWebSockets = 512;
  // An upgrade past it is answered 503 (its refusal logged once a minute at
  // most) and the connection closes; other requests are served as before.
  size_t max_websockets = kDefaultMaxWebSockets;
};

class Server {
 public:
  // Shuts down, closing the listener and every connection, and returns
  // without waiting for handlers still running (one stuck in a call without
  // a time-out must not hold up the process's end): they finish on their
  // own, and what they use stays until they return. This is the one place
  // where threads are not joined: the server's threads stay, serving
  // nothing, until the last such handler returns; they are then stopped
  // and joined, except the thread that ran it, which ends on its own.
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
