// Download progress for the desktop client: a reading wrapper counts the
// bytes of a download and hands a record to the listener after every read;
// the reporter keeps the newest incomplete record and queues completed ones,
// and every 10 milliseconds turns them into "progress" bulk push messages:
// an incomplete record only when it changed, every completed record but one
// equal to the completed record sent just before it.
// ProgressReporter and the free functions are safe for concurrent use; a
// ProgressIndicator belongs to the one download reading through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "concurrency/channel.h"
#include "concurrency/clock.h"
#include "concurrency/mutex.h"
#include "concurrency/owned_thread.h"
#include "concurrency/periodic_task.h"
#include "models/downloads.h"
#include "models/fields.h"

namespace helpers {

// How far one download has come.
struct ProgressObject {
  int64_t total = 0;    // bytes read so far; -1 after a read failure
  int64_t length = 0;   // expected size (-1 when unknown, and after a read failure)
  double progress = 0;  // total / length * 100; 0 after a read failure; 100: complete
  models::DownloadIdentifier identifier;

  LV_VISIT_FIELDS(ProgressObject, s, v) {
    v(models::FieldInfo{"Total", "Total", "-"}, s.total);
    v(models::FieldInfo{"Length", "Length", "-"}, s.length);
    v(models::FieldInfo{"Progress", "Progress", "-"}, s.progress);
    v(models::FieldInfo{"Identifier", "Identifier", "-"}, s.identifier);
  }
  friend bool operator==(const ProgressObject&, const ProgressObject&) = default;
};

// The outcome of one read: bytes read, whether the body ended, a failure.
struct ReadResult {
  size_t count = 0;
  bool end = false;
  apperrors::Status error;
};

// A body read piece by piece.
using Reader = std::function<ReadResult(std::span<char> into)>;

// Hands each record to a listener; the process-wide one is
// HandToProgressListener.
using ProgressListenerHandOff = std::function<void(const ProgressObject&)>;

class ProgressIndicator {
 public:
  // `record`: Total 0, Length as expected, the identifier filled.
  ProgressIndicator(Reader reader, ProgressObject record,
                    ProgressListenerHandOff hand_off = nullptr);

  // Reads from the wrapped reader into `into`; a successful read, or one
  // that reached the end of the body, adds its count to Total and sets
  // Progress; a failure sets Total and Length to -1 and Progress to 0. A
  // copy of the record is then handed to the listener (waiting until it
  // takes it), and the read's outcome returned unchanged.
  ReadResult Read(std::span<char> into);

  const ProgressObject& record() const { return record_; }

 private:
  Reader reader_;
  ProgressObject record_;
  ProgressListenerHandOff hand_off_;
};

// Copies `data` into `piece`, of which `*filled` bytes are taken already,
// and calls `deliver` each time the piece is full (it empties the piece and
// resets `*filled`): a download's body reaches its reporter and file in
// whole pieces, however the transport cuts it. A failed delivery ends it.
apperrors::Status GatherPieces(std::string_view data, std::span<char> piece, size_t* filled,
                               const std::function<apperrors::Status()>& deliver);

// The reporter's state, its aggregator and its listener task. The
// process-wide one runs from module set-up (the aggregator) and start-up
// (the listener) until tear-down stops it; tests make their own with a
// recording sender.
class ProgressReporter {
 public:
  // Sends one record as a "progress" message.
  using Sender = std::function<void(const ProgressObject&)>;
  static constexpr size_t kCompletedCapacity = 1000;

  // Starts the aggregator, ticking every `period` on `clock`.
  ProgressReporter(Sender sender, std::chrono::milliseconds period,
                   concurrency::Clock& clock = concurrency::SystemClock());
  ~ProgressReporter();  // Stop()
  // Ends the listener loop and every hand-off, and stops and joins the
  // aggregator and the listener task. Records handed over later are
  // dropped.
  void Stop() EXCLUDES(lifecycle_mu_);
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // Hands a record to the listener, waiting until it takes it.
  void HandOff(const ProgressObject& record);
  // The listener loop: takes each handed-off record, in order, and passes
  // it to SendProgressMessage; one at 100 % also records its GUIDs as
  // downloaded (downloads.h). Returns once the reporter is stopped.
  void Listen();
  // Runs Listen on a task that the reporter owns; once.
  void StartListener() EXCLUDES(lifecycle_mu_);
  // A record whose Progress is not exactly 100 becomes the held incomplete
  // record; one of exactly 100 is queued as completed (waiting while
  // kCompletedCapacity are queued).
  void SendProgressMessage(const ProgressObject& record) EXCLUDES(mu_);
  // One aggregator tick (also run every period by the reporter's thread).
  void AggregateAndSend() EXCLUDES(mu_, send_mu_);

 private:
  const Sender sender_;
  concurrency::Channel<ProgressObject> hand_offs_{0};
  concurrency::Channel<ProgressObject> completed_{kCompletedCapacity};

  concurrency::Mutex mu_;
  ProgressObject obj_to_send_ GUARDED_BY(mu_);

  // The aggregator's own records (one tick at a time).
  concurrency::Mutex send_mu_ ACQUIRED_AFTER(mu_);
  ProgressObject last_obj_sent_ GUARDED_BY(send_mu_);
  ProgressObject last_completed_message_ GUARDED_BY(send_mu_);

  // Start and stop of the listener task; never held with the locks above.
  concurrency::Mutex lifecycle_mu_;
  bool stopped_ GUARDED_BY(lifecycle_mu_) = false;
  concurrency::OwnedThread listener_ GUARDED_BY(lifecycle_mu_);
  concurrency::PeriodicTask aggregator_;  // last: started once the rest is set
};

// The process-wide reporter (made on first use, sending through
// CreateBulkMessageAndSend: event "progress", the record as info).
ProgressReporter& DefaultProgressReporter();
// Hands a record to the process-wide listener (ProgressObjectChannel).
void HandToProgressListener(const ProgressObject& record);
// The process-wide listener loop.
void ListenOnProgressIndicator();
// Start-up: runs ListenOnProgressIndicator on the process-wide reporter's
// own task; once.
void StartProgressListener();
// Tear-down: stops the process-wide reporter (Stop).
void StopProgressReporter();
// Called by a download with its final record (Total = Length = the file's
// size, Progress 100) once the file has been fetched.
void SendProgressMessage(const ProgressObject& record);

}  // namespace helpers
