// Records of the upload status: the event being uploaded and the play
// counts of one event.
// Records are plain values: not synchronised.
#pragma once

#include <cstdint>
#include <string>

#include "models/fields.h"

namespace models {

// The event being uploaded, as the upload status holder hands it out.
struct CurrentEvent {
  std::string guid;
  std::string name;

  LV_VISIT_FIELDS(CurrentEvent, s, v) {
    v(FieldInfo{"Guid", "guid", "guid"}, s.guid);
    v(FieldInfo{"Name", "name", "name"}, s.name);
  }
  friend bool operator==(const CurrentEvent&, const CurrentEvent&) = default;
};

// Total, synced and unsynced plays of one event (read from an aggregation).
struct Play_Counts {
  std::string football_event_guid;
  int64_t total_plays = 0;
  int64_t synced_plays = 0;
  int64_t unsynced_plays = 0;

  LV_VISIT_FIELDS(Play_Counts, s, v) {
    v(FieldInfo{"FootballEventGuid", "football_event_guid", "football_event_guid"},
      s.football_event_guid);
    v(FieldInfo{"TotalPlays", "total_plays", "total_plays"}, s.total_plays);
    v(FieldInfo{"SyncedPlays", "synced_plays", "synced_plays"}, s.synced_plays);
    v(FieldInfo{"UnSyncedPlays", "unsynced_plays", "unsynced_plays"}, s.unsynced_plays);
  }
  friend bool operator==(const Play_Counts&, const Play_Counts&) = default;
};

}  // namespace models
