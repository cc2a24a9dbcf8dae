#include "system_status/common/command_runner.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    // Nothing of the service's beyond the three: a descriptor opened by
    // another task without close-on-exec (a library's socket) would keep
    // its port or connection alive for as long as the program runs.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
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

  // A double fork: the child started here starts the program and exits at
  // once, so the program is handed to init (or the nearest subreaper) and
  // no zombie is left here. A close-on-exec pipe tells whether the program
  // could be started: it closes at the exec, or carries the exec's errno.
  // Everything the children need is prepared before the first fork, since
  // a child of a threaded process may only make async-signal-safe calls.
  apperrors::Status StartDetached(const Command& command) override {
    std::vector<std::string> candidates;
    if (command.program.find('/') != std::string::npos) {
      candidates.push_back(command.program);
    } else {
      const char* path = ::getenv("PATH");
      std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
      size_t start = 0;
      for (;;) {
        const size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
        candidates.push_back((dir.empty() ? "." : dir) + "/" + command.program);
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char** envp = environ;
    // For a kernel without close_range: the descriptors to mark, known
    // before the fork (getrlimit is no async-signal-safe call).
    rlimit files{};
    const int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                           : 1 << 16;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return apperrors::Status::Unavailable(ErrnoText("pipe", errno));
    }
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    const pid_t child = ::fork();
    if (child < 0) return apperrors::Status::Unavailable(ErrnoText("fork", errno));
    if (child == 0) {
      const pid_t grandchild = ::_Fork();
      if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
      ::setsid();
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        if (null_fd > STDERR_FILENO) ::close(null_fd);
      }
      // As for Run: only the three reach the program. Marked, not closed,
      // so that the pipe still carries a failed exec's errno.
      if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = STDERR_FILENO + 1; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      int err = ENOENT;
      for (const auto& candidate : candidates) {
        ::execve(candidate.c_str(), argv.data(), envp);
        if (errno != ENOENT && errno != ENOTDIR) err = errno;
      }
      ssize_t ignored = ::write(write_end.get(), &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    }
    write_end.Reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return apperrors::Status::Unavailable("exec: \"" + command.program + "\": cannot fork");
    }
    int exec_error = 0;
    ssize_t got;
    do {
      got = ::read(read_end.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
      return apperrors::Status::Unavailable(
          ErrnoText("exec: \"" + command.program + "\"", exec_error));
    }
    return apperrors::Status::Ok();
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

apperrors::Status StartDetachedCommand(const Command& command) {
  CommandRunner* r = current_runner.load();
  return (r != nullptr ? *r : SystemCommandRunner()).StartDetached(command);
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
