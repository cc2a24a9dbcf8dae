/*
 * Reads the testing program's environment variables and writes them into the discovery, host table
 * and update watcher options passed in. An unset variable keeps that option's existing value, and
 * a malformed one is reported on standard error.
 */
#include "main/testing/test_timings.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace main_testing {

void ApplyTestTimings(discovery::DiscoveryOptions& announcer,
                      discovery::HostManagerOptions& table) {
  const char* text = std::getenv(kTestTimingsVariable);
  if (text == nullptr) return;
  std::istringstream in(text);
  long announce = 0, valid = 0, switch_after = 0;
  char comma1 = 0, comma2 = 0;
  in >> announce >> comma1 >> valid >> comma2 >> switch_after;
  // Accepts e.g. "200,1000,3000"; the eof() test rejects trailing text such as "1,2,3ms" or a
  // fourth field, and a zero or negative field fails too, leaving all three options unchanged.
  if (in.fail() || !in.eof() || comma1 != ',' || comma2 != ',' || announce <= 0 || valid <= 0 ||
      switch_after <= 0) {
    std::fprintf(stderr, "%s ignored: not three positive whole numbers: %s\n", kTestTimingsVariable,
                 text);
    return;
  }
  announcer.announce_period = std::chrono::milliseconds(announce);
  table.valid_for = std::chrono::milliseconds(valid);
  table.switch_after = std::chrono::milliseconds(switch_after);
}

void ApplyTestSelfUpdate(services::UpdateWatcherOptions& watcher) {
  // Both paths are taken verbatim before the delay is read, so a bad delay still leaves them
  // applied.
  if (const char* file = std::getenv(kTestUpdateFileVariable)) watcher.update_file = file;
  if (const char* file = std::getenv(kTestProgramFileVariable)) watcher.program_file = file;
  const char* delay = std::getenv(kTestRebootDelayVariable);
  if (delay == nullptr) return;
  std::istringstream in(delay);
  long milliseconds = 0;
  in >> milliseconds;
  if (in.fail() || !in.eof() || milliseconds <= 0) {
    std::fprintf(stderr, "%s ignored: not a positive whole number: %s\n", kTestRebootDelayVariable,
                 delay);
    return;
  }
  watcher.reboot_delay = std::chrono::milliseconds(milliseconds);
}

}  // namespace main_testing
