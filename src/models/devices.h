// Records of the LAN's devices and their connectivity: the devices a LAN
// host knows, its answer to a reachability heartbeat and one connectivity
// check.
// Records are plain values: not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/fields.h"
#include "models/time.h"

namespace models {

namespace internal {
// The fields shared by Device and DeviceApiResponse (they differ only in
// whether connected_at may be absent).
template <class Self, class V>
void ListDeviceFields(Self& s, V& v) {
  v(FieldInfo{"CameraID", "camera_id", "cameraid"}, s.camera_id);
  v(FieldInfo{"Name", "name", "name"}, s.name);
  v(FieldInfo{"Version", "version", "version"}, s.version);
  v(FieldInfo{"Type", "type", "type"}, s.type);
  v(FieldInfo{"IpAddress", "ip_address", "ipaddress"}, s.ip_address);
  v(FieldInfo{"TeamID", "team_id", "teamid"}, s.team_id);
  v(FieldInfo{"Mode", "mode", "mode"}, s.mode);
  v(FieldInfo{"ConnectedAt", "connected_at", "connectedat"}, s.connected_at);
  v(FieldInfo{"Wifi", "wifi", "wifi"}, s.wifi);
  v(FieldInfo{"EventName", "event_name", "eventname"}, s.event_name);
  v(FieldInfo{"EventGuid", "event_guid", "eventguid"}, s.event_guid);
  v(FieldInfo{"PlaysToUpload", "plays_to_upload", "playstoupload"}, s.plays_to_upload);
  v(FieldInfo{"OnRecordScreen", "on_record_screen", "onrecordscreen"}, s.on_record_screen);
  v(FieldInfo{"UserMode", "user_mode", "usermode"}, s.user_mode);
  v(FieldInfo{"AngleID", "angle_id", "angleid"}, s.angle_id);
}
}  // namespace internal

// A device that a LAN host knows (a camera app or a client machine); kept
// in memory only, and sent in a heartbeat's query under the JSON keys.
struct Device {
  int64_t camera_id = 0;  // the registry's key
  std::string name;
  std::string version;
  std::string type;
  std::string ip_address;
  int64_t team_id = 0;
  std::string mode;  // "Host", "Client" or "Cloud" for this service
  std::optional<Time> connected_at;
  std::string wifi;
  std::string event_name;
  std::string event_guid;
  int64_t plays_to_upload = 0;
  bool on_record_screen = false;
  std::string user_mode;
  int64_t angle_id = 0;

  LV_VISIT_FIELDS(Device, s, v) { internal::ListDeviceFields(s, v); }
  friend bool operator==(const Device&, const Device&) = default;
};
using Devices = std::vector<Device>;

// A device as the LAN host's device list carries it.
struct DeviceApiResponse {
  int64_t camera_id = 0;
  std::string name;
  std::string version;
  std::string type;
  std::string ip_address;
  int64_t team_id = 0;
  std::string mode;
  Time connected_at;
  std::string wifi;
  std::string event_name;
  std::string event_guid;
  int64_t plays_to_upload = 0;
  bool on_record_screen = false;
  std::string user_mode;
  int64_t angle_id = 0;

  LV_VISIT_FIELDS(DeviceApiResponse, s, v) { internal::ListDeviceFields(s, v); }
  friend bool operator==(const DeviceApiResponse&, const DeviceApiResponse&) = default;
};

struct DevicesResponse {
  std::optional<std::vector<DeviceApiResponse>> devices;
  LV_VISIT_FIELDS(DevicesResponse, s, v) {
    v(FieldInfo{"Devices", "devices", "devices"}, s.devices);
  }
};

// One Device per answered device, in order, every field copied; a zero
// connection time becomes absent. An empty answer gives an empty list.
Devices ToDevices(const DevicesResponse& response);

// What a LAN host answers to a reachability heartbeat.
struct Features {
  uint64_t feature_mask = 0;
  std::string event_guid;  // the event the LAN host is uploading
  std::string event_name;

  LV_VISIT_FIELDS(Features, s, v) {
    v(FieldInfo{"FeatureMask", "feature_mask", "featuremask"}, s.feature_mask);
    v(FieldInfo{"EventGuid", "event_guid", "eventguid"}, s.event_guid);
    v(FieldInfo{"EventName", "event_name", "eventname"}, s.event_name);
  }
  friend bool operator==(const Features&, const Features&) = default;
};

// One connectivity check (kept in memory only).
struct Connection {
  std::string mode;  // "Host", "Client", "Cloud", or empty before a mode is chosen
  std::string ip_address;
  int64_t port = 0;
  int64_t status_code = 0;  // 0 when there was no answer
  bool online = false;
  bool at_least_one_non_zero_status_code = false;
  Time created_at;

  LV_VISIT_FIELDS(Connection, s, v) {
    v(FieldInfo{"Mode", "mode", "mode"}, s.mode);
    v(FieldInfo{"IpAddress", "ip_address", "ipaddress"}, s.ip_address);
    v(FieldInfo{"Port", "port", "port"}, s.port);
    v(FieldInfo{"StatusCode", "status_code", "statuscode"}, s.status_code);
    v(FieldInfo{"Online", "online", "online"}, s.online);
    v(FieldInfo{"AtLeastOneNonZeroStatusCode", "at_least_one_non_zero_status_code",
                "atleastonenonzerostatuscode"},
      s.at_least_one_non_zero_status_code);
    v(FieldInfo{"CreatedAt", "created_at", "createdat"}, s.created_at);
  }
  friend bool operator==(const Connection&, const Connection&) = default;
};

}  // namespace models
