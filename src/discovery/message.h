// The LAN discovery datagram: one compact JSON object with the keys
// "ip_address", "port", "host_name", "host_guid" and "team_id", in that
// order, alone in one UDP datagram.
// Stateless functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apperrors/status.h"

namespace discovery {

struct DiscoveryMessage {
  std::string ip_address;
  int64_t port = 0;
  std::string host_name;
  std::string host_guid;
  int64_t team_id = 0;

  friend bool operator==(const DiscoveryMessage&, const DiscoveryMessage&) = default;
};

// The datagram's bytes: all five keys, always, without blanks.
std::string EncodeDiscoveryMessage(const DiscoveryMessage& message);

// Reads one datagram. Unknown keys are ignored; a missing (or null) key
// leaves its field empty or 0. Fails when the bytes are not a JSON object
// or a known key holds a value of another type (a text for "port", a
// fraction or an out-of-range number for an integer).
apperrors::Result<DiscoveryMessage> ParseUdpMessage(std::string_view bytes);

}  // namespace discovery
