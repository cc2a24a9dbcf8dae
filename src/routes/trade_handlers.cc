/*
 * Serves the desktop trade routes: each handler checks the session, reads its path variables and
 * runs the trade use cases, which UseCases builds per request from ctx.trades and ctx.events. A
 * failed use case goes through TriggerNotFoundResponse. An unreadable body or a bad escape goes
 * through TriggerUnprocessableRequest, and a body that does not decode into the form goes through
 * TriggerInternalErrorResponse. Accept and Reject share ChangeTrade and differ only in which use
 * case runs. Every handler returns as soon as a failure has been answered.
 */
#include "routes/trade_handlers.h"

#include <string>
#include <utility>

#include "contexts/trades/trades.h"
#include "mapdecode/json_to_struct.h"
#include "routes/decimal.h"

namespace routes {
namespace {

using contexts::trades::Trades;

// A variable the route did not capture reads as the empty string, so callers cannot tell a missing
// variable from an empty one.
std::string Var(const net::Request& r, const char* name) {
  auto it = r.vars.find(name);
  return it == r.vars.end() ? std::string() : it->second;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `text` decoded as a query value; a malformed escape fails with the
// decoder's text, naming the escape as it stands (at most 3 characters).
apperrors::Result<std::string> QueryValueUnescape(std::string_view text) {
  // Checks every '%' before decoding so a malformed escape can be named as it stands. For
  // "100%zz", i is 3, "zz" is not hex, and the text is invalid URL escape "%zz". A '%' within the
  // last two characters fails too, and its substr is then shorter than 3.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
      return apperrors::Status::InvalidArgument("invalid URL escape \"" +
                                                std::string(text.substr(i, 3)) + "\"");
    }
  }
  // Decoding runs only after the scan, so this generic text appears only when net::QueryUnescape
  // refuses something the scan let pass.
  std::string out;
  if (!net::QueryUnescape(text, &out)) {
    return apperrors::Status::InvalidArgument("invalid URL escape");
  }
  return out;
}

Trades UseCases(const RouteContext& ctx) { return Trades(ctx.trades, ctx.events); }

void AnswerRecipients(net::ResponseWriter& w,
                      const apperrors::Result<models::TradeRecipients>& found) {
  if (!found.ok()) {
    TriggerNotFoundResponse(w, found.status());
    return;
  }
  WriteJsonLineAnswer(w, 200, *found);
}

// Returns at once when CheckSession or validateTradeId has already answered. A failed accept or
// reject is answered 404 with its text, and success is a bare 200 with no body.
void ChangeTrade(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r, bool accept) {
  if (!CheckSession(ctx, w, r)) return;
  const std::optional<int64_t> trade_id = validateTradeId(w, r);
  if (!trade_id) return;
  const Trades trades = UseCases(ctx);
  if (apperrors::Status changed =
          accept ? trades.AcceptTrade(*trade_id) : trades.RejectTrade(*trade_id);
      !changed.ok()) {
    TriggerNotFoundResponse(w, changed);
    return;
  }
  w.WriteHeader(200);
}

}  // namespace

std::optional<int64_t> validateTradeId(net::ResponseWriter& w, const net::Request& r) {
  std::optional<int64_t> id = ParseDecimal(Var(r, "tradeId"));
  if (!id) {
    TriggerUnprocessableRequest(
        w, apperrors::Status::InvalidArgument(std::string(kTradeIdInvalidText)));
  }
  return id;
}

int64_t validatePage(const net::Request& r) { return ParseDecimal(Var(r, "page")).value_or(1); }

void TradeHandler::GetTradeRecipients(const RouteContext& ctx, net::ResponseWriter& w,
                                      net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  const std::string event_guid = Var(r, "eventGuid");
  // The ids route captures {teamIds} and the search route does not, so the variable's presence,
  // not its value, picks the use case.
  if (r.vars.count("teamIds") != 0) {
    AnswerRecipients(w, UseCases(ctx).GetTradeRecipientsById(event_guid, Var(r, "teamIds")));
    return;
  }
  // A page that is not a decimal falls back to 1 instead of failing the request. The {limit}
  // segment is never read, and 0 is passed in its place.
  const int64_t page = validatePage(r);
  auto search_term = QueryValueUnescape(Var(r, "teamSearchTerm"));
  if (!search_term.ok()) {
    TriggerUnprocessableRequest(w, search_term.status());
    return;
  }
  AnswerRecipients(
      w, UseCases(ctx).GetTradeRecipientsBySearchTerm(event_guid, *search_term, page, /*limit=*/0));
}

void TradeHandler::Create(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  auto body = ReadBody(r);
  if (!body.ok()) {
    TriggerUnprocessableRequest(w, body.status());
    return;
  }
  contexts::trades::TradesForm form;
  if (apperrors::Status decoded = mapdecode::JSONToFlatStruct(*body, &form); !decoded.ok()) {
    TriggerInternalErrorResponse(w, decoded);
    return;
  }
  auto posted = UseCases(ctx).PostBulkTrades(Var(r, "eventGuid"), form);
  if (!posted.ok()) {
    TriggerNotFoundResponse(w, posted.status());
    return;
  }
  WriteJsonLineAnswer(w, 201, *posted);
}

void TradeHandler::Get(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  auto trades = UseCases(ctx).GetTrades(Var(r, "eventGuid"));
  if (!trades.ok()) {
    TriggerNotFoundResponse(w, trades.status());
    return;
  }
  // An event without trades lists null, however its list is stored.
  std::optional<models::FootballEvent_Trades> listed;
  // The list is moved into the optional only when it is nonempty, so an empty list serializes as
  // null.
  if (!trades->empty()) listed = std::move(trades).value();
  WriteJsonLineAnswer(w, 200, listed);
}

void TradeHandler::Accept(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  ChangeTrade(ctx, w, r, /*accept=*/true);
}

void TradeHandler::Reject(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  ChangeTrade(ctx, w, r, /*accept=*/false);
}

}  // namespace routes
