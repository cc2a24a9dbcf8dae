#include "services/timed_functions.h"

#include "services/delayed_trades.h"

namespace services {

void DownloadService::MonitorDownloadAndExportEventStatus() {}

void PostDelayedTrades() { DelayedTrades().PostDelayedTrades(); }
void RestartAfterUpdate() {}
void CheckDiskSpace() {}

}  // namespace services
