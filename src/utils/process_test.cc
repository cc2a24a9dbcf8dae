/*
 * Tests RunProgram against real programs: a case table checks that arguments reach the program
 * literally, with no shell expanding `$HOME` or backquotes, and checks the error texts for exit
 * statuses and signals. Further tests check that a child gets SIGPIPE back at its default, that
 * missing programs and an empty argv fail, and that captured output stops at kMaxCapturedOutput.
 * The last test swaps in a recording runner and then clears it, so the real runner comes back for
 * the tests that follow.
 */
#include "utils/process.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace utils {
namespace {

TEST(RunProgramTest, RunsFromAnArgumentListAndReportsTheOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ProgramOutput output;
    bool ok;
    std::string want;  // the output, or the error's text
  };
  const Case cases[] = {
      {"captured output",
       {"printf", "%s|", "a b", "$HOME;`x`"},
       ProgramOutput::kCapture,
       true,
       "a b|$HOME;`x`|"},
      {"discarded output", {"echo", "hidden"}, ProgramOutput::kDiscard, true, ""},
      {"non-zero exit", {"sh", "-c", "exit 3"}, ProgramOutput::kDiscard, false, "exit status 3"},
      {"ended by a signal",
       {"sh", "-c", "kill -TERM $$"},
       ProgramOutput::kDiscard,
       false,
       "signal: 15"},
      {"stdin is empty", {"cat"}, ProgramOutput::kCapture, true, ""},
  };
  // SCOPED_TRACE names the failing case, and ASSERT_EQ stops the loop at the first case whose
  // outcome differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunProgram(c.argv, c.output);
    ASSERT_EQ(c.ok, run.ok()) << run.status().message();
    EXPECT_EQ(c.want, c.ok ? *run : run.status().message());
  }
}

// The service ignores SIGPIPE; its children must not inherit that.
TEST(RunProgramTest, ChildrenStartWithSigpipeAtItsDefault) {
  // signal returns the previous disposition, which is put back right after the run so the ignore
  // does not reach later tests.
  auto* saved = ::signal(SIGPIPE, SIG_IGN);
  auto run = RunProgram({"sh", "-c", "grep SigIgn /proc/$$/status"}, ProgramOutput::kCapture);
  ::signal(SIGPIPE, saved);
  ASSERT_TRUE(run.ok()) << run.status().message();
  // The line reads like "SigIgn:\t<hex mask>"; stoull skips the leading tab and parses the hex
  // mask.
  const std::string hex = run->substr(run->find(':') + 1);
  const unsigned long long ignored = std::stoull(hex, nullptr, 16);
  // Signal N is bit N-1 of the mask, so the child must show this bit clear.
  EXPECT_EQ(0u, ignored & (1ull << (SIGPIPE - 1))) << *run;
}

TEST(RunProgramTest, AMissingProgramFailsToStart) {
  auto run = RunProgram({"lv-no-such-program-here"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ("exec lv-no-such-program-here: No such file or directory", run.status().message());
  EXPECT_FALSE(RunProgram({}).ok());
}

TEST(RunProgramTest, CapturedOutputIsBounded) {
  // Asks for three times the limit (3 × 1048576 bytes) and still expects success with exactly
  // 1048576 bytes kept.
  auto run = RunProgram({"head", "-c", std::to_string(3 * kMaxCapturedOutput), "/dev/zero"},
                        ProgramOutput::kCapture);
  ASSERT_TRUE(run.ok()) << run.status().message();
  EXPECT_EQ(kMaxCapturedOutput, run->size());
}

TEST(RunProgramTest, TheRunnerCanBeReplaced) {
  std::vector<std::string> seen;
  SetProgramRunnerForTesting([&](const std::vector<std::string>& argv, ProgramOutput) {
    seen = argv;
    return apperrors::Result<std::string>(std::string("faked"));
  });
  auto run = RunProgram({"reboot"});
  // Clearing the runner before the checks means the printf run below goes through the real runner.
  SetProgramRunnerForTesting(nullptr);
  EXPECT_EQ("faked", run.value_or(""));
  EXPECT_EQ(std::vector<std::string>{"reboot"}, seen);
  EXPECT_EQ("x", RunProgram({"printf", "x"}, ProgramOutput::kCapture).value_or(""));
}

}  // namespace
}  // namespace utils
