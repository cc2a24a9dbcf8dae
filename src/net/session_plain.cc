// The plain HTTP instantiation of the session (kept apart from TLS to keep
// each file's compile time down).
#include "net/internal/session_impl.h"

namespace net::internal {

void ServePlainConnection(std::shared_ptr<const ServerContext> context, int fd, tcp protocol,
                          SessionRegistry& registry, const RegisterSession& register_session) {
  ServeConnection<PlainStream>(std::move(context), fd, protocol, registry, register_session);
}

}  // namespace net::internal
