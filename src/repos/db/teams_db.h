// TeamsDb: the teams cached from the sign-in answer (collection `teams`),
// read by GUID.
// Stateless; safe for concurrent use.
#pragma once

#include <string>

#include "apperrors/status.h"
#include "models/accounts.h"

namespace repos::db {

inline constexpr char kTeamsTable[] = "teams";

class TeamsDb {
 public:
  // The team whose guid is `team_guid`; RecordNotFound when none is.
  apperrors::Result<models::Team> GetTeam(const std::string& team_guid) const;
};

}  // namespace repos::db
