// The event service's per-event play counts: read every 2 seconds while a
// desktop client is connected, kept for the delayed-trade poster, handed to
// the plays-to-upload tracker and pushed to the desktop clients; and the
// way in to an event's export.
// Safe for concurrent use.
#pragma once

#include <string_view>

#include "queues/status/status.h"

namespace services {

class EventService {
 public:
  // The timed function "syncedUnsynced": reads the signed-in team's counts,
  // keeps them (none after a failed read or when no event has an active
  // play), passes them to SetPTU and pushes "syncedUnsynced" with them
  // (Info null when there are none).
  void TimedPlayCounts() const;

  // Starts the event's export through the process's ExportService; its
  // outcome reaches the desktop client as push messages.
  void ExportEvent(std::string_view event_guid) const;
};

// The counts the last TimedPlayCounts read; null when there are none.
queues::status::PlayCountsList GetSyncedUnsynced();

}  // namespace services
