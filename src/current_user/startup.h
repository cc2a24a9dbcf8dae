// Start-up step 4 of current_user: an empty profile, then the application
// mode chosen from the signed-in team's stored settings.
// Runs once on start-up's main thread, after db::InitializeSession.
#pragma once

namespace current_user {

// ResetProfile, then ClientSettingsService().InitServerMode(). Reports no
// failure: without readable settings the mode is "cloud".
void SetupProfileAndMode();

}  // namespace current_user
