// Storing update files in the real folders the environment names.
#include "contexts/offline/save_update/save_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "setup/environment/environment.h"
#include "utils/testing/test_dir.h"

namespace contexts::offline::save_update {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The text in pieces of at most 7 KiB, failing once `cut_at` bytes are out.
class CutReader final : public multipart::Reader {
 public:
  // The default `cut_at` of npos means the reader never fails and just reports the end with 0.
  explicit CutReader(std::string text, size_t cut_at = std::string::npos)
      : text_(std::move(text)), cut_at_(cut_at) {}
  // Once `cut_at` bytes are out, every call fails with Unavailable. Before that, a piece is the
  // smallest of the buffer, the rest of the text, 7 KiB and the bytes left before the cut. With a
  // 200 KiB text cut at 102400, fourteen pieces of 7168 bytes (100352) come out, then one of 2048,
  // then the error.
  apperrors::Result<size_t> Read(char* buffer, size_t size) override {
    if (at_ >= cut_at_) return apperrors::Status::Unavailable("connection reset by peer");
    const size_t n = std::min({size, text_.size() - at_, size_t{7 * 1024}, cut_at_ - at_});
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t cut_at_;
  size_t at_ = 0;
};

// The content is deterministic and its bytes vary with position, so reordered or mixed chunks fail
// the comparison; a different seed gives a different file.
std::string Program(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 253);
  return bytes;
}

class SaveUpdateTest : public ::testing::Test {
 protected:
  // Both target folders exist and the environment variables point at them. The log goes into
  // `log_` so tests can match its text.
  void SetUp() override {
    fs::create_directories(dir_.Path("update"));
    fs::create_directories(dir_.Path("vyn"));
    ::setenv(setup::environment::kUpdatePath, dir_.Path("update").c_str(), 1);
    ::setenv(setup::environment::kVynApkPath, dir_.Path("vyn").c_str(), 1);
    logging::SetOutputForTesting(&log_);
  }
  // The log output is detached before `log_` is destroyed.
  void TearDown() override {
    logging::SetOutputForTesting(nullptr);
    ::unsetenv(setup::environment::kUpdatePath);
    ::unsetenv(setup::environment::kVynApkPath);
  }

  // The sorted entries let a test check that no temporary file is left beside the target.
  std::vector<std::string> Entries(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.Path(folder))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  utils::testing::TestDir dir_;
  std::ostringstream log_;
};

struct Kind {
  const char* name;
  apperrors::Status (*save)(multipart::Reader&);
  const char* folder;
  const char* stored_name;
};
// Each row pairs a saver with its folder and the name it must store under.
const Kind kKinds[] = {
    {"program", SaveAppUpdate, "update", "lorvanta_headless"},
    {"camera app", SaveVYNUpdate, "vyn", "lorvanta_vyn.apk"},
};

// The file-creation mask is fixed to 022, so the expected mode is 0777 & ~022 = 0755. The contents
// cover a file spanning many chunks, a short one and an empty one; each save replaces the previous
// one.
TEST_F(SaveUpdateTest, StoresTheWholeFileUnderTheNameItIsReadBy) {
  const mode_t mask = ::umask(022);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string target = dir_.Path(std::string(kind.folder) + "/" + kind.stored_name);
    for (const std::string& content :
         {Program(300 * 1024 + 5, 'a'), std::string("v2"), std::string()}) {
      CutReader reader(content);
      ASSERT_TRUE(kind.save(reader).ok()) << log_.str();
      EXPECT_TRUE(utils::testing::ReadAll(target) == content) << "replaced whole";
      EXPECT_EQ(std::vector<std::string>{kind.stored_name}, Entries(kind.folder));
      struct stat st;
      ASSERT_EQ(0, ::stat(target.c_str(), &st));
      EXPECT_EQ(0755u, st.st_mode & 07777) << "0777 less the file-creation mask";
    }
  }
  // The program's path is the update variable's folder joined to the update file's name.
  EXPECT_EQ(dir_.Path("update/lorvanta_headless"), AppUpdatePath());
  ::umask(mask);
}

// The first save puts a held file in place. The second save's reader fails after 100 KiB, partway
// through the copy.
TEST_F(SaveUpdateTest, AFailedStoreLeavesTheHeldFileAndNoPartOfTheNewOne) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string target = dir_.Path(std::string(kind.folder) + "/" + kind.stored_name);
    CutReader first("the held file");
    ASSERT_TRUE(kind.save(first).ok());
    // The log is cleared so only the failing save's lines are matched.
    log_.str("");

    CutReader cut(Program(200 * 1024, 'b'), 100 * 1024);
    apperrors::Status saved = kind.save(cut);
    EXPECT_EQ(apperrors::Status::InvalidArgument(std::string(kSaveFailedText)), saved);
    EXPECT_THAT(log_.str(), HasSubstr("msg=\"Could not copy file connection reset by peer\""));
    EXPECT_EQ("the held file", utils::testing::ReadAll(target));
    EXPECT_EQ(std::vector<std::string>{kind.stored_name}, Entries(kind.folder));
  }
}

// A missing folder fails at creation. A non-empty folder in the target's place lets the temporary
// file be created but stops the rename.
TEST_F(SaveUpdateTest, RefusalsOfTheFileSystemAreReportedInOneSentence) {
  const struct {
    const char* name;
    std::string path;
    std::function<void()> prepare;
    std::string want_log;
  } kCases[] = {
      {"missing folder", dir_.Path("gone/lorvanta_headless"), [] {}, "Could not create file open "},
      {"a folder in the target's place", dir_.Path("update/taken"),
       [this] { fs::create_directories(dir_.Path("update/taken/inside")); },
       "Could not rename file rename "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    log_.str("");
    CutReader reader("bytes");
    EXPECT_EQ(apperrors::Status::InvalidArgument(std::string(kSaveFailedText)),
              SaveUpdateFile(c.path, reader));
    EXPECT_THAT(log_.str(), HasSubstr("level=error msg=\"" + c.want_log));
  }
  // Only the folder made by the second case remains, so neither failure left a temporary file in
  // the update folder.
  EXPECT_EQ(std::vector<std::string>{"taken"}, Entries("update")) << "no temporary file left";
}

// The sizes differ by one byte, so the stored size shows which upload won. Five rounds make an
// overlap of the two copies likely.
TEST_F(SaveUpdateTest, TwoUploadsAtOnceNeverMixTheirBytes) {
  const std::string a = Program(2 * 1024 * 1024, 'a');
  const std::string b = Program(2 * 1024 * 1024 + 1, 'b');
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::thread first([&] {
      CutReader reader(a);
      EXPECT_TRUE(SaveAppUpdate(reader).ok());
    });
    std::thread second([&] {
      CutReader reader(b);
      EXPECT_TRUE(SaveAppUpdate(reader).ok());
    });
    first.join();
    second.join();
    const std::string stored = utils::testing::ReadAll(AppUpdatePath());
    EXPECT_TRUE(stored == a || stored == b) << "one upload whole, " << stored.size() << " bytes";
    EXPECT_EQ(std::vector<std::string>{"lorvanta_headless"}, Entries("update"));
  }
}

}  // namespace
}  // namespace contexts::offline::save_update
