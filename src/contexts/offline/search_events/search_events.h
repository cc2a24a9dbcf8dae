// The LAN host's event list for a team: the events it hosts and those that
// were deleted, so that LAN clients learn of both.
// Safe for concurrent use: reads, and one save that only stamps a revision.
#pragma once

#include <cstdint>
#include <optional>

#include "apperrors/status.h"
#include "models/events.h"
#include "repos/db/events_db.h"

namespace contexts::offline::search_events {

struct SearchEventsForm {
  int64_t team_id = 0;
  int64_t from_revision = 0;  // 0: no lower bound
};

struct SearchEventsResult {
  // Absent when nothing matched (the answer's null list).
  std::optional<models::FootballEvents> football_events;
  apperrors::Status status;
};

// The team's events that are hosted or deleted, with a revision of
// form.from_revision or more when that is not 0, in the store's order. A
// read failure comes without a list. When events were found, the last of
// them gets the current revision stamped in the store, and nothing else
// (the list still shows the revision it was read with); a failure of that
// stamp comes with the list.
SearchEventsResult SearchEvents(const SearchEventsForm& form,
                                const repos::db::EventsDb& events = repos::db::DefaultEventsDb());

}  // namespace contexts::offline::search_events
