// Start-up wiring of the request layer and the online status to the local
// store: the profile, the application mode, the LAN client settings and the
// capture angle are read from the module current_user.
// Call once at start-up, before the first request or online check.
#pragma once

namespace api {

// Installs current_user's readers as the process state (process_state.h).
void UseCurrentUserState();

}  // namespace api
