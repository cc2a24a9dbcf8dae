/*
 * Thin pass-through from the event-type use cases to the reference repository: saving upserts one
 * record at a time and stops at the first error, reading returns the store's list.
 */
#include "contexts/event_types/event_types.h"

namespace contexts::event_types {

apperrors::Status SaveEventTypes(const std::vector<models::EventType>& event_types,
                                 const repos::db::ReferenceRepository& store) {
  for (const models::EventType& type : event_types) RETURN_IF_ERROR(store.UpsertEventType(type));
  return apperrors::Status::Ok();
}

apperrors::Result<std::vector<models::EventType>> GetEventTypes(
    int64_t sport_id, const repos::db::ReferenceRepository& store) {
  return store.GetEventTypes(sport_id);
}

}  // namespace contexts::event_types
