// An HTTP/1.1 server, plain or TLS, that passes every request to one
// handler. Each connection is served on a task of its own; every read has a
// limit and a deadline (ServerOptions). Safe for concurrent use.
// Threading: Serve's thread accepts; each connection gets a thread of its own
// that runs the connection's own io_context while it waits for I/O (so every
// read and write has a deadline) and calls the handler, which may block.
// WriteFile streams the file in 128 KiB chunks; other bodies are buffered up
// to 64 KiB (then sent chunked). Upgraded WebSockets leave the server's care.
#pragma once

#include <chrono>
#include <cstdint>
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
  // Request header block; larger is answered 431.
  size_t header_limit = 64 * 1024;
  // Bodies up to this size are kept in memory, larger ones spooled to a
  // file in spool_dir (the system's temporary folder when empty).
  size_t memory_body_limit = 8 * 1024 * 1024;
  // Largest body accepted (media uploads); larger is answered 413.
  uint64_t body_limit = 8ULL * 1024 * 1024 * 1024;
  std::string spool_dir;
  // Deadline for a request's header block and for each body read.
  std::chrono::milliseconds read_timeout{60000};
  // Deadline for writing one response.
  std::chrono::milliseconds write_timeout{600000};
  // A keep-alive connection with no new request for this long is closed.
  std::chrono::milliseconds idle_timeout{120000};
  // Connections served at once; further ones wait in the listen backlog.
  size_t max_connections = 512;
};

class Server {
 public:
  virtual ~Server() = default;
  // Opens the listener, and for TLS loads the certificate and key. Fails
  // when either cannot be done.
  static apperrors::Result<std::unique_ptr<Server>> Listen(ServerOptions options, Handler handler);
  virtual uint16_t port() const = 0;
  // Serves until Shutdown; returns a failure when the listener fails.
  virtual apperrors::Status Serve() = 0;
  // Stops accepting and makes Serve return; open connections are closed.
  virtual void Shutdown() = 0;
};

}  // namespace net
