/*
 * Checks the form in a fixed order before any read, so an invalid form never touches the store. It
 * then builds a headless event and carries over the stored record's cloud id, synced flag and
 * trades. The event is rewritten whole, marked hosted, and its GUID is queued.
 */
#include "contexts/offline/create_event/create_event.h"

#include <utility>

#include "contexts/offline/common/scope.h"
#include "contexts/record_key.h"
#include "queues/events/event_upload.h"

namespace contexts::offline::create_event {

using apperrors::Status;

std::string EventGuidTakenText(std::string_view guid) {
  return "An event with the guid " + std::string(guid) + " has already been taken";
}

CreateEventContext::CreateEventContext(CreateEventForm form, int64_t team_id,
                                       const repos::db::EventsDb& events,
                                       std::function<void(const std::string&)> add_event_to_upload)
    : form_(std::move(form)),
      team_id_(team_id),
      events_(events),
      add_event_to_upload_(add_event_to_upload ? std::move(add_event_to_upload)
                                               : [](const std::string& guid) {
                                                   queues::events::AddEventToUpload(guid);
                                                 }) {}

apperrors::Result<models::FootballEvent> CreateEventContext::Go() const {
  RETURN_IF_ERROR(CheckGuid(form_.guid, kGuidRequiredText));
  // Team 0 is refused here, although stored records of team 0 match any team.
  if (form_.team_id == 0 || form_.team_id != team_id_) {
    return Status::InvalidArgument(std::string(kTeamRequiredText));
  }
  if (form_.event_type_id == 0) {
    return Status::InvalidArgument(std::string(kEventTypeRequiredText));
  }
  if (form_.date.IsZero()) return Status::InvalidArgument(std::string(kDateRequiredText));

  models::FootballEvent event;
  event.name = form_.name;
  event.guid = form_.guid;
  event.team_id = form_.team_id;
  event.event_type_id = form_.event_type_id;
  event.date = form_.date;
  event.headless = true;

  ASSIGN_OR_RETURN(const models::FootballEvent stored, events_.GetEvent(form_.guid));
  if (!stored.guid.empty()) {
    // Example: a GUID stored for team 7 and asked for by team 5 is refused; one stored for team 0
    // is taken over by team 5.
    if (!common::RecordOfTeam(stored.team_id, team_id_)) {
      return Status::InvalidArgument(EventGuidTakenText(form_.guid));
    }
    event.id = stored.id;
    event.synced = stored.synced;
    event.trades = stored.trades;
  }
  // The cloud id, synced flag and trades as stored, not as read above: an
  // upload's answer may land in between.
  RETURN_IF_ERROR(events_.RecreateEvent(event));

  event.hosted = true;
  // The event is stored; a failed mark leaves it unhosted until its next
  // patch, which hosts it again.
  events_.HostEvent(event.guid, true).IgnoreError();
  // Queued even when the hosted mark failed.
  add_event_to_upload_(event.guid);
  return event;
}

}  // namespace contexts::offline::create_event
