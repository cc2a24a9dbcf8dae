// The body of the desktop client's event create request: eight event
// fields at the top level of the body (no wrapper object), read by their
// JSON keys, and the new event made from them.
// Plain values and a pure function: safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "models/events.h"
#include "models/fields.h"
#include "models/time.h"

namespace mappers {

struct FootballEventMapper {
  std::string name;
  int64_t event_type_id = 0;
  models::Time date;  // an RFC 3339 text; any other value leaves the zero time
  std::string guid;
  bool deleted = false;
  bool headless = false;
  std::string home_pin;
  std::string visitor_pin;

  LV_VISIT_FIELDS(FootballEventMapper, s, v) {
    v(models::FieldInfo{"Name", "name", "-"}, s.name);
    v(models::FieldInfo{"EventTypeID", "event_type_id", "-"}, s.event_type_id);
    v(models::FieldInfo{"Date", "date", "-"}, s.date);
    v(models::FieldInfo{"GUID", "guid", "-"}, s.guid);
    v(models::FieldInfo{"Deleted", "deleted", "-"}, s.deleted);
    v(models::FieldInfo{"Headless", "headless", "-"}, s.headless);
    v(models::FieldInfo{"HomePin", "home_pin", "-"}, s.home_pin);
    v(models::FieldInfo{"VisitorPin", "visitor_pin", "-"}, s.visitor_pin);
  }
  friend bool operator==(const FootballEventMapper&, const FootballEventMapper&) = default;
};

// A new event holding the mapper's eight values; its other fields are
// empty.
models::FootballEvent ToFootballEvent(const FootballEventMapper& mapper);

}  // namespace mappers
