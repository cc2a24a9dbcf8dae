// The LAN host's intake of reachability heartbeats: the sender's device
// record, checked, cleaned and recorded in the LAN device registry.
// Safe for concurrent use; the registry serialises its own changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "models/devices.h"

namespace contexts::offline::reachable {

inline constexpr std::string_view kCameraIdRequiredText = "A camera id must be provided.";
inline constexpr std::string_view kTeamIdRequiredText = "A valid team id must be provided.";

// A heartbeat as the handler reads it from the query; the team and the
// address are the handler's (the signed-in team, the caller's address).
struct CreateDeviceForm {
  int64_t camera_id = 0;
  std::string name;
  std::string version;
  std::string type;
  int64_t team_id = 0;
  std::string ip_address;
  std::string mode;
  std::string wifi;
  std::string event_name;
  std::string event_guid;
  int64_t plays_to_upload = 0;
  bool on_record_screen = false;
  std::string user_mode;
  int64_t angle_id = 0;

  // The device of the form: every field copied, the name through
  // stripCtlAndExtFromUTF8, an empty mode as "Client"; no connection time.
  models::Device ToDevice() const;
};

class CreateDeviceContext {
 public:
  explicit CreateDeviceContext(CreateDeviceForm form) : form_(std::move(form)) {}

  // Records the form's device in the process-wide registry (stamped with
  // the host's current time, replacing the entry of its camera id) and
  // returns the recorded record. Refuses, recording nothing, a camera id
  // of 0 (kCameraIdRequiredText) and then a team id of 0
  // (kTeamIdRequiredText), both InvalidArgument.
  apperrors::Result<models::Device> Go() const;

 private:
  CreateDeviceForm form_;
};

// `text` without its bytes outside printable ASCII (32 to 126): control
// characters, DEL and every character beyond ASCII (each of its UTF-8
// bytes is 128 or more), and bytes that are not valid UTF-8, go whole.
std::string stripCtlAndExtFromUTF8(std::string_view text);

}  // namespace contexts::offline::reachable
