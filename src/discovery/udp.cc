/*
 * Wraps IPv4 UDP sockets for discovery. Resolve turns a host text and a port into an Address.
 * Listen binds a long-lived receiving socket, while SendOnce opens its own socket for each
 * datagram, sends, and closes it. Receive polls in short slices so that Close, which only sets an
 * atomic flag, can end a wait from another task. The descriptor itself is closed only by the
 * destructor.
 */
#include "discovery/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace discovery::udp {
namespace {

// Reads errno, so it must run right after the failing call and before anything else that may
// change errno, such as close.
apperrors::Status OsError(const std::string& what) {
  return apperrors::Status::Unavailable(what + ": " + std::strerror(errno));
}

sockaddr_in ToSockaddr(const Address& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address.ip_network_order;
  sa.sin_port = htons(address.port);
  return sa;
}

// How often a waiting Receive looks whether Close was called.
constexpr int kCloseCheckMillis = 100;

}  // namespace

apperrors::Result<Address> Resolve(const std::string& host, int port) {
  if (port < 0 || port > 65535) {
    return apperrors::Status::InvalidArgument("address " + host + ":" + std::to_string(port) +
                                              ": invalid port");
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // An empty host asks for the wildcard address, which getaddrinfo returns for a null node with
  // AI_PASSIVE.
  const char* node = host.empty() ? nullptr : host.c_str();
  if (node == nullptr) hints.ai_flags = AI_PASSIVE;
  const int rc = getaddrinfo(node, nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    return apperrors::Status::Unavailable("lookup " + host + ": " + gai_strerror(rc));
  }
  Address address;
  // Only the first result is used. The port comes from the argument, not from the lookup, and the
  // range check above makes the uint16_t cast exact.
  address.ip_network_order = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  address.port = static_cast<uint16_t>(port);
  freeaddrinfo(found);
  return address;
}

UdpSocket::~UdpSocket() { ::close(fd_); }

apperrors::Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(const Address& address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OsError("listen udp socket");
  const sockaddr_in sa = ToSockaddr(address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // The status is built before close so that errno still describes the bind failure.
    apperrors::Status failure = OsError("listen udp bind");
    ::close(fd);
    return failure;
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd));
}

apperrors::Status UdpSocket::SendOnce(const Address* from, const Address& to,
                                      const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OsError("dial udp socket");
  // Each later step runs only while result is ok. The first failure is kept, and the socket is
  // still closed on every path.
  apperrors::Status result;
  const int on = 1;
  // Without SO_BROADCAST the system refuses to send to a broadcast address.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    result = OsError("dial udp broadcast");
  }
  if (result.ok() && from != nullptr) {
    const sockaddr_in local = ToSockaddr(*from);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      result = OsError("dial udp bind");
    }
  }
  if (result.ok()) {
    const sockaddr_in remote = ToSockaddr(to);
    const ssize_t sent = ::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    if (sent < 0) {
      result = OsError("write udp");
    } else if (static_cast<size_t>(sent) != payload.size()) {
      result = apperrors::Status::Unavailable("write udp: short write");
    }
  }
  // A close error is reported only when no earlier step failed.
  if (::close(fd) != 0 && result.ok()) result = OsError("close udp");
  return result;
}

apperrors::Status UdpSocket::SetReceiveBuffer(int bytes) {
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return OsError("set receive buffer");
  }
  return apperrors::Status::Ok();
}

apperrors::Result<std::string> UdpSocket::Receive(size_t max_bytes) {
  std::vector<char> buffer(max_bytes);
  for (;;) {
    if (closed_.load()) return apperrors::Status::Unavailable("use of closed network connection");
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms timeout bounds how long a waiting Receive takes to notice Close.
    const int ready = ::poll(&p, 1, kCloseCheckMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return OsError("read udp poll");
    }
    if (ready == 0) continue;
    // A datagram longer than the buffer is cut; the rest is discarded.
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return OsError("read udp");
    }
    // A zero-length datagram comes back as an empty string, not as an error.
    return std::string(buffer.data(), static_cast<size_t>(got));
  }
}

void UdpSocket::Close() { closed_.store(true); }

}  // namespace discovery::udp
