// The timed functions of the background services that start-up registers
// on the timed repeat queue (every 2 seconds, each under its key). Those
// not built yet do nothing: each keeps its place and name until its
// service is built (delayed trades, disk clean-up).
// The self-update watch ("appUpdate") is services/self_update.h.
// Safe for concurrent use (they share nothing).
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
void PostDelayedTrades();  // "delayed"
void CheckDiskSpace();     // "checkDiskSpace"

}  // namespace services
