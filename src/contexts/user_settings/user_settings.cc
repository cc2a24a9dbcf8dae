/*
 * Turns a posted settings text into the three fields it needs and decides whether the change calls
 * for resets. Saving compares the text against the current mode and LAN settings before the text
 * is applied, clears cursors, the upload queue and the device registry as due, and then hands the
 * text to the settings service.
 */
#include "contexts/user_settings/user_settings.h"

#include <charconv>
#include <cstdint>

#include "current_user/client_settings.h"
#include "mapdecode/json_to_struct.h"
#include "repos/api/events/events_api.h"
#include "repos/api/online_status.h"
#include "repos/api/plays/plays_api.h"
#include "services/device_registry.h"

namespace contexts::user_settings {
namespace {

// The whole text as a decimal integer (an optional sign, then digits).
bool ReadDecimal(const std::string& text, int64_t* out) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  // std::from_chars does not accept a leading '+', so that sign is skipped above; a lone "+" fails
  // the begin != end test.
  auto [ptr, ec] = std::from_chars(begin, end, *out);
  return ec == std::errc() && ptr == end && begin != end;
}

}  // namespace

apperrors::Result<userSettingsForm> parseUserSettings(const std::string& text) {
  userSettingsForm form;
  if (!mapdecode::JSONToStruct(text, &form, /*use_jpath=*/true).ok()) {
    return apperrors::Status::InvalidArgument(kImproperlyFormedText);
  }
  if (form.AppMode.empty()) return apperrors::Status::InvalidArgument(kNoAppModeText);
  return form;
}

bool shouldResetCursorsBasedOnSettings(const userSettingsForm& form) {
  const current_user::ClientSettingsService settings;
  if (form.AppMode != settings.GetModeAsString()) return true;
  // When the mode is kept and it is cloud, the LAN host fields are not compared.
  if (settings.IsCloudMode()) return false;
  int64_t port = 0;
  // A port that is not decimal text, such as the JSON number 1307, which leaves the field empty,
  // never triggers a reset.
  if (!ReadDecimal(form.ServerPort, &port)) return false;
  const current_user::LanClientSettings lan = settings.GetLanClientSettings();
  if (form.ServerIP != lan.server_ip) return true;
  return port != lan.server_port;
}

apperrors::Status SaveUserSettings(const std::string& text, const sign_in::Background& background) {
  ASSIGN_OR_RETURN(const userSettingsForm form, parseUserSettings(text));
  const current_user::ClientSettingsService settings;
  if (shouldResetCursorsBasedOnSettings(form)) {
    repos::api::events::ResetEventsCursor();
    repos::api::plays::ResetPlaysCursors();
    background.ClearUploadQueue();
  }
  // The mode is still the old one here, since the text is applied only in the last step.
  if (form.AppMode != settings.GetModeAsString()) services::Devices().Clear();
  const repos::api::OnlineStatus online;
  online.ClearAtLeastOneNonZeroStatusCode();
  online.ClearConnectionHistory();
  return settings.SaveUserSettings(text);
}

}  // namespace contexts::user_settings
