/*
 * Limits LAN requests to their own team's records and checks that a peer's text is a single path
 * segment.
 */
#include "contexts/offline/common/scope.h"

#include "apperrors/store_errors.h"

namespace contexts::offline::common {

bool IsOneSegment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return value.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool RecordOfTeam(int64_t record_team_id, int64_t team_id) {
  return record_team_id == team_id || record_team_id == 0;
}

apperrors::Result<models::FootballEvent> FindTeamEvent(std::string_view event_guid, int64_t team_id,
                                                       const repos::db::EventsDb& events) {
  ASSIGN_OR_RETURN(models::FootballEvent event, events.FindEvent(event_guid));
  // Another team's event is answered exactly as a missing one, so a caller learns nothing of it.
  if (!RecordOfTeam(event.team_id, team_id)) return apperrors::RecordNotFound();
  return event;
}

apperrors::Result<models::Play> GetTeamPlay(std::string_view play_guid, int64_t team_id,
                                            const repos::db::PlaysDb& plays) {
  ASSIGN_OR_RETURN(models::Play play, plays.GetPlay(play_guid));
  // A missing play already arrives with an empty GUID; another team's play is turned into that
  // same zero play.
  if (play.guid.empty() || !RecordOfTeam(play.team_id, team_id)) return models::Play{};
  return play;
}

}  // namespace contexts::offline::common
