#include "queues/media/media_delete_queue.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "config/config.h"
#include "logging/log.h"
#include "setup/environment/environment.h"

namespace queues::media {

namespace {

namespace fs = std::filesystem;
using apperrors::Status;

// True when `path` names an entry strictly below `root`, both taken
// lexically (so "root/a/.." is the root itself).
bool LexicallyBelow(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

// Strictly below `root`, both as written and with every folder above the
// entry itself resolved (a linked folder must not lead out of the tree;
// the entry, when it is a link, is removed as a link).
bool StrictlyBelow(const std::string& path, const std::string& root) {
  if (path.empty() || root.empty()) return false;
  const fs::path p = fs::path(path).lexically_normal();
  const fs::path r = fs::path(root).lexically_normal();
  if (!LexicallyBelow(p, r)) return false;
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(r, ec);
  if (ec) return false;
  fs::path entry = p;
  if (!entry.has_filename()) entry = entry.parent_path();  // a trailing "/"
  const fs::path real_parent = fs::weakly_canonical(entry.parent_path(), ec);
  if (ec) return false;
  return LexicallyBelow(real_parent / entry.filename(), real_root);
}

}  // namespace

MediaDeleteQueue::MediaDeleteQueue(MediaDeleteOptions options)
    : options_(std::move(options)), queue_(options_.capacity) {
  if (options_.retry_period <= std::chrono::milliseconds::zero()) {
    options_.retry_period = std::chrono::milliseconds(5000);
  }
  if (options_.clock == nullptr) options_.clock = &concurrency::SystemClock();
}

MediaDeleteQueue::~MediaDeleteQueue() {
  Stop();
  removals_.Join();
}

void MediaDeleteQueue::Start() {
  concurrency::MutexLock lock(mu_);
  if (retry_task_ || stopping_) return;
  retry_task_ = std::make_unique<concurrency::PeriodicTask>(
      options_.retry_period, [this] { RetryPass(); }, *options_.clock);
}

void MediaDeleteQueue::Stop() {
  std::unique_ptr<concurrency::PeriodicTask> retry;
  {
    concurrency::MutexLock lock(mu_);
    stopping_ = true;
    retry = std::move(retry_task_);
  }
  // Removal tasks blocked on a full queue give up.
  queue_.Close();
  retry.reset();
}

void MediaDeleteQueue::AddPathToDelete(std::string path) {
  if (path.empty()) return;
  concurrency::MutexLock lock(mu_);
  if (stopping_) return;
  if (!removals_.Start([this, path]() mutable { RemoveOrQueue(std::move(path)); })) {
    logging::WithFields({{"path", logging::V(path)}}).Error("Could not start a media removal");
  }
}

void MediaDeleteQueue::RemoveOrQueue(std::string path) {
  const Status removed = DeletePath(path);
  if (removed.ok() || removed.code() == apperrors::Code::kInvalidArgument) return;
  ++waiting_;
  if (!queue_.Send(std::move(path))) --waiting_;  // closed: shutting down
}

Status MediaDeleteQueue::DeletePath(const std::string& path) const {
  bool inside = false;
  for (const std::string& root : options_.media_roots()) {
    if (StrictlyBelow(path, root)) {
      inside = true;
      break;
    }
  }
  if (!inside) {
    logging::WithFields({{"path", logging::V(path)}})
        .Error("Refusing to delete a path outside the media folder");
    return Status::InvalidArgument("not below the media folder: " + path);
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Status::Internal(ec.message());
  return Status::Ok();
}

size_t MediaDeleteQueue::Waiting() const { return waiting_.load(); }

void MediaDeleteQueue::WaitForFirstRemovals() { removals_.Join(); }

void MediaDeleteQueue::RetryPass() {
  // Only the paths waiting now: one put back is tried at the next tick.
  std::deque<std::string> batch = std::move(held_back_);
  held_back_.clear();
  for (size_t n = queue_.size(); n > 0; --n) {
    std::optional<std::string> path = queue_.TryReceive();
    if (!path.has_value()) break;
    batch.push_back(std::move(*path));
  }
  for (std::string& path : batch) {
    Status removed = DeletePath(path);
    // A refused path is dropped: it was logged once, and stays refused.
    if (removed.ok() || removed.code() == apperrors::Code::kInvalidArgument) {
      --waiting_;
      continue;
    }
    logging::WithFields({{"path", logging::V(path)}})
        .Debug("Readding delete path to queue ", removed);
    // This task alone empties the queue, so it must not wait for room.
    if (!queue_.TrySend(path)) held_back_.push_back(std::move(path));
  }
}

MediaDeleteQueue& ProcessMediaDeleteQueue() {
  static MediaDeleteQueue* const queue = new MediaDeleteQueue(MediaDeleteOptions{
      .media_roots =
          [] {
            std::vector<std::string> roots;
            for (const char* name :
                 {setup::environment::kImagePath, setup::environment::kVideoPath}) {
              const char* value = std::getenv(name);
              if (value != nullptr && *value != '\0') roots.emplace_back(value);
            }
            return roots;
          },
      .retry_period = std::chrono::seconds(config::Video().RetryDelay),
      .capacity = 1000,
  });
  return *queue;
}

void InitMediaDeleteManager() { ProcessMediaDeleteQueue().Start(); }

void StopMediaDeleteManager() { ProcessMediaDeleteQueue().Stop(); }

void AddPathToDelete(std::string path) {
  ProcessMediaDeleteQueue().AddPathToDelete(std::move(path));
}

}  // namespace queues::media
