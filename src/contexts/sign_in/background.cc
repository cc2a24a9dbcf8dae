/*
 * Binds the Background interface to the process's real queues and services: each method forwards
 * to one queue function or one service call and keeps no state, so the sign-in code can be given a
 * recording double in tests.
 */
#include "contexts/sign_in/background.h"

#include "queues/events/event_upload.h"
#include "queues/upload_manager.h"
#include "services/angles.h"
#include "services/aws_service.h"
#include "services/event_service.h"

namespace contexts::sign_in {
namespace {

class ProcessBackground final : public Background {
 public:
  void PauseEventQueue() const override { queues::events::SetEventProcessingPaused(true); }
  void ReleaseEventQueue() const override { queues::events::SetEventProcessingPaused(false); }
  void QueueUnsyncedEvents() const override {
    queues::events::AddUnsyncedToEventUploadQueuePerUser();
  }
  void ClearUploadQueue() const override { queues::ClearUploadQueue(); }
  int64_t PendingUploads() const override { return queues::GetPendingUploads(); }
  apperrors::Status RefreshCredentials() const override {
    return services::DefaultAwsService().RefreshCredentials();
  }
  void CancelDownloadExportEvent() const override {
    // The empty argument is passed through as given.
    services::EventService().CancelDownloadExportEvent("");
  }
  void TurnOffOldHostedEvents() const override {
    services::EventService().TurnOffOldHostedEvents();
  }
  void PopulateSortedAngles() const override { services::PopulateSortedAngles(); }
};

}  // namespace

const Background& DefaultBackground() {
  // Made once on first use and never destroyed, so it stays valid for background tasks that
  // outlive a sign-in.
  static const ProcessBackground* const background = new ProcessBackground();
  return *background;
}

}  // namespace contexts::sign_in
