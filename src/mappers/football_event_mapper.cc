/*
 * Builds a new FootballEvent by copying the create-request body's eight values into it one field
 * at a time; every other event field keeps its default.
 */
#include "mappers/football_event_mapper.h"

namespace mappers {

models::FootballEvent ToFootballEvent(const FootballEventMapper& mapper) {
  models::FootballEvent event;
  event.name = mapper.name;
  event.event_type_id = mapper.event_type_id;
  event.date = mapper.date;
  event.guid = mapper.guid;
  event.deleted = mapper.deleted;
  event.headless = mapper.headless;
  event.home_pin = mapper.home_pin;
  event.visitor_pin = mapper.visitor_pin;
  return event;
}

}  // namespace mappers
