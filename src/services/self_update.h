// The self-update watcher behind the timed function "appUpdate": on every
// tick it compares the update file with the running program by SHA-256.
// An equal update file is redundant and is deleted; a differing one leads,
// once, to a reboot of the machine after a delay, so that the machine's own
// start-up can put the new program in place.
// Safe for concurrent use: ticks may overlap, and one reboot at most is
// under way at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "apperrors/status.h"
#include "concurrency/clock.h"
#include "concurrency/mutex.h"

namespace services {

// Where a headless machine receives its new program, whatever its root
// folder.
inline constexpr char kUpdateFilePath[] = "/home/pi/lorvanta-raspi/update/lorvanta_headless";

struct UpdateWatcherOptions {
  std::string update_file = kUpdateFilePath;
  // The running program: the process's own executable, which names the
  // program file however the program was started (a bare name found
  // through PATH included) and follows its links.
  std::string program_file = "/proc/self/exe";
  // From the decision to the run of `reboot`.
  std::chrono::milliseconds reboot_delay{10000};
  // The time source of the delay; the system clock when null.
  concurrency::Clock* clock = nullptr;
};

class UpdateWatcher {
 public:
  explicit UpdateWatcher(UpdateWatcherOptions options = {});
  UpdateWatcher(const UpdateWatcher&) = delete;
  UpdateWatcher& operator=(const UpdateWatcher&) = delete;

  // One tick. While a reboot is under way it does nothing. Otherwise it runs
  // ShouldUpdate: when a reboot is due it logs "Triggering reboot for
  // update..." (info) and reboots (below), on this task; when the update
  // file cannot be read now it logs "Update check failed: <error>" at error
  // level, and the next tick tries again; when the running program cannot
  // be read it logs the same line at fatal level, which ends the process
  // with status 1.
  // Rebooting: logs "Rebooting in 10 seconds..." (info), waits the delay,
  // then runs the outside program `reboot` with exactly one argument, the
  // empty text, and waits for it to end. A run that fails is logged at error
  // level and lets a later tick decide again; after one that succeeds no
  // tick does anything.
  void RestartAfterUpdate() EXCLUDES(mu_);

  // Whether a reboot is due: true when the update file's digest differs from
  // the running program's ("New update binary detected — hashes differ",
  // info). When they are equal the update file is deleted ("Update binary
  // matches current — skipping update and deleting", info; a failed
  // deletion logs "Warning: failed to delete redundant update file:
  // <error>", info) and the answer is false. No update file: false, nothing
  // logged, the program not read. Fails Unavailable when the update file
  // exists but cannot be read, FailedPrecondition when the running program
  // cannot be read.
  apperrors::Result<bool> ShouldUpdate() const;

  // Makes a reboot's wait under way end without rebooting, and every later
  // tick do nothing. For tests and tear-down.
  void Stop() EXCLUDES(mu_);

 private:
  // Waits the delay; false when stopped first.
  bool WaitBeforeReboot() EXCLUDES(mu_);
  void reboot() EXCLUDES(mu_);

  const UpdateWatcherOptions options_;
  concurrency::Clock& clock_;
  // Set by the tick that decided a reboot; cleared again only when the run
  // of `reboot` failed.
  std::atomic<bool> rebooting_{false};
  concurrency::Mutex mu_;
  concurrency::CondVar stop_cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

// The SHA-256 of the file's whole content, read in pieces, as 64 lower-case
// hexadecimal digits. Fails with the reason, NotFound for a missing file.
apperrors::Result<std::string> checksumFile(const std::string& path);

}  // namespace services
