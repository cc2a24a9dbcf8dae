// Runs outside programs (touch, sh, reboot, xdg-open, ...) from an argument
// list, never through a shell command line. Every run goes through one
// replaceable runner, so tests can record what would run instead of running
// it.
// Safe for concurrent use; replace the runner only while nothing runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "apperrors/status.h"

namespace utils {

enum class ProgramOutput {
  kDiscard,  // standard output and error go to /dev/null
  kCapture,  // standard output is returned (at most kMaxCapturedOutput bytes)
};

inline constexpr size_t kMaxCapturedOutput = 1 << 20;

// Runs argv[0], found on the program search path, with argv[1..] as its
// arguments and the process environment; standard input is /dev/null and
// standard error is discarded. Waits for it to end. Returns its standard
// output when captured ("" when discarded). Fails when argv is empty, when
// the program cannot be started, with "exit status N" when it ends with a
// non-zero status, and with "signal: N" when a signal ends it.
apperrors::Result<std::string> RunProgram(const std::vector<std::string>& argv,
                                          ProgramOutput output = ProgramOutput::kDiscard);

using ProgramRunner = std::function<apperrors::Result<std::string>(
    const std::vector<std::string>& argv, ProgramOutput output)>;

// Test seam: RunProgram calls `runner` instead; an empty runner restores
// the real one.
void SetProgramRunnerForTesting(ProgramRunner runner);

}  // namespace utils
