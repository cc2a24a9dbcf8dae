#include "services/timed_functions.h"

namespace services {

void PostDelayedTrades() {}
void RestartAfterUpdate() {}
void CheckDiskSpace() {}

}  // namespace services
