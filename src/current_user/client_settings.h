// The application mode and the client settings: one JSON text per team
// (collection `users_settings`), stored as the desktop client sends it, of
// which the service reads "modes"."selected" (the mode), "advancedCapture",
// "findHostAutomatically", the LAN host of "lanclient" mode ("serverIp",
// "serverPort", "hostGuid", "hostName") and "angle"."selected". Each mode
// that a text applies is passed to the mode observer, through which
// start-up runs the Orbisk room hub while the mode is "lanserver".
//
// Safe for concurrent use. The mode, the two flags and the LAN client
// settings are read without a lock (each read sees the old or the new
// value). Locks, outermost first (never taken in another order):
//   1. the mode lock: one mode change (mode, mode observer, LAN client
//      settings and flags of one text) at a time, so that changes never
//      interleave;
//   2. the settings lock: writes of the settings text and installations of
//      a LAN client settings record; SaveLanClientSettings holds it for its
//      whole run and reads the profile meanwhile;
//   3. the profile locks (profile.h), never held while 1 or 2 is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "models/fields.h"

namespace current_user {

enum class ApplicationMode : int {
  kNone = 0,       // before start-up has chosen
  kLanServer = 1,  // this machine is its team's LAN host ("Host")
  kLanClient = 2,  // this machine sends to a LAN host ("Client")
  kCloud = 3,      // this machine talks to the cloud service ("Cloud")
};

// "None", "lanserver", "lanclient" or "cloud"; any other value is "None".
std::string_view String(ApplicationMode mode);
// Whether `text` is the mode's text.
bool Equals(ApplicationMode mode, std::string_view text);

// The LAN host of "lanclient" mode. Its JSON form is what the
// "lanClientSettings" push carries; never stored.
struct LanClientSettings {
  std::string server_ip;
  int64_t server_port = 0;
  std::string host_guid;
  std::string host_name;

  LV_VISIT_FIELDS(LanClientSettings, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"ServerIp", "server_ip", "-"}, s.server_ip);
    v(FieldInfo{"ServerPort", "server_port", "-"}, s.server_port);
    v(FieldInfo{"HostGuid", "host_guid", "-"}, s.host_guid);
    v(FieldInfo{"HostName", "host_name", "-"}, s.host_name);
  }
  friend bool operator==(const LanClientSettings&, const LanClientSettings&) = default;
};

inline constexpr char kUsersSettingsTable[] = "users_settings";

// The failure of the LAN client settings operations outside "lanclient"
// mode.
inline constexpr std::string_view kNotLanClientText = "The application is not in lanclient mode.";

// Carries no state: every instance works on the one process-wide mode and
// settings.
class ClientSettingsService {
 public:
  // Readers (no database access).
  ApplicationMode GetMode() const;
  bool IsLanServerMode() const;
  bool IsLanClientMode() const;
  bool IsCloudMode() const;
  std::string GetModeAsString() const;
  bool GetAdvancedCapture() const;
  bool GetFindHostAutomatically() const;
  std::string GetServerIP() const;
  int64_t GetServerPort() const;
  // "https://" + server ip + ":" + server port: the LAN host's base address.
  std::string GetLanServerUrl() const;
  LanClientSettings GetLanClientSettings() const;

  // The team's stored settings text; "" when it has none; a read failure
  // is returned (the callers count it as "").
  apperrors::Result<std::string> GetUserSettingsFor(int64_t team_id) const;
  // GetUserSettingsFor the profile's team.
  apperrors::Result<std::string> GetLastUserSettings() const;

  // Applies `input` (mode, mode observer, LAN client settings, flags), then
  // stores it for the profile's team. Returns the write's failure (the new
  // values stay applied); never refuses a text.
  apperrors::Status SaveUserSettings(const std::string& input) const;
  // SaveUserSettings with the built-in default text.
  void ForceLanServerMode() const;
  // In "lanclient" mode: installs {ip, port, host_guid, host_name} as the
  // LAN client settings and rewrites the four keys where the profile's
  // stored text holds them (re-encoded: see settings_text.h). Outside
  // "lanclient" mode fails with kNotLanClientText and changes nothing. A
  // failed read is returned unchanged; a failed write is logged at error
  // level and returned.
  apperrors::Status SaveLanClientSettings(const std::string& ip, int64_t port,
                                          const std::string& host_guid,
                                          const std::string& host_name) const;
  // "angle"."selected" of the team's text, cut toward zero; 0 without one.
  // A read failure is logged ("Cannot get client settings ") and gives 0.
  int64_t GetAngleId(int64_t team_id) const;

  // Start-up's choice: a signed-in team's stored text (storing the default
  // text first, with the line "Forcing LAN/Server Mode", when the team has
  // none); "cloud" with nobody signed in or when the settings cannot be
  // read.
  void InitServerMode() const;
  // The choice after a sign-in of the user with `email`: that user's team's
  // text, or "cloud" when the team has none; nothing changes for an
  // unknown user or one without a team.
  void InitServerModeFor(const std::string& email) const;
  // Applies "modes"."selected" of `input`, passes the mode to the mode
  // observer and, in "lanclient" mode, installs the LAN client settings.
  void SetServerMode(const std::string& input) const;
  // Sets the mode alone (the sign-in's "cloud" before it verifies), without
  // calling the mode observer or touching the LAN client settings or the
  // stored text.
  void SetMode(ApplicationMode mode) const;
};

// What a mode change does beyond the mode itself. Called with the mode of
// every applied settings text (SetServerMode and the operations through
// it; never SetMode alone), under the mode lock, so that calls come one at
// a time and in the order of the changes; it must not call back into this
// module. Start-up installs the room hub's switch; null removes it.
using ModeObserver = std::function<void(ApplicationMode applied)>;
void SetModeObserver(ModeObserver observer);

namespace internal {
// Test seam: the state of a new process (mode "None", flags off, an empty
// LAN client settings record); the mode observer is kept.
void ResetForTesting();
}  // namespace internal

}  // namespace current_user
