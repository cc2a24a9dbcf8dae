#include "setup/environment/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace setup::environment {
namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A temporary folder that is also the working directory (with PWD naming
// it) while the test runs.
class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lv-root.XXXXXX";
    root_ = fs::path(::mkdtemp(tmpl));
    old_cwd_ = fs::current_path();
    old_pwd_ = Env("PWD");
    fs::current_path(root_);
    ::setenv("PWD", root_.c_str(), 1);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    ::setenv("PWD", old_pwd_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  fs::path old_cwd_;
  std::string old_pwd_;
};

TEST(CleanPathTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},         {"/", "/"},      {"a/b/", "a/b"},   {"/a//b/./c/", "/a/b/c"},
      {"a/../..", ".."}, {"/../a", "/a"}, {"./x/../y", "y"}, {"a/b/../../..", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, CleanPath(c.in));
  }
}

TEST_F(TempRootTest, RootFolderIsTheProgramsFolderMadeAbsolute) {
  const std::string r = root_.string();
  struct Case {
    std::string program;
    std::string want;
  };
  const Case cases[] = {
      {"lorvanta_headless", r},  // a bare name, found through PATH
      {"", r},
      {"./lorvanta_headless", r},
      {"bin/lorvanta_headless", r + "/bin"},
      {"bin/../svc/./lorvanta_headless", r + "/svc"},
      {"../lorvanta_headless", root_.parent_path().string()},
      {"/opt/lorvanta//bin/lorvanta_headless", "/opt/lorvanta/bin"},
      {"/lorvanta_headless", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto got = RootFolder(c.program);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(c.want, *got);
  }
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(p.c_str(), &st)) << p;
  return st.st_mode & 07777;
}

TEST_F(TempRootTest, VariablesAndFoldersUnderTheRoot) {
  struct Case {
    mode_t umask;
    mode_t want_mode;
  };
  for (const Case& c : {Case{0, 0777}, Case{027, 0750}}) {
    SCOPED_TRACE(c.umask);
    ::unsetenv(kImageQueue);
    ::unsetenv(kVideoQueue);
    fs::path svc = root_ / ("svc" + std::to_string(c.umask));
    mode_t old = ::umask(c.umask);
    SetupEnvironment((svc.lexically_relative(root_) / "lorvanta_headless").string());
    ::umask(old);
    const std::string r = svc.string();
    EXPECT_EQ(r, Env(kRootDir));
    EXPECT_EQ(r + "/media", Env(kVideoPath));
    EXPECT_EQ(r + "/media", Env(kImagePath));
    EXPECT_EQ(r + "/export", Env(kExportPath));
    EXPECT_EQ("lib/encoder/ffmpeg", Env(kFfmpeg));
    EXPECT_EQ(r + "/preview", Env(kPreviewPath));
    EXPECT_EQ(r + "/vyn", Env(kVynApkPath));
    EXPECT_EQ(r + "/update", Env(kUpdatePath));
    EXPECT_EQ(r + "/logs", Env(kLogPath));
    // The queues' names too: nothing sets a variable once tasks run.
    EXPECT_EQ("imageQueue", Env(kImageQueue));
    EXPECT_EQ("videoQueue", Env(kVideoQueue));
    for (const char* f : {"", "/media", "/media/temp", "/export", "/config", "/preview",
                          "/preview/temp", "/vyn", "/update", "/logs"}) {
      SCOPED_TRACE(f);
      fs::path p = r + f;
      EXPECT_TRUE(fs::is_directory(p));
      EXPECT_EQ(c.want_mode, ModeOf(p));
    }
  }
}

TEST_F(TempRootTest, AFolderThatCannotBeMadeIsSkipped) {
  { std::ofstream(root_ / "export") << "a file in the way"; }
  precreateDirectories(root_.string());
  EXPECT_TRUE(fs::is_regular_file(root_ / "export"));
  EXPECT_TRUE(fs::is_directory(root_ / "media/temp"));
  EXPECT_TRUE(fs::is_directory(root_ / "config"));
  EXPECT_TRUE(fs::is_directory(root_ / "logs"));
}

