/*
 * Tests FileMover's JSON form and its moves on real files. Each move test works in a fresh folder
 * under /tmp that SetUp creates and TearDown deletes. The tests check the copied content and
 * permissions, the replacement of an existing destination, and what each failure leaves behind:
 * failure to open either side, to read, or to remove the source. FileCount then shows that no
 * temporary copy was left in the folder.
 */
#include "models/file_mover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "models/json_form.h"

namespace models {
namespace {

namespace fs = std::filesystem;

TEST(FileMoverRecordTest, JsonForm) {
  EXPECT_EQ(ToJson(FileMover{"a", "b"}), R"({"Source":"a","Destination":"b"})");
}

class FileMoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/models-move-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full rights on the test folder before deleting it, so that missing rights on
    // it do not stop remove_all; errors from both calls are ignored through ec.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t FileCount() const {
    // Counts only the entries directly in the test folder, so a leftover temporary copy beside the
    // destination would raise the count.
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  std::string dir_;
};

TEST_F(FileMoverTest, MovesContentAndRemovesSource) {
  // At 300 KiB the file is larger than the 64 KiB copy buffer, so the copy goes round its read
  // loop several times; the single differing byte makes a mismatched chunk show.
  std::string big(300 * 1024, 'x');
  big[12345] = 'y';
  Write(Path("src"), big);
  FileMover m{Path("src"), Path("dst")};
  ASSERT_TRUE(m.Move().ok());
  EXPECT_EQ(Read(Path("dst")), big);
  EXPECT_FALSE(fs::exists(Path("src")));
  EXPECT_EQ(FileCount(), 1u);
  // The source's bits (read and write for everyone, less the
  // file-creation mask, as written here).
  mode_t mask = umask(0);
  // umask can only be read by replacing it, so the mask returned by umask(0) is put straight back
  // before the check.
  umask(mask);
  EXPECT_EQ(fs::status(Path("dst")).permissions() & fs::perms::all,
            static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(FileMoverTest, ReplacesAnExistingDestination) {
  Write(Path("src"), "new");
  Write(Path("dst"), "old content that is longer");
  ASSERT_TRUE((FileMover{Path("src"), Path("dst")}.Move().ok()));
  EXPECT_EQ(Read(Path("dst")), "new");
  // An empty source must also replace the destination, leaving it empty rather than keeping the
  // old, longer text.
  FileMover empty{Path("empty"), Path("dst")};
  Write(Path("empty"), "");
  ASSERT_TRUE(empty.Move().ok());
  EXPECT_EQ(Read(Path("dst")), "");
}

TEST_F(FileMoverTest, MissingSourceCreatesNothing) {
  apperrors::Status s = FileMover{Path("missing"), Path("dst")}.Move();
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("open " + Path("missing")), std::string::npos);
  EXPECT_FALSE(fs::exists(Path("dst")));
  // Zero entries means that neither the destination nor a temporary copy was created.
  EXPECT_EQ(FileCount(), 0u);
}

TEST_F(FileMoverTest, UnwritableDestinationKeepsSource) {
  Write(Path("src"), "data");
  // The missing folders make the temporary file fail to open, so the move stops before the source
  // is touched.
  apperrors::Status s = FileMover{Path("src"), Path("no/such/folder/dst")}.Move();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(Read(Path("src")), "data");
  EXPECT_EQ(FileCount(), 1u);
}

TEST_F(FileMoverTest, FailedSourceRemovalIsReturnedAndBothFilesStay) {
  // Root ignores the folder's permissions, so the removal would succeed and the failure could not
  // be checked.
  if (geteuid() == 0) GTEST_SKIP() << "root may remove files from a read-only folder";
  fs::create_directory(Path("ro"));
  Write(Path("ro/src"), "data");
  // With read and search rights only, the source can still be opened and read, but it cannot be
  // unlinked from the folder.
  fs::permissions(Path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  apperrors::Status s = FileMover{Path("ro/src"), Path("dst")}.Move();
  // Restores the rights right after the move, so the checks below and TearDown can reach the
  // folder's files.
  fs::permissions(Path("ro"), fs::perms::owner_all);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("remove"), std::string::npos);
  EXPECT_EQ(Read(Path("ro/src")), "data");
  EXPECT_EQ(Read(Path("dst")), "data");
}

TEST_F(FileMoverTest, SourceThatCannotBeReadLeavesNoPartialDestination) {
  // A folder opens for reading but fails at the first read.
  fs::create_directory(Path("folder"));
  Write(Path("dst"), "kept");
  apperrors::Status s = FileMover{Path("folder"), Path("dst")}.Move();
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("read"), std::string::npos);
  EXPECT_EQ(Read(Path("dst")), "kept");
  EXPECT_TRUE(fs::exists(Path("folder")));
  // The two entries are the folder and the old destination: the temporary copy was unlinked after
  // the failed read.
  EXPECT_EQ(FileCount(), 2u);
}

}  // namespace
}  // namespace models
