// Turns the process-wide room hub on and off for a caller that must not
// wait for a stop: On starts the hub before it returns; Off hands the
// hub's Stop to a task that the switch owns and returns at once. The
// service has one switch, which start-up makes and drives from the mode.
// Safe for concurrent use; callers order their calls (the mode change
// makes them one at a time).
#pragma once

#include "concurrency/owned_thread.h"

namespace orbisk {

class HubSwitch {
 public:
  HubSwitch() = default;
  HubSwitch(const HubSwitch&) = delete;
  HubSwitch& operator=(const HubSwitch&) = delete;
  ~HubSwitch();  // WaitForStops()

  // Waits for the stops still under way (one of them would end the hub
  // started here), then starts the process-wide hub (DefaultInstance);
  // a running hub is not started twice.
  void On();

  // When the process-wide hub runs, starts its Stop on a task of the
  // switch's own; returns at once.
  void Off();

  // Waits until every stop started so far has ended.
  void WaitForStops();

  // Tear-down: waits for the stops under way, then stops a running hub
  // (its loop disconnects every client) and waits for that.
  void Shutdown();

 private:
  concurrency::ThreadGroup stops_;
};

}  // namespace orbisk
