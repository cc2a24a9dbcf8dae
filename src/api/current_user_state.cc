/*
 * Builds a ProcessState whose members are lambdas that query current_user on every call instead of
 * caching values. It then installs that state with SetProcessState, so later changes to the stored
 * profile or settings are seen by the next read.
 */
#include "api/current_user_state.h"

#include "api/process_state.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"

namespace api {

void UseCurrentUserState() {
  ProcessState state;
  state.profile = [] {
    const auto p = current_user::GetProfile();
    Profile out;
    // A missing profile yields a default-constructed Profile rather than an error.
    if (p) {
      out.email = p->user.email;
      out.api_token = p->user.api_token;
      out.team_id = p->team_id;
      out.camera_id = p->camera_id;
      out.team_guid = p->team_guid;
    }
    return out;
  };
  state.mode = [] {
    // The cast through int requires both mode enums to keep the same numbering.
    return static_cast<AppMode>(static_cast<int>(current_user::ClientSettingsService().GetMode()));
  };
  state.lan_host = [] {
    const current_user::ClientSettingsService settings;
    return LanHost{settings.GetServerIP(), settings.GetServerPort()};
  };
  state.angle_id = [](int64_t team_id) {
    return current_user::ClientSettingsService().GetAngleId(team_id);
  };
  SetProcessState(std::move(state));
}

}  // namespace api
