/*
 * Copies the system probe's OS, name, CPU and RAM into four environment variables, replacing
 * whatever they held before.
 */
#include "setup/system_info.h"

#include <cstdlib>

#include "setup/environment/environment.h"
#include "system_status/system/system.h"

namespace setup {

void SetupSystemInfo() {
  namespace env = environment;
  // Cleared before probing, so that a failed probe after a good one leaves no earlier value
  // behind.
  for (const char* name : {env::kSystemOs, env::kSystemName, env::kSystemCpu, env::kSystemRam}) {
    ::setenv(name, "", 1);
  }
  auto status = system_status::system::GetSystemStatus();
  if (!status.ok()) return;
  ::setenv(env::kSystemOs, status->OS.c_str(), 1);
  ::setenv(env::kSystemName, status->Name.c_str(), 1);
  ::setenv(env::kSystemCpu, status->CPU.c_str(), 1);
  ::setenv(env::kSystemRam, status->RAM.c_str(), 1);
}

}  // namespace setup
