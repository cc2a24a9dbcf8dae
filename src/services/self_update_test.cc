// The self-update watcher on real files, with a fake clock for its delay and
// a recording runner in place of the outside program: no test ever runs a
// real `reboot`.
#include "services/self_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/testing/fake_clock.h"
#include "concurrency/testing/waits.h"
#include "logging/log.h"
#include "system_status/common/command_runner.h"

namespace services {
namespace {

namespace fs = std::filesystem;
using system_status::common::Command;
using system_status::common::CommandResult;
using ::testing::HasSubstr;
using ::testing::Not;

// Records every command and answers with the next planned exit status (0
// once the plan is used up).
class RecordingRunner final : public system_status::common::CommandRunner {
 public:
  // Records the command and takes the next planned status under the lock, and counts the run only
  // afterwards, so a test that sees the count can already read the command.
  apperrors::Result<CommandResult> Run(const Command& command) override EXCLUDES(mu_) {
    CommandResult result;
    {
      concurrency::MutexLock lock(mu_);
      commands_.push_back(command);
      if (!exit_statuses_.empty()) {
        result.exit_status = exit_statuses_.front();
        exit_statuses_.pop_front();
      }
    }
    runs.Add();
    return result;
  }
  void PlanExitStatus(int status) EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    exit_statuses_.push_back(status);
  }
  std::vector<Command> commands() const EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    return commands_;
  }
  concurrency::testing::Counter runs;

 private:
  mutable concurrency::Mutex mu_;
  std::vector<Command> commands_ GUARDED_BY(mu_);
  std::deque<int> exit_statuses_ GUARDED_BY(mu_);
};

void WriteFile(const std::string& path, const std::string& content) {
  // Truncates, so shorter content fully replaces earlier content; the temporary stream closes at
  // the end of the statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class UpdateWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the template must be a writable array.
    char name[] = "/tmp/lv-self-update-test-XXXXXX";
    folder_ = ::mkdtemp(name);
    program_ = folder_ + "/lorvanta_headless.running";
    update_ = folder_ + "/update/lorvanta_headless";
    fs::create_directories(folder_ + "/update");
    WriteFile(program_, "the running program, build 3175");
    // From here until TearDown, log lines go to log_, where tests search them.
    logging::SetOutputForTesting(&log_);
  }
  void TearDown() override {
    logging::SetOutputForTesting(nullptr);
    fs::remove_all(folder_);
  }

  UpdateWatcherOptions Options() {
    UpdateWatcherOptions options;
    options.update_file = update_;
    options.program_file = program_;
    options.clock = &clock_;
    return options;
  }

  // Runs one tick on a task of its own, as the timed queue does.
  std::thread Tick(UpdateWatcher& watcher) {
    return std::thread([&watcher] { watcher.RestartAfterUpdate(); });
  }

  std::string folder_, program_, update_;
  std::ostringstream log_;
  concurrency::testing::FakeClock clock_;
  RecordingRunner runner_;
  // Declared after runner_, so it is destroyed first, while the runner it refers to still exists.
  system_status::common::ScopedCommandRunnerForTesting scoped_runner_{runner_};
};

TEST(ChecksumFileTest, IsTheSha256OfTheWholeFile) {
  char name[] = "/tmp/lv-checksum-test-XXXXXX";
  const std::string folder = ::mkdtemp(name);
  const struct {
    std::string content, want;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Read in several pieces.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content.size());
    WriteFile(folder + "/f", c.content);
    auto digest = checksumFile(folder + "/f");
    ASSERT_TRUE(digest.ok()) << digest.status().message();
    EXPECT_EQ(c.want, *digest);
  }
  // A missing file reaches ErrnoStatus's ENOENT case.
  EXPECT_EQ(apperrors::Code::kNotFound, checksumFile(folder + "/missing").status().code());
  fs::remove_all(folder);
}

