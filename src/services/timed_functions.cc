#include "services/timed_functions.h"

namespace services {

void DownloadService::MonitorDownloadAndExportEventStatus() {}

void BroadcastLocalIp() {}
void BroadcastRemoteIp() {}
void BroadcastFeatures() {}
void BroadcastWifi() {}
void PostDelayedTrades() {}
void RestartAfterUpdate() {}
void CheckDiskSpace() {}

}  // namespace services
