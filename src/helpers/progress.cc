#include "helpers/progress.h"

#include <utility>
#include <vector>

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
    record_.total += static_cast<int64_t>(result.count);
    record_.progress =
        static_cast<double>(record_.total) / static_cast<double>(record_.length) * 100;
  } else {
    record_.total = -1;
    record_.length = -1;
    record_.progress = 0;
  }
  hand_off_(record_);
  return result;
}

ProgressReporter::ProgressReporter(Sender sender, std::chrono::milliseconds period)
    : sender_(std::move(sender)), aggregator_([this, period] { Loop(period); }) {}

ProgressReporter::~ProgressReporter() { Stop(); }

void ProgressReporter::Stop() {
  {
    concurrency::MutexLock lock(mu_);
    stopped_ = true;
    stop_cv_.SignalAll();
  }
  hand_offs_.Close();
  completed_.Close();
  if (aggregator_.joinable() && aggregator_.get_id() != std::this_thread::get_id()) {
    aggregator_.join();
  }
}

void ProgressReporter::HandOff(const ProgressObject& record) { hand_offs_.Send(record); }

void ProgressReporter::Listen() {
  // One record at a time, in arrival order, so the held record is always
  // the newest one handed over.
  while (std::optional<ProgressObject> record = hand_offs_.Receive()) {
    SendProgressMessage(*record);
  }
}

void ProgressReporter::SendProgressMessage(const ProgressObject& record) {
  if (record.progress != 100) {
    concurrency::MutexLock lock(mu_);
    obj_to_send_ = record;
    return;
  }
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
    if (newest.total != 0 && newest != last_obj_sent_) {
      to_send.push_back(newest);
      last_obj_sent_ = newest;
    }
    const size_t queued = completed_.size();
    for (size_t i = 0; i < queued; ++i) {
      std::optional<ProgressObject> done = completed_.TryReceive();
      if (!done) break;
      if (*done == last_completed_message_) continue;
      to_send.push_back(*done);
      last_completed_message_ = std::move(*done);
    }
  }
  for (const ProgressObject& record : to_send) sender_(record);
}

void ProgressReporter::Loop(std::chrono::milliseconds period) {
  auto next = std::chrono::steady_clock::now() + period;
  while (true) {
    {
      concurrency::MutexLock lock(mu_);
      while (!stopped_ && stop_cv_.WaitUntil(mu_, next)) {
      }
      if (stopped_) return;
    }
    AggregateAndSend();
    const auto now = std::chrono::steady_clock::now();
    next += period;
    if (next <= now) next = now + period;
  }
}

ProgressReporter& DefaultProgressReporter() {
  // Process-wide, never destroyed: its aggregator runs for the life of the
  // process.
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

void SendProgressMessage(const ProgressObject& record) {
  DefaultProgressReporter().SendProgressMessage(record);
}

}  // namespace helpers
