// Private to net: the Beast/Asio vocabulary the server and WebSocket code
// share, and Await, which runs one asynchronous operation on a connection's
// own io_context from the calling thread until it completes (blocking code
// with deadlines). An io_context is run by one thread at a time.
#pragma once

#include <fcntl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <string>

namespace net::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct OpResult {
  beast::error_code ec;
  size_t bytes = 0;
};

// Starts an operation through `start(handler)` and runs `ioc` on this thread
// until the handler was called. Other handlers queued on `ioc` (a posted
// close, timers) run meanwhile.
template <class Start>
OpResult Await(asio::io_context& ioc, Start&& start) {
  OpResult result;
  bool done = false;
  struct Completion {
    OpResult* result;
    bool* done;
    void operator()(beast::error_code ec) const {
      result->ec = ec;
      *done = true;
    }
    void operator()(beast::error_code ec, size_t n) const {
      result->ec = ec;
      result->bytes = n;
      *done = true;
    }
  };
  start(Completion{&result, &done});
  if (ioc.stopped()) ioc.restart();
  while (!done) {
    if (ioc.run_one() == 0) {
      ioc.restart();
      if (!done) {
        result.ec = asio::error::operation_aborted;
        break;
      }
    }
  }
  return result;
}

// Asio opens and accepts sockets without close-on-exec: a program the
// service starts must not hold its ports or connections (and keep a
// listener's port taken after the service ends). Set as soon as the socket
// exists; the process starter also closes what a fork in between catches.
inline void CloseOnExec(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

inline std::string FormatEndpoint(const tcp::endpoint& ep) {
  const auto address = ep.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(ep.port());
  return address.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace net::internal
