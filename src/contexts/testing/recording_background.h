// Test stand-in for the background queues and services that sign-in and
// settings changes call: records each call by name, in order, and fails
// the credential refresh when asked to.
// Safe for concurrent use: the record sits under a lock.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "apperrors/status.h"
#include "concurrency/mutex.h"
#include "contexts/sign_in/background.h"

namespace contexts::testing {

class RecordingBackground final : public sign_in::Background {
 public:
  void PauseEventQueue() const override { Record("PauseEventQueue"); }
  void ReleaseEventQueue() const override { Record("ReleaseEventQueue"); }
  void QueueUnsyncedEvents() const override { Record("QueueUnsyncedEvents"); }
  void ClearUploadQueue() const override { Record("ClearUploadQueue"); }
  int64_t PendingUploads() const override { return 3; }
  apperrors::Status RefreshCredentials() const override {
    Record("RefreshCredentials");
    concurrency::MutexLock lock(mu_);
    return refresh_result_;
  }
  void CancelDownloadExportEvent() const override { Record("CancelDownloadExportEvent"); }
  void TurnOffOldHostedEvents() const override { Record("TurnOffOldHostedEvents"); }
  void PopulateSortedAngles() const override { Record("PopulateSortedAngles"); }

  void FailRefresh(apperrors::Status error) EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    refresh_result_ = std::move(error);
  }
  // The calls since the last Take, oldest first.
  std::vector<std::string> Take() const EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void Record(const char* call) const EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    calls_.emplace_back(call);
  }
  mutable concurrency::Mutex mu_;
  mutable std::vector<std::string> calls_ GUARDED_BY(mu_);
  apperrors::Status refresh_result_ GUARDED_BY(mu_) = apperrors::Status::Ok();
};

}  // namespace contexts::testing
