/*
 * Wraps a download's reader so that each read updates a progress record and hands it on, and runs
 * the reporter that turns those records into push messages. A record goes from Read through the
 * hand-off channel to Listen. SendProgressMessage then either overwrites the held incomplete
 * record or queues a completed one. Each aggregator tick reads both and calls the sender outside
 * the locks. The free functions drive one process-wide reporter that is never destroyed.
 */
#include "helpers/progress.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "helpers/downloads.h"
#include "repos/socket/message.h"
#include "repos/socket/socket_service.h"

namespace helpers {
namespace {

constexpr std::chrono::milliseconds kAggregatePeriod{10};

}  // namespace

ProgressIndicator::ProgressIndicator(Reader reader, ProgressObject record,
                                     ProgressListenerHandOff hand_off)
    : reader_(std::move(reader)),
      record_(std::move(record)),
      hand_off_(hand_off ? std::move(hand_off) : ProgressListenerHandOff(HandToProgressListener)) {}

ReadResult ProgressIndicator::Read(std::span<char> into) {
  ReadResult result = reader_(into);
  if (result.error.ok()) {
    // Worked: Length 10 with reads of 4 then 6 gives Total 4 then 10 and Progress 40 then 100.
    record_.total += static_cast<int64_t>(result.count);
    record_.progress =
        static_cast<double>(record_.total) / static_cast<double>(record_.length) * 100;
  } else {
    // The error itself travels only in the returned result; the handed record shows it as -1, -1
    // and 0.
    record_.total = -1;
    record_.length = -1;
    record_.progress = 0;
  }
  hand_off_(record_);
  return result;
}

ProgressReporter::ProgressReporter(Sender sender, std::chrono::milliseconds period,
                                   concurrency::Clock& clock)
    : sender_(std::move(sender)),
      aggregator_(
          period, [this] { AggregateAndSend(); }, clock) {}

ProgressReporter::~ProgressReporter() { Stop(); }

void ProgressReporter::Stop() {
  // Closing the channels first wakes a listener blocked in Receive and lets later hand-offs and
  // completed sends return instead of waiting.
  hand_offs_.Close();
  completed_.Close();
  aggregator_.Stop();
  concurrency::MutexLock lock(lifecycle_mu_);
  // Set under the lock, so a racing StartListener either sees it and returns, or has already made
  // the task that the next line stops and joins.
  stopped_ = true;
  listener_.Stop();
}

void ProgressReporter::StartListener() {
  concurrency::MutexLock lock(lifecycle_mu_);
  if (stopped_ || listener_.running()) return;
  // The stop action closes hand_offs_, which ends the Listen loop so the thread can be joined.
  listener_ = concurrency::OwnedThread([this] { Listen(); }, [this] { hand_offs_.Close(); });
}

void ProgressReporter::HandOff(const ProgressObject& record) { hand_offs_.Send(record); }

void ProgressReporter::Listen() {
  // One record at a time, in arrival order, so the held record is always
  // the newest one handed over.
  while (std::optional<ProgressObject> record = hand_offs_.Receive()) {
    SendProgressMessage(*record);
    if (record->progress == 100) AddToDownloadCompletedGuids(record->identifier);
  }
}

void ProgressReporter::SendProgressMessage(const ProgressObject& record) {
  if (record.progress != 100) {
    concurrency::MutexLock lock(mu_);
    obj_to_send_ = record;
    return;
  }
  // Queued rather than held, so several downloads finishing within one period are each sent.
  completed_.Send(record);
}

void ProgressReporter::AggregateAndSend() {
  ProgressObject newest;
  {
    concurrency::MutexLock lock(mu_);
    newest = obj_to_send_;
  }
  std::vector<ProgressObject> to_send;
  {
    concurrency::MutexLock lock(send_mu_);
    // Total 0 skips the default record and each download's starting record; a record differing
    // only in identifier counts as changed.
    if (newest.total != 0 && newest != last_obj_sent_) {
      to_send.push_back(newest);
      last_obj_sent_ = newest;
    }
    // Only records queued when the tick began are drained; later ones wait for the next tick, and
    // an empty TryReceive ends the drain early.
    const size_t queued = completed_.size();
    for (size_t i = 0; i < queued; ++i) {
      std::optional<ProgressObject> done = completed_.TryReceive();
      if (!done) break;
      // Only a repeat of the completed record last sent is dropped: x, x, y, x sends x, y, x.
      if (*done == last_completed_message_) continue;
      to_send.push_back(*done);
      last_completed_message_ = std::move(*done);
    }
  }
  for (const ProgressObject& record : to_send) sender_(record);
}

ProgressReporter& DefaultProgressReporter() {
  // Process-wide, never destroyed: tear-down stops its tasks, and tasks
  // that outlive it may still hand it records.
  static auto* reporter = new ProgressReporter(
      [](const ProgressObject& record) {
        repos::socket::SocketService{}.CreateBulkMessageAndSend(
            "progress", repos::socket::Info::Of(record), "", false, false);
      },
      kAggregatePeriod);
  return *reporter;
}

void HandToProgressListener(const ProgressObject& record) {
  DefaultProgressReporter().HandOff(record);
}

void ListenOnProgressIndicator() { DefaultProgressReporter().Listen(); }

void StartProgressListener() { DefaultProgressReporter().StartListener(); }

void StopProgressReporter() { DefaultProgressReporter().Stop(); }

void SendProgressMessage(const ProgressObject& record) {
  DefaultProgressReporter().SendProgressMessage(record);
}

apperrors::Status GatherPieces(std::string_view data, std::span<char> piece, size_t* filled,
                               const std::function<apperrors::Status()>& deliver) {
  while (!data.empty()) {
    // Worked: a 4-byte piece with 1 byte filled and 6 bytes of data copies 3, delivers, then
    // copies 3, leaving *filled at 3; deliver must reset *filled, or n stays 0 and the data never
    // shrinks.
    const size_t n = std::min(data.size(), piece.size() - *filled);
    std::memcpy(piece.data() + *filled, data.data(), n);
    *filled += n;
    data.remove_prefix(n);
    if (*filled == piece.size()) RETURN_IF_ERROR(deliver());
  }
  return apperrors::Status::Ok();
}

}  // namespace helpers
