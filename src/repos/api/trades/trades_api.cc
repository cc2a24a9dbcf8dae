/*
 * Reads and changes an event's trades on the cloud service, and keeps the local events database in
 * step with the answers. Each public call first checks the online status, and all but GetTrades
 * also require cloud mode. Calls that name an event turn its GUID into its cloud id through
 * events_db_, send the request through the shared processor and map a failed answer with
 * ParseApiError. Answered trades are written back with SaveSuccessfulTrades. Accepting and
 * rejecting share one path that stores the status the cloud returns.
 */
#include "repos/api/trades/trades_api.h"

#include <string>
#include <utility>

#include "api/api.h"
#include "api/process_state.h"
#include "config/config.h"
#include "logging/log.h"
#include "net/http.h"
#include "repos/api/online_status.h"

namespace repos::api::trades {
namespace {

using apperrors::Status;

bool Online() { return OnlineStatus().IsOnline(); }

// Trades exist only on the cloud service.
Status CloudGate() {
  // Being online and being in cloud mode are both required. Failing either gives the same
  // FailedPrecondition, so the caller cannot tell which one was missing.
  if (Online() && ::api::CurrentMode() == ::api::AppMode::kCloud) return Status::Ok();
  logging::Debug("Not Online or Not In Cloud Mode");
  return Status::FailedPrecondition(kNotCloudOrOfflineText);
}

// `rest` must start with "/" or "/...?": event 42 with "/trades" gives FootballEvents +
// "/42/trades".
std::string EventPath(int64_t event_id, const char* rest) {
  return config::Api().FootballEvents + "/" + std::to_string(event_id) + rest;
}

}  // namespace

TradesApi::TradesApi() : TradesApi(repos::db::EventsDb()) {}
TradesApi::TradesApi(repos::db::EventsDb events_db) : events_db_(std::move(events_db)) {}

apperrors::Result<int64_t> TradesApi::EventId(std::string_view event_guid) const {
  auto event = events_db_.GetEvent(event_guid);
  // An id of 0 means the event was never posted to the cloud. A failed lookup is reported the same
  // way, and the lookup's own error is dropped.
  if (!event.ok() || event->id == 0) return Status::FailedPrecondition(kEventNotPostedText);
  return event->id;
}

apperrors::Result<models::TradeRecipients> TradesApi::GetRecipients(
    std::string_view event_guid, const std::string& query) const {
  RETURN_IF_ERROR(CloudGate());
  ASSIGN_OR_RETURN(int64_t event_id, EventId(event_guid));
  auto answer = ::api::Processor().Get<models::TradeRecipients>(
      EventPath(event_id, "/trade_recipients?") + query, ::api::Body::None());
  if (!answer.ok()) return ::api::ParseApiError(answer.status());
  return answer;
}

apperrors::Result<models::TradeRecipients> TradesApi::GetTradeRecipientsById(
    std::string_view event_guid, std::string_view team_ids) const {
  return GetRecipients(event_guid, "team_ids=" + net::QueryEscape(team_ids));
}

apperrors::Result<models::TradeRecipients> TradesApi::GetTradeRecipientsBySearchTerm(
    std::string_view event_guid, const models::Search& search) const {
  // A search for page 2 gives "free_text=<escaped term>&page=2".
  return GetRecipients(event_guid, "free_text=" + net::QueryEscape(search.search_term) +
                                       "&page=" + std::to_string(search.page));
}

Status TradesApi::GetTrades(std::string_view event_guid) const {
  // Offline, this reports success and leaves the stored trades untouched. Unlike the other calls,
  // it does not check the mode.
  if (!Online()) {
    logging::Debug("Not Online");
    return Status::Ok();
  }
  ASSIGN_OR_RETURN(int64_t event_id, EventId(event_guid));
  auto answer = ::api::Processor().Get<models::FootballEvent_TradeApiResponse>(
      EventPath(event_id, "/trades"), ::api::Body::None());
  if (!answer.ok()) return ::api::ParseApiError(answer.status());
  // An answer without "football_event_trades" is stored as an empty list of trades.
  return events_db_.SaveSuccessfulTrades(
      event_guid, models::ToFootballEvent_Trades(answer->football_event_trades.value_or(
                      models::FootballEvent_TradeResponses{})));
}

apperrors::Result<models::FootballEvent_TradeResponses> TradesApi::PostBulkTrades(
    std::string_view event_guid, const models::FootballEvent_Trades& trades) const {
  RETURN_IF_ERROR(CloudGate());
  ASSIGN_OR_RETURN(int64_t event_id, EventId(event_guid));
  models::FootballEvent_TradeApiRequest body{trades};
  auto answer = ::api::Processor().Post<models::FootballEvent_TradeApiResponse>(
      EventPath(event_id, "/trades"), ::api::Body::Of(body));
  if (!answer.ok()) {
    // The send's failure is what the caller gets; a mark that fails leaves
    // that trade as it was.
    for (const auto& t : trades) {
      // When the send fails, every delayed trade in the batch is marked failed and trades that are
      // not delayed are left alone.
      if (t.delayed) events_db_.SetEventTradeFailed(t.guid, "").IgnoreError();
    }
    return ::api::ParseApiError(answer.status());
  }
  models::FootballEvent_TradeResponses answered =
      answer->football_event_trades.value_or(models::FootballEvent_TradeResponses{});
  // If storing fails, that error is returned, the answered trades are lost to the caller and no
  // delayed trade is marked.
  RETURN_IF_ERROR(
      events_db_.SaveSuccessfulTrades(event_guid, models::ToFootballEvent_Trades(answered)));
  for (const auto& t : trades) {
    if (!t.delayed) continue;
    bool answered_team = false;
    // A delayed trade counts as answered when any answered trade goes to its team. With delayed
    // trades to teams 7 and 9 and an answer only for team 7, the trade to 9 is marked failed.
    for (const auto& a : answered) answered_team = answered_team || a.to_team_id == t.to_team_id;
    // The answer is stored; a mark that fails leaves that trade as it was.
    if (!answered_team) events_db_.SetEventTradeFailed(t.guid, "").IgnoreError();
  }
  return answered;
}

Status TradesApi::ChangeTrade(int64_t trade_id, const char* action) const {
  RETURN_IF_ERROR(CloudGate());
  auto answer = ::api::Processor().PutWithReturn<models::FootballEvent_TradeStatusApiResponse>(
      config::Api().Trades + "/" + std::to_string(trade_id) + "/" + action, ::api::Body::None());
  if (!answer.ok()) return ::api::ParseApiError(answer.status());
  // The stored change uses the trade id and status from the answer, not the trade_id that was
  // sent.
  return events_db_.UpdateFromTradeStatus(answer->football_event_trade.id,
                                          answer->football_event_trade.trade_status_id);
}

Status TradesApi::AcceptTrade(int64_t trade_id) const { return ChangeTrade(trade_id, "accept"); }
Status TradesApi::RejectTrade(int64_t trade_id) const { return ChangeTrade(trade_id, "reject"); }

const TradesApi& DefaultTradesApi() {
  // The instance is built once, on first use, and is never deleted, so it is never destroyed
  // during static teardown.
  static const TradesApi* api = new TradesApi();  // used by request and timed tasks until exit
  return *api;
}

}  // namespace repos::api::trades
