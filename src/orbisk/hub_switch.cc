#include "orbisk/hub_switch.h"

#include <memory>

#include "orbisk/orbisk.h"

namespace orbisk {

HubSwitch::~HubSwitch() { WaitForStops(); }

void HubSwitch::On() {
  WaitForStops();
  DefaultInstance()->Start();
}

void HubSwitch::Off() {
  std::shared_ptr<Orbisk> hub = DefaultInstance();
  if (!hub->running()) return;
  // Without a task of its own the stop still happens, on the caller's.
  if (!stops_.Start([hub] { hub->Stop(); })) hub->Stop();
}

void HubSwitch::WaitForStops() { stops_.Join(); }

void HubSwitch::Shutdown() {
  WaitForStops();
  std::shared_ptr<Orbisk> hub = DefaultInstance();
  if (hub->running()) hub->Stop();
}

}  // namespace orbisk
