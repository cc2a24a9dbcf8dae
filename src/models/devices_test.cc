#include "models/devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "models/bson_form.h"
#include "models/ext_json_for_test.h"
#include "models/json_form.h"

namespace models {
namespace {

namespace fs = std::filesystem;
using test_support::ExtJson;

DeviceApiResponse FullDeviceAnswer() {
  DeviceApiResponse d;
  d.camera_id = 55;
  d.name = "Laptop";
  d.version = "18.0.3175";
  d.type = "desktop";
  d.ip_address = "192.168.88.5";
  d.team_id = 7;
  d.mode = "Client";
  d.connected_at = *ParseRfc3339("2023-09-01T10:00:00.5+02:00");
  d.wifi = "Field";
  d.event_name = "Game";
  d.event_guid = "ev-1";
  d.plays_to_upload = 3;
  d.on_record_screen = true;
  d.user_mode = "coach";
  d.angle_id = 17;
  return d;
}

TEST(DeviceTest, JsonForms) {
  EXPECT_EQ(ToJson(Device{}),
            R"({"camera_id":0,"name":"","version":"","type":"","ip_address":"","team_id":0,)"
            R"("mode":"","connected_at":null,"wifi":"","event_name":"","event_guid":"",)"
            R"("plays_to_upload":0,"on_record_screen":false,"user_mode":"","angle_id":0})");
  EXPECT_EQ(ToJson(FullDeviceAnswer()),
            R"({"camera_id":55,"name":"Laptop","version":"18.0.3175","type":"desktop",)"
            R"("ip_address":"192.168.88.5","team_id":7,"mode":"Client",)"
            R"("connected_at":"2023-09-01T10:00:00.5+02:00","wifi":"Field","event_name":"Game",)"
            R"("event_guid":"ev-1","plays_to_upload":3,"on_record_screen":true,)"
            R"("user_mode":"coach","angle_id":17})");
  EXPECT_EQ(ToJson(DevicesResponse{}), R"({"devices":null})");
}

TEST(DeviceTest, ToDevicesDropsZeroConnectionTimes) {
  EXPECT_TRUE(ToDevices(DevicesResponse{}).empty());
  DevicesResponse response;
  DeviceApiResponse zero = FullDeviceAnswer();
  zero.camera_id = 56;
  zero.connected_at = Time();
  response.devices = std::vector<DeviceApiResponse>{FullDeviceAnswer(), zero};
  Devices devices = ToDevices(response);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(ToJson(devices[0]), ToJson(FullDeviceAnswer()));
  EXPECT_EQ(devices[1].camera_id, 56);
  EXPECT_FALSE(devices[1].connected_at.has_value());
  EXPECT_NE(ToJson(devices[1]).find(R"("connected_at":null,)"), std::string::npos);
}

TEST(StatusRecordsTest, JsonAndDatabaseForms) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  Connection c{
      "Host", "192.168.88.5", 1306, 200, true, true, *ParseRfc3339("2023-09-01T10:00:00Z")};
  Download download{"https://cdn/a.mp4", "/m/a.mp4", {"ev", "pl", 4, "", "vr", "/m/a.mp4"}};
  LatestVersion latest{18.1f, 3175, "a.dmg", "b.exe", "c.exe", "notes"};
  const Case kCases[] = {
      {"features", ToJson(Features{127, "ev", "Game"}),
       R"({"feature_mask":127,"event_guid":"ev","event_name":"Game"})"},
      {"current event", ToJson(CurrentEvent{"ev", "Game"}), R"({"guid":"ev","name":"Game"})"},
      {"connection", ToJson(c),
       R"({"mode":"Host","ip_address":"192.168.88.5","port":1306,"status_code":200,)"
       R"("online":true,"at_least_one_non_zero_status_code":true,)"
       R"("created_at":"2023-09-01T10:00:00Z"})"},
      {"app setting", ToJson(AppSetting{"hostGuid", "h"}), R"({"Name":"hostGuid","Value":"h"})"},
      {"app setting stored", ExtJson(ToDocument(AppSetting{"hostGuid", "h"})),
       R"({"name":"hostGuid","value":"h"})"},
      {"local storage", ToJson(LocalStorage{"k", "v"}), R"({"name":"k","value":"v"})"},
      {"local storage stored", ExtJson(ToDocument(LocalStorage{"k", "v"})),
       R"({"name":"k","value":"v"})"},
      {"play counts", ToJson(Play_Counts{"ev", 5, 3, 2}),
       R"({"football_event_guid":"ev","total_plays":5,"synced_plays":3,"unsynced_plays":2})"},
      {"play counts stored", ExtJson(ToDocument(Play_Counts{"ev", 5, 3, 2})),
       R"({"football_event_guid":"ev","total_plays":{"$numberLong":"5"},)"
       R"("synced_plays":{"$numberLong":"3"},"unsynced_plays":{"$numberLong":"2"}})"},
      {"download", ToJson(download),
       R"({"Remote":"https://cdn/a.mp4","Local":"/m/a.mp4","Identifier":{"EventGuid":"ev",)"
       R"("PlayGuid":"pl","PlayNumber":4,"ImageGuid":"","VideoRenditionGuid":"vr",)"
       R"("Filepath":"/m/a.mp4"}})"},
      {"file mover", ToJson(FileMover{"a", "b"}), R"({"Source":"a","Destination":"b"})"},
      {"frame without frame number", ToJson(WebSocketPacket{"e", {"u", 0, "i"}}),
       R"({"event":"e","data":{"uuid":"u","image":"i"}})"},
      {"frame", ToJson(FrameData{"u", 7, "i"}), R"({"uuid":"u","frame":7,"image":"i"})"},
      {"latest version", ToJson(latest),
       R"({"version":18.1,"build":3175,"osxFilename":"a.dmg","win64Filename":"b.exe",)"
       R"("win32Filename":"c.exe","notes":"notes"})"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.got, k.want);
  }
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
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  std::string dir_;
};

TEST_F(FileMoverTest, MovesContentAndRemovesSource) {
  std::string big(300 * 1024, 'x');
  big[12345] = 'y';
  Write(Path("src"), big);
  FileMover m{Path("src"), Path("dst")};
  ASSERT_TRUE(m.Move().ok());
  EXPECT_EQ(Read(Path("dst")), big);
  EXPECT_FALSE(fs::exists(Path("src")));
  EXPECT_EQ(FileCount(), 1u);
  // Read and write for everyone, less the file-creation mask.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(Path("dst")).permissions() & fs::perms::all,
            static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(FileMoverTest, ReplacesAnExistingDestination) {
  Write(Path("src"), "new");
  Write(Path("dst"), "old content that is longer");
  ASSERT_TRUE((FileMover{Path("src"), Path("dst")}.Move().ok()));
  EXPECT_EQ(Read(Path("dst")), "new");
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
  EXPECT_EQ(FileCount(), 0u);
}

TEST_F(FileMoverTest, UnwritableDestinationKeepsSource) {
  Write(Path("src"), "data");
  apperrors::Status s = FileMover{Path("src"), Path("no/such/folder/dst")}.Move();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(Read(Path("src")), "data");
  EXPECT_EQ(FileCount(), 1u);
}

TEST_F(FileMoverTest, FailedSourceRemovalIsReturnedAndBothFilesStay) {
  if (geteuid() == 0) GTEST_SKIP() << "root may remove files from a read-only folder";
  fs::create_directory(Path("ro"));
  Write(Path("ro/src"), "data");
  fs::permissions(Path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  apperrors::Status s = FileMover{Path("ro/src"), Path("dst")}.Move();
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
  EXPECT_EQ(FileCount(), 2u);
}

}  // namespace
}  // namespace models
