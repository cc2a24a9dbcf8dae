/*
 * Finds this machine's LAN address in three stages. ListNetworkInterfaces groups getifaddrs
 * entries by interface, and CandidateAddresses keeps the IPv4 addresses of up, non-loopback
 * interfaces in text order. Choose then filters those by the LAN prefix and keeps its earlier pick
 * while that pick is still listed. GetLocalIp goes to one process-wide chooser unless a
 * ScopedLocalIpForTesting has put a lookup into the mutex-guarded slot. Each scoped object swaps
 * its lookup in and hands back the previous one when it ends.
 */
#include "utils/lan_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "utils/ip_address.h"
#include "utils/os_error.h"

namespace utils {
namespace {

constexpr std::string_view kTeamLanPrefix = "192.168.88.";

using Lookup = ScopedLocalIpForTesting::Lookup;

concurrency::Mutex lookup_mu;
// Null: the machine's interfaces.
std::shared_ptr<const Lookup>& InstalledLookup() REQUIRES(lookup_mu) {
  // Allocated once and never freed, so the slot outlives static destruction.
  static auto* lookup = new std::shared_ptr<const Lookup>();
  return *lookup;
}

std::shared_ptr<const Lookup> Exchange(std::shared_ptr<const Lookup> next) {
  concurrency::MutexLock lock(lookup_mu);
  // Returns what was installed, so the caller can put it back later.
  return std::exchange(InstalledLookup(), std::move(next));
}

}  // namespace

apperrors::Result<std::vector<NetworkInterface>> ListNetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return ErrnoStatus("getifaddrs", "", errno);
  // Frees the list on every return below.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, &::freeifaddrs);

  // getifaddrs gives one entry per address; group them by interface, in
  // the order the interfaces first appear.
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const std::string name = entry->ifa_name ? entry->ifa_name : "";
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const NetworkInterface& i) { return i.name == name; });
    if (it == interfaces.end()) {
      // The up and loopback flags come from the first entry seen for a name. An interface whose
      // entries carry no address still appears, with an empty address list.
      interfaces.push_back(
          {name, (entry->ifa_flags & IFF_UP) != 0, (entry->ifa_flags & IFF_LOOPBACK) != 0, {}});
      it = interfaces.end() - 1;
    }
    if (entry->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) it->addresses.push_back(text);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) it->addresses.push_back(text);
    }
  }
  return interfaces;
}

apperrors::Result<std::vector<std::string>> CandidateAddresses(
    const std::vector<NetworkInterface>& interfaces) {
  std::vector<std::string> candidates;
  for (const auto& interface : interfaces) {
    if (!interface.up || interface.loopback) continue;
    for (const auto& text : interface.addresses) {
      const auto ip = ParseIp(text);
      if (!ip || !ip->IsV4() || ip->IsLoopback() || ip->IsUnspecified()) continue;
      candidates.push_back(ip->ToString());
    }
  }
  if (candidates.empty()) return apperrors::Status::NotFound("No ip found");
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

apperrors::Result<std::string> LanAddressChooser::Choose() {
  ASSIGN_OR_RETURN(const std::vector<NetworkInterface> interfaces, lister_());
  ASSIGN_OR_RETURN(const std::vector<std::string> candidates, CandidateAddresses(interfaces));
  std::vector<std::string> on_lan;
  for (const auto& c : candidates) {
    if (c.find(kTeamLanPrefix) != std::string::npos) on_lan.push_back(c);
  }
  {
    concurrency::ReaderLock lock(mu_);
    // An empty current_ means nothing has been chosen yet. When the earlier pick is still on the
    // LAN list, only the read lock is taken.
    if (!current_.empty() && std::find(on_lan.begin(), on_lan.end(), current_) != on_lan.end()) {
      return current_;
    }
  }
  // Returning here leaves current_ untouched, so a pick survives a spell with no LAN address and
  // is kept once it comes back.
  if (on_lan.empty()) {
    return apperrors::Status::NotFound("No ip with mask 192.168.88.available");
  }
  concurrency::WriterLock lock(mu_);
  current_ = on_lan.front();
  return current_;
}

apperrors::Result<std::string> GetLocalIp() {
  std::shared_ptr<const Lookup> installed;
  {
    concurrency::MutexLock lock(lookup_mu);
    // The shared pointer is copied under the lock and called outside it. A lookup already started
    // therefore keeps its function alive after the scoped object that installed it has ended.
    installed = InstalledLookup();
  }
  if (installed) return (*installed)();
  // Never destroyed: timed functions may ask for the address at exit.
  static LanAddressChooser* chooser = new LanAddressChooser(&ListNetworkInterfaces);
  return chooser->Choose();
}

// The new lookup goes in at construction and the one it replaced is kept in previous_. The
// destructor swaps that back, so nested objects must end in reverse order of creation.
ScopedLocalIpForTesting::ScopedLocalIpForTesting(Lookup lookup)
    : previous_(Exchange(std::make_shared<const Lookup>(std::move(lookup)))) {}

ScopedLocalIpForTesting::ScopedLocalIpForTesting(std::string address)
    : ScopedLocalIpForTesting(
          [address = std::move(address)] { return apperrors::Result<std::string>(address); }) {}

ScopedLocalIpForTesting::~ScopedLocalIpForTesting() { Exchange(std::move(previous_)); }

}  // namespace utils
