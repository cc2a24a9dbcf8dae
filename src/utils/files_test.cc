/*
 * Tests the file helpers in throw-away folders made by TestDir, reading the process-wide log
 * through LogCapture. The CopyFile tests check byte-exact copies, mode bits and replacement of a
 * longer file. They also cover copying onto itself, the log line for each failure, and that no
 * temporary file is left behind. The SetTimestamps tests send commands to RecordingRunner through
 * ScopedCommandRunnerForTesting, and one test runs the real touch and reads the times back.
 */
#include "utils/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>

#include "logging/log.h"
#include "system_status/common/command_runner.h"
#include "utils/testing/test_dir.h"

namespace utils {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadAll;
using testing::TestDir;

// Captures the process-wide log for one test.
class LogCapture {
 public:
  // Sends the log to out_ for the object's lifetime; the destructor restores normal output by
  // passing nullptr.
  LogCapture() { logging::SetOutputForTesting(&out_); }
  ~LogCapture() { logging::SetOutputForTesting(nullptr); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Lists the names in one folder, sorted so comparisons do not depend on listing order. A temporary
// file left by CopyFile would show up in this list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh folder, and its log is captured from construction to destruction.
class CopyFileTest : public ::testing::Test {
 protected:
  TestDir dir_;
  LogCapture log_;
};

TEST_F(CopyFileTest, CopiesEveryByteAndReplacesAnExistingFile) {
  // 3 MiB plus 17 bytes takes twelve full 256 KiB reads and one 17-byte read. The byte pattern
  // varies, so a misplaced or repeated chunk would show.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  const std::string src = dir_.Write("video.mp4", content);
  const std::string dst = dir_.Path("copy.mp4");

  ASSERT_TRUE(CopyFile(src, dst).ok());
  EXPECT_EQ(content, ReadAll(dst));
  struct stat st;
  ASSERT_EQ(0, ::stat(dst.c_str(), &st));
  // umask can only be read by setting it, so the old mask is put back on the next line.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(0666 & ~mask, st.st_mode & 0777);

  // The next copy is much shorter than this file, so any leftover bytes would show as a tail after
  // "jpg".
  dir_.Write("copy.mp4", "an older, longer file that must not leave a tail behind");
  const std::string small = dir_.Write("small.jpg", "jpg");
  ASSERT_TRUE(CopyFile(small, dst).ok());
  EXPECT_EQ("jpg", ReadAll(dst));
  // Only the three named files remain, so no temporary was left beside copy.mp4.
  EXPECT_EQ((std::vector<std::string>{"copy.mp4", "small.jpg", "video.mp4"}), Entries(dir_.path()));
}

TEST_F(CopyFileTest, CopyOntoItselfKeepsTheContent) {
  const std::string src = dir_.Write("a.jpg", "image bytes");
  // This passes because the whole source is read into the temporary before the temporary is
  // renamed over it.
  ASSERT_TRUE(CopyFile(src, src).ok());
  EXPECT_EQ("image bytes", ReadAll(src));
}

TEST_F(CopyFileTest, FailuresAreLoggedAndLeaveTheDestinationAsItWas) {
  const std::string src = dir_.Write("src.mp4", std::string(64 * 1024, 'v'));
  const std::string old_dst = dir_.Write("dst.mp4", "old copy");
  std::filesystem::create_directory(dir_.Path("a-folder"));
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    std::string want_log;
  };
  // Each case gives the log text it expects. In the last two, the operation name (read, rename)
  // follows "Error Copying file" with no space.
  const Case cases[] = {
      {"missing source", dir_.Path("missing.mp4"), old_dst,
       "Cannot open file " + dir_.Path("missing.mp4")},
      {"destination folder missing", src, dir_.Path("no/such/dst.mp4"),
       "Cannot open file " + dir_.Path("no/such/dst.mp4")},
      {"source is a folder", dir_.Path("a-folder"), old_dst, "Error Copying fileread"},
      {"destination is a folder", src, dir_.Path("a-folder"), "Error Copying filerename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps one case's log from satisfying another.
    LogCapture log;
    EXPECT_FALSE(CopyFile(c.source, c.destination).ok());
    EXPECT_THAT(log.text(), HasSubstr(c.want_log));
    EXPECT_EQ("old copy", ReadAll(old_dst));
  }
  // After all four failures no temporary is left, and the folder used as a destination is still
  // empty.
  EXPECT_EQ((std::vector<std::string>{"a-folder", "dst.mp4", "src.mp4"}), Entries(dir_.path()));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path("a-folder")));
}

// A write that fails part-way (here: the file-size limit, as a full disk
// would) is a failed copy, and the old destination survives.
TEST_F(CopyFileTest, AFailedWriteIsAFailedCopy) {
  // A 1 MiB source against a 100 KiB file-size limit makes a write fail part way through.
  const std::string src = dir_.Write("src.mp4", std::string(1024 * 1024, 'v'));
  const std::string dst = dir_.Write("dst.mp4", "old copy");
  struct rlimit saved;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
  // Ignoring SIGXFSZ makes the write past the limit return an error instead of ending the process.
  auto* saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 100 * 1024;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
  // The limit and the signal handler are restored right after the call, before any assertion can
  // return early.
  const apperrors::Status status = CopyFile(src, dst);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler);

  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.message(), HasSubstr("write"));
  EXPECT_EQ("old copy", ReadAll(dst));
  EXPECT_EQ((std::vector<std::string>{"dst.mp4", "src.mp4"}), Entries(dir_.path()));
  const std::string line = log_.text();
  EXPECT_THAT(line, HasSubstr("Error Copying filewrite"));
  EXPECT_THAT(line, HasSubstr("src=\"" + src + "\""));
  EXPECT_THAT(line, HasSubstr("dst=\"" + dst + "\""));
}

