#include "contexts/offline/search_events/search_events.h"

#include "bsondoc/value.h"

namespace contexts::offline::search_events {

using bsondoc::Array;
using bsondoc::Document;
using bsondoc::Value;

SearchEventsResult SearchEvents(const SearchEventsForm& form, const repos::db::EventsDb& events) {
  Document selector{{"team_id", Value(form.team_id)}};
  if (form.from_revision != 0) {
    selector.Append("revision", Document{{"$gte", Value(form.from_revision)}});
  }
  selector.Append("$or", Array{Value(Document{{"hosted", Value(true)}}),
                               Value(Document{{"deleted", Value(true)}})});
  auto found = events.GetEventsBySelector(selector);
  if (!found.ok()) return {std::nullopt, found.status()};
  if (found->empty()) return {std::nullopt, apperrors::Status::Ok()};
  // Only the revision: writing back the copy read above would undo a
  // change made since (a patch, a deletion).
  apperrors::Status stamped = events.StampEventRevision(found->back().guid);
  return {std::move(found).value(), std::move(stamped)};
}

}  // namespace contexts::offline::search_events
