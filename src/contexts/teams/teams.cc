/*
 * Caches the sign-in answer's teams through the reference store, one upsert per record.
 */
#include "contexts/teams/teams.h"

namespace contexts::teams {

apperrors::Status SaveTeams(const std::vector<models::Team>& records,
                            const repos::db::ReferenceRepository& store) {
  // The first failure is returned at once; earlier records stay stored.
  for (const models::Team& record : records) RETURN_IF_ERROR(store.UpsertTeam(record));
  return apperrors::Status::Ok();
}

}  // namespace contexts::teams
