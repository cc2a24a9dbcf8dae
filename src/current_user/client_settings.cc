/*
 * Keeps the process-wide client settings: the application mode, the two capture flags, the LAN
 * client settings and a mode observer, held in one never-freed state object. Each team's settings
 * text is stored as one row of the users-settings table. Applying a text sets the mode, calls the
 * observer, installs the LAN client settings only when the new mode is lanclient, and then updates
 * the flags that are present. Writes take mode_mu before settings_mu, and SaveUserSettings applies
 * the text before it writes the row.
 */
#include "current_user/client_settings.h"

#include <utility>

#include "bsondoc/value.h"
#include "current_user/default_client_settings.h"
#include "current_user/settings_text.h"
#include "current_user/startup.h"
#include "current_user/state_internal.h"
#include "db/typed.h"
#include "logging/log.h"
#include "models/accounts.h"
#include "models/bson_form.h"

namespace current_user {

namespace internal {

ModuleState& State() {
  // Allocated once and never deleted, so the state stays usable while other statics are being
  // destroyed.
  static ModuleState* state = new ModuleState;
  return *state;
}

}  // namespace internal

namespace {

using internal::ModuleState;
using internal::State;

// The stored form of a team's settings (`users_settings`).
struct UserSettings {
  int64_t team_id = 0;
  std::string settings_as_string;

  LV_VISIT_FIELDS(UserSettings, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"TeamId", "TeamId", "team_id"}, s.team_id);
    v(FieldInfo{"SettingsAsString", "SettingsAsString", "settingsasstring"}, s.settings_as_string);
  }
};

// The store finds these by argument-dependent lookup.
bsondoc::Document EncodeDocument(const UserSettings& settings) {
  return models::ToDocument(settings);
}
void DecodeDocument(const bsondoc::Document& doc, UserSettings* settings) {
  models::FromDocument(doc, settings);
}

// The mode is held as an int in an atomic, so readers need no lock.
ApplicationMode Mode() { return static_cast<ApplicationMode>(State().app_mode.load()); }
void StoreMode(ApplicationMode mode) { State().app_mode.store(static_cast<int>(mode)); }

apperrors::Status NotLanClient() {
  return apperrors::Status::FailedPrecondition(std::string(kNotLanClientText));
}

apperrors::Result<LanClientSettings> parseLanClientSettings(const std::string& input) {
  // In any other mode, setServerIP leaves the installed LAN client settings unchanged.
  if (Mode() != ApplicationMode::kLanClient) return NotLanClient();
  LanClientSettings ls;
  ls.server_ip = settings_text::Text(input, "serverIp").value_or("");
  // A missing serverPort is parsed from the empty string.
  ls.server_port = settings_text::ParsePort(settings_text::Text(input, "serverPort").value_or(""));
  ls.host_guid = settings_text::Text(input, "hostGuid").value_or("");
  ls.host_name = settings_text::Text(input, "hostName").value_or("");
  return ls;
}

void InstallLanClientSettings(LanClientSettings ls) REQUIRES(State().settings_mu) {
  // Readers load the shared pointer without taking settings_mu; each install swaps in a new
  // immutable object.
  State().lan_client_settings.store(std::make_shared<const LanClientSettings>(std::move(ls)));
}

void setServerIP(const std::string& input) EXCLUDES(State().settings_mu) {
  auto ls = parseLanClientSettings(input);
  if (!ls.ok()) return;
  concurrency::MutexLock lock(State().settings_mu);
  InstallLanClientSettings(std::move(*ls));
}

void setAdvancedCapture(const std::string& input) {
  // A flag that is absent from the text keeps its previous value.
  if (auto flag = settings_text::Flag(input, "advancedCapture")) {
    State().advanced_capture.store(*flag);
  }
}

void setFindHostAutomatically(const std::string& input) {
  if (auto flag = settings_text::Flag(input, "findHostAutomatically")) {
    State().find_host_automatically.store(*flag);
  }
}

