#include "services/timed_functions.h"

namespace services {

void PostDelayedTrades() {}
void CheckDiskSpace() {}

}  // namespace services
