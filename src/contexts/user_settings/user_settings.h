// Saving the team's client settings text that the desktop client posts:
// the text is checked, a change of mode or LAN host makes the service
// forget its sync cursors and clear the play upload queue, a change of
// mode also empties the LAN device registry, every save clears the
// connection history, and then the text is stored unchanged and applied.
// Safe for concurrent use: runs on its request's task; what it changes is
// changed through its owners' operations, each under its owner's lock.
#pragma once

#include <string>

#include "apperrors/status.h"
#include "contexts/sign_in/background.h"
#include "models/fields.h"

namespace contexts::user_settings {

inline constexpr char kImproperlyFormedText[] = "The settings were improperly formed.";
inline constexpr char kNoAppModeText[] = "The settings did not contain an app mode value.";

// What the service reads of a posted text (a value of another JSON type
// than text leaves its field empty).
struct userSettingsForm {
  std::string AppMode;
  std::string ServerIP;
  std::string ServerPort;

  LV_VISIT_FIELDS(userSettingsForm, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"AppMode", "-", "-", "modes.selected"}, s.AppMode);
    v(FieldInfo{"ServerIP", "-", "-", "serverIp"}, s.ServerIP);
    v(FieldInfo{"ServerPort", "-", "-", "serverPort"}, s.ServerPort);
  }
};

// The form of `text`: kImproperlyFormedText when it is not a JSON object,
// kNoAppModeText when "modes"."selected" is absent, empty or not a text.
apperrors::Result<userSettingsForm> parseUserSettings(const std::string& text);

// True when the form names another mode than the current one, or, with
// "lanserver" or "lanclient" kept, a "serverPort" that reads as a decimal
// integer together with another "serverIp" or port than the LAN client
// settings hold.
bool shouldResetCursorsBasedOnSettings(const userSettingsForm& form);

// Checks, resets as due, clears the connection history, then stores and
// applies the text for the profile's team; a refused text changes nothing.
// The store's failure is returned after the resets (the new mode is then
// applied already).
apperrors::Status SaveUserSettings(
    const std::string& text, const sign_in::Background& background = sign_in::DefaultBackground());

}  // namespace contexts::user_settings