void SetServerModeLocked(const std::string& input) REQUIRES(State().mode_mu) {
  const std::string selected = settings_text::SelectedMode(input);
  // Any other selected text, including an empty one, falls back to cloud.
  ApplicationMode mode = ApplicationMode::kCloud;
  if (selected == "lanserver") {
    mode = ApplicationMode::kLanServer;
  } else if (selected == "lanclient") {
    mode = ApplicationMode::kLanClient;
  }
  // The mode is stored before setServerIP, which tests it; a switch to lanclient therefore
  // installs that text's LAN settings.
  StoreMode(mode);
  // The observer runs while mode_mu is held.
  if (State().mode_observer) State().mode_observer(mode);
  setServerIP(input);
}

// parseUserSettings: mode, mode observer and LAN client settings, then the
// two flags, as one change.
void ApplyText(const std::string& input) EXCLUDES(State().mode_mu) {
  concurrency::MutexLock lock(State().mode_mu);
  SetServerModeLocked(input);
  setAdvancedCapture(input);
  setFindHostAutomatically(input);
}

apperrors::Status syncWriteSettings(const UserSettings& settings) REQUIRES(State().settings_mu) {
  // Keyed by team_id, so each team keeps a single row that every save replaces.
  return db::Upsert(kUsersSettingsTable, db::Document{{"team_id", settings.team_id}}, settings);
}

}  // namespace

std::string_view String(ApplicationMode mode) {
  switch (mode) {
    case ApplicationMode::kLanServer:
      return "lanserver";
    case ApplicationMode::kLanClient:
      return "lanclient";
    case ApplicationMode::kCloud:
      return "cloud";
    // kNone, and any value without a case, reads as "None", which is never a selectable mode.
    default:
      return "None";
  }
}

bool Equals(ApplicationMode mode, std::string_view text) { return String(mode) == text; }

ApplicationMode ClientSettingsService::GetMode() const { return Mode(); }
bool ClientSettingsService::IsLanServerMode() const {
  return Mode() == ApplicationMode::kLanServer;
}
bool ClientSettingsService::IsLanClientMode() const {
  return Mode() == ApplicationMode::kLanClient;
}
bool ClientSettingsService::IsCloudMode() const { return Mode() == ApplicationMode::kCloud; }
std::string ClientSettingsService::GetModeAsString() const { return std::string(String(Mode())); }
bool ClientSettingsService::GetAdvancedCapture() const { return State().advanced_capture.load(); }
bool ClientSettingsService::GetFindHostAutomatically() const {
  return State().find_host_automatically.load();
}

// Returns a copy, so it stays valid when new settings are installed later.
LanClientSettings ClientSettingsService::GetLanClientSettings() const {
  return *State().lan_client_settings.load();
}
std::string ClientSettingsService::GetServerIP() const { return GetLanClientSettings().server_ip; }
int64_t ClientSettingsService::GetServerPort() const { return GetLanClientSettings().server_port; }
std::string ClientSettingsService::GetLanServerUrl() const {
  LanClientSettings ls = GetLanClientSettings();
  return "https://" + ls.server_ip + ":" + std::to_string(ls.server_port);
}

apperrors::Result<std::string> ClientSettingsService::GetUserSettingsFor(int64_t team_id) const {
  UserSettings settings;
  RETURN_IF_ERROR(db::Find(kUsersSettingsTable, {{"team_id", team_id}}, &settings));
  return settings.settings_as_string;
}

apperrors::Result<std::string> ClientSettingsService::GetLastUserSettings() const {
  return GetUserSettingsFor(GetProfile()->team_id);
}

apperrors::Status ClientSettingsService::SaveUserSettings(const std::string& input) const {
  // The team id is read before the text is applied.
  const int64_t team_id = GetProfile()->team_id;
  ApplyText(input);
  // The mode lock is released when ApplyText returns and only settings_mu is held for the write,
  // so a failed write leaves the new mode applied.
  concurrency::MutexLock lock(State().settings_mu);
  return syncWriteSettings({team_id, input});
}

void ClientSettingsService::ForceLanServerMode() const {
  // A failed write is logged by the store; start-up reads the text again.
  SaveUserSettings(std::string(kDefaultClientSettings)).IgnoreError();
}

