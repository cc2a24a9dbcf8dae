// Private to net: one HTTP/1.1 connection, served on a thread of its own that
// runs the connection's own io_context while it waits for I/O, so that
// handlers may block and every read and write still has a deadline. The
// listener closes a session from outside only by posting to that io_context.
#pragma once

#include <memory>
#include <string>

#include "net/internal/io.h"
#include "net/server.h"

namespace net::internal {

// What every session of one server shares. Lives as long as any session.
struct ServerContext {
  ServerOptions options;
  Handler handler;
  std::shared_ptr<asio::ssl::context> tls;  // null for plain HTTP
};

// The listener's view of a live session.
class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  // Closes the connection; safe from any thread while registered.
  virtual void PostClose() = 0;
};

// Registry callbacks: a session registers itself while it owns its io_context.
class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  virtual void Unregister(SessionHandle* session) = 0;
};

// Serves the accepted socket `fd` (owned from now on) until the connection
// ends, on the calling thread. `register_session` is called with the session
// before its first read; when it returns false the connection is closed.
using RegisterSession = std::function<bool(SessionHandle*)>;
void ServePlainConnection(std::shared_ptr<const ServerContext> context, int fd, tcp protocol,
                          SessionRegistry& registry, const RegisterSession& register_session);
void ServeTlsConnection(std::shared_ptr<const ServerContext> context, int fd, tcp protocol,
                        SessionRegistry& registry, const RegisterSession& register_session);

}  // namespace net::internal
