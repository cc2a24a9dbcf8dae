// The trade use cases of the desktop client: the teams an event can be
// traded to (by team ids or a search text), an event's trades, requesting
// trades (posted at once, or stored on the event to be posted once its
// plays have reached the cloud), and accepting or rejecting a received
// trade. Trades exist only on the cloud service, so every operation first
// requires "cloud" mode and the service online.
// Safe for concurrent use: keeps no state; the repositories outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperrors/status.h"
#include "models/events.h"
#include "models/fields.h"
#include "models/time.h"
#include "repos/api/trades/trades_api.h"
#include "repos/db/events_db.h"

namespace contexts::trades {

inline constexpr char kNewTradeRequestedText[] =
    "The trade was canceled because a new trade was requested.";

// One trade the desktop client asks for; its GUID is made by the client.
struct TradeForm {
  std::string guid;
  int64_t to_team_id = 0;
  bool delayed = false;

  LV_VISIT_FIELDS(TradeForm, s, v) {
    v(models::FieldInfo{"Guid", "guid", "guid"}, s.guid);
    v(models::FieldInfo{"ToTeamId", "to_team_id", "to_team_id"}, s.to_team_id);
    v(models::FieldInfo{"Delayed", "delayed", "delayed"}, s.delayed);
  }
  friend bool operator==(const TradeForm&, const TradeForm&) = default;
};

// {"football_event_trades": [TradeForm, ...]}
struct TradesForm {
  std::optional<std::vector<TradeForm>> football_event_trades;

  LV_VISIT_FIELDS(TradesForm, s, v) {
    v(models::FieldInfo{"FootballEventTrades", "football_event_trades", "football_event_trades"},
      s.football_event_trades);
  }
};

// One new trade per form entry, in order: the entry's guid, team and
// delayed flag, id 0, status 0, no failed reason, and `now` as its
// creation, change and request time.
models::FootballEvent_Trades mapPostTradeToFootballEvent_Trade(const TradesForm& form,
                                                               const models::Time& now);

class Trades {
 public:
  // `now` gives the time new trades are stamped with (a test seam).
  explicit Trades(
      const repos::api::trades::TradesRepository& trades_api =
          repos::api::trades::DefaultTradesApi(),
      const repos::db::EventsRepository& events = repos::db::DefaultEventsDb(),
      std::function<models::Time()> now = [] { return models::Time::Now(); });

  // Every operation fails with kNotCloudOrOfflineText, doing nothing else,
  // outside "cloud" mode or while offline.

  // The cloud's record or error ("Event not posted yet" for an event
  // without cloud id); the ids text is passed on unchanged.
  apperrors::Result<models::TradeRecipients> GetTradeRecipientsById(
      std::string_view event_guid, std::string_view team_ids) const;
  // The limit is not sent to the cloud.
  apperrors::Result<models::TradeRecipients> GetTradeRecipientsBySearchTerm(
      std::string_view event_guid, std::string_view search_term, int64_t page, int64_t limit) const;
  // Refreshes the event's trades from the cloud (a failure there is
  // ignored: the stored ones are listed), then the stored event's trades
  // (empty for an event that is not stored); the store's read error.
  apperrors::Result<models::FootballEvent_Trades> GetTrades(std::string_view event_guid) const;
  // Each entry goes by its own delayed flag: the delayed ones are stored on
  // the event as waiting (a store failure is returned and nothing is
  // posted); the others cancel stored trades of the same GUIDs ("a new
  // trade was requested") and are posted in one request. The cloud's
  // answered trades, or none when nothing was posted (an empty form, only
  // delayed entries).
  apperrors::Result<std::optional<models::FootballEvent_TradeResponses>> PostBulkTrades(
      std::string_view event_guid, const TradesForm& form) const;
  apperrors::Status AcceptTrade(int64_t trade_id) const;
  apperrors::Status RejectTrade(int64_t trade_id) const;

 private:
  const repos::api::trades::TradesRepository& trades_api_;
  const repos::db::EventsRepository& events_;
  std::function<models::Time()> now_;
};

}  // namespace contexts::trades
