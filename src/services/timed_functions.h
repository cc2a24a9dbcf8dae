// The timed functions of the background services that start-up registers
// on the timed repeat queue (every 2 seconds, each under its key). The
// self-update watch ("appUpdate") is services/self_update.h.
// Safe for concurrent use.
#pragma once

#include "services/download_service.h"

namespace services {

// The download and export monitor ("eventDownloadExport") is
// DownloadService::MonitorDownloadAndExportEventStatus.

// The status broadcasts (status_broadcasts.cc): each pushes one message
// with Message "" and Partial false.
// "localIp": {"hostName", "localIp", "localPort"}, or no info and the error
// flag when this machine has no LAN address.
void BroadcastLocalIp();
// "lanClientSettings": the LAN host used in "lanclient" mode.
void BroadcastRemoteIp();
// "features": what the LAN host last answered to the reachability heartbeat.
void BroadcastFeatures();
// "wifi": {"name"}, or no info and the error flag when the probe fails.
void BroadcastWifi();
// "delayed": one tick of the process's delayed-trade poster
// (delayed_trades.h).
void PostDelayedTrades();

void CheckDiskSpace();  // "checkDiskSpace" (disk_cleanup.h)

}  // namespace services
