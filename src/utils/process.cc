/*
 * Runs an external program and waits for it, either through a runner that a test has set or by
 * spawning it. SpawnAndWait sends the child's stdin and stderr to /dev/null and its stdout to
 * /dev/null or a pipe, and resets SIGPIPE and the signal mask. It spawns with a PATH search and
 * reads the pipe to the end with a size cap. It then reaps the child and turns a signal or a
 * nonzero exit into an error.
 */
#include "utils/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "concurrency/mutex.h"
#include "utils/file_descriptor.h"
#include "utils/os_error.h"

extern char** environ;

namespace utils {
namespace {

struct RunnerState {
  concurrency::Mutex mu;
  ProgramRunner runner GUARDED_BY(mu);
};

RunnerState& State() {
  static RunnerState* state = new RunnerState();  // never destroyed: tasks may run programs at exit
  return *state;
}

class SpawnSetup {
 public:
  // Both objects are set up here and destroyed together when the setup leaves scope on any return.
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

apperrors::Result<std::string> SpawnAndWait(const std::vector<std::string>& argv,
                                            ProgramOutput output) {
  if (argv.empty()) return apperrors::Status::InvalidArgument("no program to run");

  FileDescriptor read_end, write_end;
  if (output == ProgramOutput::kCapture) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The dup2 action below gives the child its
    // own stdout copy of the write end, and that copy does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return ErrnoStatus("pipe", "", errno);
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output == ProgramOutput::kCapture) {
    posix_spawn_file_actions_adddup2(setup.actions(), write_end.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The service ignores SIGPIPE; a child must start with the usual
  // dispositions and an empty signal mask.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  // In the child, SIGPIPE goes back to its default action and the blocked set is emptied; the
  // flags make the spawn apply both.
  posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  posix_spawnattr_setsigmask(setup.attr(), &empty);
  posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error =
      posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  // posix_spawnp reports its error as a return value, not through errno.
  if (spawn_error != 0) return ErrnoStatus("exec", argv[0], spawn_error);
  // Closing the parent's write end lets read see end of file once every copy held by the child has
  // been closed.
  write_end.Reset();

  std::string captured;
  if (output == ProgramOutput::kCapture) {
    // Read to the end, keeping at most the limit, so the child never blocks
    // on a full pipe.
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // captured never grows past the limit, so room cannot wrap; once it is full, further data is
      // read and discarded.
      const size_t room = kMaxCapturedOutput - captured.size();
      captured.append(buf, std::min(room, static_cast<size_t>(n)));
    }
  }

  int status = 0;
  // Retried on EINTR, so the child is reaped on every path after a successful spawn.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoStatus("wait", argv[0], errno);
  }
  if (WIFSIGNALED(status)) {
    return apperrors::Status::Internal("signal: " + std::to_string(WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return apperrors::Status::Internal("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return captured;
}

}  // namespace

apperrors::Result<std::string> RunProgram(const std::vector<std::string>& argv,
                                          ProgramOutput output) {
  ProgramRunner runner;
  {
    concurrency::MutexLock lock(State().mu);
    // The runner is copied under the lock and called outside it, so a slow program does not hold
    // the lock.
    runner = State().runner;
  }
  if (runner) return runner(argv, output);
  return SpawnAndWait(argv, output);
}

void SetProgramRunnerForTesting(ProgramRunner runner) {
  concurrency::MutexLock lock(State().mu);
  // Setting an empty runner brings back real spawning, because RunProgram only calls a non-empty
  // one.
  State().runner = std::move(runner);
}

}  // namespace utils
