// The testing program's extras: LV_TEST_TIMINGS="announce,valid,switch"
// (three whole numbers of milliseconds) shortens the discovery announce
// period, the host table's validity and its switch time, so that tests of
// whole instances on a simulated LAN finish in seconds; the self-update
// variables move the watched update file (and the running program file)
// into a test's own folder and shorten the wait before the reboot. Only
// the testing program (lorvanta_headless_testing) is built with this file;
// the release program never reads the variables.
#pragma once

#include "discovery/discovery.h"
#include "discovery/host_manager.h"
#include "services/self_update.h"

namespace main_testing {

inline constexpr char kTestTimingsVariable[] = "LV_TEST_TIMINGS";

// Applies the variable when it is set; an unreadable value is reported on
// standard error and changes nothing.
void ApplyTestTimings(discovery::DiscoveryOptions& announcer, discovery::HostManagerOptions& table);

// The watched update file, the running program file (the process's own
// executable when unset) and the reboot delay in whole milliseconds.
inline constexpr char kTestUpdateFileVariable[] = "LV_TEST_UPDATE_FILE";
inline constexpr char kTestProgramFileVariable[] = "LV_TEST_PROGRAM_FILE";
inline constexpr char kTestRebootDelayVariable[] = "LV_TEST_REBOOT_DELAY_MS";

// Applies those of the three that are set; a delay that is not a positive
// whole number is reported on standard error and changes nothing.
void ApplyTestSelfUpdate(services::UpdateWatcherOptions& watcher);

}  // namespace main_testing
