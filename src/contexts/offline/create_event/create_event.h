// The LAN host's intake of an event that a LAN client created: checked,
// stored under its GUID as a headless event of the client's team, marked
// hosted and handed to the event upload queue.
// Safe for concurrent use: a context serves one request; writes of one GUID
// from several requests follow one another in the store, the last winning.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "models/events.h"
#include "models/fields.h"
#include "models/time.h"
#include "repos/db/events_db.h"

namespace contexts::offline::create_event {

inline constexpr std::string_view kGuidRequiredText = "An event guid must be provided.";
inline constexpr std::string_view kTeamRequiredText = "A valid team must be provided.";
inline constexpr std::string_view kEventTypeRequiredText = "A valid event type must be provided.";
inline constexpr std::string_view kDateRequiredText = "A valid date must be provided.";

// "An event with the guid <guid> has already been taken": the GUID is
// stored for another team's event, which no other team may replace.
std::string EventGuidTakenText(std::string_view guid);

// The request body {"football_event": {...}}, read by the dotted paths
// (mapdecode::JSONToStruct with use_jpath). The handler sets team_id to the
// team of the request's path.
struct CreateEventForm {
  std::string name;
  std::string guid;
  int64_t team_id = 0;
  int64_t event_type_id = 0;
  models::Time date;

  LV_VISIT_FIELDS(CreateEventForm, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"Name", "name", "name", "football_event.name"}, s.name);
    v(FieldInfo{"GUID", "guid", "guid", "football_event.guid"}, s.guid);
    v(FieldInfo{"TeamID", "team_id", "team_id", "football_event.team_id"}, s.team_id);
    v(FieldInfo{"EventTypeID", "event_type_id", "event_type_id", "football_event.event_type_id"},
      s.event_type_id);
    v(FieldInfo{"Date", "date", "date", "football_event.date"}, s.date);
  }
};

class CreateEventContext {
 public:
  // `team_id`: the team the request's TeamId header authenticated.
  // `add_event_to_upload` receives the stored GUID; the default is the
  // process's event upload queue (which tries the post on a task of its
  // own). The repository outlives the context.
  CreateEventContext(CreateEventForm form, int64_t team_id,
                     const repos::db::EventsDb& events = repos::db::DefaultEventsDb(),
                     std::function<void(const std::string&)> add_event_to_upload = nullptr);

  // Checks the form and returns the first failure, each InvalidArgument:
  // a guid contexts::CheckGuid refuses (kGuidRequiredText when empty); a team of 0, or not the
  // authenticated one (kTeamRequiredText); an event type of 0
  // (kEventTypeRequiredText); the zero date (kDateRequiredText). A GUID
  // stored for another team's event: EventGuidTakenText, nothing written.
  // Otherwise stores a new headless event from the form, replacing whole an
  // event stored under the GUID but for its cloud id, synced flag and
  // trades, which the stored event keeps (a client's retried post must not
  // cut the event from the cloud or drop its trades). No revision is
  // stamped by that write; a failure of it is returned. Then marks the
  // stored event hosted with the current revision (a failure there is
  // ignored), hands the GUID to the upload queue without waiting, and
  // returns the record as written with hosted true and revision 0.
  apperrors::Result<models::FootballEvent> Go() const;

 private:
  const CreateEventForm form_;
  const int64_t team_id_;
  const repos::db::EventsDb& events_;
  const std::function<void(const std::string&)> add_event_to_upload_;
};

}  // namespace contexts::offline::create_event
