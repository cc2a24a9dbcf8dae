// The HTTPS instantiation of the session.
#include "net/internal/session_impl.h"

namespace net::internal {

void ServeTlsConnection(std::shared_ptr<const ServerContext> context, int fd, tcp protocol,
                        SessionRegistry& registry, const RegisterSession& register_session) {
  ServeConnection<TlsStream>(std::move(context), fd, protocol, registry, register_session);
}

}  // namespace net::internal
