// Records of devices, settings and status: the devices a LAN host knows,
// its answer to a reachability heartbeat, the event being uploaded, one
// connectivity check, named settings and key/value entries, per-event play
// counts, media downloads, the capture flows' file move, the push-channel
// frames from desktop clients and the latest-version record.
// Records are plain values: not synchronised. FileMover::Move touches only
// the two files it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperrors/status.h"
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

// The event being uploaded, as the upload status holder hands it out.
struct CurrentEvent {
  std::string guid;
  std::string name;

  LV_VISIT_FIELDS(CurrentEvent, s, v) {
    v(FieldInfo{"Guid", "guid", "guid"}, s.guid);
    v(FieldInfo{"Name", "name", "name"}, s.name);
  }
  friend bool operator==(const CurrentEvent&, const CurrentEvent&) = default;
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

// One of the service's own named settings (collection `app_settings`).
struct AppSetting {
  std::string name;
  std::string value;

  LV_VISIT_FIELDS(AppSetting, s, v) {
    v(FieldInfo{"Name", "Name", "name"}, s.name);
    v(FieldInfo{"Value", "Value", "value"}, s.value);
  }
  friend bool operator==(const AppSetting&, const AppSetting&) = default;
};

// The names of the settings the service itself writes.
inline constexpr std::string_view kHostGuidSetting = "hostGuid";
inline constexpr std::string_view kS3CredentialsSetting = "s3Credentials";

// One entry of the desktop client's key/value storage (`local_storage`).
struct LocalStorage {
  std::string name;
  std::string value;

  LV_VISIT_FIELDS(LocalStorage, s, v) {
    v(FieldInfo{"Name", "name", "name"}, s.name);
    v(FieldInfo{"Value", "value", "value"}, s.value);
  }
  friend bool operator==(const LocalStorage&, const LocalStorage&) = default;
};

// Total, synced and unsynced plays of one event (read from an aggregation).
struct Play_Counts {
  std::string football_event_guid;
  int64_t total_plays = 0;
  int64_t synced_plays = 0;
  int64_t unsynced_plays = 0;

  LV_VISIT_FIELDS(Play_Counts, s, v) {
    v(FieldInfo{"FootballEventGuid", "football_event_guid", "football_event_guid"},
      s.football_event_guid);
    v(FieldInfo{"TotalPlays", "total_plays", "total_plays"}, s.total_plays);
    v(FieldInfo{"SyncedPlays", "synced_plays", "synced_plays"}, s.synced_plays);
    v(FieldInfo{"UnSyncedPlays", "unsynced_plays", "unsynced_plays"}, s.unsynced_plays);
  }
  friend bool operator==(const Play_Counts&, const Play_Counts&) = default;
};

// What a downloaded file belongs to. Untagged: JSON keys are field names.
struct DownloadIdentifier {
  std::string event_guid;
  std::string play_guid;
  int64_t play_number = 0;
  std::string image_guid;            // for an image download, else empty
  std::string video_rendition_guid;  // for a video download, else empty
  std::string filepath;              // the local media file the download fills

  LV_VISIT_FIELDS(DownloadIdentifier, s, v) {
    v(FieldInfo{"EventGuid", "EventGuid", "eventguid"}, s.event_guid);
    v(FieldInfo{"PlayGuid", "PlayGuid", "playguid"}, s.play_guid);
    v(FieldInfo{"PlayNumber", "PlayNumber", "playnumber"}, s.play_number);
    v(FieldInfo{"ImageGuid", "ImageGuid", "imageguid"}, s.image_guid);
    v(FieldInfo{"VideoRenditionGuid", "VideoRenditionGuid", "videorenditionguid"},
      s.video_rendition_guid);
    v(FieldInfo{"Filepath", "Filepath", "filepath"}, s.filepath);
  }
  friend bool operator==(const DownloadIdentifier&, const DownloadIdentifier&) = default;
};

// One media file to fetch (in memory only).
struct Download {
  std::string remote;  // the address to fetch
  std::string local;   // the local path
  DownloadIdentifier identifier;

  LV_VISIT_FIELDS(Download, s, v) {
    v(FieldInfo{"Remote", "Remote", "remote"}, s.remote);
    v(FieldInfo{"Local", "Local", "local"}, s.local);
    v(FieldInfo{"Identifier", "Identifier", "identifier"}, s.identifier);
  }
  friend bool operator==(const Download&, const Download&) = default;
};

// A file move of the desktop capture flows.
struct FileMover {
  std::string source;
  std::string destination;

  LV_VISIT_FIELDS(FileMover, s, v) {
    v(FieldInfo{"Source", "Source", "source"}, s.source);
    v(FieldInfo{"Destination", "Destination", "destination"}, s.destination);
  }

  // Copies `source` to `destination`, then removes `source`. The copy goes
  // to a temporary file beside the destination that replaces it only once
  // every byte is written and flushed, so a failed move never leaves a
  // partial destination (an existing destination then keeps its content).
  // Fails without creating anything when the source cannot be opened;
  // the source is removed only after the destination is complete, and a
  // failed removal is returned (both files then exist).
  apperrors::Status Move() const;
};

// Push-channel frames from desktop clients (decoded only).
struct FrameData {
  std::string uuid;
  int64_t frame = 0;
  std::string image;

  LV_VISIT_FIELDS(FrameData, s, v) {
    v(FieldInfo{"Uuid", "uuid", "uuid"}, s.uuid);
    v(FieldInfo{"Frame", "frame", "frame", "", kOmitEmpty}, s.frame);
    v(FieldInfo{"Image", "image", "image"}, s.image);
  }
  friend bool operator==(const FrameData&, const FrameData&) = default;
};

struct WebSocketPacket {
  std::string event;
  FrameData data;

  LV_VISIT_FIELDS(WebSocketPacket, s, v) {
    v(FieldInfo{"Event", "event", "event"}, s.event);
    v(FieldInfo{"Data", "data", "data"}, s.data);
  }
  friend bool operator==(const WebSocketPacket&, const WebSocketPacket&) = default;
};

// The latest desktop version as the published latest-version file gives it.
struct LatestVersion {
  float version = 0;
  int64_t build = 0;
  std::string osx_filename;
  std::string win64_filename;
  std::string win32_filename;
  std::string notes;

  LV_VISIT_FIELDS(LatestVersion, s, v) {
    v(FieldInfo{"Version", "version", "version"}, s.version);
    v(FieldInfo{"Build", "build", "build"}, s.build);
    v(FieldInfo{"OSXFilename", "osxFilename", "osxfilename"}, s.osx_filename);
    v(FieldInfo{"Win64Filename", "win64Filename", "win64filename"}, s.win64_filename);
    v(FieldInfo{"Win32Filename", "win32Filename", "win32filename"}, s.win32_filename);
    v(FieldInfo{"Notes", "notes", "notes"}, s.notes);
  }
  friend bool operator==(const LatestVersion&, const LatestVersion&) = default;
};

}  // namespace models
