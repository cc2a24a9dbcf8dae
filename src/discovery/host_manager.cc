/*
 * Keeps an in-memory map of heard LAN hosts, keyed by host GUID. As each discovery datagram
 * arrives, it decides whether to follow or replace the LAN host stored in the client settings.
 * NewHostManager builds the table and, unless start_listener is false, starts a discovery client
 * whose callback feeds DidReceiveDiscoveryMessage. Each message becomes a trimmed HostRecord, is
 * checked by IsValid, is stored under mu_ and is then passed to the automatic-choice logic.
 * GetAllHosts prunes expired records, so entries leave the map only when the table is listed.
 * Teardown detaches the listener and drops the map, after which receiving and listing do nothing.
 */
#include "discovery/host_manager.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "logging/log.h"
#include "models/time.h"
#include "repos/api/online_status.h"

namespace discovery {
namespace {

// Strips leading and trailing white space. The backward search stops at the first kept character,
// so an all-space string gives begin == end and an empty result, e.g. "  " → "".
std::string Trim(const std::string& text) {
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), is_space);
  auto end =
      std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), is_space).base();
  return std::string(begin, end);
}

// Sizes are compared first so std::equal never reads past the end of `b`. Letters go through
// tolower on unsigned char, so "SELF-GUID" matches "self-guid".
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The key fields logged with each automatic-choice debug message.
logging::Fields RecordFields(const HostRecord& record) {
  return {{"IpAddress", logging::V(record.ip_address)},
          {"Port", logging::Value(record.port)},
          {"HostGuid", logging::V(record.host_guid)}};
}

}  // namespace

HostRecord NewHostRecord(const DiscoveryMessage& message, Clock::time_point now) {
  HostRecord record;
  record.ip_address = Trim(message.ip_address);
  record.port = message.port;
  record.host_name = Trim(message.host_name);
  record.host_guid = Trim(message.host_guid);
  record.team_id = message.team_id;
  record.last_updated = now;
  return record;
}

HostManager::HostManager(HostManagerOptions options)
    : options_(std::move(options)), hosts_(std::map<std::string, HostRecord>{}) {}

HostManager::~HostManager() { Teardown(); }

// Uses the options' clock when one is set, which lets tests move time by hand; otherwise uses the
// system clock.
Clock::time_point HostManager::Now() const { return options_.now ? options_.now() : Clock::now(); }

bool HostManager::IsValid(const HostRecord& record) const {
  const std::string guid = Trim(record.host_guid);
  if (Trim(record.ip_address).empty() || Trim(record.host_name).empty() || guid.empty() ||
      record.port == 0) {
    return false;
  }
  // The comparison is on trimmed texts and ignores case, so this machine's own announcements never
  // enter the table.
  if (EqualsIgnoringCase(guid, Trim(GetHostGuid()))) return false;
  // Team 0 passes for any signed-in team; any other team must equal the profile's.
  if (record.team_id != 0 && record.team_id != current_user::GetProfile()->team_id) return false;
  if (!record.last_updated) return false;
  // The limit is inclusive: with valid_for 16000 ms, a record 16000 ms old still counts and one
  // 16001 ms old does not.
  return Now() - *record.last_updated <= options_.valid_for;
}

void HostManager::DidReceiveDiscoveryMessage(const DiscoveryMessage& message) {
  // Validity is checked before the lock is taken, since IsValid reads no table state.
  const HostRecord record = NewHostRecord(message, Now());
  if (!IsValid(record)) return;
  concurrency::MutexLock lock(mu_);
  // After Teardown the map is gone, so a datagram handed on late is dropped here.
  if (!hosts_) return;  // torn down
  (*hosts_)[message.host_guid] = record;

  const current_user::ClientSettingsService settings;
  const current_user::LanClientSettings stored = settings.GetLanClientSettings();
  // Only the stored host's own announcements move the settings, and only when its name, address or
  // port differ. An unchanged host therefore does not clear the online flag and connection history
  // on every datagram.
  if (record.host_guid == stored.host_guid &&
      (record.host_name != stored.host_name || record.ip_address != stored.server_ip ||
       record.port != stored.server_port)) {
    // Outside "lanclient" mode the save changes nothing; the flag and the
    // history are cleared in every mode.
    settings
        .SaveLanClientSettings(record.ip_address, record.port, record.host_guid, record.host_name)
        .IgnoreError();
    // Connection state gathered at the old address no longer applies, so it is cleared.
    const repos::api::OnlineStatus online;
    online.ClearAtLeastOneNonZeroStatusCode();
    online.ClearConnectionHistory();
  }
  // Runs for every valid record, including the stored host's own, still under mu_ as
  // ProcessFindHostAutomatically requires.
  ProcessFindHostAutomatically(record);
}

