/*
 * Carries out the trade use cases: each call first requires cloud mode and an online service, then
 * goes to the cloud trades repository, the local events store, or both. Recipient lookups, accept
 * and reject go straight to the cloud. Listing asks the cloud and then answers from the store.
 * Bulk posting splits the form by each entry's delayed flag, stores the delayed ones, cancels
 * stored trades with the immediate GUIDs, and posts the immediate ones in one request. New trades
 * are stamped by the injected clock.
 */
#include "contexts/trades/trades.h"

#include <utility>

#include "current_user/client_settings.h"
#include "repos/api/online_status.h"

namespace contexts::trades {
namespace {

using apperrors::Status;

// The online check runs only in cloud mode, because && stops at the first false test.
Status CloudAndOnline() {
  if (current_user::ClientSettingsService().GetMode() == current_user::ApplicationMode::kCloud &&
      repos::api::OnlineStatus().IsOnline()) {
    return Status::Ok();
  }
  return Status::FailedPrecondition(repos::api::trades::kNotCloudOrOfflineText);
}

}  // namespace

models::FootballEvent_Trades mapPostTradeToFootballEvent_Trade(const TradesForm& form,
                                                               const models::Time& now) {
  models::FootballEvent_Trades trades;
  // A form without the list gives an empty result, not an error.
  if (!form.football_event_trades) return trades;
  for (const TradeForm& entry : *form.football_event_trades) {
    models::FootballEvent_Trade t;
    t.guid = entry.guid;
    t.to_team_id = entry.to_team_id;
    t.delayed = entry.delayed;
    // All three times take the same `now`, so one request stamps every trade alike.
    t.created_at = now;
    t.updated_at = now;
    t.requested_at = now;
    trades.push_back(std::move(t));
  }
  return trades;
}

Trades::Trades(const repos::api::trades::TradesRepository& trades_api,
               const repos::db::EventsRepository& events, std::function<models::Time()> now)
    : trades_api_(trades_api), events_(events), now_(std::move(now)) {}

apperrors::Result<models::TradeRecipients> Trades::GetTradeRecipientsById(
    std::string_view event_guid, std::string_view team_ids) const {
  RETURN_IF_ERROR(CloudAndOnline());
  return trades_api_.GetTradeRecipientsById(event_guid, team_ids);
}

apperrors::Result<models::TradeRecipients> Trades::GetTradeRecipientsBySearchTerm(
    std::string_view event_guid, std::string_view search_term, int64_t page, int64_t limit) const {
  RETURN_IF_ERROR(CloudAndOnline());
  return trades_api_.GetTradeRecipientsBySearchTerm(
      event_guid, models::Search{std::string(search_term), page, limit});
}

apperrors::Result<models::FootballEvent_Trades> Trades::GetTrades(
    std::string_view event_guid) const {
  RETURN_IF_ERROR(CloudAndOnline());
  // An event the cloud does not know yet still lists its stored trades.
  trades_api_.GetTrades(event_guid).IgnoreError();
  ASSIGN_OR_RETURN(models::FootballEvent event, events_.GetEvent(event_guid));
  // The answer comes from the store whatever the call above returned; a stored event without
  // trades gives an empty list.
  return std::move(event.trades).value_or(models::FootballEvent_Trades{});
}

apperrors::Result<std::optional<models::FootballEvent_TradeResponses>> Trades::PostBulkTrades(
    std::string_view event_guid, const TradesForm& form) const {
  RETURN_IF_ERROR(CloudAndOnline());
  models::FootballEvent_Trades delayed;
  models::FootballEvent_Trades now;
  // Example: entries d3 (delayed) and n2 (immediate) give delayed {d3} and now {n2}, each in form
  // order.
  for (auto& t : mapPostTradeToFootballEvent_Trade(form, now_())) {
    (t.delayed ? delayed : now).push_back(std::move(t));
  }
  // A store failure here returns before any stored trade is marked or any request goes out.
  if (!delayed.empty()) RETURN_IF_ERROR(events_.SaveIncomingDelayedTrades(event_guid, delayed));
  // The empty optional means no request was made, which is not the same as an empty answer.
  if (now.empty()) return std::optional<models::FootballEvent_TradeResponses>();
  for (const auto& t : now) {
    // A trade asked for again replaces the earlier one; a mark that fails
    // leaves that one as it was, and the new one still goes out.
    events_.SetEventTradeFailed(t.guid, kNewTradeRequestedText).IgnoreError();
  }
  ASSIGN_OR_RETURN(models::FootballEvent_TradeResponses answered,
                   trades_api_.PostBulkTrades(event_guid, now));
  return std::optional<models::FootballEvent_TradeResponses>(std::move(answered));
}

Status Trades::AcceptTrade(int64_t trade_id) const {
  RETURN_IF_ERROR(CloudAndOnline());
  return trades_api_.AcceptTrade(trade_id);
}

Status Trades::RejectTrade(int64_t trade_id) const {
  RETURN_IF_ERROR(CloudAndOnline());
  return trades_api_.RejectTrade(trade_id);
}

}  // namespace contexts::trades
