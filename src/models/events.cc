/*
 * Converts cloud answer records into stored event and trade records, copying field by field and
 * keeping the input's order.
 */
#include "models/events.h"

namespace models {

FootballEvents ToFootballEvents(const FootballEventsResponse& response) {
  FootballEvents events;
  // An absent list gives an empty result, not an error.
  if (!response.football_events.has_value()) return events;
  // The output never has more elements than the input, so one reservation avoids regrowth.
  events.reserve(response.football_events->size());
  for (const FootballEventResponse& r : *response.football_events) {
    // trades is never set here, so every converted event has it absent (null), as the answer form
    // has no trades.
    FootballEvent e;
    e.id = r.id;
    e.name = r.name;
    e.guid = r.guid;
    e.deleted = r.deleted;
    e.team_id = r.team_id;
    e.event_type_id = r.event_type_id;
    e.revision = r.revision;
    e.date = r.date;
    e.created_at = r.created_at;
    e.updated_at = r.updated_at;
    e.hosted = r.hosted;
    e.synced = r.synced;
    e.headless = r.headless;
    e.home_pin = r.home_pin;
    e.visitor_pin = r.visitor_pin;
    // A list answer's from_trade with neither id nor status is how the
    // answers say "no trade".
    if (r.from_trade.id != 0 || r.from_trade.trade_status_id != 0) e.from_trade = r.from_trade;
    events.push_back(std::move(e));
  }
  return events;
}

// Unlike the event conversion, nothing is dropped: an all-default answer gives an all-default
// trade.
FootballEvent_Trades ToFootballEvent_Trades(const FootballEvent_TradeResponses& responses) {
  FootballEvent_Trades trades;
  trades.reserve(responses.size());
  for (const FootballEvent_TradeResponse& r : responses) {
    FootballEvent_Trade t;
    t.guid = r.guid;
    t.id = r.id;
    t.to_team_id = r.to_team_id;
    t.trade_status_id = r.trade_status_id;
    t.failed_reason = r.failed_reason;
    t.created_at = r.created_at;
    t.updated_at = r.updated_at;
    t.delayed = r.delayed;
    t.requested_at = r.requested_at;
    trades.push_back(std::move(t));
  }
  return trades;
}

}  // namespace models
