/*
 * Drives the process-wide hub through each case's sequence of switch actions, then checks whether
 * it runs and whether DefaultInstance now returns another instance than the one recorded after the
 * first action. Every case ends in Shutdown, so the next case starts with no running hub.
 */
#include "orbisk/hub_switch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orbisk/orbisk.h"

namespace orbisk {
namespace {

enum class Action { kOn, kOff, kShutdown };

TEST(HubSwitchTest, TheProcessWideHubRunsAsSwitched) {
  const struct {
    const char* name;
    std::vector<Action> actions;
    bool running;
    bool new_hub;  // another instance than the one the first action left
  } cases[] = {
      {"on", {Action::kOn}, true, false},
      {"on twice starts it once", {Action::kOn, Action::kOn}, true, false},
      {"off stops it", {Action::kOn, Action::kOff}, false, true},
      {"on after off waits for the stop", {Action::kOn, Action::kOff, Action::kOn}, true, true},
      {"off without a running hub", {Action::kOff, Action::kOff}, false, false},
      {"shutdown stops it", {Action::kOn, Action::kShutdown}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubSwitch hub_switch;
    std::shared_ptr<Orbisk> first;
    for (Action action : c.actions) {
      switch (action) {
        case Action::kOn:
          hub_switch.On();
          break;
        case Action::kOff:
          hub_switch.Off();
          break;
        case Action::kShutdown:
          hub_switch.Shutdown();
          break;
      }
      // Recorded once; in the two-off case it is the never-started instance, so new_hub false
      // expects that same instance afterwards.
      if (!first) first = DefaultInstance();
    }
    // Off returns before its stop ends, so without this wait running could still read true.
    hub_switch.WaitForStops();
    EXPECT_EQ(c.running, DefaultInstance()->running());
    EXPECT_EQ(c.new_hub, DefaultInstance() != first);
    hub_switch.Shutdown();
    EXPECT_FALSE(DefaultInstance()->running());
  }
}

}  // namespace
}  // namespace orbisk
