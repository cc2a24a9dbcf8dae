// FailOnNthCall for the remote trades (see repos/db/testing/fail_on_nth_call.h
// for the plan and how tests use it).
// Safe for concurrent use.
#pragma once

#include "repos/api/trades/trades_api.h"
#include "repos/db/testing/fail_on_nth_call.h"

namespace repos::testing {

// Wraps a TradesRepository so that each of the six calls overridden here goes through the base's
// Forward, while real_ gets the same arguments unchanged. The inherited constructors take whatever
// FailingRepository takes.
template <>
class FailOnNthCall<repos::api::trades::TradesRepository> final
    : public internal::FailingRepository<repos::api::trades::TradesRepository> {
 public:
  using FailingRepository::FailingRepository;

  apperrors::Result<models::TradeRecipients> GetTradeRecipientsById(
      std::string_view event_guid, std::string_view team_ids) const override {
    // The lambda captures event_guid and team_ids by reference, so it may run only while this call
    // is still in progress.
    return Forward([&] { return real_.GetTradeRecipientsById(event_guid, team_ids); });
  }
  apperrors::Result<models::TradeRecipients> GetTradeRecipientsBySearchTerm(
      std::string_view event_guid, const models::Search& search) const override {
    return Forward([&] { return real_.GetTradeRecipientsBySearchTerm(event_guid, search); });
  }
  // Forward is given lambdas that return Status here and Result elsewhere, so it has to be generic
  // over the returned type.
  apperrors::Status GetTrades(std::string_view event_guid) const override {
    return Forward([&] { return real_.GetTrades(event_guid); });
  }
  apperrors::Result<models::FootballEvent_TradeResponses> PostBulkTrades(
      std::string_view event_guid, const models::FootballEvent_Trades& trades) const override {
    return Forward([&] { return real_.PostBulkTrades(event_guid, trades); });
  }
  apperrors::Status AcceptTrade(int64_t trade_id) const override {
    return Forward([&] { return real_.AcceptTrade(trade_id); });
  }
  apperrors::Status RejectTrade(int64_t trade_id) const override {
    return Forward([&] { return real_.RejectTrade(trade_id); });
  }
};

}  // namespace repos::testing
