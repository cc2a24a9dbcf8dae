// Desktop routes of trades between teams: the teams an event can be traded
// to, requesting trades for an event, listing an event's trades, and
// accepting or rejecting a received trade. Every route checks the session
// headers first (401). Any failure of the trade use cases, "Not in cloud
// mode or not online" included, is answered 404 with its text. JSON
// answers end with one line feed.
// Safe for concurrent use; each request runs the use cases over
// ctx.trades and ctx.events.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "net/http.h"
#include "routes/kit.h"

namespace routes {

struct TradeHandler {
  // GET "/football_events/{eventGuid}/trade_recipients/{teamIds}": the
  // teams of those ids (the text passed on as the path gives it).
  // GET ".../trade_recipients/{teamSearchTerm}/{page}/{limit}": a page of
  // teams found by the search text, which is decoded once more as a query
  // value ("+" a blank; a malformed escape is 422 with the decoder's text);
  // the page as validatePage reads it; {limit} is not used.
  // 200 with {"teams": [...], "meta": {"page", "limit"}}.
  static void GetTradeRecipients(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // POST "/football_events/{eventGuid}/trades" with {"football_event_trades":
  // [{"guid", "to_team_id", "delayed"}]}: 201 with the list of the trades
  // the cloud answered, or null when nothing was posted (only delayed
  // entries, or none). A body that cannot be read is 422; one that is not
  // a JSON object of that shape is 500.
  static void Create(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/football_events/{eventGuid}/trades": 200 with the event's trades
  // (null when it has none).
  static void Get(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // PUT "/trades/{tradeId}/accept", PUT "/trades/{tradeId}/reject": 200 with
  // no body; a {tradeId} that is not a decimal integer is 422 "Trade ID
  // invalid" and nothing is sent.
  static void Accept(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  static void Reject(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

inline constexpr std::string_view kTradeIdInvalidText = "Trade ID invalid";

// {tradeId} as a decimal integer; otherwise answers 422 kTradeIdInvalidText
// and gives none.
std::optional<int64_t> validateTradeId(net::ResponseWriter& w, const net::Request& r);
// {page} as a decimal integer (0 and negative numbers as they are); 1 for
// anything else.
int64_t validatePage(const net::Request& r);

}  // namespace routes
