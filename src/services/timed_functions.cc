#include "services/timed_functions.h"

#include "services/delayed_trades.h"

namespace services {

void PostDelayedTrades() { DelayedTrades().PostDelayedTrades(); }

}  // namespace services
