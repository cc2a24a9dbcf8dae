// The one way the service runs outside programs (sh, touch, reboot,
// xdg-open): from an argument list, never a shell command line, with the
// service's working directory and environment, standard input from
// /dev/null, the output captured and a time-out. Tests replace the runner
// so that no test ever runs a real reboot.
// All functions are safe for concurrent use; replacing the runner is for
// tests and happens while no command runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "apperrors/status.h"

namespace system_status::common {

struct Command {
  std::string program;            // found through PATH when it holds no "/"
  std::vector<std::string> args;  // after the program name
  std::chrono::milliseconds timeout{10000};
  bool merge_stderr = true;     // standard error into the same capture, in order
  size_t max_output = 1 << 20;  // bytes kept; the rest is read and dropped
};

struct CommandResult {
  std::string output;
  bool truncated = false;  // more than max_output bytes were written
  int exit_status = 0;     // 0 .. 255; -1 when ended by a signal
  int signal = 0;          // the signal that ended it, or 0
};

// The text of an unsuccessful run, as "exit status 1" or "signal: killed";
// empty for a run that exited with status 0.
std::string ExitText(const CommandResult& result);

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the command and waits until it ends. Returns its result whatever
  // its exit status; fails only when it cannot be started (Unavailable,
  // with the reason) or outlives its time-out (DeadlineExceeded; it is
  // killed then).
  virtual apperrors::Result<CommandResult> Run(const Command& command) = 0;
  // Starts the command and returns without waiting for it: it runs on as
  // no child of this process (nothing is left to reap), with standard
  // input, output and error on /dev/null; its time-out and output limits
  // do not apply. Fails only when it cannot be started. A runner that does
  // not override this runs the command through Run instead.
  virtual apperrors::Status StartDetached(const Command& command) { return Run(command).status(); }
};

// Runs through the process's runner (the real one unless a test set another).
apperrors::Result<CommandResult> RunCommand(const Command& command);
// As RunCommand, and an exit status other than 0 is a failure too
// (Internal, with ExitText as its message).
apperrors::Result<CommandResult> RunCommandChecked(const Command& command);

// Starts the command through the process's runner without waiting for it
// (CommandRunner::StartDetached).
apperrors::Status StartDetachedCommand(const Command& command);

// The runner that starts real processes.
CommandRunner& SystemCommandRunner();

// Installs `runner` for the life of this object (tests only).
class ScopedCommandRunnerForTesting {
 public:
  explicit ScopedCommandRunnerForTesting(CommandRunner& runner);
  ~ScopedCommandRunnerForTesting();
  ScopedCommandRunnerForTesting(const ScopedCommandRunnerForTesting&) = delete;
  ScopedCommandRunnerForTesting& operator=(const ScopedCommandRunnerForTesting&) = delete;

 private:
  CommandRunner* previous_;
};

}  // namespace system_status::common