// A download and a media proxy fetch killed part way leave their temporary
// files beside their targets in the media tree: the start-up's clean-up
// removes exactly those, whatever else looks like them.
TEST_F(TempRootTest, LeftoversOfKilledDownloadsGoAndLookAlikesStay) {
  const std::string r = root_.string();
  const std::string media = r + "/media";
  ::setenv(kVideoPath, media.c_str(), 1);
  ::setenv(kImagePath, media.c_str(), 1);
  const std::string play = media + "/team-guid/pl-1/3/";
  const char* const leftovers[] = {
      "team-guid/pl-1/3/pl-1-r0.mp4.tmp",           // a download's partial file
      "team-guid/pl-1/3/pl-1-r0.mp4.fetch-Ab3dE9",  // the proxy's fetch of a video
      "team-guid/pl-1/3/im-1.jpg.fetch-zZ09aB",     // and of an image
      "team%2Fguid/%2E%2E/0/.mp4.tmp",              // escaped segments, an empty name
  };
  const char* const look_alikes[] = {
      "team-guid/pl-1/3/pl-1-r0.mp4",                   // the target itself
      "team-guid/pl-1/3/notes.tmp",                     // not a video's partial
      "team-guid/pl-1/3/pl-1-r0.mov.tmp",               //
      "team-guid/pl-1/3/pl-1-r0.jpg.tmp",               // no image is downloaded so
      "team-guid/pl-1/pl-1-r0.mp4.tmp",                 // not in a camera's folder
      "team-guid/pl-1/3/4/pl-1-r0.mp4.tmp",             //
      "temp/clip.mp4.tmp",                              // the capture's folder
      "team-guid/pl-1/cam/pl-1-r0.mp4.tmp",             // a camera is a number
      "team-guid/pl-1/3/pl-1-r0.mp4.fetch-Ab3dE",       // five characters
      "team-guid/pl-1/3/pl-1-r0.mp4.fetch-Ab3dE9x",     // seven
      "team-guid/pl-1/3/pl-1-r0.mp4.fetch-Ab_dE9",      // not a letter or digit
      "team-guid/pl-1/3/pl-1-r0.txt.fetch-Ab3dE9",      // no media file's name
      "team-guid/pl-1/3/pl-1-r0.mp4Ab3dE9",             // six characters alone
      "team-guid/pl-1/3/pl-1-r0.mp4.tmp.fetch-Ab3dE9",  //
  };
  for (const char* f : leftovers) {
    fs::create_directories(fs::path(media + "/" + f).parent_path());
    std::ofstream(media + "/" + f) << "partial";
  }
  for (const char* f : look_alikes) {
    fs::create_directories(fs::path(media + "/" + f).parent_path());
    std::ofstream(media + "/" + f) << "whole";
  }
  // A folder of a leftover's name, and leftovers' names outside the media
  // folder.
  fs::create_directories(play + "folder.mp4.tmp");
  for (const char* f : {"/pl-1-r0.mp4.tmp", "/export/team-guid/pl-1/3/pl-1-r0.mp4.tmp"}) {
    fs::create_directories(fs::path(r + f).parent_path());
    std::ofstream(r + f) << "whole";
  }

  RemoveLeftovers(r);

  for (const char* f : leftovers) EXPECT_FALSE(fs::exists(media + "/" + f)) << f;
  for (const char* f : look_alikes) EXPECT_TRUE(fs::exists(media + "/" + f)) << f;
  EXPECT_TRUE(fs::is_directory(play + "folder.mp4.tmp"));
  EXPECT_TRUE(fs::exists(r + "/pl-1-r0.mp4.tmp"));
  EXPECT_TRUE(fs::exists(r + "/export/team-guid/pl-1/3/pl-1-r0.mp4.tmp"));
  ::unsetenv(kVideoPath);
  ::unsetenv(kImagePath);
}

