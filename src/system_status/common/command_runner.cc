#include "system_status/common/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace system_status::common {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGPIPE:
      return "broken pipe";
    default:
      return std::to_string(sig);
  }
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&a_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a_); }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&a_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

class RealRunner : public CommandRunner {
 public:
  apperrors::Result<CommandResult> Run(const Command& command) override {
    int fds[2];
    // Close-on-exec, so that commands started at the same time by other
    // tasks do not inherit this pipe (and keep it open).
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return apperrors::Status::Unavailable(ErrnoText("pipe", errno));
    }
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    if (command.merge_stderr) {
      posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);
    }
    // Its own process group, so that a time-out ends what it started too;
    // default signal handling, whatever the service ignores.
    SpawnAttr attr;
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(attr.get(), &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attr.get(), &none);
    posix_spawnattr_setpgroup(attr.get(), 0);
    posix_spawnattr_setflags(
        attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int err = ::posix_spawnp(&pid, command.program.c_str(), actions.get(), attr.get(), argv.data(),
                             environ);
    if (err != 0) {
      return apperrors::Status::Unavailable(ErrnoText("exec: \"" + command.program + "\"", err));
    }
    write_end.Reset();

    CommandResult result;
    Clock::time_point deadline = Clock::now() + command.timeout;
    bool timed_out = false;
    char buf[8192];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      pollfd p{read_end.get(), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) continue;  // the deadline is checked above
      ssize_t got = ::read(read_end.get(), buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (got == 0) break;  // every writer has closed: the output is complete
      size_t room = command.max_output - std::min(command.max_output, result.output.size());
      size_t keep = std::min(room, static_cast<size_t>(got));
      result.output.append(buf, keep);
      if (keep < static_cast<size_t>(got)) result.truncated = true;
    }
    if (timed_out) ::kill(-pid, SIGKILL);

    int status = 0;
    pid_t waited;
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return apperrors::Status::Internal(ErrnoText("wait", errno));
    if (timed_out) {
      return apperrors::Status::DeadlineExceeded("\"" + command.program +
                                                 "\" did not end within its time-out");
    }
    if (WIFEXITED(status)) {
      result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exit_status = -1;
      result.signal = WTERMSIG(status);
    }
    return result;
  }
};

std::atomic<CommandRunner*> current_runner{nullptr};

}  // namespace

std::string ExitText(const CommandResult& result) {
  if (result.signal != 0) return "signal: " + SignalName(result.signal);
  if (result.exit_status != 0) return "exit status " + std::to_string(result.exit_status);
  return "";
}

CommandRunner& SystemCommandRunner() {
  static RealRunner* runner = new RealRunner();
  return *runner;
}

apperrors::Result<CommandResult> RunCommand(const Command& command) {
  CommandRunner* r = current_runner.load();
  return (r != nullptr ? *r : SystemCommandRunner()).Run(command);
}

apperrors::Result<CommandResult> RunCommandChecked(const Command& command) {
  ASSIGN_OR_RETURN(CommandResult result, RunCommand(command));
  if (result.exit_status != 0) return apperrors::Status::Internal(ExitText(result));
  return result;
}

ScopedCommandRunnerForTesting::ScopedCommandRunnerForTesting(CommandRunner& runner)
    : previous_(current_runner.exchange(&runner)) {}

ScopedCommandRunnerForTesting::~ScopedCommandRunnerForTesting() { current_runner.store(previous_); }

}  // namespace system_status::common
