// The heartbeat intake against the process-wide device registry.
#include "contexts/offline/reachable/create_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "services/device_registry.h"

namespace contexts::offline::reachable {
namespace {

// Returns the registry entry of a camera id, or nullopt if there is none.
std::optional<models::Device> Registered(int64_t camera_id) {
  const models::Devices all = services::Devices().Get(models::Time());
  auto it = std::find_if(all.begin(), all.end(),
                         [&](const models::Device& d) { return d.camera_id == camera_id; });
  if (it == all.end()) return std::nullopt;
  return *it;
}

CreateDeviceForm Form(int64_t camera_id) {
  CreateDeviceForm form;
  form.camera_id = camera_id;
  form.name = "Cam";
  form.team_id = 12;
  return form;
}

class CreateDeviceTest : public ::testing::Test {
 protected:
  // The registry is process-wide, so it is cleared before and after each test to keep entries from
  // crossing tests.
  void SetUp() override { services::Devices().Clear(); }
  void TearDown() override { services::Devices().Clear(); }
};

TEST_F(CreateDeviceTest, RecordsTheCleanedDevice) {
  // The checks only refuse 0, so -4 passes.
  CreateDeviceForm form = Form(-4);  // a negative id is recorded like any other
  form.name = " Sideline\ncam\t2 \xC3\xA9t\xC3\xA9 \x7F\xFF ";
  form.version = "2.1";
  form.type = "vyn";
  form.ip_address = "192.168.88.40";
  form.wifi = "Field";
  form.event_name = "Game";
  form.event_guid = "event-1";
  form.plays_to_upload = 3;
  form.on_record_screen = true;
  form.user_mode = "coach";
  form.angle_id = 17;
  auto recorded = CreateDeviceContext(form).Go();
  ASSERT_TRUE(recorded.ok()) << recorded.status().message();
  // The newline, the tab, both two-byte sequences, DEL and 0xFF are dropped. The spaces and "t"
  // stay, giving " Sidelinecam2 t  ".
  EXPECT_EQ(" Sidelinecam2 t  ", recorded->name);
  EXPECT_EQ("Client", recorded->mode) << "an empty mode";
  EXPECT_TRUE(recorded->connected_at.has_value()) << "stamped by the registry";
  // Apart from the connection time, the registry records exactly what ToDevice builds.
  models::Device want = form.ToDevice();
  want.connected_at = recorded->connected_at;
  EXPECT_EQ(want, *recorded);
  EXPECT_EQ(want, Registered(-4));

  form.mode = "Host";
  // This second Go for camera -4 replaces its entry rather than adding one.
  EXPECT_EQ("Host", CreateDeviceContext(form).Go()->mode) << "other modes stay as sent";
}

TEST_F(CreateDeviceTest, RefusalsRecordNothing) {
  CreateDeviceForm no_camera = Form(0);
  // The team id is also 0, which proves the camera check comes first.
  no_camera.team_id = 0;  // the camera is checked first
  CreateDeviceForm no_team = Form(9);
  no_team.team_id = 0;
  const struct {
    const char* name;
    CreateDeviceForm form;
    std::string_view want;
  } kCases[] = {
      {"camera id 0", no_camera, kCameraIdRequiredText},
      {"team id 0", no_team, kTeamIdRequiredText},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = CreateDeviceContext(c.form).Go();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(apperrors::Code::kInvalidArgument, refused.status().code());
    EXPECT_EQ(c.want, refused.status().message());
  }
  EXPECT_FALSE(Registered(9).has_value());
  // After Clear the registry still lists one entry, the machine itself, and the refusals added
  // none.
  EXPECT_EQ(1u, services::Devices().Get(models::Time()).size()) << "this machine alone";
}

TEST(StripCtlAndExtFromUTF8Test, KeepsPrintableAsciiOnly) {
  const struct {
    std::string in, want;
  } kCases[] = {
      {"", ""},
      {"Plain name ~!", "Plain name ~!"},
      {"a\r\nb", "ab"},
      {"\x1F"
       "x\x7F",
       "x"},
      {"caf\xC3\xA9", "caf"},  // é, two bytes
      {"\xE2\x82\xAC"
       "5",
       "5"},                               // €, three bytes
      {"\xF0\x9F\x8F\x88 ball", " ball"},  // four bytes
      {"bad\xC3"
       "A\x80",
       "badA"},  // bytes that are not valid UTF-8
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    // Bytes are kept or dropped one at a time. For example, "bad\xC3" "A\x80" keeps "bad" and "A".
    EXPECT_EQ(c.want, stripCtlAndExtFromUTF8(c.in));
  }
}

}  // namespace
}  // namespace contexts::offline::reachable
