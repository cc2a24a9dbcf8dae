// Small UDP socket helpers of LAN discovery (IPv4 only), so that the socket
// calls stay in one file.
// A UdpSocket is used by one task at a time, except Close, which any task
// may call to make a waiting Receive fail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "apperrors/status.h"

namespace discovery::udp {

// An IPv4 address and port, resolved from text.
struct Address {
  uint32_t ip_network_order = 0;
  uint16_t port = 0;
};

// resolveUdpAddr: resolves host + ":" + port (a dotted IPv4 address or a
// host name) as a UDP address.
apperrors::Result<Address> Resolve(const std::string& host, int port);

class UdpSocket {
 public:
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A socket bound to `address`; fails when the port is held.
  static apperrors::Result<std::unique_ptr<UdpSocket>> Listen(const Address& address);
  // Sends one datagram from `from` (none: the system chooses) to `to`,
  // broadcast allowed, on a socket opened and closed for this one send.
  static apperrors::Status SendOnce(const Address* from, const Address& to,
                                    const std::string& payload);

  apperrors::Status SetReceiveBuffer(int bytes);
  // Waits for one datagram and returns its first `max_bytes` bytes (a longer
  // one is cut). Fails when the socket fails or was closed.
  apperrors::Result<std::string> Receive(size_t max_bytes);
  // Makes a waiting or later Receive fail; the descriptor is released by
  // the destructor.
  void Close();

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  const int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace discovery::udp
