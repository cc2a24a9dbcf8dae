// The testing program's one extra: LV_TEST_TIMINGS="announce,valid,switch"
// (three whole numbers of milliseconds) shortens the discovery announce
// period, the host table's validity and its switch time, so that tests of
// whole instances on a simulated LAN finish in seconds. Only the testing
// program (lorvanta_headless_testing) is built with this file; the release
// program never reads the variable.
#pragma once

#include "discovery/discovery.h"
#include "discovery/host_manager.h"

namespace main_testing {

inline constexpr char kTestTimingsVariable[] = "LV_TEST_TIMINGS";

// Applies the variable when it is set; an unreadable value is reported on
// standard error and changes nothing.
void ApplyTestTimings(discovery::DiscoveryOptions& announcer, discovery::HostManagerOptions& table);

}  // namespace main_testing
