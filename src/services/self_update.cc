/*
 * Hashes files with SHA-256 and runs the update watcher. Each tick digests the update file and the
 * running program, and deletes an update file equal to the running program. For a differing update
 * file, the tick claims the atomic rebooting_ flag, waits the delay on the injected clock under
 * mu_, and then runs `reboot` through the command runner. Stop sets stopped_ under mu_ and signals
 * stop_cv_; this ends a wait under way and makes later ticks return at once. A failed `reboot` run
 * clears rebooting_ again.
 */
#include "services/self_update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "logging/log.h"
#include "system_status/common/command_runner.h"

namespace services {
namespace {

// 64 KiB per read: the test's million-byte file takes 15 full reads, one read of 16,960 bytes, and
// a final read of zero bytes.
constexpr size_t kReadChunk = 1 << 16;
// `reboot` hands the machine's shutdown to the init system and returns.
constexpr std::chrono::seconds kRebootTimeout{60};

// ENOENT and ENOTDIR become NotFound, which ShouldUpdate reads as "no update file". Every other
// errno becomes Internal, for example EISDIR when a directory stands in the file's place.
apperrors::Status ErrnoStatus(const std::string& what, int error_number) {
  std::string text = what + ": " + std::strerror(error_number);
  if (error_number == ENOENT || error_number == ENOTDIR) {
    return apperrors::Status::NotFound(std::move(text));
  }
  return apperrors::Status::Internal(std::move(text));
}

}  // namespace

apperrors::Result<std::string> checksumFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open " + path, errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return apperrors::Status::Internal("SHA-256 is not available");
  }
  auto chunk = std::make_unique<unsigned char[]>(kReadChunk);
  while (true) {
    const ssize_t n = ::read(fd, chunk.get(), kReadChunk);
    // A read interrupted by a signal is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const apperrors::Status failure = ErrnoStatus("read " + path, errno);
      ::close(fd);
      return failure;
    }
    // End of file; an empty file gets here on its first read and yields the digest of empty input.
    if (n == 0) break;
    EVP_DigestUpdate(digest.get(), chunk.get(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &length);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", sum[i]);
    hex += pair;
  }
  return hex;
}

UpdateWatcher::UpdateWatcher(UpdateWatcherOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : concurrency::SystemClock()) {}

apperrors::Result<bool> UpdateWatcher::ShouldUpdate() const {
  apperrors::Result<std::string> update = checksumFile(options_.update_file);
  if (!update.ok()) {
    if (update.status().Is(apperrors::Code::kNotFound)) return false;
    // Being written or refused for now: a later tick reads it again.
    return apperrors::Status::Unavailable(update.status().message());
  }
  apperrors::Result<std::string> running = checksumFile(options_.program_file);
  if (!running.ok()) return apperrors::Status::FailedPrecondition(running.status().message());
  if (*update != *running) {
    logging::Info("New update binary detected — hashes differ");
    return true;
  }
  logging::Info("Update binary matches current — skipping update and deleting");
  // A failed unlink is only logged and the answer stays false, so an equal file that cannot be
  // deleted is digested again on every tick.
  if (::unlink(options_.update_file.c_str()) != 0) {
    logging::Infof("Warning: failed to delete redundant update file: %v",
                   ErrnoStatus("remove " + options_.update_file, errno));
  }
  return false;
}

void UpdateWatcher::RestartAfterUpdate() {
  // Checked before the lock, so ticks during a wait or after a successful run return without
  // reading either file.
  if (rebooting_.load()) return;
  {
    concurrency::MutexLock lock(mu_);
    if (stopped_) return;
  }
  apperrors::Result<bool> due = ShouldUpdate();
  if (!due.ok()) {
    if (due.status().Is(apperrors::Code::kUnavailable)) {
      logging::Errorf("Update check failed: %v", due.status());
      return;
    }
    logging::Fatalf("Update check failed: %v", due.status());
    return;
  }
  if (!*due) return;
  bool idle = false;
  // Of two ticks that decide at once, one reboots.
  if (!rebooting_.compare_exchange_strong(idle, true)) return;
  logging::Info("Triggering reboot for update...");
  reboot();
}

bool UpdateWatcher::WaitBeforeReboot() {
  // The deadline is fixed once, so early wakeups or a fake clock advanced in steps still end the
  // wait at decision time plus reboot_delay (10 s by default).
  const concurrency::Clock::TimePoint deadline = clock_.Now() + options_.reboot_delay;
  concurrency::MutexLock lock(mu_);
  while (!stopped_ && clock_.Now() < deadline) clock_.WaitUntil(mu_, stop_cv_, deadline);
  return !stopped_;
}

void UpdateWatcher::reboot() {
  logging::Info("Rebooting in 10 seconds...");
  // When stopped, the command is not run and rebooting_ stays set.
  if (!WaitBeforeReboot()) return;
  system_status::common::Command command;
  command.program = "reboot";
  command.args = {""};
  command.timeout = kRebootTimeout;
  apperrors::Result<system_status::common::CommandResult> run =
      system_status::common::RunCommandChecked(command);
  if (!run.ok()) {
    logging::Error(run.status());
    // Only a failed run releases the flag; after a success, every later tick returns at its first
    // check.
    rebooting_.store(false);
  }
}

void UpdateWatcher::Stop() {
  concurrency::MutexLock lock(mu_);
  stopped_ = true;
  stop_cv_.SignalAll();
}

}  // namespace services