TEST(MakePathTest, CreatesParentsAndAcceptsAnExistingFolder) {
  TestDir dir;
  const std::string path = dir.Path("a/b/c");
  ASSERT_TRUE(MakePath(path).ok());
  // The second call finds the folder already there and must still succeed.
  ASSERT_TRUE(MakePath(path).ok());
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The folder gets 0777 less the file-creation mask.
  EXPECT_EQ(0777 & ~mask, st.st_mode & 0777);
  dir.Write("file", "x");
  // A file at the path fails, and so does a path whose parent is a file.
  EXPECT_FALSE(MakePath(dir.Path("file")).ok());
  EXPECT_FALSE(MakePath(dir.Path("file/sub")).ok());
}

TEST(FileExistsTest, OnlyAMissingPathIsMissing) {
  TestDir dir;
  const std::string file = dir.Write("file", "x");
  EXPECT_TRUE(FileExists(file));
  EXPECT_TRUE(FileExists(dir.path()));
  EXPECT_FALSE(FileExists(dir.Path("missing")));
  // Not "does not exist" but "not a folder": counts as existing.
  EXPECT_TRUE(FileExists(file + "/below"));
}

TEST(IsDirectoryEmptyTest, Cases) {
  TestDir dir;
  std::filesystem::create_directory(dir.Path("empty"));
  std::filesystem::create_directory(dir.Path("full"));
  dir.Write("full/one", "1");
  const std::string file = dir.Write("file", "x");

  // A missing path counts as empty, and a path naming a file fails as unreadable as a folder.
  auto missing = IsDirectoryEmpty(dir.Path("missing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(*missing);
  auto empty = IsDirectoryEmpty(dir.Path("empty"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(*empty);
  auto full = IsDirectoryEmpty(dir.Path("full"));
  ASSERT_TRUE(full.ok());
  EXPECT_FALSE(*full);
  EXPECT_FALSE(IsDirectoryEmpty(file).ok());
}

// Builds a time from local calendar fields. tm_isdst of -1 lets mktime decide whether daylight
// saving applies, the same local reading TouchTimeText uses.
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int min,
                                                int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Records the commands it is asked to run and answers each with `exit_status`.
class RecordingRunner : public system_status::common::CommandRunner {
 public:
  // Runs nothing. It records the program followed by its arguments and answers with exit_status
  // only.
  apperrors::Result<system_status::common::CommandResult> Run(
      const system_status::common::Command& command) override {
    std::vector<std::string> argv{command.program};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    runs.push_back(argv);
    system_status::common::CommandResult result;
    result.exit_status = exit_status;
    return result;
  }
  int exit_status = 0;
  std::vector<std::vector<std::string>> runs;
};

class SetTimestampsTest : public ::testing::Test {
 protected:
  // The scope is made on the first call only; later calls just change the exit status the runner
  // returns.
  void RecordRuns(int exit_status) {
    runner_.exit_status = exit_status;
    if (!scope_) scope_.emplace(runner_);
  }
  // Ending the scope puts the usual runner back.
  void StopRecording() { scope_.reset(); }
  const std::vector<std::vector<std::string>>& runs() const { return runner_.runs; }
  TestDir dir_;
  RecordingRunner runner_;
  std::optional<system_status::common::ScopedCommandRunnerForTesting> scope_;
};

TEST_F(SetTimestampsTest, WritesTheLocalTimeForTouch) {
  // Both times are built in the local zone, so the expected text does not depend on the machine's
  // zone.
  EXPECT_EQ("201703051407.09", TouchTimeText(LocalTime(2017, 3, 5, 14, 7, 9)));
  EXPECT_EQ("199912312359.59", TouchTimeText(LocalTime(1999, 12, 31, 23, 59, 59)));
}

TEST_F(SetTimestampsTest, RunsTouchWithAnArgumentList) {
  const std::string file = dir_.Write("Play00001.mp4", "v");
  RecordRuns(0);
  ASSERT_TRUE(SetTimestamps(file, LocalTime(2017, 3, 5, 14, 7, 9)).ok());
  ASSERT_EQ(1u, runs().size());
  EXPECT_EQ((std::vector<std::string>{"touch", "-t", "201703051407.09", file}), runs()[0]);

  RecordRuns(1);
  // With exit status 1 the call fails with that text as its message.
  EXPECT_EQ("exit status 1", SetTimestamps(file, LocalTime(2017, 3, 5, 14, 7, 9)).message());
}

TEST_F(SetTimestampsTest, AMissingFileRunsNothing) {
  RecordRuns(0);
  const std::string missing = dir_.Path("gone.mp4");
  const apperrors::Status status = SetTimestamps(missing, LocalTime(2017, 3, 5, 14, 7, 9));
  EXPECT_EQ("File " + missing + " does not exist", status.message());
  // No command was recorded, because the missing file stopped the call first.
  EXPECT_TRUE(runs().empty());
}

TEST_F(SetTimestampsTest, RealTouchSetsTheModificationTime) {
  // No recording runner is installed here, so the real touch runs.
  const std::string file = dir_.Write("Play00002.mp4", "v");
  const auto when = LocalTime(2017, 3, 5, 14, 7, 9);
  ASSERT_TRUE(SetTimestamps(file, when).ok());
  struct stat st;
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  // The expected times are whole seconds, which is all touch -t can set.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(when), st.st_mtime);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(when), st.st_atime);
}

}  // namespace
}  // namespace utils
