/*
 * Stores the sign-in answer's sports through the reference store one at a time, and returns the
 * store's own list.
 */
#include "contexts/sports/sports.h"

namespace contexts::sports {

apperrors::Status SaveSports(const std::vector<models::Sport>& sports,
                             const repos::db::ReferenceRepository& store) {
  // The first failed upsert ends the loop; sports upserted before it stay stored.
  for (const models::Sport& sport : sports) RETURN_IF_ERROR(store.UpsertSport(sport));
  return apperrors::Status::Ok();
}

apperrors::Result<std::vector<models::Sport>> GetSports(
    const repos::db::ReferenceRepository& store) {
  return store.GetSports();
}

}  // namespace contexts::sports
