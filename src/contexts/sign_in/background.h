// What sign-in and settings changes ask of the background queues and
// services: the play upload queue, the event upload queue's pause, the
// downloads and exports of events, hosting, the capture angles and the S3
// credentials. The use cases take it as an argument so that a test can
// see the calls, in order.
// Implementations are safe for concurrent use.
#pragma once

#include <cstdint>

#include "apperrors/status.h"

namespace contexts::sign_in {

class Background {
 public:
  virtual ~Background() = default;

  // The event upload queue's pause flag: set (its tasks post nothing) or
  // cleared.
  virtual void PauseEventQueue() const = 0;
  virtual void ReleaseEventQueue() const = 0;
  // Queues every unsynced, undeleted event of the signed-in team.
  virtual void QueueUnsyncedEvents() const = 0;
  // Empties the play upload queue, its lanes' waiting items and its
  // retries.
  virtual void ClearUploadQueue() const = 0;
  // The plays waiting for upload, being uploaded or waiting for a retry.
  virtual int64_t PendingUploads() const = 0;
  // Fetches and stores new S3 credentials.
  virtual apperrors::Status RefreshCredentials() const = 0;
  // Drops the queued downloads of every event; a download in progress
  // finishes.
  virtual void CancelDownloadExportEvent() const = 0;
  // Ends hosting of every hosted event not dated today.
  virtual void TurnOffOldHostedEvents() const = 0;
  // Fills the sorted capture angles when the list is empty.
  virtual void PopulateSortedAngles() const = 0;
};

// The process's queues and services.
const Background& DefaultBackground();

}  // namespace contexts::sign_in
