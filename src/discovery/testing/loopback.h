// Test helpers of the discovery tests: a free UDP port on loopback and
// options that keep every datagram on 127.0.0.1 (with the LAN address
// replaced by 127.0.0.1, utils::ScopedLocalIpForTesting).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "discovery/discovery.h"

namespace discovery::testing {

inline int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

inline DiscoveryOptions LoopbackOptions(int port) {
  DiscoveryOptions options;
  options.broadcast_address = "127.0.0.1";
  options.listen_address = "127.0.0.1";
  options.port = port;
  options.announce_period = std::chrono::milliseconds(50);
  options.listen_period = std::chrono::milliseconds(50);
  return options;
}

}  // namespace discovery::testing
