// The LAN host table: the hosts heard on the discovery port, one entry per
// host GUID, kept in memory only. It keeps the stored LAN host of the
// client settings at the address, port and name it announces and, in
// "lanclient" mode with "findHostAutomatically" on, chooses a LAN host by
// itself.
// Safe for concurrent use. One lock serialises receiving, listing and
// tear-down. Lock order: the table's lock first, then the client settings'
// lock (taken inside SaveLanClientSettings), then the profile locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "concurrency/mutex.h"
#include "concurrency/thread_annotations.h"
#include "discovery/discovery.h"
#include "discovery/message.h"
#include "models/fields.h"

namespace discovery {

using Clock = std::chrono::system_clock;

// One heard host, from its latest datagram. Its JSON form (the list that
// "/discover_hosts" answers) has the five datagram keys; LastUpdated is
// never written.
struct HostRecord {
  std::string ip_address;
  int64_t port = 0;
  std::string host_name;
  std::string host_guid;
  int64_t team_id = 0;
  std::optional<Clock::time_point> last_updated;

  LV_VISIT_FIELDS(HostRecord, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"IpAddress", "ip_address", "-"}, s.ip_address);
    v(FieldInfo{"Port", "port", "-"}, s.port);
    v(FieldInfo{"HostName", "host_name", "-"}, s.host_name);
    v(FieldInfo{"HostGuid", "host_guid", "-"}, s.host_guid);
    v(FieldInfo{"TeamId", "team_id", "-"}, s.team_id);
  }
};

// The table's time limits and clock. The service uses the defaults; tests
// pass a clock they move.
struct HostManagerOptions {
  // A host counts when heard no more than this long ago (exactly it still
  // counts).
  std::chrono::milliseconds valid_for{16000};
  // Offline this long (from the first announcement of another host heard
  // while offline), the automatic choice moves to another host.
  std::chrono::milliseconds switch_after{5000};
  std::function<Clock::time_point()> now;  // empty: the system clock
  DiscoveryOptions discovery;
  // False: no listener (tests hand messages to DidReceiveDiscoveryMessage).
  bool start_listener = true;
  // Called when the automatic choice is about to replace the stored host by
  // another one, under the table's lock and before the new host is saved,
  // so that nothing goes to the new host on the strength of what the old
  // one was sent. Empty: nothing.
  std::function<void()> on_host_replaced;
};

// NewHostRecord: address, host name and host GUID trimmed of white space,
// port and team id unchanged, LastUpdated `now`.
HostRecord NewHostRecord(const DiscoveryMessage& message, Clock::time_point now);

class HostManager {
 public:
  explicit HostManager(HostManagerOptions options = {});
  ~HostManager();
  HostManager(const HostManager&) = delete;
  HostManager& operator=(const HostManager&) = delete;

  // IsValid: all three texts non-empty after trimming and the port not 0;
  // not this machine's host GUID (any letter case); team 0 or the signed-in
  // team; heard within valid_for of now.
  bool IsValid(const HostRecord& record) const;

  // didReceiveDiscoveryMessage: stores a valid record, follows the stored
  // LAN host's new address, port or name, and applies the automatic
  // choice. Ignored after Teardown.
  void DidReceiveDiscoveryMessage(const DiscoveryMessage& message) EXCLUDES(mu_);

  // Removes the records that are no longer valid and returns copies of the
  // rest, in no fixed order; empty after Teardown.
  std::vector<HostRecord> GetAllHosts() EXCLUDES(mu_);

  // Switches the listener off, tears it down and empties the table for
  // good. Later calls do nothing.
  void Teardown() EXCLUDES(mu_);

 private:
  friend std::unique_ptr<HostManager> NewHostManager(HostManagerOptions options);

  Clock::time_point Now() const;
  void ProcessFindHostAutomatically(const HostRecord& record) REQUIRES(mu_);
  void SwitchTo(const HostRecord& record) REQUIRES(mu_);

  const HostManagerOptions options_;
  concurrency::Mutex listener_mu_ ACQUIRED_BEFORE(mu_);
  std::unique_ptr<DiscoveryClient> listener_ GUARDED_BY(listener_mu_);
  concurrency::Mutex mu_;
  // None after tear-down.
  std::optional<std::map<std::string, HostRecord>> hosts_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> first_connection_failure_time_ GUARDED_BY(mu_);
};

// A table with its listener created and switched on (unless the options
// say otherwise).
std::unique_ptr<HostManager> NewHostManager(HostManagerOptions options = {});

// The process-wide table, made by the first call with that call's options
// (start-up makes it before any server runs; later calls' options are not
// read). Start-up tears it down with Teardown first of all.
HostManager& GetSharedHostManagerInstance(HostManagerOptions options = {});

}  // namespace discovery