void HostManager::ProcessFindHostAutomatically(const HostRecord& record) {
  const current_user::ClientSettingsService settings;
  // The order of the checks below matters. An empty stored host is taken at once, even while
  // online. Next, being online clears the failure clock. Finally, announcements of the stored host
  // return without touching that clock.
  if (!settings.IsLanClientMode() || !settings.GetFindHostAutomatically()) return;
  const current_user::LanClientSettings stored = settings.GetLanClientSettings();
  if (stored.host_guid.empty()) {
    logging::WithFields(RecordFields(record))
        .Debug(
            "Connecting to new host for Find Host Automatically since there is no data for host "
            "in settings");
    SwitchTo(record);
    return;
  }
  if (repos::api::OnlineStatus().IsOnline()) {
    // Being online when any valid host is heard restarts the offline wait from zero.
    first_connection_failure_time_.reset();
    return;
  }
  if (record.host_guid == stored.host_guid) return;
  logging::WithFields(RecordFields(record)).Debug("New host available for Find Host Automatically");
  // One clock serves all other hosts and starts at the first announcement of any non-stored host
  // heard while offline. With switch_after 5000 ms: K first heard offline at t0 sets it, K at t0+3
  // s waits, and K at t0+5 s switches because 5000 >= 5000.
  const Clock::time_point now = Now();
  if (first_connection_failure_time_ &&
      now - *first_connection_failure_time_ >= options_.switch_after) {
    logging::Fields fields = RecordFields(record);
    fields["firstConnectionFailureTime"] = logging::V(
        models::FormatRfc3339(models::Time::FromSystemClock(*first_connection_failure_time_)));
    logging::WithFields(std::move(fields))
        .Debug(
            "Connecting to new host for Find Host Automatically since disconnected for more than "
            "the threshold");
    // What was sent to the old host is not on the new one.
    if (options_.on_host_replaced) options_.on_host_replaced();
    // The hook above has run while the old host is still stored; SwitchTo now saves the new one.
    SwitchTo(record);
    return;
  }
  // Set only once per offline spell; later announcements never move it forward.
  if (!first_connection_failure_time_) first_connection_failure_time_ = now;
}

// Saves the new host, clears the online flag and connection history, and clears the failure clock
// so a further switch needs a fresh full wait.
void HostManager::SwitchTo(const HostRecord& record) {
  // The rest of the switch goes on whether or not the host is saved.
  current_user::ClientSettingsService()
      .SaveLanClientSettings(record.ip_address, record.port, record.host_guid, record.host_name)
      .IgnoreError();
  const repos::api::OnlineStatus online;
  online.ClearAtLeastOneNonZeroStatusCode();
  online.ClearConnectionHistory();
  first_connection_failure_time_.reset();
}

// Expiry happens here. Each invalid record is erased in the same pass, and erase returns the next
// iterator, so the loop stays valid.
std::vector<HostRecord> HostManager::GetAllHosts() {
  concurrency::MutexLock lock(mu_);
  std::vector<HostRecord> valid;
  if (!hosts_) return valid;
  for (auto it = hosts_->begin(); it != hosts_->end();) {
    if (IsValid(it->second)) {
      valid.push_back(it->second);
      ++it;
    } else {
      it = hosts_->erase(it);
    }
  }
  return valid;
}

void HostManager::Teardown() {
  // The listener is moved out under listener_mu_ alone, so no lock is held while it stops and
  // tears down. A second call finds no listener and an already empty map.
  std::unique_ptr<DiscoveryClient> listener;
  {
    concurrency::MutexLock lock(listener_mu_);
    listener = std::move(listener_);
  }
  if (listener) {
    listener->Stop();
    listener->Teardown();
  }
  concurrency::MutexLock lock(mu_);
  // From here DidReceiveDiscoveryMessage and GetAllHosts find no map and return at once.
  hosts_.reset();
}

std::unique_ptr<HostManager> NewHostManager(HostManagerOptions options) {
  auto table = std::make_unique<HostManager>(std::move(options));
  if (table->options_.start_listener) {
    // The callback holds a plain pointer to the table. The table owns the listener, and its
    // destructor runs Teardown, which stops the listener.
    HostManager* receiver = table.get();
    auto listener = InitializeClient(
        [receiver](const DiscoveryMessage& message) {
          receiver->DidReceiveDiscoveryMessage(message);
        },
        table->options_.discovery);
    // Started first, then stored in listener_ under listener_mu_, the lock Teardown takes to
    // detach it.
    listener->Start();
    concurrency::MutexLock lock(table->listener_mu_);
    table->listener_ = std::move(listener);
  }
  return table;
}

// The function-local static is built by exactly one call, even when first calls run concurrently;
// options passed to later calls are never read.
HostManager& GetSharedHostManagerInstance(HostManagerOptions options) {
  // Made once at start-up and kept for the life of the process (its
  // tear-down stops it; it is never destroyed, so late datagram tasks never
  // see a destroyed table).
  static HostManager* const instance = NewHostManager(std::move(options)).release();
  return *instance;
}

}  // namespace discovery
