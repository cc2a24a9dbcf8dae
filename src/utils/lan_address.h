// This machine's address on the team's LAN (192.168.88.0/24): an IPv4
// address, not 0.0.0.0, of an interface that is up and not loopback. The
// address chosen once is kept while it is still present; otherwise the
// first qualifying address in text order is taken. Tests replace the
// lookup with ScopedLocalIpForTesting, the one seam for this machine's
// address.
// Safe for concurrent use: the chosen address sits under a read-write lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apperrors/status.h"
#include "concurrency/mutex.h"

namespace utils {

// One network interface as the operating system lists it, with its
// addresses as text ("192.168.88.5", "fe80::1", "::ffff:192.168.88.5").
struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addresses;
};

// The machine's interfaces in the operating system's order (getifaddrs).
apperrors::Result<std::vector<NetworkInterface>> ListNetworkInterfaces();

using InterfaceLister = std::function<apperrors::Result<std::vector<NetworkInterface>>()>;

// Chooses the LAN address from what `lister` reports, remembering its
// choice. The process uses one instance through GetLocalIp; tests make
// their own with a lister they script.
class LanAddressChooser {
 public:
  explicit LanAddressChooser(InterfaceLister lister) : lister_(std::move(lister)) {}

  // The chosen address. Fails with the lister's failure, with "No ip found"
  // when no up, non-loopback interface has a usable IPv4 address, and with
  // "No ip with mask 192.168.88.available" when none of those is on the
  // team's LAN. A failure never clears the remembered choice.
  apperrors::Result<std::string> Choose() EXCLUDES(mu_);

 private:
  InterfaceLister lister_;
  concurrency::SharedMutex mu_;
  std::string current_ GUARDED_BY(mu_);
};

// The candidate addresses of `interfaces`: IPv4 (also in IPv6-mapped form)
// of up, non-loopback interfaces, not loopback, not 0.0.0.0, dotted
// decimal, in ascending text order. Fails with "No ip found" when empty.
apperrors::Result<std::vector<std::string>> CandidateAddresses(
    const std::vector<NetworkInterface>& interfaces);

// The service's LAN address, from the machine's interfaces (or what a test
// installed).
apperrors::Result<std::string> GetLocalIp();

// Installs `lookup` in place of the machine's interfaces for GetLocalIp, for
// the life of this object (tests only). Objects nest: the last made wins,
// and its end brings back the one before. Lookups in progress on other
// tasks finish with the lookup they started with.
class ScopedLocalIpForTesting {
 public:
  using Lookup = std::function<apperrors::Result<std::string>()>;
  explicit ScopedLocalIpForTesting(Lookup lookup);
  // Always answers `address`.
  explicit ScopedLocalIpForTesting(std::string address);
  ~ScopedLocalIpForTesting();
  ScopedLocalIpForTesting(const ScopedLocalIpForTesting&) = delete;
  ScopedLocalIpForTesting& operator=(const ScopedLocalIpForTesting&) = delete;

 private:
  std::shared_ptr<const Lookup> previous_;
};

}  // namespace utils
