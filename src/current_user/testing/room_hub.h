// Test fixture part: while it lives, the process-wide room hub follows the
// application mode as start-up wires it (running while the mode is
// "lanserver"); it stops the hub when it goes.
// Made and destroyed by one test; the mode observer it installs is safe
// for concurrent mode changes.
#pragma once

#include "current_user/client_settings.h"
#include "orbisk/hub_switch.h"
#include "orbisk/orbisk.h"

namespace current_user::testing {

class RoomHubFollowsMode {
 public:
  RoomHubFollowsMode() {
    SetModeObserver([this](ApplicationMode mode) {
      if (mode == ApplicationMode::kLanServer) {
        switch_.On();
      } else {
        switch_.Off();
      }
    });
  }
  ~RoomHubFollowsMode() {
    SetModeObserver(nullptr);
    switch_.Shutdown();
  }
  RoomHubFollowsMode(const RoomHubFollowsMode&) = delete;
  RoomHubFollowsMode& operator=(const RoomHubFollowsMode&) = delete;

  // Waits for the hub's stops still under way.
  void WaitForStops() { switch_.WaitForStops(); }
  static bool HubRunning() { return orbisk::DefaultInstance()->running(); }

 private:
  orbisk::HubSwitch switch_;
};

}  // namespace current_user::testing
