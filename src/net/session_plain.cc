// The plain HTTP instantiation of the session (kept apart from TLS to keep
// each file's compile time down).
#include "net/internal/session_impl.h"

namespace net::internal {

void StartPlainSession(ServerCore& core, ServerSocket socket) {
  StartSession<ServerPlainStream>(core, std::move(socket));
}

}  // namespace net::internal
