/*
 * Answers whether this machine may serve a LAN request for a team. That needs LAN server mode, a
 * signed-in profile and a match on that profile's team id.
 */
#include "contexts/offline/reachable/reachable.h"

#include "current_user/client_settings.h"
#include "current_user/profile.h"

namespace contexts::offline::reachable {

bool ReachableForTeam(int64_t team_id) {
  if (!current_user::ClientSettingsService().IsLanServerMode()) return false;
  const auto profile = current_user::GetProfile();
  return !profile->user.email.empty() && profile->team_id == team_id;
}

}  // namespace contexts::offline::reachable
