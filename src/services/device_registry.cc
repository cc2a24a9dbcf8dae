/*
 * Keeps an in-memory map from camera id to the last device record heard, stamped with the injected
 * clock. Get does most of the work: it drops stale entries, merges this machine's own record from
 * the Sources functions, and returns copies whose connection times ShiftTime may move into the
 * client's clock. Each step takes mu_ on its own and calls the sources before locking, so other
 * calls can run between the steps. Devices gives the process-wide registry built on the local
 * clock and the online status.
 */
#include "services/device_registry.h"

#include <limits>
#include <utility>

#include "current_user/profile.h"
#include "repos/api/online_status.h"

namespace services {
namespace {

// Compared with a strict greater-than, so an entry heard exactly 6 hours ago is still listed.
constexpr std::chrono::hours kExpiry{6};

DeviceRegistry::Sources OnlineStatusSources() {
  DeviceRegistry::Sources s;
  // Each call creates a new OnlineStatus object and asks it.
  s.current_device = [] { return repos::api::OnlineStatus().CreateDeviceMessage(); };
  s.last_connected_at = [] { return repos::api::OnlineStatus().LastConnectedAt(); };
  s.clear_last_connected_at = [] { repos::api::OnlineStatus().ClearLastConnectedAt(); };
  s.signed_in_team = [] { return current_user::GetProfile()->team_id; };
  return s;
}

}  // namespace

models::Time ShiftTime(const models::Time& t, std::chrono::nanoseconds by) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  // Division truncates toward zero, so both parts carry the sign of by: -1.5 s gives -1 s and
  // -500000000 ns.
  const int64_t by_seconds = by.count() / kNanosPerSecond;
  const int64_t by_nanos = by.count() % kNanosPerSecond;
  int64_t seconds = 0;
  // On overflow the seconds saturate one short of the int64 limit in the direction of the shift.
  if (__builtin_add_overflow(t.UnixSeconds(), by_seconds, &seconds)) {
    seconds = by_seconds > 0 ? std::numeric_limits<int64_t>::max() - 1
                             : std::numeric_limits<int64_t>::min() + 1;
  }
  // The nanosecond sum can be negative or exceed a second and is passed to FromUnix as it is; the
  // original zone offset is kept.
  return models::Time::FromUnix(seconds, t.Nanos() + by_nanos, t.OffsetSeconds());
}

DeviceRegistry::DeviceRegistry()
    : DeviceRegistry([] { return models::Time::Now(); }, OnlineStatusSources()) {}

DeviceRegistry::DeviceRegistry(std::function<models::Time()> now, Sources sources)
    : now_(std::move(now)), sources_(std::move(sources)) {}

models::Device DeviceRegistry::AddUpdate(models::Device device) {
  // The clock is read before the lock, and the whole stored record is replaced, so fields from an
  // earlier heartbeat of that camera are lost.
  device.connected_at = now_();
  concurrency::MutexLock lock(mu_);
  items_[device.camera_id] = device;
  return device;
}

void DeviceRegistry::RemoveExpired() {
  // The clock is read once, so every entry is judged against the same instant.
  const models::Time now = now_();
  concurrency::MutexLock lock(mu_);
  for (auto it = items_.begin(); it != items_.end();) {
    const std::optional<models::Time>& heard = it->second.connected_at;
    // An entry without a connection time is skipped, so it never expires.
    if (heard && now.Sub(*heard) > std::chrono::nanoseconds(kExpiry)) {
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
}

void DeviceRegistry::AddCurrentDevice() {
  // Built before the lock is taken: it runs the wifi probe and reads the
  // store.
  const models::Device fresh = sources_.current_device();
  const std::optional<models::Time> last_connected = sources_.last_connected_at();
  concurrency::MutexLock lock(mu_);
  // Inserts a copy of the fresh record when the camera id is new; otherwise the existing entry is
  // updated field by field below.
  auto [it, inserted] = items_.try_emplace(fresh.camera_id, fresh);
  models::Device& entry = it->second;
  if (!inserted) {
    entry.name = fresh.name;
    entry.version = fresh.version;
    entry.type = fresh.type;
    entry.ip_address = fresh.ip_address;
    entry.team_id = fresh.team_id;
    entry.mode = fresh.mode;
    entry.wifi = fresh.wifi;
    entry.event_guid = fresh.event_guid;
    entry.event_name = fresh.event_name;
    entry.plays_to_upload = fresh.plays_to_upload;
  }
  // Always overwritten, even with no value, so the connection time of this machine's entry comes
  // from the reachability store and never from the stamp a heartbeat of its own got in AddUpdate.
  entry.connected_at = last_connected;
}

models::Devices DeviceRegistry::Get(const models::Time& client_time) {
  // Expiry runs before the own entry is refreshed, so this machine's entry is never dropped by the
  // same call, however old its time.
  RemoveExpired();
  AddCurrentDevice();
  // For example, a client 3 minutes ahead gives an offset of +3 minutes; a zero client_time means
  // no shift.
  const std::chrono::nanoseconds offset =
      client_time.IsZero() ? std::chrono::nanoseconds(0) : client_time.Sub(now_());
  models::Devices copies;
  concurrency::MutexLock lock(mu_);
  copies.reserve(items_.size());
  for (const auto& [camera_id, device] : items_) {
    models::Device copy = device;
    // Entries without a connection time stay empty, and a zero offset skips the shift.
    if (copy.connected_at && offset.count() != 0) {
      copy.connected_at = ShiftTime(*copy.connected_at, offset);
    }
    copies.push_back(std::move(copy));
  }
  return copies;
}

void DeviceRegistry::Clear() {
  {
    // The lock is released before the clearing source runs, so that source runs unlocked.
    concurrency::MutexLock lock(mu_);
    items_.clear();
  }
  sources_.clear_last_connected_at();
}

void DeviceRegistry::ClearInvalidTeam() {
  // The team is read before the lock; only entries whose team equals it exactly are kept.
  const int64_t team = sources_.signed_in_team();
  concurrency::MutexLock lock(mu_);
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second.team_id != team) {
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
}

DeviceRegistry& Devices() {
  // Never deleted, so it stays valid until the process ends.
  static auto* registry = new DeviceRegistry();
  return *registry;
}

}  // namespace services
