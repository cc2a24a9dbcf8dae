/*
 * Tests the command runner through its public calls. RunCommand and RunCommandChecked are checked
 * for captured output, exit status, time-outs, truncation and signals.
 * ScopedCommandRunnerForTesting puts a fake CommandRunner in place for one scope.
 * StartDetachedCommand must start a program that outlives the call and leaves no child behind.
 * Helpers build `sh -c` commands, read /proc/self/fd listings and open listening sockets, so the
 * last test can check that descriptors opened without close-on-exec never reach a started program.
 */
#include "system_status/common/command_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace system_status::common {
namespace {

// Wraps a script as `sh -c script`. Arguments appended later become $0, $1 and so on inside the
// script.
Command Sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  return c;
}

TEST(CommandRunnerTest, CapturesOutputInOrderWithExitStatus) {
  // Standard output and error share one stream by default, so the line sent to stderr lands
  // between a and c in write order. Exit 3 is a normal result, not an error of the Result.
  auto r = RunCommand(Sh("echo a; echo b >&2; echo c; exit 3"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ("a\nb\nc\n", r->output);
  EXPECT_EQ(3, r->exit_status);
  EXPECT_EQ("exit status 3", ExitText(*r));

  // The checked call turns a non-zero exit into a failed status whose message is the same text
  // that ExitText gives.
  auto checked = RunCommandChecked(Sh("exit 4"));
  EXPECT_EQ("exit status 4", checked.status().message());

  Command quiet = Sh("echo out; echo err >&2");
  // With merging off, the line written to standard error is not in the output.
  quiet.merge_stderr = false;
  auto q = RunCommand(quiet);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ("out\n", q->output);
}

TEST(CommandRunnerTest, ArgumentsReachTheProgramUnchanged) {
  Command c;
  c.program = "printf";
  // printf gets each argument as one string with no shell in between. So $(...), backquotes and *
  // come back as written, and "a b" stays one argument.
  c.args = {"%s|%s", "$(touch /tmp/never); `id` *", "a b"};
  auto r = RunCommand(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ("$(touch /tmp/never); `id` *|a b", r->output);
  EXPECT_EQ(0, r->exit_status);
  // A zero exit gives empty ExitText.
  EXPECT_EQ("", ExitText(*r));
}

TEST(CommandRunnerTest, InputIsEmpty) {
  Command c;
  // cat ends at once with no output, so the child's standard input gives end-of-file right away.
  c.program = "cat";
  auto r = RunCommand(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ("", r->output);
}

TEST(CommandRunnerTest, MissingProgramCannotStart) {
  Command c;
  // A program that cannot be found fails to start and comes back as kUnavailable, not as an exit
  // status.
  c.program = "lv-no-such-program";
  auto r = RunCommand(c);
  EXPECT_TRUE(r.status().Is(apperrors::Code::kUnavailable)) << r.status().message();
}

TEST(CommandRunnerTest, TimeOutKillsTheCommandAndWhatItStarted) {
  // One sleep runs in the background and one in the foreground. With a 200 ms limit, the call must
  // end as kDeadlineExceeded instead of returning the sleeps' exit.
  Command c = Sh("sleep 30 & sleep 30; wait");
  c.timeout = std::chrono::milliseconds(200);
  auto r = RunCommand(c);
  EXPECT_TRUE(r.status().Is(apperrors::Code::kDeadlineExceeded)) << r.status().message();
}

TEST(CommandRunnerTest, OutputBeyondTheLimitIsDropped) {
  // The loop prints 100 blocks of ten digits, 1000 bytes in all. With max_output 25, only two full
  // blocks plus 01234 are kept and truncated is set. Dropping output does not fail the run, so the
  // exit status is still 0.
  Command c = Sh("i=0; while [ $i -lt 100 ]; do printf 0123456789; i=$((i+1)); done");
  c.max_output = 25;
  auto r = RunCommand(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ("0123456789012345678901234", r->output);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(0, r->exit_status);
}

TEST(CommandRunnerTest, SignalIsReported) {
  // The shell sends SIGTERM to itself. This is a successful Result whose ExitText names the
  // signal.
  auto r = RunCommand(Sh("kill -TERM $$"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ("signal: terminated", ExitText(*r));
}

// Fake runner: it records the program of each call and returns output "fake" without starting
// anything.
class RecordingRunner : public CommandRunner {
 public:
  apperrors::Result<CommandResult> Run(const Command& command) override {
    seen.push_back(command.program);
    CommandResult r;
    r.output = "fake";
    return r;
  }
  std::vector<std::string> seen;
};

TEST(CommandRunnerTest, TestsReplaceTheRunner) {
  RecordingRunner fake;
  {
    // While scoped is alive, RunCommand goes to the fake, so reboot is never started.
    ScopedCommandRunnerForTesting scoped(fake);
    Command c;
    c.program = "reboot";
    auto r = RunCommand(c);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ("fake", r->output);
  }
  // The fake saw exactly one call. Once the scope has ended, RunCommand starts real programs
  // again.
  EXPECT_EQ(std::vector<std::string>{"reboot"}, fake.seen);
  auto real = RunCommand(Sh("printf real"));
  ASSERT_TRUE(real.ok());
  EXPECT_EQ("real", real->output);
}

// A detached program runs on after StartDetachedCommand has returned, as
// no child of this process: it waits for a file that the test writes only
// once the call is back, and reports its parent.
TEST(CommandRunnerTest, StartDetachedWaitsForNothingAndLeavesNoChild) {
  // mkdtemp fills in XXXXXX in place. The folder holds the go file and the report.
  char tmpl[] = "/tmp/lv-detached.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string go = (dir / "go").string();
  const std::string report = (dir / "report").string();
  // The script polls for $1 up to 1000 times, 10 ms apart. It then writes its parent pid and $2 to
  // $3.part and renames it, so a report is never read half-written.
  Command c =
      Sh("i=0; while [ ! -e \"$1\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; "
         "[ -e \"$1\" ] && echo \"$PPID $2\" > \"$3.part\" && mv \"$3.part\" \"$3\"");
  c.args.insert(c.args.end(), {"sh", go, "one argument", report});
  ASSERT_TRUE(StartDetachedCommand(c).ok());
  // go is written only after StartDetachedCommand has returned, so any report proves the program
  // kept running past the call.
  std::ofstream(go) << "go";

  // Gives up after 20 s. If no report appears, parent stays 0 and the first expectation below
  // fails.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  int parent = 0;
  std::string argument;
  text >> parent;
  // What follows the pid on the line is the second argument. It must arrive as one argument, space
  // included.
  std::getline(text >> std::ws, argument);
  EXPECT_NE(0, parent) << "the program did not run on after the call returned";
  EXPECT_NE(::getpid(), parent);
  EXPECT_EQ("one argument", argument);
  int status = 0;
  // waitpid on any child with WNOHANG fails with ECHILD only when this process has no children at
  // all, so no process was left to reap.
  EXPECT_EQ(-1, ::waitpid(-1, &status, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(CommandRunnerTest, StartDetachedOfAMissingProgramFails) {
  Command c;
  c.program = "lv-no-such-program";
  // A bare name searched for and an absolute path that does not exist both fail as kUnavailable,
  // and no child is left to reap.
  EXPECT_TRUE(StartDetachedCommand(c).Is(apperrors::Code::kUnavailable));
  c.program = "/nonexistent/lv-no-such-program";
  EXPECT_TRUE(StartDetachedCommand(c).Is(apperrors::Code::kUnavailable));
  int status = 0;
  EXPECT_EQ(-1, ::waitpid(-1, &status, WNOHANG));
}

// What `ls -l /proc/self/fd` lists beyond 0, 1 and 2 and its own reading
// of that folder: descriptors the program inherited.
std::vector<std::string> InheritedDescriptors(const std::string& listing) {
  std::vector<std::string> inherited;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The descriptor number is the word just before the arrow. For example, "... 5 ->
    // socket:[123]" gives fd 5 with target socket:[123].
    const size_t name = line.rfind(' ', arrow - 1) + 1;
    const int fd = std::stoi(line.substr(name, arrow - name));
    const std::string target = line.substr(arrow + 4);
    // Skips 0 to 2 and any link into /proc/, which is ls's own handle on the fd folder.
    if (fd <= 2 || target.rfind("/proc/", 0) == 0) continue;
    inherited.push_back(std::to_string(fd) + " -> " + target);
  }
  return inherited;
}

// A TCP listener on 127.0.0.1 at a port the system picks, opened as a
// library would (no close-on-exec); -1 when it cannot be.
int InheritableListener(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The zeroed port lets bind pick a free one. getsockname reads the chosen port back after
  // listen.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Any failed step closes the socket if one was made and gives -1.
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// True when a new socket can bind and listen on the loopback port. SO_REUSEADDR keeps
// closed-connection leftovers from blocking the bind, so false points at a socket that is still
// open on the port.
bool CanListenOn(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

std::string WaitForFile(const std::string& path) {
  // Polls every 5 ms for up to 20 s. It then returns the file's text, or an empty string if the
  // file never appeared.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Descriptors that the service opened without close-on-exec (a library's
// socket, a stream's file) reach no program it starts, run or detached;
// a listener's port is free again once the service closes it, while a
// program it started still runs.
TEST(CommandRunnerTest, ProgramsInheritNoDescriptorBeyondTheThree) {
  char tmpl[] = "/tmp/lv-inherit.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string open_file = (dir / "held").string();
  // Opened without O_CLOEXEC, so a plain exec would pass it on.
  const int file_fd = ::open(open_file.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file_fd, 0);
  uint16_t port = 0;
  const int listener = InheritableListener(&port);
  ASSERT_GE(listener, 0);

  // The listing must show fd 0, which proves it is a real listing. Past 2, it may show only ls's
  // own /proc handle.
  auto run = RunCommand(Sh("ls -l /proc/self/fd"));
  ASSERT_TRUE(run.ok()) << run.status().message();
  ASSERT_NE(std::string::npos, run->output.find(" 0 -> ")) << run->output;
  EXPECT_EQ(std::vector<std::string>{}, InheritedDescriptors(run->output)) << run->output;

  const std::string report = (dir / "report").string();
  const std::string pid_file = (dir / "pid").string();
  // The script writes its pid for cleanup and writes its fd listing through .part and mv. It then
  // execs sleep, so the same process keeps running with whatever it inherited.
  Command detached =
      Sh("echo $$ > \"$2\"; ls -l /proc/self/fd > \"$1.part\" && mv \"$1.part\" \"$1\"; "
         "exec sleep 30");
  detached.args.insert(detached.args.end(), {"sh", report, pid_file});
  ASSERT_TRUE(StartDetachedCommand(detached).ok());
  const std::string listing = WaitForFile(report);
  ASSERT_NE(std::string::npos, listing.find(" 0 -> ")) << listing;
  EXPECT_EQ(std::vector<std::string>{}, InheritedDescriptors(listing)) << listing;

  ::close(listener);
  // Binding the port again works only if the still-running detached program holds no copy of the
  // listener.
  EXPECT_TRUE(CanListenOn(port)) << "the started program holds the port";

  const pid_t child = static_cast<pid_t>(std::atoi(WaitForFile(pid_file).c_str()));
  // atoi gives 0 when the pid file is empty or missing, and then no kill is sent.
  if (child > 0) ::kill(child, SIGKILL);
  ::close(file_fd);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace system_status::common
