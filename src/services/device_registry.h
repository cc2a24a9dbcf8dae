// The LAN device registry: the devices (camera apps and LAN client
// machines) that reached this machine with a reachability heartbeat, one
// entry per camera id, kept in memory only. Reading the list drops the
// devices not heard from for more than 6 hours and adds or refreshes this
// machine's own entry.
// Safe for concurrent use: one lock guards the entries; it is never held
// while this machine's own record is built (that reads the profile, the
// settings and the wifi probe).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "concurrency/mutex.h"
#include "models/devices.h"
#include "models/time.h"

namespace services {

class DeviceRegistry {
 public:
  // What the registry reads of the online status: this machine's own
  // record and the time of the last successful reachability answer (none
  // before the first), and the way to forget that time.
  struct Sources {
    std::function<models::Device()> current_device;
    std::function<std::optional<models::Time>()> last_connected_at;
    std::function<void()> clear_last_connected_at;
    std::function<int64_t()> signed_in_team;  // the profile's team id
  };

  // The process-wide registry's form: the local clock and the online
  // status.
  DeviceRegistry();
  // Test seam: another clock (the time a heartbeat is stamped with and
  // expiry is measured against) and other sources.
  DeviceRegistry(std::function<models::Time()> now, Sources sources);

  // Stamps `device`'s connected_at with the current local time, stores it
  // under its camera id (replacing an earlier entry of that camera id) and
  // returns the stored record.
  models::Device AddUpdate(models::Device device) EXCLUDES(mu_);

  // The list, in no fixed order: entries heard more than 6 hours ago are
  // removed first (entries without a connection time never expire); then
  // this machine's entry is stored or refreshed (name, version, type,
  // address, team, mode, wifi, event and plays to upload; a stored
  // entry's on_record_screen, user_mode and angle_id stay) with the time
  // of the last successful reachability answer as its connection time.
  // With a non-zero `client_time` every copy's connection time is moved by
  // client_time minus now (its zone kept); stored entries never move.
  models::Devices Get(const models::Time& client_time) EXCLUDES(mu_);

  // Empties the registry and forgets the last successful reachability
  // answer.
  void Clear() EXCLUDES(mu_);
  // Removes every entry of a team other than the signed-in team.
  void ClearInvalidTeam() EXCLUDES(mu_);

 private:
  void RemoveExpired() EXCLUDES(mu_);
  void AddCurrentDevice() EXCLUDES(mu_);

  const std::function<models::Time()> now_;
  const Sources sources_;
  concurrency::Mutex mu_;
  std::unordered_map<int64_t, models::Device> items_ GUARDED_BY(mu_);
};

// The process-wide registry, made empty on first use.
DeviceRegistry& Devices();

// `t` moved by `by`, in its own zone (saturated at the int64 seconds range).
models::Time ShiftTime(const models::Time& t, std::chrono::nanoseconds by);

}  // namespace services
