// The database start-up steps: the host identity kept in the application
// settings (step 5) and the plays indexes with the pending migrations
// (step 10). Each runs once, on start-up's main thread, after
// db::InitializeSession.
#pragma once

#include "apperrors/status.h"

namespace setup {

// Step 5: makes sure this machine has a host GUID and exports it as
// ENV_HOSTGUID (setup::appsettings::SetupSystemIdentifier over the
// application settings repository). A missing or empty "hostGuid" gets a
// new GUID, stored; any other failure to read it is returned, with a text
// that says so, and nothing is stored or exported: start-up prints it and
// exits with status 2, so that a passing database fault cannot change the
// machine's identity.
apperrors::Status SetupHostIdentity();

// Step 10: ensures the two indexes of `plays` ({team_id, football_event_id,
// synced, deleted}, and unique {guid}) and the store's own indexes (one for
// every field a store read or update selects by), then rolls the migrations
// forward.
// Nothing here stops start-up: index failures are logged by the store, a
// migration failure halts the remaining ones until the next start.
void SetupDb();

}  // namespace setup
