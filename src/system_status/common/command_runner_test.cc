#include "system_status/common/command_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace system_status::common {
namespace {

Command Sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  return c;
}

TEST(CommandRunnerTest, CapturesOutputInOrderWithExitStatus) {
  auto r = RunCommand(Sh("echo a; echo b >&2; echo c; exit 3"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ("a\nb\nc\n", r->output);
  EXPECT_EQ(3, r->exit_status);
  EXPECT_EQ("exit status 3", ExitText(*r));

  auto checked = RunCommandChecked(Sh("exit 4"));
  EXPECT_EQ("exit status 4", checked.status().message());

  Command quiet = Sh("echo out; echo err >&2");
  quiet.merge_stderr = false;
  auto q = RunCommand(quiet);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ("out\n", q->output);
}

TEST(CommandRunnerTest, ArgumentsReachTheProgramUnchanged) {
  Command c;
  c.program = "printf";
  c.args = {"%s|%s", "$(touch /tmp/never); `id` *", "a b"};
  auto r = RunCommand(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ("$(touch /tmp/never); `id` *|a b", r->output);
  EXPECT_EQ(0, r->exit_status);
  EXPECT_EQ("", ExitText(*r));
}

TEST(CommandRunnerTest, InputIsEmpty) {
  Command c;
  c.program = "cat";
  auto r = RunCommand(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ("", r->output);
}

TEST(CommandRunnerTest, MissingProgramCannotStart) {
  Command c;
  c.program = "lv-no-such-program";
  auto r = RunCommand(c);
  EXPECT_TRUE(r.status().Is(apperrors::Code::kUnavailable)) << r.status().message();
}

TEST(CommandRunnerTest, TimeOutKillsTheCommandAndWhatItStarted) {
  Command c = Sh("sleep 30 & sleep 30; wait");
  c.timeout = std::chrono::milliseconds(200);
  auto r = RunCommand(c);
  EXPECT_TRUE(r.status().Is(apperrors::Code::kDeadlineExceeded)) << r.status().message();
}

TEST(CommandRunnerTest, OutputBeyondTheLimitIsDropped) {
  Command c = Sh("i=0; while [ $i -lt 100 ]; do printf 0123456789; i=$((i+1)); done");
  c.max_output = 25;
  auto r = RunCommand(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ("0123456789012345678901234", r->output);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(0, r->exit_status);
}

TEST(CommandRunnerTest, SignalIsReported) {
  auto r = RunCommand(Sh("kill -TERM $$"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ("signal: terminated", ExitText(*r));
}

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
    ScopedCommandRunnerForTesting scoped(fake);
    Command c;
    c.program = "reboot";
    auto r = RunCommand(c);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ("fake", r->output);
  }
  EXPECT_EQ(std::vector<std::string>{"reboot"}, fake.seen);
  auto real = RunCommand(Sh("printf real"));
  ASSERT_TRUE(real.ok());
  EXPECT_EQ("real", real->output);
}

// A detached program runs on after StartDetachedCommand has returned, as
// no child of this process: it waits for a file that the test writes only
// once the call is back, and reports its parent.
TEST(CommandRunnerTest, StartDetachedWaitsForNothingAndLeavesNoChild) {
  char tmpl[] = "/tmp/lv-detached.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string go = (dir / "go").string();
  const std::string report = (dir / "report").string();
  Command c =
      Sh("i=0; while [ ! -e \"$1\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; "
         "[ -e \"$1\" ] && echo \"$PPID $2\" > \"$3.part\" && mv \"$3.part\" \"$3\"");
  c.args.insert(c.args.end(), {"sh", go, "one argument", report});
  ASSERT_TRUE(StartDetachedCommand(c).ok());
  std::ofstream(go) << "go";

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
  std::getline(text >> std::ws, argument);
  EXPECT_NE(0, parent) << "the program did not run on after the call returned";
  EXPECT_NE(::getpid(), parent);
  EXPECT_EQ("one argument", argument);
  int status = 0;
  EXPECT_EQ(-1, ::waitpid(-1, &status, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(CommandRunnerTest, StartDetachedOfAMissingProgramFails) {
  Command c;
  c.program = "lv-no-such-program";
  EXPECT_TRUE(StartDetachedCommand(c).Is(apperrors::Code::kUnavailable));
  c.program = "/nonexistent/lv-no-such-program";
  EXPECT_TRUE(StartDetachedCommand(c).Is(apperrors::Code::kUnavailable));
  int status = 0;
  EXPECT_EQ(-1, ::waitpid(-1, &status, WNOHANG));
}

}  // namespace
}  // namespace system_status::common
