// Test helper program: runs one DownloadItem of `remote` into `local`, as
// the download queue's worker would, in a process of its own (online, in
// "cloud" mode), so that a test can kill it midway. Exits 0 when the item
// succeeded, 1 when it failed, 2 on bad arguments.
//
//   download_runner URL LOCAL
#include <cstdio>

#include "current_user/client_settings.h"
#include "helpers/progress.h"
#include "models/downloads.h"
#include "queues/priority/download_item.h"
#include "repos/api/online_status.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL LOCAL\n", argv[0]);
    return 2;
  }
  helpers::StartProgressListener();
  repos::api::InitOnlineStatusManager();
  repos::api::OnlineStatus().UpdateOnlineStatus(true);
  repos::api::testing::DrainOnlineStatus();
  current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kCloud);

  models::Download download;
  download.remote = argv[1];
  download.local = argv[2];
  download.identifier.event_guid = "event-1";
  download.identifier.play_guid = "play-1";
  download.identifier.video_rendition_guid = "rend-1";
  download.identifier.filepath = download.local;
  queues::priority::DownloadItem item(download);
  const apperrors::Status status = item.process();
  if (!status.ok()) {
    std::fprintf(stderr, "download failed: %s\n", status.message().c_str());
    return 1;
  }
  return 0;
}
