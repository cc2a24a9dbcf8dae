// TradesApi: the remote repository of trades, which exist only on the
// cloud service: the teams that can receive a trade of an event, an
// event's trades, a bulk post of trades, and accepting or rejecting a
// received trade. Answers are stored on the events through the events
// repository. Every operation but GetTrades needs the service online and
// in "cloud" mode (else kNotCloudOrOfflineText); GetTrades only online.
// Safe for concurrent use: no state of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "apperrors/status.h"
#include "models/events.h"
#include "repos/db/events_db.h"

namespace repos::api::trades {

inline constexpr char kNotCloudOrOfflineText[] = "Not in cloud mode or not online";
inline constexpr char kEventNotPostedText[] = "Event not posted yet";

// What callers need of the remote trades; TradesApi is the real one, a
// test may hand in another (repos/api/trades/testing/fail_on_nth_call.h).
class TradesRepository {
 public:
  virtual ~TradesRepository() = default;

  // Every operation naming an event sends nothing and fails with
  // kEventNotPostedText when the event is not stored, cannot be read or
  // has no cloud id.

  // Recipients by team ids ("12,15", sent percent-encoded as one query
  // value) or by a free-text search a page at a time (its limit not sent).
  virtual apperrors::Result<models::TradeRecipients> GetTradeRecipientsById(
      std::string_view event_guid, std::string_view team_ids) const = 0;
  virtual apperrors::Result<models::TradeRecipients> GetTradeRecipientsBySearchTerm(
      std::string_view event_guid, const models::Search& search) const = 0;
  // Fetches the event's trades and stores them on the event. Offline: no
  // error, nothing changes.
  virtual apperrors::Status GetTrades(std::string_view event_guid) const = 0;
  // Posts the trades in one request and stores the answered ones on the
  // event. A delayed trade is marked failed (empty reason) when the post
  // fails, or when no answered trade goes to its team.
  virtual apperrors::Result<models::FootballEvent_TradeResponses> PostBulkTrades(
      std::string_view event_guid, const models::FootballEvent_Trades& trades) const = 0;
  // Accepts or rejects the trade with that cloud id and stores the answered
  // status on the event received through it (none: the store's "not
  // found", after the cloud service has already answered).
  virtual apperrors::Status AcceptTrade(int64_t trade_id) const = 0;
  virtual apperrors::Status RejectTrade(int64_t trade_id) const = 0;
};

class TradesApi final : public TradesRepository {
 public:
  TradesApi();  // the process's events repository
  explicit TradesApi(repos::db::EventsDb events_db);

  apperrors::Result<models::TradeRecipients> GetTradeRecipientsById(
      std::string_view event_guid, std::string_view team_ids) const override;
  apperrors::Result<models::TradeRecipients> GetTradeRecipientsBySearchTerm(
      std::string_view event_guid, const models::Search& search) const override;
  apperrors::Status GetTrades(std::string_view event_guid) const override;
  apperrors::Result<models::FootballEvent_TradeResponses> PostBulkTrades(
      std::string_view event_guid, const models::FootballEvent_Trades& trades) const override;
  apperrors::Status AcceptTrade(int64_t trade_id) const override;
  apperrors::Status RejectTrade(int64_t trade_id) const override;

 private:
  apperrors::Result<int64_t> EventId(std::string_view event_guid) const;
  apperrors::Result<models::TradeRecipients> GetRecipients(std::string_view event_guid,
                                                           const std::string& query) const;
  apperrors::Status ChangeTrade(int64_t trade_id, const char* action) const;

  repos::db::EventsDb events_db_;
};

// The process's TradesApi, over the process's events repository; it lives
// as long as the process.
const TradesApi& DefaultTradesApi();

}  // namespace repos::api::trades
