// Start-up step 2: the system information variables ENV_SYSTEM_OS,
// ENV_SYSTEM_NAME, ENV_SYSTEM_CPU and ENV_SYSTEM_RAM, from the system probe.
// Runs once on the main thread before any task reads them.
#pragma once

namespace setup {

// Empties the four variables, runs the system probe and, when it succeeds,
// sets them to its OS, Name, CPU and RAM. A failing probe leaves them empty
// and is not reported.
void SetupSystemInfo();

}  // namespace setup