// A capture, a copy into the export tree or the auto-export folder, an
// export's CSV file and the port file killed part way leave their
// temporary names beside their targets: the start-up's clean-up removes
// exactly those, and a user's files that look like them stay.
TEST_F(TempRootTest, LeftoversOfKilledCapturesAndCopiesGoAndLookAlikesStay) {
  const std::string r = root_.string();
  const std::string media = r + "/media";
  ::setenv(kVideoPath, media.c_str(), 1);
  ::setenv(kImagePath, media.c_str(), 1);
  ::setenv(kExportPath, (r + "/export").c_str(), 1);
  const char* const leftovers[] = {
      "media/team-guid/pl-1/3/r-1.mp4.part-4242-0",                    // a captured video's copy
      "media/team-guid/pl-1/3/im-1.jpg.part-77-12",                    // and an image's
      "export/20261216-Opener/Play00001.mp4.tmp-0123456789ab",         // an exported video
      "export/20261216-Opener/Wide-3/Play00002.mp4.tmp-abcdef012345",  // in its angle's folder
      "export/20261216-Opener/Hudl-Wide-3.csv.tmp-4242-7",             // an export's CSV file
      "autoExport/Play1_Wide_3.mp4.tmp-00ff00ff00ff",                  // an auto-export copy
      "config/running.port.tmp4242",                                   // the port file
  };
  const char* const look_alikes[] = {
      "media/team-guid/pl-1/3/r-1.mp4",                           // the target itself
      "media/team-guid/pl-1/3/r-1.mp4.part-4242",                 // no count
      "media/team-guid/pl-1/3/r-1.mp4.part--0",                   // no process
      "media/team-guid/pl-1/3/r-1.mp4.part-42a-0",                // not a number
      "media/team-guid/pl-1/3/r-1.mov.part-1-0",                  // no media file's name
      "media/team-guid/pl-1/r-1.mp4.part-1-0",                    // not in a camera's folder
      "media/temp/clip.mp4.part-1-0",                             // the staging folder
      "media/team-guid/pl-1/3/r-1.mp4.tmp-0123456789ab",          // a copy's name in media
      "export/20261216-Opener/Play00001.mp4",                     // the target itself
      "export/20261216-Opener/Play00001.mp4.tmp-0123456789a",     // eleven characters
      "export/20261216-Opener/Play00001.mp4.tmp-0123456789abc",   // thirteen
      "export/20261216-Opener/Play00001.mp4.tmp-0123456789AB",    // not lower-case hex
      "export/20261216-Opener/Play00001.mp4.tmp-12-3",            // a CSV file's tail
      "export/20261216-Opener/notes.txt.tmp-0123456789ab",        // no video
      "export/20261216-Opener/Hudl-Wide-3.csv.tmp-0123456789ab",  // a copy's tail
      "export/20261216-Opener/Hudl-Wide-3.csv.tmp-4242",          // no count
      "export/20261216-Opener/Wide-3/Hudl-Wide-3.csv.tmp-1-0",    // not in the event's folder
      "export/Play00001.mp4.tmp-0123456789ab",                    // right in the export folder
      "export/a/b/c/Play00001.mp4.tmp-0123456789ab",              // deeper than an angle
      "autoExport/Play1_Wide_3.mp4",                              // the target itself
      "autoExport/Play1_Wide_3.mp4.tmp-00ff00ff00f",              // eleven characters
      "autoExport/Play1_Wide_3.mov.tmp-00ff00ff00ff",             // no video
      "autoExport/old/Play1_Wide_3.mp4.tmp-00ff00ff00ff",         // in a user's folder
      "config/running.port",                                      // the port file itself
      "config/running.port.tmp",                                  // no process
      "config/running.port.tmp42x",                               //
      "config/key.key.tmp4242",                                   // another file of config
      "Play00001.mp4.tmp-0123456789ab",                           // the root's, not a tree's
      "running.port.tmp4242",                                     //
  };
  for (const char* f : leftovers) {
    fs::create_directories(fs::path(r + "/" + f).parent_path());
    std::ofstream(r + "/" + f) << "partial";
  }
  for (const char* f : look_alikes) {
    fs::create_directories(fs::path(r + "/" + f).parent_path());
    std::ofstream(r + "/" + f) << "whole";
  }
  // A folder of a leftover's name.
  fs::create_directories(r + "/export/20261216-Opener/Play00003.mp4.tmp-0123456789ab");

  RemoveLeftovers(r);

  for (const char* f : leftovers) EXPECT_FALSE(fs::exists(r + "/" + f)) << f;
  for (const char* f : look_alikes) EXPECT_TRUE(fs::exists(r + "/" + f)) << f;
  EXPECT_TRUE(fs::is_directory(r + "/export/20261216-Opener/Play00003.mp4.tmp-0123456789ab"));
  for (const char* name : {kVideoPath, kImagePath, kExportPath}) ::unsetenv(name);
}

TEST_F(TempRootTest, UnknownWorkingDirectoryEndsWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The child's own root goes with the folder: it exits before its
        // TearDown could remove it.
        fs::create_directory(root_ / "gone");
        fs::current_path(root_ / "gone");
        fs::remove_all(root_);
        ::unsetenv("PWD");
        SetupEnvironment("lorvanta_headless");
      },
      ::testing::ExitedWithCode(2), "The root folder cannot be determined: getwd: ");
}

}  // namespace
}  // namespace setup::environment
