// What every intake of the LAN host shares: which stored records a LAN
// request may reach (those of the team that the request's TeamId header
// authenticated), and the test that a peer's value is one path segment.
// Safe for concurrent use: no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "models/events.h"
#include "models/plays.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"

namespace contexts::offline::common {

// True when `value` can name one folder or file inside another: not empty,
// no "/", "\" or NUL, and neither "." nor "..". A peer's text that fails it
// would name another place of the media tree.
bool IsOneSegment(std::string_view value);

// Whether a stored event or play of `record_team_id` belongs to
// `team_id`'s requests. A record of team 0 (a play whose event was not
// stored when it came in) belongs to no team; it stays reachable, as it
// holds nothing of another team.
bool RecordOfTeam(int64_t record_team_id, int64_t team_id);

// The stored event of that GUID when it is `team_id`'s (RecordOfTeam); not
// stored, or another team's: RecordNotFound(). Other read failures are returned.
apperrors::Result<models::FootballEvent> FindTeamEvent(
    std::string_view event_guid, int64_t team_id,
    const repos::db::EventsDb& events = repos::db::DefaultEventsDb());

// The stored play of that GUID when it is `team_id`'s (RecordOfTeam); not
// stored, or another team's: the zero play (empty guid) and no error, as
// the store's own read answers. Read failures are returned.
apperrors::Result<models::Play> GetTeamPlay(
    std::string_view play_guid, int64_t team_id,
    const repos::db::PlaysDb& plays = repos::db::DefaultPlaysDb());

}  // namespace contexts::offline::common
