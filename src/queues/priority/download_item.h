// DownloadItem: the entry of the download queues that fetches one media
// file into the media tree. A target already in place is reported at 100 %
// at once; otherwise the body is streamed through the progress reporter
// into Local + ".tmp", flushed to disk, given mode 0777 and renamed to
// Local, so a file at the target path is always complete; the 100 % report
// follows the rename. Every download of the process shares one transport
// (dial, TLS and header 5 s, keep-alive 30 s, the environment's proxy, 30 s
// for the whole transfer); the LAN host's certificate must be the deployed
// one, every other address is verified as usual.
// Safe for concurrent use: process runs on its queue's worker, cancel from
// any task. The file lock serialises folder creation, removal, the mode
// change and the size test of partial files across all items.
#pragma once

#include <memory>
#include <string>

#include "api/http_transport.h"
#include "concurrency/mutex.h"
#include "models/downloads.h"
#include "queues/priority/priority_queue_manager.h"

namespace queues::priority {

class DownloadItem final : public PQValue {
 public:
  explicit DownloadItem(models::Download download) : download_(std::move(download)) {}

  const models::Download& download() const { return download_; }

  // Stops a transfer under way (it fails and removes its partial file) and
  // removes the partial file; nothing before the process's first download.
  void cancel() override EXCLUDES(mu_);
  models::DownloadIdentifier getIdentifier() const override { return download_.identifier; }
  // Fails with "The video could not be downloaded. The network appears to
  // be offline." when the target is missing while offline or in
  // "lanserver" mode; with the status's reason phrase for an answer other
  // than 200; with the transport's, file's or rename's error otherwise.
  apperrors::Status process() override EXCLUDES(mu_);
  // Equal Download records (a queued item has no request yet).
  bool Equals(const PQValue& other) const override;

 private:
  apperrors::Status DownloadFile(const std::string& url, const std::string& save_path)
      EXCLUDES(mu_);

  const models::Download download_;
  concurrency::Mutex mu_;
  concurrency::CondVar run_ended_;
  // The running transfer's cancellation; null between runs.
  std::shared_ptr<api::Cancellation> request_ GUARDED_BY(mu_);
};

// The text of the failure for a missing target while downloads are off.
inline constexpr char kDownloadOfflineText[] =
    "The video could not be downloaded. The network appears to be offline.";

namespace testing {
// Test seam: the next download makes the shared transport anew, with the
// download set-up's options as they then stand (api::testing overrides).
void ResetDownloadTransport();
}  // namespace testing

}  // namespace queues::priority
