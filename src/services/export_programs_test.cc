// The outside programs of the export, seen through stubs of `touch` and
// `xdg-open` put first on PATH for this whole test program (the stub
// `touch` passes on to the real one).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "services/export_service.h"
#include "services/testing/export_fixture.h"
#include "services/testing/fail_on_nth_call.h"
#include "utils/files.h"
#include "utils/testing/test_dir.h"

namespace services {
namespace {

namespace fs = std::filesystem;
using services::testing::ExportTest;
using services::testing::kSideline;
using services::testing::LocalNoon;
using services::testing::Video;
using utils::testing::ReadAll;

// Lines of a file; none when it does not exist.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until the file holds at least one whole line.
bool WaitForLine(const std::string& path) {
  return repos::socket::testing::WaitUntil([&] { return !Lines(path).empty(); },
                                           std::chrono::milliseconds(20000));
}

class ExportProgramsTest : public ExportTest {
 protected:
  static void SetUpTestSuite() {
    ExportTest::SetUpTestSuite();
    // The stubs' folder, removed at the program's exit.
    static const utils::testing::TestDir stubs;
    static const std::string* dir = new std::string(WriteStubs(stubs.path()));
    const char* path = std::getenv("PATH");
    const std::string old = path == nullptr ? "/usr/bin:/bin" : path;
    if (old.rfind(*dir + ":", 0) != 0) ::setenv("PATH", (*dir + ":" + old).c_str(), 1);
    stubs_ = dir;
  }

  void SetUp() override {
    ExportTest::SetUp();
    fs::remove(Record("touch"));
    fs::remove(Record("xdg-open"));
  }

  static std::string Record(const std::string& program) { return *stubs_ + "/" + program + ".log"; }

 private:
  static std::string WriteStubs(const std::string& dir) {
    // The touch stub writes one argument a line; the xdg-open stub one
    // line per run (one write, so runs do not mix): its parent's pid, its
    // number of arguments and its arguments, joined by "|".
    std::ofstream(dir + "/touch") << "#!/bin/sh\n"
                                  << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << dir
                                  << "/touch.log'\n"
                                  << "exec /usr/bin/touch \"$@\"\n";
    std::ofstream(dir + "/xdg-open")
        << "#!/bin/sh\n"
        << "printf '%s|%s|%s\\n' \"$PPID\" \"$#\" \"$*\" >> '" << dir << "/xdg-open.log'\n";
    ::chmod((dir + "/touch").c_str(), 0755);
    ::chmod((dir + "/xdg-open").c_str(), 0755);
    return dir;
  }

  static inline const std::string* stubs_ = nullptr;
};

TEST_F(ExportProgramsTest, VideoIsDatedThroughTouchInLocalTime) {
  const models::FootballEvent event = SaveEvent("e1", "E");
  models::Play p;
  p.guid = "p1";
  p.football_event_guid = "e1";
  p.play_number = 2;
  p.videos = {Video("p1", "r1", 3, kSideline)};
  SavePlay(p);
  models::Play other = p;
  other.guid = "p2";
  other.play_number = 3;
  other.videos = {Video("p2", "r2", 3, kSideline)};
  SavePlay(other);

  auto service = MakeService(*store_);
  service->ExportEvent("e1");
  ASSERT_TRUE(service->exportVideo(Identifier(p, p.videos->front()), event).ok());
  const std::string path = service->EventFolder(event) + "/Sideline-3/Play00002.mp4";
  const auto when = ExportFileTime(LocalNoon(), 2, 2);  // 11:59:00
  EXPECT_EQ((std::vector<std::string>{"-t", utils::TouchTimeText(when), path}),
            Lines(Record("touch")));
  EXPECT_EQ(std::chrono::system_clock::to_time_t(when), services::testing::ModificationTime(path));
}

TEST_F(ExportProgramsTest, OpenExportFolderStartsTheOpenerDetachedWithOneArgument) {
  SaveEvent("e1", "Week 3: Eagles vs. Hawks!");
  auto service = MakeService(*store_);
  const std::string folder = root_.path() + "/20170305-140709-Week-3-Eagles-vs-Hawks";
  EXPECT_EQ(folder, service->OpenExportFolder("e1"));
  ASSERT_TRUE(WaitForLine(Record("xdg-open")));
  const std::vector<std::string> lines = Lines(Record("xdg-open"));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("|1|" + folder, lines[0].substr(lines[0].find('|')));
  EXPECT_NE(std::to_string(::getpid()), lines[0].substr(0, lines[0].find('|')));  // not our child
  int status = 0;
  EXPECT_EQ(-1, ::waitpid(-1, &status, WNOHANG));  // no zombie left
  EXPECT_EQ(ECHILD, errno);
  EXPECT_FALSE(fs::exists(folder));  // opening makes no folder
}

TEST_F(ExportProgramsTest, OpenExportFolderOfAnUnreadableEventOpensNothing) {
  repos::testing::FailOnNthCall<ExportStore> failing(*store_, {.nth = 1});
  ExportService service(failing, downloader_, Options());
  EXPECT_EQ("", service.OpenExportFolder("e1"));
  // The next call opens; its record is the only one.
  EXPECT_NE("", service.OpenExportFolder("e1"));
  ASSERT_TRUE(WaitForLine(Record("xdg-open")));
  EXPECT_EQ(1u, Lines(Record("xdg-open")).size());
}

}  // namespace
}  // namespace services
