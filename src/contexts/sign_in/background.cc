#include "contexts/sign_in/background.h"

namespace contexts::sign_in {
namespace {

class ProcessBackground final : public Background {
 public:
  void PauseEventQueue() const override {}
  void ReleaseEventQueue() const override {}
  void QueueUnsyncedEvents() const override {}
  void ClearUploadQueue() const override {}
  int64_t PendingUploads() const override { return 0; }
  apperrors::Status RefreshCredentials() const override { return apperrors::Status::Ok(); }
  void CancelDownloadExportEvent() const override {}
  void TurnOffOldHostedEvents() const override {}
  void PopulateSortedAngles() const override {}
};

}  // namespace

const Background& DefaultBackground() {
  static const ProcessBackground* const background = new ProcessBackground();
  return *background;
}

}  // namespace contexts::sign_in
