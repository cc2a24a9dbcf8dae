// The LAN host's intake of source media and previews against the real
// database and real files: where each upload lies, the bytes read back, and
// that a file in the tree is always one upload's content whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "contexts/offline/common/media_file.h"
#include "contexts/offline/common/source_file.h"
#include "contexts/offline/create_preview_image/create_preview_image.h"
#include "contexts/offline/create_source_image/create_source_image.h"
#include "contexts/offline/create_source_video/create_source_video.h"
#include "contexts/offline/testing/intake_fixture.h"
#include "services/media/path_service.h"

namespace contexts::offline {
namespace {

using common::ContentReader;
using common::kFileNotSavedText;
using common::kNotAPlayText;
using create_preview_image::CreatePreviewImage;
using create_source_image::CreateSourceImage;
using create_source_video::CreateSourceVideo;
using testing::kOtherTeam;
using testing::kTeam;
using testing::kTeamGuid;

// Bytes made from a seeded mt19937, each output cut to a char. The same seed gives the same bytes,
// so uploads are compared byte for byte.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The text handed over in pieces of at most `piece` bytes; after `fail_after`
// bytes (when set) the upload is cut.
ContentReader Content(const std::string& text, size_t piece = 4096,
                      size_t fail_after = std::string::npos) {
  // The offset sits in a shared_ptr so every copy of the reader shares one position.
  auto offset = std::make_shared<size_t>(0);
  return
      [&text, piece, fail_after, offset](char* buffer, size_t size) -> apperrors::Result<size_t> {
        // Once the offset reaches fail_after, every further call fails. With npos as the default,
        // this never happens.
        if (*offset >= fail_after)
          return apperrors::Status::Unavailable("the upload was cut short");
        // Hands over the smallest of the buffer size, the piece and the bytes left; it returns 0
        // at the end. For example, 9000 bytes with piece 4096 and size 8192 give 4096, 4096, 808,
        // then 0.
        size_t n = std::min({size, piece, text.size() - *offset});
        // Caps the piece so the cut falls exactly at fail_after. With piece 8192 and a cut at
        // 307200, 37 pieces give 303104, then a 4096-byte piece, then the failure.
        if (fail_after != std::string::npos) n = std::min(n, fail_after - *offset);
        std::memcpy(buffer, text.data() + *offset, n);
        *offset += n;
        return n;
      };
}

// A spooled upload on disk, read as the handler reads a received file part.
ContentReader FileContent(const std::string& path) {
  // The descriptor is owned by a shared_ptr whose deleter closes it when the last copy of the
  // reader goes. A failed open stores -1, which `read` then reports as an error.
  auto fd = std::shared_ptr<int>(new int(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
  return [fd, path](char* buffer, size_t size) -> apperrors::Result<size_t> {
    // A `read` of 0 at end of file is passed on as the end of the upload.
    const ssize_t n = ::read(*fd, buffer, size);
    if (n < 0) return apperrors::Status::Internal("read " + path + ": " + std::strerror(errno));
    return static_cast<size_t>(n);
  };
}

class MediaIntakeTest : public testing::IntakeTest {
 protected:
  // Stores e1 and its play p1 for kTeam, so uploads to p1 are accepted.
  void SetUp() override {
    IntakeTest::SetUp();
    if (HasFatalFailure()) return;
    StoreEvent("e1");
    StorePlay("p1", "e1");
  }
  // The play folder plus the camera id, e.g. camera 4 gives PlayFolder("p1") + "/4".
  std::string CameraFolder(int64_t camera_id, const std::string& play = "p1") const {
    return PlayFolder(play) + "/" + std::to_string(camera_id);
  }
  // Every regular file under the media and preview roots. The error_code form means a root that
  // does not exist yields no files instead of throwing.
  std::vector<std::string> AllFiles() const {
    std::vector<std::string> files;
    for (const std::string& root : {tree_.media(), preview()}) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
           it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) files.push_back(it->path().string());
      }
    }
    return files;
  }
};

TEST(SourceFileNameTest, TheLastElementWithTheMediaExtension) {
  const struct {
    const char* uploaded;
    const char* extension;
    const char* want;  // "" refused
  } kCases[] = {
      {"IMG.JPEG", ".jpg", "IMG.jpg"},
      {"a.b.jpg", ".jpg", "a.b.jpg"},
      {"clip", ".mp4", "clip.mp4"},
      {".jpg", ".jpg", ".jpg"},
      {"x/y/abc.jpg", ".jpg", "abc.jpg"},
      {"clip.mov/", ".mp4", "clip.mp4"},
      {"a\\b.jpg", ".jpg", ""},
      {"...jpg", ".jpg", ""},
      {"x/..", ".mp4", ""},  // "." before the last "."
      {"..", ".jpg", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uploaded);
    // An empty result means the name was refused.
    EXPECT_EQ(c.want, common::SourceFileName(c.uploaded, c.extension));
  }
}

TEST_F(MediaIntakeTest, SourceMediaLieWhereTheHostsMediaPathsLookAndReadBackWhole) {
  // 700 KiB plus 3 bytes handed over in 1000-byte pieces, so the copy sees many reads and a final
  // short one.
  const std::string image = RandomBytes(700 * 1024 + 3, 1);
  ASSERT_TRUE(
      CreateSourceImage(kTeamGuid, "p1", 4, "cam/IMG.JPEG", Content(image, 1000), kTeam, plays_)
          .ok());
  EXPECT_EQ(image, ReadFile(CameraFolder(4) + "/IMG.jpg"));

  // A video spooled to a file as the server receives it, several copy
  // chunks long.
  const std::string spooled = tree_.base() + "/spooled-upload";
  const std::string video = RandomBytes(3 * 1024 * 1024 + 17, 2);
  // The temporary stream closes at the end of the statement, so the spooled file is complete
  // before it is read.
  std::ofstream(spooled, std::ios::binary) << video;
  ASSERT_TRUE(
      CreateSourceVideo(kTeamGuid, "p1", 4, "rendition-1", FileContent(spooled), kTeam, plays_)
          .ok());
  EXPECT_EQ(video, ReadFile(CameraFolder(4) + "/rendition-1.mp4"));

  // The host's own paths for such records find these files.
  models::Play_Image record;
  record.guid = "img-guid";
  record.play_guid = "p1";
  record.camera_id = 4;
  record.filename = "IMG.jpg";
  EXPECT_EQ(CameraFolder(4) + "/IMG.jpg",
            services::media::PathService().GetLocalImagePathForPlay(record));
  EXPECT_EQ((std::vector<std::string>{"IMG.jpg", "rendition-1.mp4"}), Names(CameraFolder(4)))
      << "no temporary file stays";
}

TEST_F(MediaIntakeTest, ASecondUploadReplacesTheFirst) {
  // The second upload is smaller (1200 bytes against 5000), so a leftover tail of the first would
  // show.
  const std::string first = RandomBytes(5000, 3), second = RandomBytes(1200, 4);
  ASSERT_TRUE(CreateSourceImage(kTeamGuid, "p1", 1, "a.jpg", Content(first), kTeam, plays_).ok());
  ASSERT_TRUE(CreateSourceImage(kTeamGuid, "p1", 1, "a.jpg", Content(second), kTeam, plays_).ok());
  EXPECT_EQ(second, ReadFile(CameraFolder(1) + "/a.jpg"));
  EXPECT_EQ(std::vector<std::string>{"a.jpg"}, Names(CameraFolder(1)));
}

TEST_F(MediaIntakeTest, RefusedUploadsWriteNothing) {
  StoreEvent("theirs", kOtherTeam);
  StorePlay("their-play", "theirs", kOtherTeam);
  const std::string bytes = "jpeg";
  const struct {
    const char* name;
    std::string team_guid, play_guid, file_name;
    std::string_view want;
  } kCases[] = {
      {"play not stored", kTeamGuid, "missing", "a.jpg", kNotAPlayText},
      {"another team's play", kTeamGuid, "their-play", "a.jpg", kNotAPlayText},
      {"team guid ..", "..", "p1", "a.jpg", kFileNotSavedText},
      {"team guid .", ".", "p1", "a.jpg", kFileNotSavedText},
      {"team guid empty", "", "p1", "a.jpg", kFileNotSavedText},
      {"team guid with /", "a/b", "p1", "a.jpg", kFileNotSavedText},
      {"team guid with \\", "a\\b", "p1", "a.jpg", kFileNotSavedText},
      {"name ..", kTeamGuid, "p1", "...jpg", kFileNotSavedText},
      {"name with \\", kTeamGuid, "p1", "x\\y.jpg", kFileNotSavedText},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The image and video creators must refuse each case with the same code and text.
    for (const auto& create : {CreateSourceImage, CreateSourceVideo}) {
      const apperrors::Status s =
          create(c.team_guid, c.play_guid, 2, c.file_name, Content(bytes), kTeam, plays_);
      EXPECT_EQ(apperrors::Code::kInvalidArgument, s.code());
      EXPECT_EQ(c.want, s.message());
    }
  }
  // No file in the media or preview trees after all refusals.
  EXPECT_TRUE(AllFiles().empty());
  EXPECT_TRUE(Names(tree_.media()).empty()) << "no folder made either";
}

TEST_F(MediaIntakeTest, ACutUploadLeavesTheStoredFileAndNoPartialFile) {
  const std::string whole = RandomBytes(9000, 5);
  ASSERT_TRUE(CreateSourceVideo(kTeamGuid, "p1", 2, "v.mp4", Content(whole), kTeam, plays_).ok());
  // Empties the log of the first upload, so the search below sees only the cut upload's lines.
  TakeLog();

  const std::string next = RandomBytes(600 * 1024, 6);
  // 600 KiB cut after 300 KiB, in 8192-byte pieces.
  const apperrors::Status cut = CreateSourceVideo(kTeamGuid, "p1", 2, "v.mp4",
                                                  Content(next, 8192, 300 * 1024), kTeam, plays_);
  EXPECT_EQ(kFileNotSavedText, cut.message());
  EXPECT_EQ(whole, ReadFile(CameraFolder(2) + "/v.mp4"));
  EXPECT_EQ(std::vector<std::string>{"v.mp4"}, Names(CameraFolder(2)));
  const std::string log = TakeLog();
  EXPECT_NE(
      std::string::npos,
      log.find("level=error msg=\"Could not copy file from io reader the upload was cut short"))
      << log;

  const apperrors::Status image_cut =
      CreateSourceImage(kTeamGuid, "p1", 2, "i.jpg", Content(next, 8192, 10), kTeam, plays_);
  EXPECT_EQ(kFileNotSavedText, image_cut.message());
  EXPECT_NE(std::string::npos,
            TakeLog().find("msg=\"Could not copy file the upload was cut short"));
  // No partial i.jpg or temporary file stays beside v.mp4.
  EXPECT_EQ(std::vector<std::string>{"v.mp4"}, Names(CameraFolder(2)));
}

TEST_F(MediaIntakeTest, AFolderThatCannotBeMadeIsLogged) {
  // A regular file where the team's folder belongs makes the folder impossible to create.
  std::ofstream(tree_.media() + "/" + kTeamGuid) << "a file where the team's folder belongs";
  const apperrors::Status s =
      CreateSourceImage(kTeamGuid, "p1", 2, "a.jpg", Content("x"), kTeam, plays_);
  EXPECT_EQ(kFileNotSavedText, s.message());
  EXPECT_NE(std::string::npos, TakeLog().find("level=error msg=\"Could not make path "));
}

TEST_F(MediaIntakeTest, TwoUploadsOfOnePathAtOnceNeverInterleave) {
  const std::string a = RandomBytes(64 * 4096, 7), b = RandomBytes(64 * 4096, 8);
  // Both uploads hand over a piece in turn, so their writes overlap.
  std::barrier turns(2);
  auto in_turns = [&turns](const std::string& text) {
    ContentReader inner = Content(text, 4096);
    return [inner, &turns](char* buffer, size_t size) -> apperrors::Result<size_t> {
      turns.arrive_and_wait();
      return inner(buffer, size);
    };
  };
  apperrors::Status sa, sb;
  std::thread ta(
      [&] { sa = CreateSourceVideo(kTeamGuid, "p1", 3, "v.mp4", in_turns(a), kTeam, plays_); });
  std::thread tb(
      [&] { sb = CreateSourceVideo(kTeamGuid, "p1", 3, "v.mp4", in_turns(b), kTeam, plays_); });
  ta.join();
  tb.join();
  ASSERT_TRUE(sa.ok() && sb.ok());
  const std::string stored = ReadFile(CameraFolder(3) + "/v.mp4");
  // The file must be exactly one of the two uploads, never a mix of their pieces.
  EXPECT_TRUE(stored == a || stored == b) << "one upload whole, " << stored.size() << " bytes";
  EXPECT_EQ(std::vector<std::string>{"v.mp4"}, Names(CameraFolder(3)));
}

TEST_F(MediaIntakeTest, APreviewLiesInItsCameraAndEventFolder) {
  const std::string picture = RandomBytes(20000, 9);
  // Previews lie at preview root / camera / event / file name, with the uploaded directory part
  // dropped from the name.
  ASSERT_TRUE(CreatePreviewImage(3, "E", "dcim/preview.jpg", Content(picture)).ok());
  const std::string served = services::media::PathService().GetLocalImagePathForPreview("3", "E");
  EXPECT_EQ(preview() + "/3/E/preview.jpg", served);
  EXPECT_EQ(picture, ReadFile(served));

  ASSERT_TRUE(CreatePreviewImage(3, "E", "shot.jpg", Content("other")).ok());
  EXPECT_EQ((std::vector<std::string>{"preview.jpg", "shot.jpg"}), Names(preview() + "/3/E"));
  EXPECT_EQ(picture, ReadFile(served)) << "another name is stored beside it";

  // Dotted or slashed event guids, names that reduce to nothing, and names with backslashes are
  // refused.
  for (const auto& [event_guid, name] :
       std::vector<std::pair<std::string, std::string>>{{"..", "preview.jpg"},
                                                        {".", "preview.jpg"},
                                                        {"a/b", "preview.jpg"},
                                                        {"E", "x/.."},
                                                        {"E", "a\\preview.jpg"},
                                                        {"E", ""}}) {
    SCOPED_TRACE(event_guid + " " + name);
    EXPECT_EQ(kFileNotSavedText, CreatePreviewImage(3, event_guid, name, Content("x")).message());
  }
  // The refusals made no folder: only 3/E exists.
  EXPECT_EQ((std::vector<std::string>{"3"}), Names(preview()));
  EXPECT_EQ((std::vector<std::string>{"E"}), Names(preview() + "/3"));

  // A preview of no event lies in its camera's folder.
  ASSERT_TRUE(CreatePreviewImage(3, "", "dcim/preview.jpg", Content("no event")).ok());
  EXPECT_EQ((std::vector<std::string>{"E", "preview.jpg"}), Names(preview() + "/3"));
  EXPECT_EQ("no event", ReadFile(preview() + "/3/preview.jpg"));
  // The event's preview is untouched by the camera-level one.
  EXPECT_EQ(picture, ReadFile(served));
}

}  // namespace
}  // namespace contexts::offline