TEST_F(UpdateWatcherTest, DecidesByTheDigestsOfBothFiles) {
  const struct {
    const char* name;
    std::optional<std::string> update;  // none: no update file
    bool want_due;
    bool want_update_kept;
    std::string want_log;
  } kCases[] = {
      {"no update file", std::nullopt, false, false, ""},
      {"equal", "the running program, build 3175", false, false,
       "Update binary matches current — skipping update and deleting"},
      {"one byte differs", "the running program, build 3176", true, true,
       "New update binary detected — hashes differ"},
      {"empty", "", true, true, "New update binary detected — hashes differ"},
  };
  // One watcher serves every case; ShouldUpdate is const and keeps nothing between calls.
  UpdateWatcher watcher(Options());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty log and no update file, so nothing from an earlier case
    // carries over.
    log_.str("");
    fs::remove(update_);
    if (c.update) WriteFile(update_, *c.update);
    apperrors::Result<bool> due = watcher.ShouldUpdate();
    ASSERT_TRUE(due.ok()) << due.status().message();
    EXPECT_EQ(c.want_due, *due);
    EXPECT_EQ(c.want_update_kept, fs::exists(update_));
    if (c.want_log.empty()) {
      EXPECT_EQ("", log_.str());
    } else {
      EXPECT_THAT(log_.str(), HasSubstr("level=info msg=\"" + c.want_log + "\""));
    }
  }
  // Deciding alone never runs a command.
  EXPECT_EQ(0, runner_.runs.value());
}

TEST_F(UpdateWatcherTest, ReadsTheProcesssOwnExecutableByDefault) {
  UpdateWatcherOptions options = Options();
  // Takes the default /proc/self/exe but keeps the test's update path; the copy made next is
  // byte-equal, so the digests match.
  options.program_file = UpdateWatcherOptions().program_file;
  fs::copy_file("/proc/self/exe", update_);
  UpdateWatcher watcher(options);
  apperrors::Result<bool> due = watcher.ShouldUpdate();
  ASSERT_TRUE(due.ok()) << due.status().message();
  EXPECT_FALSE(*due);
  EXPECT_FALSE(fs::exists(update_)) << "a copy of this very program is redundant";
}

TEST_F(UpdateWatcherTest, AnEqualFileThatCannotBeDeletedIsOnlyLogged) {
  // A file of /proc is equal to itself and cannot be removed, even by root.
  UpdateWatcherOptions options = Options();
  options.update_file = "/proc/self/exe";
  options.program_file = "/proc/self/exe";
  UpdateWatcher watcher(options);
  // Inline: no reboot is due, so nothing waits on the clock.
  watcher.RestartAfterUpdate();
  EXPECT_THAT(log_.str(),
              HasSubstr("level=info msg=\"Warning: failed to delete redundant update file: remove "
                        "/proc/self/exe: "));
  EXPECT_EQ(0, runner_.runs.value());
}

TEST_F(UpdateWatcherTest, ADifferingFileRebootsOnceAfterTheDelayWithOneEmptyArgument) {
  WriteFile(update_, "a new program");
  UpdateWatcher watcher(Options());
  // Read before the tick, so the expected wake time comes from the same fake time as the deadline
  // the tick computes.
  const auto decided_at = clock_.Now();
  std::thread deciding = Tick(watcher);
  // Blocks until the tick sleeps on the fake clock and returns the time it waits for.
  std::optional<concurrency::Clock::TimePoint> wakes = clock_.AwaitSleeper();
  ASSERT_TRUE(wakes.has_value()) << "the deciding tick waits";
  EXPECT_EQ(decided_at + std::chrono::seconds(10), *wakes);

  // Ticks during the wait neither read the files nor reboot.
  WriteFile(update_, "another program");
  // Inline: each of these ticks returns at the rebooting_ check, so none blocks and the changed
  // file is never hashed.
  for (int i = 0; i < 3; ++i) watcher.RestartAfterUpdate();
  // This leaves the deadline one millisecond away; the next step reaches it exactly and releases
  // the wait.
  clock_.Advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(0, runner_.runs.value()) << "not before 10 seconds";
  clock_.Advance(std::chrono::milliseconds(1));
  deciding.join();

  ASSERT_EQ(1, runner_.runs.value());
  const Command reboot = runner_.commands().front();
  EXPECT_EQ("reboot", reboot.program);
  EXPECT_EQ(std::vector<std::string>{""}, reboot.args) << "exactly one, empty argument";
  const std::string log = log_.str();
  // Positions in the log fix the order: detection inside ShouldUpdate, then the decision, then the
  // first line of the reboot.
  const size_t detected = log.find("New update binary detected — hashes differ");
  const size_t triggering = log.find("msg=\"Triggering reboot for update...\"");
  const size_t rebooting = log.find("msg=\"Rebooting in 10 seconds...\"");
  ASSERT_NE(std::string::npos, rebooting) << log;
  EXPECT_LT(detected, triggering);
  EXPECT_LT(triggering, rebooting);

  // Once rebooted, the machine is going down: later ticks do nothing.
  for (int i = 0; i < 3; ++i) watcher.RestartAfterUpdate();
  // Advancing past any possible deadline shows no later wait was started.
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_EQ(1, runner_.runs.value());
  EXPECT_TRUE(fs::exists(update_)) << "the machine's start-up takes the file";
}

