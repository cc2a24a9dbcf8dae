// EventsDb: the one repository of the collection `football_events`, one
// document per event with its trades embedded. Every write except the hard
// delete stamps the current revision on the event it writes.
// Stateless apart from its context; safe for concurrent use. Saves and
// patches of one GUID are serialised within the process, so two saves of
// the same new event store one document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "bsondoc/value.h"
#include "models/accounts.h"
#include "models/events.h"
#include "repos/db/repo_context.h"

namespace repos::db {

inline constexpr char kEventsCollection[] = "football_events";
inline constexpr char kTeamsCollection[] = "teams";

// What callers that may be handed a failing fake need of the events
// (repos/db/testing/fail_on_nth_call.h); EventsDb is the real one. Grows by
// the operations such callers come to need.
class EventsRepository {
 public:
  virtual ~EventsRepository() = default;

  // The event of that GUID; not stored: an empty event (empty guid, team 0)
  // and no error.
  virtual apperrors::Result<models::FootballEvent> GetEvent(std::string_view event_guid) const = 0;
  // The signed-in team's events; with revision > 0 only those whose
  // revision is that number or more. None: an empty list.
  virtual apperrors::Result<models::FootballEvents> GetEvents(int64_t revision) const = 0;
  // Stamps the revision on `event`; a new GUID is inserted whole, a stored
  // one gets its twelve own keys set (hosted, trades and the pins stay as
  // stored) and `event` becomes the stored document. A failed count is
  // returned and nothing is written.
  virtual apperrors::Status SaveEvent(models::FootballEvent& event) const = 0;
  // Stamps the revision on `patch`; a new GUID is inserted in the patch
  // form (from_trade null when absent), a stored one gets the keys the
  // patch carries plus headless, and from_trade only when the patch
  // carries one (the stored trade origin stays otherwise); `patch` becomes
  // the stored document. A patch without guid is InvalidArgument and
  // writes nothing.
  virtual apperrors::Status PatchEvent(models::FootballEventPatch& patch) const = 0;
  // Sets `hosted` and stamps the revision; not stored: the client's "not
  // found".
  virtual apperrors::Status HostEvent(std::string_view event_guid, bool host) const = 0;
  // Stamps the current revision on the stored event and changes nothing
  // else; not stored: the client's "not found".
  virtual apperrors::Status StampEventRevision(std::string_view event_guid) const = 0;
  // Marks the stored event deleted for `team_id` and not synced (the
  // deletion is yet to be sent) and stamps the revision; its cloud id,
  // name and the rest stay as stored. Not stored: the client's "not
  // found".
  virtual apperrors::Status MarkEventDeleted(std::string_view event_guid,
                                             int64_t team_id) const = 0;
  // Trades the desktop client asks to post later: each renews the request
  // time of a waiting trade to the same team in the event as read, or is
  // appended. An empty list writes nothing, not even the revision.
  virtual apperrors::Status SaveIncomingDelayedTrades(
      std::string_view event_guid, const models::FootballEvent_Trades& trades) const = 0;
  // Marks the first embedded trade of that guid failed with the reason; no
  // event holds it (or the count fails): no error, nothing written.
  virtual apperrors::Status SetEventTradeFailed(std::string_view trade_guid,
                                                std::string_view reason) const = 0;
};

class EventsDb final : public EventsRepository {
 public:
  EventsDb();  // the process's context
  explicit EventsDb(RepoContext context);

  apperrors::Result<models::FootballEvents> GetEvents(int64_t revision) const override;
  // The signed-in team's events by date, oldest first.
  apperrors::Result<models::FootballEvents> GetEventsSortedByDate() const;
  // The signed-in team's events that have a cloud id.
  apperrors::Result<models::FootballEvents> GetSyncedEvents() const;
  apperrors::Result<models::FootballEvent> GetEvent(std::string_view event_guid) const override;
  // The first event with that cloud id; none: an empty event, no error.
  apperrors::Result<models::FootballEvent> GetEventById(int64_t event_id) const;
  // The event of that GUID; not stored: RecordNotFound().
  apperrors::Result<models::FootballEvent> FindEvent(std::string_view event_guid) const;
  // Every event matching the caller's selector.
  apperrors::Result<models::FootballEvents> GetEventsBySelector(
      const bsondoc::Document& selector) const;
  // The guid of the event's team; the empty text (no error) when the event
  // or its team is not stored.
  apperrors::Result<std::string> GetTeamGuidForEvent(std::string_view event_guid) const;

  apperrors::Status SaveEvent(models::FootballEvent& event) const override;
  apperrors::Status PatchEvent(models::FootballEventPatch& patch) const override;
  apperrors::Status HostEvent(std::string_view event_guid, bool host) const override;
  apperrors::Status StampEventRevision(std::string_view event_guid) const override;
  apperrors::Status MarkEventDeleted(std::string_view event_guid, int64_t team_id) const override;
  // Replaces the stored event of event.guid whole by `event` (its document
  // id kept), or inserts it when none is stored. Stamps no revision.
  apperrors::Status ReplaceEvent(const models::FootballEvent& event) const;
  // ReplaceEvent, except that a stored event keeps its cloud id, synced
  // flag and trades as they stand in the store (an upload's answer or a
  // trade written since the caller read them stays). Stamps no revision.
  apperrors::Status RecreateEvent(const models::FootballEvent& event) const;
  // Marks every synced event of the signed-in team as not synced, with the
  // current revision: the remote party they were sent to is no longer the
  // one this machine sends to. None synced is no failure.
  apperrors::Status MarkTeamEventsUnsynced() const;
  // Removes the event's document only (plays and media stay); not stored:
  // RecordNotFound().
  apperrors::Status HardDeleteEvent(std::string_view event_guid) const;
  // The same, only while the event carries a cloud id above 0, is synced
  // and is not hosted, in one step of the database; otherwise
  // RecordNotFound() and nothing removed.
  apperrors::Status HardDeleteSyncedEvent(std::string_view event_guid) const;

  apperrors::Status SaveIncomingDelayedTrades(
      std::string_view event_guid, const models::FootballEvent_Trades& trades) const override;
  // Trades as the cloud service returned them: each replaces the embedded
  // trades of its guid and goes to the end of the list, in order. An empty
  // list stamps only the revision.
  apperrors::Status SaveSuccessfulTrades(std::string_view event_guid,
                                         const models::FootballEvent_Trades& trades) const;
  apperrors::Status SetEventTradeFailed(std::string_view trade_guid,
                                        std::string_view reason) const override;
  // Sets the status of the trade an event came through; none: "not found".
  apperrors::Status UpdateFromTradeStatus(int64_t trade_id, models::TradeStatus trade_status) const;

 private:
  double Revision() const { return context_.current_revision(); }

  RepoContext context_;
};

// The process's EventsDb, over the process's context; it lives as long as
// the process.
const EventsDb& DefaultEventsDb();

}  // namespace repos::db
