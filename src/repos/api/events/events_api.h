// EventsApi: the remote repository of events. It fetches the signed-in
// team's events (or one event) from the remote party, the cloud service in
// "cloud" mode and the LAN host otherwise, and sends new, whole and patched
// events; every event the remote party answers is stored locally as synced
// before an operation returns. Fetches made while offline do nothing; sends
// made while offline fail with kNotConnectedEventText.
// Safe for concurrent use. The one shared state, the event list cursor of
// the cloud service (process-wide, in memory), sits under a lock of the
// module that is held only to build a path or to move the cursor.
#pragma once

#include <functional>
#include <string_view>

#include "apperrors/status.h"
#include "models/events.h"
#include "models/plays.h"
#include "repos/db/events_db.h"

namespace repos::api::events {

inline constexpr char kNotConnectedEventText[] = "You must be connected to save the event.";
inline constexpr char kNotOwnerEventText[] =
    "The event could not be saved because you are not connected to the owner of the event.";

// What the module works with: the events repository and the media
// deletion of an event's plays (its result is never looked at).
struct EventsApiDeps {
  repos::db::EventsDb events_db;
  std::function<apperrors::Status(std::string_view event_guid)> delete_media_for_event;
};

// The process's repositories and media deletion.
EventsApiDeps DefaultEventsApiDeps();

// What the upload queues need of the remote events; EventsApi is the real
// one, a test may hand in another (testing/fail_on_nth_call.h beside it).
class RemoteEventsRepository {
 public:
  virtual ~RemoteEventsRepository() = default;
  virtual apperrors::Status GetEvent(std::string_view event_guid) const = 0;
  virtual apperrors::Status PostEvent(const models::FootballEvent& event) const = 0;
  virtual apperrors::Status PostEventForPlay(const models::Play& play) const = 0;
};

class EventsApi final : public RemoteEventsRepository {
 public:
  EventsApi();
  explicit EventsApi(EventsApiDeps deps);

  // Fetches the team's event list (from the cloud service: what changed
  // since the cursor) and stores each event as synced, in list order; the
  // media of a deleted event are removed after it is stored. The first
  // failure (request or store) is returned; the events after it are not
  // stored and the cursor does not move. The cursor moves to the latest
  // updated_at of the list only when the list's first event has revision 0.
  apperrors::Status GetEvents() const;
  // Fetches one event and stores it as synced (the media of a deleted one
  // are removed first).
  apperrors::Status GetEvent(std::string_view event_guid) const override;
  // Sends a new event unless `event` is synced, then stores the answer.
  apperrors::Status PostEvent(const models::FootballEvent& event) const override;
  // Sends the stored event of the play unless it is synced. An event that
  // is not stored fails with the store's RecordNotFound and nothing is sent:
  // retrying cannot help, so callers end the item on that error.
  apperrors::Status PostEventForPlay(const models::Play& play) const override;
  // Sends the whole event and stores the answer. A failed request gives
  // kNotOwnerEventText.
  apperrors::Status PutEvent(const models::FootballEvent& event) const;
  // Sends the patch (the LAN host receives it as PUT) and stores the
  // answered patch; an answer without "guid" cannot be stored and is the
  // store's InvalidArgument. A failed request gives kNotOwnerEventText.
  apperrors::Status PatchEvent(const models::FootballEventPatch& event) const;

 private:
  EventsApiDeps deps_;
};

// Makes the cursor absent, so that the next event list of the cloud
// service is fetched whole.
void ResetEventsCursor();

}  // namespace repos::api::events
