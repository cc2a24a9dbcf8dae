#include "services/timed_functions.h"

namespace services {

void DownloadService::MonitorDownloadAndExportEventStatus() {}

void PostDelayedTrades() {}
void CheckDiskSpace() {}

}  // namespace services
