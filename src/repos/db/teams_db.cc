/*
 * Reads one team by GUID from the `teams` collection, passing any lookup failure straight back.
 */
#include "repos/db/teams_db.h"

#include "db/typed.h"
#include "models/bson_form.h"

namespace repos::db {

apperrors::Result<models::Team> TeamsDb::GetTeam(const std::string& team_guid) const {
  models::Team team;
  RETURN_IF_ERROR(::db::FindOne(kTeamsTable, {{"guid", team_guid}}, &team));
  return team;
}

}  // namespace repos::db
