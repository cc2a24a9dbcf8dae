// The HTTPS instantiation of the session.
#include "net/internal/session_impl.h"

namespace net::internal {

void StartTlsSession(ServerCore& core, ServerSocket socket) {
  StartSession<ServerTlsStream>(core, std::move(socket));
}

}  // namespace net::internal
