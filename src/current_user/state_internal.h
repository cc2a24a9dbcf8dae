// The process-wide state of current_user and its locks (internal).
//
// Lock order, outermost first:
//   mode_mu          serialises mode changes: the mode, the mode observer's
//                    call and the LAN client settings of one text
//   settings_mu      the settings lock: writes of a team's settings text
//                    and installations of a LAN client settings record
//   profile_load_mu  serialises loads of the profile (held during reads)
//   profile_mu       guards the profile pointer (held only to swap it)
// A lock is only taken while holding locks above it. The mode, the flags
// and the LAN client settings are read without a lock.
#pragma once

#include <atomic>
#include <memory>

#include "concurrency/mutex.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"

namespace current_user::internal {

struct ModuleState {
  concurrency::Mutex mode_mu ACQUIRED_BEFORE(settings_mu);
  concurrency::Mutex settings_mu ACQUIRED_BEFORE(profile_load_mu);
  concurrency::Mutex profile_load_mu ACQUIRED_BEFORE(profile_mu);
  concurrency::Mutex profile_mu;

  std::shared_ptr<const CurrentUser> profile GUARDED_BY(profile_mu) =
      std::make_shared<const CurrentUser>();

  std::atomic<int> app_mode{static_cast<int>(ApplicationMode::kNone)};
  std::atomic<bool> advanced_capture{false};
  std::atomic<bool> find_host_automatically{false};
  // Replaced whole under settings_mu, never changed in place.
  std::atomic<std::shared_ptr<const LanClientSettings>> lan_client_settings{
      std::make_shared<const LanClientSettings>()};

  ModeObserver mode_observer GUARDED_BY(mode_mu);
};

// Made on first use and never destroyed (tasks may outlive static
// destruction).
ModuleState& State();

}  // namespace current_user::internal