apperrors::Status ClientSettingsService::SaveLanClientSettings(const std::string& ip, int64_t port,
                                                               const std::string& host_guid,
                                                               const std::string& host_name) const {
  // The mode lock keeps a mode change from slipping between the mode test
  // and the installation.
  concurrency::MutexLock mode_lock(State().mode_mu);
  concurrency::MutexLock lock(State().settings_mu);
  ASSIGN_OR_RETURN(std::string text, GetLastUserSettings());
  // Used only as the lanclient mode check; the parsed values are discarded.
  RETURN_IF_ERROR(parseLanClientSettings(text).status());
  LanClientSettings ls{ip, port, host_guid, host_name};
  // Installed before the text is rewritten and written, so an error from either step returns with
  // these settings already in memory.
  InstallLanClientSettings(ls);
  ASSIGN_OR_RETURN(std::string replaced,
                   settings_text::ReplaceLanHost(text, {ip, port, host_guid, host_name}));
  // The store logs a failed write at error level.
  return syncWriteSettings({GetProfile()->team_id, replaced});
}

int64_t ClientSettingsService::GetAngleId(int64_t team_id) const {
  auto text = GetUserSettingsFor(team_id);
  if (!text.ok()) {
    logging::Error("Cannot get client settings ", text.status());
    // An unreadable text gives angle 0.
    return 0;
  }
  return settings_text::SelectedAngle(*text);
}

void ClientSettingsService::InitServerMode() const {
  auto text = GetLastUserSettings();
  const int64_t team_id = GetProfile()->team_id;
  // A signed-in team with an empty stored text gets the default text written, and the text is then
  // read again.
  if (text.ok() && text->empty() && team_id != 0) {
    logging::Error("Forcing LAN/Server Mode");
    ForceLanServerMode();
    text = GetLastUserSettings();
  }
  // The text is applied only when it is non-empty and the team id is non-zero; a read error or
  // team 0 falls through to cloud.
  if (text.ok() && !text->empty() && team_id != 0) {
    ApplyText(*text);
    return;
  }
  SetMode(ApplicationMode::kCloud);
}

void ClientSettingsService::InitServerModeFor(const std::string& email) const {
  models::User user;
  // An unknown email or user leaves the mode as it was; only a missing or empty settings text
  // forces cloud.
  if (!db::Find("users", {{"email", email}}, &user).ok() || user.email.empty()) return;
  models::Team_User team_user;
  if (!db::Find("team_users", {{"user_id", user.user_id}}, &team_user).ok() ||
      team_user.team_id == 0) {
    return;
  }
  auto text = GetUserSettingsFor(team_user.team_id);
  if (!text.ok() || text->empty()) {
    SetMode(ApplicationMode::kCloud);
    return;
  }
  ApplyText(*text);
}

void ClientSettingsService::SetServerMode(const std::string& input) const {
  concurrency::MutexLock lock(State().mode_mu);
  SetServerModeLocked(input);
}

// Unlike SetServerMode, this calls no observer and leaves the LAN client settings and flags as
// they were.
void ClientSettingsService::SetMode(ApplicationMode mode) const {
  concurrency::MutexLock lock(State().mode_mu);
  StoreMode(mode);
}

void SetupProfileAndMode() {
  ResetProfile();
  // The profile is reset first, because InitServerMode reads its team id.
  ClientSettingsService().InitServerMode();
}

void SetModeObserver(ModeObserver observer) {
  concurrency::MutexLock lock(State().mode_mu);
  State().mode_observer = std::move(observer);
}

namespace internal {

void ResetForTesting() {
  ModuleState& s = State();
  // The locks are taken in the same order as elsewhere: mode_mu, then settings_mu.
  concurrency::MutexLock mode_lock(State().mode_mu);
  StoreMode(ApplicationMode::kNone);
  s.advanced_capture.store(false);
  s.find_host_automatically.store(false);
  concurrency::MutexLock lock(State().settings_mu);
  InstallLanClientSettings({});
}

}  // namespace internal

}  // namespace current_user