TEST_F(UpdateWatcherTest, AFailedRebootIsLoggedAndALaterTickDecidesAgain) {
  WriteFile(update_, "a new program");
  // Only the first run fails; the plan is then empty and the second run succeeds.
  runner_.PlanExitStatus(1);
  UpdateWatcher watcher(Options());
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    std::thread tick = Tick(watcher);
    // Reaching the wait on the second attempt shows the failed run cleared rebooting_.
    ASSERT_TRUE(clock_.AwaitSleeper().has_value());
    clock_.Advance(std::chrono::seconds(10));
    tick.join();
    EXPECT_EQ(attempt, runner_.runs.value());
  }
  EXPECT_THAT(log_.str(), HasSubstr("level=error msg=\"exit status 1\""));
  watcher.RestartAfterUpdate();
  // The successful second run left rebooting_ set, so this inline tick returns at once.
  EXPECT_EQ(2, runner_.runs.value()) << "the second run succeeded";
}

TEST_F(UpdateWatcherTest, AnUpdateFileThatCannotBeReadIsTriedAgainNextTick) {
  // A folder in the file's place exists but cannot be read as a file.
  fs::create_directories(update_);
  UpdateWatcher watcher(Options());
  apperrors::Result<bool> due = watcher.ShouldUpdate();
  ASSERT_FALSE(due.ok());
  EXPECT_EQ(apperrors::Code::kUnavailable, due.status().code());
  // Inline: the error path returns without waiting.
  watcher.RestartAfterUpdate();
  EXPECT_THAT(log_.str(), HasSubstr("level=error msg=\"Update check failed: read " + update_));
  EXPECT_THAT(log_.str(), Not(HasSubstr("level=fatal")));

  // The directory is empty, so fs::remove clears it before a real file takes its place.
  fs::remove(update_);
  WriteFile(update_, "a new program, complete now");
  std::thread tick = Tick(watcher);
  ASSERT_TRUE(clock_.AwaitSleeper().has_value()) << "the next tick decides";
  clock_.Advance(std::chrono::seconds(10));
  tick.join();
  EXPECT_EQ(1, runner_.runs.value());
}

TEST_F(UpdateWatcherTest, StopEndsTheWaitWithoutRebooting) {
  WriteFile(update_, "a new program");
  UpdateWatcher watcher(Options());
  std::thread tick = Tick(watcher);
  ASSERT_TRUE(clock_.AwaitSleeper().has_value());
  // Stop signals stop_cv_, so the waiting tick returns without any clock advance and without
  // running the command.
  watcher.Stop();
  tick.join();
  // stopped_ makes this tick return before reading either file.
  watcher.RestartAfterUpdate();
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_EQ(0, runner_.runs.value());
}

using UpdateWatcherDeathTest = UpdateWatcherTest;

TEST_F(UpdateWatcherDeathTest, ARunningProgramThatCannotBeReadEndsTheProcess) {
  WriteFile(update_, "a new program");
  UpdateWatcherOptions options = Options();
  options.program_file = folder_ + "/missing";
  UpdateWatcher watcher(options);
  // Detaches the test log, so the fatal line reaches stderr, where EXPECT_EXIT matches it.
  logging::SetOutputForTesting(nullptr);
  EXPECT_EXIT(watcher.RestartAfterUpdate(), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Update check failed: open " + folder_ + "/missing");
  // EXPECT_EXIT ran the tick in a child process; in this process no command ran.
  EXPECT_EQ(0, runner_.runs.value());
}

}  // namespace
}  // namespace services
