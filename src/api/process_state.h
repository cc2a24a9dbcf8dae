// What the request layer and the online status read of the process-wide
// state that the local store owns: the signed-in profile, the application
// mode, the LAN host of "lanclient" mode and the team's capture angle.
// Start-up installs the readers once, before the first request or check;
// until then every reader gives its empty value (no profile, no mode).
// All functions are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace api {

// The application mode, numbered as the store numbers it.
enum class AppMode : int { kNone = 0, kLanServer = 1, kLanClient = 2, kCloud = 3 };

// "Host", "Client", "Cloud", or "" before a mode is chosen.
std::string_view ModeLabel(AppMode mode);

struct Profile {
  std::string email;
  std::string api_token;  // the cloud API token, not the local session token
  int64_t team_id = 0;    // 0 when no team is signed in
  int64_t camera_id = 0;
  std::string team_guid;
};

struct LanHost {
  std::string server_ip;
  int64_t server_port = 0;
};

struct ProcessState {
  std::function<Profile()> profile;                  // the current profile
  std::function<AppMode()> mode;                     // the current mode
  std::function<LanHost()> lan_host;                 // the LAN client settings
  std::function<int64_t(int64_t team_id)> angle_id;  // the team's capture angle
};

// Installs the readers (a reader left empty keeps giving the empty value).
void SetProcessState(ProcessState state);

Profile CurrentProfile();
AppMode CurrentMode();
LanHost CurrentLanHost();
int64_t CurrentAngleId(int64_t team_id);

}  // namespace api
