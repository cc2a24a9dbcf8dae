/*
 * Checks the JSON forms of the device and connectivity records and how ToDevices turns a LAN
 * host's device list into in-memory devices. One fully set answer record is the shared fixture: it
 * is both an expected JSON form and the input to ToDevices. Because Device and DeviceApiResponse
 * are different types, the converted results are compared through their JSON forms, which match
 * since both types use one field list.
 */
#include "models/devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/json_form.h"

namespace models {
namespace {

// Every field gets a non-default value, so a field dropped or misnamed in the shared field list
// shows up as a mismatch in the JSON comparisons.
DeviceApiResponse FullDeviceAnswer() {
  DeviceApiResponse d;
  d.camera_id = 55;
  d.name = "Laptop";
  d.version = "18.0.3175";
  d.type = "desktop";
  d.ip_address = "192.168.88.5";
  d.team_id = 7;
  d.mode = "Client";
  // The offset and the fractional second are written back exactly as parsed, as the expected JSON
  // below shows.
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
  // A default Device writes every key, nothing left out, and its absent connection time as null.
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
  // An absent device list is written as null, not as an empty array.
  EXPECT_EQ(ToJson(DevicesResponse{}), R"({"devices":null})");
}

TEST(DeviceTest, ToDevicesDropsZeroConnectionTimes) {
  // A response whose list is absent gives an empty result rather than an error.
  EXPECT_TRUE(ToDevices(DevicesResponse{}).empty());
  DevicesResponse response;
  DeviceApiResponse zero = FullDeviceAnswer();
  zero.camera_id = 56;
  // A zero Time is how the answer form says there is no connection time; ToDevices must turn it
  // into an absent value.
  zero.connected_at = Time();
  response.devices = std::vector<DeviceApiResponse>{FullDeviceAnswer(), zero};
  Devices devices = ToDevices(response);
  ASSERT_EQ(devices.size(), 2u);
  // The JSON strings are comparable because both record types write the same keys in the same
  // order.
  EXPECT_EQ(ToJson(devices[0]), ToJson(FullDeviceAnswer()));
  EXPECT_EQ(devices[1].camera_id, 56);
  EXPECT_FALSE(devices[1].connected_at.has_value());
  // The trailing comma pins the match to the connected_at key itself, followed by the next field.
  EXPECT_NE(ToJson(devices[1]).find(R"("connected_at":null,)"), std::string::npos);
}

TEST(ConnectivityRecordsTest, JsonForms) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Positional initialisation follows member order: mode, address, port, status code, online, the
  // non-zero flag, then the creation time.
  Connection c{
      "Host", "192.168.88.5", 1306, 200, true, true, *ParseRfc3339("2023-09-01T10:00:00Z")};
  const Case kCases[] = {
      {"features", ToJson(Features{127, "ev", "Game"}),
       R"({"feature_mask":127,"event_guid":"ev","event_name":"Game"})"},
      {"connection", ToJson(c),
       R"({"mode":"Host","ip_address":"192.168.88.5","port":1306,"status_code":200,)"
       R"("online":true,"at_least_one_non_zero_status_code":true,)"
       R"("created_at":"2023-09-01T10:00:00Z"})"},
  };
  // SCOPED_TRACE tags any failure with the case's name, so a failing entry can be told apart.
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.got, k.want);
  }
}

}  // namespace
}  // namespace models
