/*
 * Stores football events in one collection and stamps changes with a fresh revision, which
 * GetEvents uses to return only events at or after a given revision. The team-filtered reads scope
 * to the signed-in team from the repository context. Saves, patches, replacements and recreations
 * hold a striped per-GUID lock, and saves, patches and recreations count stored events under it
 * first; the other writes set single fields with $set. Trades live as an array inside each event:
 * incoming delayed trades are pushed or stamped, answered ones are written over by guid, and
 * failures and received-trade statuses are set through positional or dotted paths.
 */
#include "repos/db/events_db.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "apperrors/store_errors.h"
#include "concurrency/mutex.h"
#include "db/typed.h"
#include "models/bson_form.h"
#include "repos/db/store_documents.h"

namespace repos::db {

namespace {

using apperrors::Result;
using apperrors::Status;
using bsondoc::Array;
using bsondoc::Document;
using bsondoc::Value;
using models::FootballEvent;
using models::FootballEvents;

// The keys SaveEvent sets on a stored event; guid, hosted, trades and the
// pins stay as stored.
constexpr std::array<const char*, 12> kSavedEventKeys = {
    "id",   "name",       "deleted",    "team_id", "event_type_id", "revision",
    "date", "created_at", "updated_at", "synced",  "from_trade",    "headless"};

// Serialises the count and the write of saves and patches of one GUID, so
// that two saves of a new event insert it once (no index makes event GUIDs
// unique). Striped: saves of different GUIDs rarely wait for each other.
concurrency::Mutex& SaveLockFor(std::string_view guid) {
  // Heap-allocated and never freed, so the mutexes outlive any static destructor. Two GUIDs that
  // hash to one stripe only share a lock, which costs waiting.
  static auto* const stripes = new std::array<concurrency::Mutex, 64>;
  // For example, a GUID hashing to 130 uses stripe 130 % 64 = 2.
  return (*stripes)[std::hash<std::string_view>{}(guid) % stripes->size()];
}

Document ByGuid(std::string_view guid) { return Document{{"guid", Value(guid)}}; }

::db::Change ReturnNew(Document update) {
  // Every Update below passes an out-parameter with this change; callers that have no use for the
  // result pass a scratch event.
  return ::db::Change{.update = std::move(update), .return_new = true};
}

}  // namespace

EventsDb::EventsDb() : EventsDb(DefaultRepoContext()) {}
EventsDb::EventsDb(RepoContext context) : context_(std::move(context)) {}

const EventsDb& DefaultEventsDb() {
  static const EventsDb* const events = new EventsDb();
  return *events;
}

Result<FootballEvents> EventsDb::GetEvents(int64_t revision) const {
  Document selector{{"team_id", Value(context_.signed_in_team_id())}};
  // A revision of 0 or below returns all of the team's events. Otherwise only events with revision
  // >= the given one return; revision 40, for example, returns events stamped 40 and later.
  if (revision > 0) selector.Append("revision", Document{{"$gte", Value(revision)}});
  FootballEvents events;
  RETURN_IF_ERROR(::db::Find(kEventsCollection, selector, &events));
  return events;
}

Result<FootballEvents> EventsDb::GetEventsSortedByDate() const {
  FootballEvents events;
  RETURN_IF_ERROR(::db::FindAndSort(kEventsCollection,
                                    Document{{"team_id", Value(context_.signed_in_team_id())}},
                                    &events, {"date"}));
  return events;
}

Result<FootballEvents> EventsDb::GetSyncedEvents() const {
  // An id above 0 marks an event that has a cloud id; events kept only locally hold 0.
  Document selector{{"team_id", Value(context_.signed_in_team_id())},
                    {"id", Document{{"$gt", Value(int64_t{0})}}}};
  FootballEvents events;
  RETURN_IF_ERROR(::db::Find(kEventsCollection, selector, &events));
  return events;
}

// Find gives an empty event rather than an error for a guid that is not stored, which
// GetTeamGuidForEvent relies on; FindEvent below uses FindOne instead.
Result<FootballEvent> EventsDb::GetEvent(std::string_view event_guid) const {
  FootballEvent event;
  RETURN_IF_ERROR(::db::Find(kEventsCollection, ByGuid(event_guid), &event));
  return event;
}

Result<FootballEvent> EventsDb::GetEventById(int64_t event_id) const {
  FootballEvent event;
  RETURN_IF_ERROR(::db::Find(kEventsCollection, Document{{"id", Value(event_id)}}, &event));
  return event;
}

Result<FootballEvent> EventsDb::FindEvent(std::string_view event_guid) const {
  FootballEvent event;
  RETURN_IF_ERROR(::db::FindOne(kEventsCollection, ByGuid(event_guid), &event));
  return event;
}

Result<FootballEvents> EventsDb::GetEventsBySelector(const Document& selector) const {
  FootballEvents events;
  RETURN_IF_ERROR(::db::Find(kEventsCollection, selector, &events));
  return events;
}

// Returns an empty string for an unknown event, and otherwise the guid of the team whose id the
// event stores.
Result<std::string> EventsDb::GetTeamGuidForEvent(std::string_view event_guid) const {
  ASSIGN_OR_RETURN(FootballEvent event, GetEvent(event_guid));
  // An event that is not stored has no team, not the team whose id is 0.
  if (event.guid.empty()) return std::string();
  models::Team team;
  RETURN_IF_ERROR(::db::Find(kTeamsCollection, Document{{"id", Value(event.team_id)}}, &team));
  return team.guid;
}

// Changes the event passed in: its revision is replaced before either path, and an update writes
// back into it. Holding the stripe lock across the count and the write stops two saves of a new
// GUID from both counting 0 and both inserting.
Status EventsDb::SaveEvent(FootballEvent& event) const {
  concurrency::MutexLock lock(SaveLockFor(event.guid));
  ASSIGN_OR_RETURN(int64_t stored, ::db::Count(kEventsCollection, ByGuid(event.guid)));
  event.revision = Revision();
  // Upsert with no selector inserts the whole event, trades and hosted included.
  if (stored == 0) return ::db::Upsert(kEventsCollection, std::nullopt, event);
  // Only the listed keys are set, so the stored trades, hosted flag and pins survive even when the
  // event passed in carries other values.
  Document set = PickKeys(models::ToDocument(event), kSavedEventKeys);
  return ::db::Update(kEventsCollection, ByGuid(event.guid),
                      ReturnNew(Document{{"$set", std::move(set)}}), &event);
}

// The guid picks both the lock and the document, so a patch without one fails before touching the
// store.
Status EventsDb::PatchEvent(models::FootballEventPatch& patch) const {
  if (!patch.guid.has_value()) {
    return Status::InvalidArgument("An event patch needs the event's guid.");
  }
  const std::string guid = *patch.guid;
  concurrency::MutexLock lock(SaveLockFor(guid));
  ASSIGN_OR_RETURN(int64_t stored, ::db::Count(kEventsCollection, ByGuid(guid)));
  patch.revision = Revision();
  // As in SaveEvent, an unknown guid inserts the patch as a new event document.
  if (stored == 0) return ::db::Upsert(kEventsCollection, std::nullopt, patch);
  Document set = models::ToDocument(patch);
  // A patch that does not name the event's trade origin leaves it: a
  // rename must not make a traded event look like the team's own.
  if (!patch.from_trade.has_value()) set.Erase("from_trade");
  return ::db::Update(kEventsCollection, ByGuid(guid),
                      ReturnNew(Document{{"$set", std::move(set)}}), &patch);
}

// Replaces the stored document whole, or inserts one, under the stripe lock; unlike SaveEvent it
// does not stamp a new revision.
Status EventsDb::ReplaceEvent(const FootballEvent& event) const {
  concurrency::MutexLock lock(SaveLockFor(event.guid));
  return ::db::Upsert(kEventsCollection, ByGuid(event.guid), event);
}

// For a stored event this sets every field except id, synced and trades, so the cloud id, the sync
// flag and the stored trades survive. The revision written is whatever the event carries, since
// nothing here stamps one.
Status EventsDb::RecreateEvent(const FootballEvent& event) const {
  concurrency::MutexLock lock(SaveLockFor(event.guid));
  ASSIGN_OR_RETURN(int64_t stored, ::db::Count(kEventsCollection, ByGuid(event.guid)));
  if (stored == 0) return ::db::Upsert(kEventsCollection, std::nullopt, event);
  // Every other field as a whole replacement would write it.
  Document set = models::ToDocument(event);
  for (const char* kept : {"id", "synced", "trades"}) set.Erase(kept);
  // The updated document goes into scratch and is dropped; the caller's const event is left
  // unchanged.
  FootballEvent scratch;
  return ::db::Update(kEventsCollection, ByGuid(event.guid),
                      ReturnNew(Document{{"$set", std::move(set)}}), &scratch);
}

// Sets only the hosted flag and a new revision, without the lock or a count.
Status EventsDb::HostEvent(std::string_view event_guid, bool host) const {
  FootballEvent scratch;
  Document set{{"hosted", Value(host)}, {"revision", Value(Revision())}};
  return ::db::Update(kEventsCollection, ByGuid(event_guid),
                      ReturnNew(Document{{"$set", std::move(set)}}), &scratch);
}

Status EventsDb::StampEventRevision(std::string_view event_guid) const {
  FootballEvent scratch;
  return ::db::Update(kEventsCollection, ByGuid(event_guid), ReturnNew(StampRevision(Revision())),
                      &scratch);
}

// Keeps the document, flags it deleted and unsynced, and moves it to team_id; HardDeleteEvent
// removes the document instead.
Status EventsDb::MarkEventDeleted(std::string_view event_guid, int64_t team_id) const {
  FootballEvent scratch;
  Document set{{"deleted", Value(true)},
               {"team_id", Value(team_id)},
               {"synced", Value(false)},
               {"revision", Value(Revision())}};
  return ::db::Update(kEventsCollection, ByGuid(event_guid),
                      ReturnNew(Document{{"$set", std::move(set)}}), &scratch);
}

// Only the signed-in team's synced events change, and each gets the same new revision.
Status EventsDb::MarkTeamEventsUnsynced() const {
  Document selector{{"team_id", Value(context_.signed_in_team_id())}, {"synced", Value(true)}};
  Document set{{"synced", Value(false)}, {"revision", Value(Revision())}};
  return ::db::UpdateAll(kEventsCollection, selector, Document{{"$set", std::move(set)}});
}

Status EventsDb::HardDeleteEvent(std::string_view event_guid) const {
  return ::db::Delete(kEventsCollection, ByGuid(event_guid));
}

// Removes the event only while it has a cloud id, is synced and is not hosted; $ne also matches a
// document with no hosted field. Otherwise nothing is removed.
Status EventsDb::HardDeleteSyncedEvent(std::string_view event_guid) const {
  Document selector = ByGuid(event_guid);
  selector.Set("id", Document{{"$gt", int64_t{0}}});
  selector.Set("synced", true);
  selector.Set("hosted", Document{{"$ne", true}});
  return ::db::Delete(kEventsCollection, selector);
}

// Reading the event first lets a read failure stop the call, and an empty list then returns
// without writing. Everything goes in one bulk call: a revision stamp first, then for each
// incoming trade either a requested_at stamp on a waiting delayed trade or a push.
Status EventsDb::SaveIncomingDelayedTrades(std::string_view event_guid,
                                           const models::FootballEvent_Trades& trades) const {
  ASSIGN_OR_RETURN(FootballEvent event, GetEvent(event_guid));
  if (trades.empty()) return Status::Ok();
  std::vector<::db::BulkUpdateOp> actions;
  actions.push_back({ByGuid(event_guid), StampRevision(Revision())});
  // Matching uses only this snapshot, so entries pushed in this same call are not seen by later
  // incoming trades.
  const models::FootballEvent_Trades stored = event.trades.value_or(models::FootballEvent_Trades{});
  for (const models::FootballEvent_Trade& incoming : trades) {
    // The first trade to that team still waiting to be posted, in the
    // event as read.
    const auto waiting =
        std::find_if(stored.begin(), stored.end(), [&](const models::FootballEvent_Trade& t) {
          return t.id == 0 && t.to_team_id == incoming.to_team_id && t.trade_status_id == 0 &&
                 t.delayed;
        });
    if (waiting != stored.end()) {
      // Chosen on the server by its content, not by its place in the list
      // as read (another write may have moved it since), and only while it
      // still waits. The "trades.guid" term names the element for the
      // positional "$": the embedded test server resolves "$" after an
      // $elemMatch only for an element equal to the conditions.
      Document selector = ByGuid(event_guid);
      selector.Append("trades.guid", Value(waiting->guid));
      selector.Append("trades",
                      Document{{"$elemMatch", Document{{"guid", Value(waiting->guid)},
                                                       {"to_team_id", Value(incoming.to_team_id)},
                                                       {"id", Value(int64_t{0})},
                                                       {"trade_status_id", Value(int64_t{0})},
                                                       {"delayed", Value(true)}}}});
      Document set{{"trades.$.requested_at", models::EncodeValue(models::Time::Now())}};
      actions.push_back({std::move(selector), Document{{"$set", std::move(set)}}});
    } else {
      actions.push_back({ByGuid(event_guid),
                         Document{{"$push", Document{{"trades", models::EncodeValue(incoming)}}}}});
    }
  }
  return ::db::BulkUpdate(kEventsCollection, actions);
}

// Each trade is written over the event's trades entry with the same guid through
// AppendReplaceEntry. Unlike SaveIncomingDelayedTrades it does not read the event first, and an
// empty list still stamps the revision.
Status EventsDb::SaveSuccessfulTrades(std::string_view event_guid,
                                      const models::FootballEvent_Trades& trades) const {
  std::vector<::db::BulkUpdateOp> actions;
  actions.push_back({ByGuid(event_guid), StampRevision(Revision())});
  for (const models::FootballEvent_Trade& trade : trades) {
    AppendReplaceEntry(actions, event_guid, "trades", trade.guid, models::EncodeValue(trade));
  }
  return ::db::BulkUpdate(kEventsCollection, actions);
}

// Finds the event by trade guid alone, in any team. When no event holds that guid, or the count
// fails, it returns Ok without writing. Otherwise the positional $ sets the status and reason of
// the matching entry.
Status EventsDb::SetEventTradeFailed(std::string_view trade_guid, std::string_view reason) const {
  const Document selector{{"trades.guid", Value(trade_guid)}};
  Result<int64_t> holders = ::db::Count(kEventsCollection, selector);
  if (!holders.ok() || *holders == 0) return Status::Ok();
  FootballEvent scratch;
  Document set{{"trades.$.trade_status_id", Value(models::kTradeStatusFailed)},
               {"trades.$.failed_reason", Value(reason)},
               {"revision", Value(Revision())}};
  return ::db::Update(kEventsCollection, selector, ReturnNew(Document{{"$set", std::move(set)}}),
                      &scratch);
}

// Matches the event received through the trade with that cloud id and sets only its from_trade
// status and the revision. When there is no such event, the result is the store's not-found error,
// which the trades test expects for id 78.
Status EventsDb::UpdateFromTradeStatus(int64_t trade_id, models::TradeStatus trade_status) const {
  FootballEvent scratch;
  Document set{{"from_trade.trade_status_id", Value(trade_status)},
               {"revision", Value(Revision())}};
  return ::db::Update(kEventsCollection, Document{{"from_trade.id", Value(trade_id)}},
                      ReturnNew(Document{{"$set", std::move(set)}}), &scratch);
}

}  // namespace repos::db
