// The timed functions of the background services that start-up registers
// on the timed repeat queue (every 2 seconds, each under its key). They do
// nothing yet: each keeps its place and name until its service is built
// (download and export monitoring, status broadcasts, delayed trades, the
// self-update watch, disk clean-up).
// Safe for concurrent use (they share nothing).
#pragma once

namespace services {

// The download and export monitor ("eventDownloadExport").
class DownloadService {
 public:
  void MonitorDownloadAndExportEventStatus();
};

void BroadcastLocalIp();    // "localIp"
void BroadcastRemoteIp();   // "lanClientSettings"
void BroadcastFeatures();   // "features"
void BroadcastWifi();       // "wifi"
void PostDelayedTrades();   // "delayed"
void RestartAfterUpdate();  // "appUpdate"
void CheckDiskSpace();      // "checkDiskSpace"

}  // namespace services
