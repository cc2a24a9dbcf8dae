#include "system_status/common/command_runner.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace system_status::common
