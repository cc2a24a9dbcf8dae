// Records of a team's football events and of the trades of events between
// teams, with the request and answer wrappers and the conversions from
// answer records to stored records. The JSON and database forms follow from
// the field lists (fields.h, json_form.h, bson_form.h).
// Records are plain values: not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/fields.h"
#include "models/time.h"

namespace models {

// A trade's status number. The service itself sets only kTradeStatusFailed;
// a trade with id 0, delayed and status 0 still waits to be posted; every
// other value is the cloud service's and kept as received.
using TradeStatus = int64_t;
inline constexpr TradeStatus kTradeStatusFailed = 5;

namespace internal {
// The nine fields shared by FootballEvent_Trade and its answer form.
template <class Self, class V>
void ListTradeFields(Self& s, V& v) {
  v(FieldInfo{"Guid", "guid", "guid"}, s.guid);
  v(FieldInfo{"Id", "id", "id"}, s.id);
  v(FieldInfo{"ToTeamId", "to_team_id", "to_team_id"}, s.to_team_id);
  v(FieldInfo{"TradeStatusId", "trade_status_id", "trade_status_id"}, s.trade_status_id);
  v(FieldInfo{"FailedReason", "failed_reason", "failed_reason"}, s.failed_reason);
  v(FieldInfo{"CreatedAt", "created_at", "created_at"}, s.created_at);
  v(FieldInfo{"UpdatedAt", "updated_at", "updated_at"}, s.updated_at);
  v(FieldInfo{"Delayed", "delayed", "delayed"}, s.delayed);
  v(FieldInfo{"RequestedAt", "requested_at", "requested_at"}, s.requested_at);
}
}  // namespace internal

// One trade of an event to another team, embedded in the event.
struct FootballEvent_Trade {
  std::string guid;
  int64_t id = 0;  // 0 until the trade has been posted
  int64_t to_team_id = 0;
  TradeStatus trade_status_id = 0;
  std::string failed_reason;
  Time created_at;
  Time updated_at;
  bool delayed = false;  // waits to be posted later
  Time requested_at;

  LV_VISIT_FIELDS(FootballEvent_Trade, s, v) { internal::ListTradeFields(s, v); }
  friend bool operator==(const FootballEvent_Trade&, const FootballEvent_Trade&) = default;
};
using FootballEvent_Trades = std::vector<FootballEvent_Trade>;

// A trade as the cloud service returns it (and the type of from_trade).
struct FootballEvent_TradeResponse {
  std::string guid;
  int64_t id = 0;
  int64_t to_team_id = 0;
  TradeStatus trade_status_id = 0;
  std::string failed_reason;
  Time created_at;
  Time updated_at;
  bool delayed = false;
  Time requested_at;

  LV_VISIT_FIELDS(FootballEvent_TradeResponse, s, v) { internal::ListTradeFields(s, v); }
  friend bool operator==(const FootballEvent_TradeResponse&,
                         const FootballEvent_TradeResponse&) = default;
};
using FootballEvent_TradeResponses = std::vector<FootballEvent_TradeResponse>;

// A game or practice of a team; stored in `football_events` with its trades.
struct FootballEvent {
  int64_t id = 0;  // the cloud service's id; 0 until stored there
  std::string name;
  std::string guid;
  bool deleted = false;
  int64_t team_id = 0;
  int64_t event_type_id = 0;  // 1 a game, 2 a practice
  double revision = 0;
  Time date;
  Time created_at;
  Time updated_at;
  bool hosted = false;
  bool synced = false;
  std::optional<std::vector<FootballEvent_Trade>> trades;  // never filled: null
  std::optional<FootballEvent_TradeResponse> from_trade;
  bool headless = false;
  std::string home_pin;
  std::string visitor_pin;

  LV_VISIT_FIELDS(FootballEvent, s, v) {
    v(FieldInfo{"ID", "id", "id"}, s.id);
    v(FieldInfo{"Name", "name", "name"}, s.name);
    v(FieldInfo{"GUID", "guid", "guid"}, s.guid);
    v(FieldInfo{"Deleted", "deleted", "deleted"}, s.deleted);
    v(FieldInfo{"TeamID", "team_id", "team_id"}, s.team_id);
    v(FieldInfo{"EventTypeID", "event_type_id", "event_type_id"}, s.event_type_id);
    v(FieldInfo{"Revision", "revision", "revision"}, s.revision);
    v(FieldInfo{"Date", "date", "date"}, s.date);
    v(FieldInfo{"CreatedAt", "created_at", "created_at"}, s.created_at);
    v(FieldInfo{"UpdatedAt", "updated_at", "updated_at"}, s.updated_at);
    v(FieldInfo{"Hosted", "hosted", "hosted"}, s.hosted);
    v(FieldInfo{"Synced", "synced", "synced"}, s.synced);
    v(FieldInfo{"Trades", "trades", "trades"}, s.trades);
    v(FieldInfo{"FromTrade", "from_trade", "from_trade"}, s.from_trade);
    v(FieldInfo{"Headless", "headless", "headless"}, s.headless);
    v(FieldInfo{"HomePin", "home_pin", "home_pin"}, s.home_pin);
    v(FieldInfo{"VisitorPin", "visitor_pin", "visitor_pin"}, s.visitor_pin);
  }
  friend bool operator==(const FootballEvent&, const FootballEvent&) = default;
};
using FootballEvents = std::vector<FootballEvent>;

// The event's partial-update form: absent fields are left out of both
// forms, except from_trade (null) and headless (always written).
struct FootballEventPatch {
  std::optional<int64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> guid;
  std::optional<bool> deleted;
  std::optional<int64_t> team_id;
  std::optional<int64_t> event_type_id;
  std::optional<double> revision;
  std::optional<Time> date;
  std::optional<Time> created_at;
  std::optional<Time> updated_at;
  std::optional<bool> hosted;
  std::optional<bool> synced;
  std::optional<FootballEvent_TradeResponse> from_trade;
  bool headless = false;
  std::optional<std::string> home_pin;
  std::optional<std::string> visitor_pin;

  LV_VISIT_FIELDS(FootballEventPatch, s, v) {
    constexpr unsigned kLeftOut = kOmitEmpty | kDbOmitEmpty;
    v(FieldInfo{"ID", "id", "id", "", kLeftOut}, s.id);
    v(FieldInfo{"Name", "name", "name", "", kLeftOut}, s.name);
    v(FieldInfo{"GUID", "guid", "guid", "", kLeftOut}, s.guid);
    v(FieldInfo{"Deleted", "deleted", "deleted", "", kLeftOut}, s.deleted);
    v(FieldInfo{"TeamID", "team_id", "team_id", "", kLeftOut}, s.team_id);
    v(FieldInfo{"EventTypeID", "event_type_id", "event_type_id", "", kLeftOut}, s.event_type_id);
    v(FieldInfo{"Revision", "revision", "revision", "", kLeftOut}, s.revision);
    v(FieldInfo{"Date", "date", "date", "", kLeftOut}, s.date);
    v(FieldInfo{"CreatedAt", "created_at", "created_at", "", kLeftOut}, s.created_at);
    v(FieldInfo{"UpdatedAt", "updated_at", "updated_at", "", kLeftOut}, s.updated_at);
    v(FieldInfo{"Hosted", "hosted", "hosted", "", kLeftOut}, s.hosted);
    v(FieldInfo{"Synced", "synced", "synced", "", kLeftOut}, s.synced);
    v(FieldInfo{"FromTrade", "from_trade", "from_trade"}, s.from_trade);
    v(FieldInfo{"Headless", "headless", "headless"}, s.headless);
    v(FieldInfo{"HomePin", "home_pin", "home_pin", "", kLeftOut}, s.home_pin);
    v(FieldInfo{"VisitorPin", "visitor_pin", "visitor_pin", "", kLeftOut}, s.visitor_pin);
  }
  friend bool operator==(const FootballEventPatch&, const FootballEventPatch&) = default;
};

// An event as the event list answers carry it (never stored): no trades,
// from_trade always present.
struct FootballEventResponse {
  int64_t id = 0;
  std::string name;
  std::string guid;
  bool deleted = false;
  int64_t team_id = 0;
  int64_t event_type_id = 0;
  double revision = 0;
  Time date;
  Time created_at;
  Time updated_at;
  bool hosted = false;
  bool synced = false;
  FootballEvent_TradeResponse from_trade;
  bool headless = false;
  std::string home_pin;
  std::string visitor_pin;

  LV_VISIT_FIELDS(FootballEventResponse, s, v) {
    v(FieldInfo{"ID", "id", "id"}, s.id);
    v(FieldInfo{"Name", "name", "name"}, s.name);
    v(FieldInfo{"GUID", "guid", "guid"}, s.guid);
    v(FieldInfo{"Deleted", "deleted", "deleted"}, s.deleted);
    v(FieldInfo{"TeamID", "team_id", "team_id"}, s.team_id);
    v(FieldInfo{"EventTypeID", "event_type_id", "event_type_id"}, s.event_type_id);
    v(FieldInfo{"Revision", "revision", "revision"}, s.revision);
    v(FieldInfo{"Date", "date", "date"}, s.date);
    v(FieldInfo{"CreatedAt", "created_at", "created_at"}, s.created_at);
    v(FieldInfo{"UpdatedAt", "updated_at", "updated_at"}, s.updated_at);
    v(FieldInfo{"Hosted", "hosted", "hosted"}, s.hosted);
    v(FieldInfo{"Synced", "synced", "synced"}, s.synced);
    v(FieldInfo{"FromTrade", "from_trade", "from_trade"}, s.from_trade);
    v(FieldInfo{"Headless", "headless", "headless"}, s.headless);
    v(FieldInfo{"HomePin", "home_pin", "home_pin"}, s.home_pin);
    v(FieldInfo{"VisitorPin", "visitor_pin", "visitor_pin"}, s.visitor_pin);
  }
  friend bool operator==(const FootballEventResponse&, const FootballEventResponse&) = default;
};

// Trade recipients and their search (never stored).
struct TradeTeam {
  int64_t id = 0;
  std::string organization;
  std::string city;
  std::string state;

  LV_VISIT_FIELDS(TradeTeam, s, v) {
    v(FieldInfo{"Id", "id", "id"}, s.id);
    v(FieldInfo{"Organization", "organization", "organization"}, s.organization);
    v(FieldInfo{"City", "city", "city"}, s.city);
    v(FieldInfo{"State", "state", "state"}, s.state);
  }
  friend bool operator==(const TradeTeam&, const TradeTeam&) = default;
};

struct Meta {
  int64_t page = 0;
  int64_t limit = 0;

  LV_VISIT_FIELDS(Meta, s, v) {
    v(FieldInfo{"Page", "page", "page"}, s.page);
    v(FieldInfo{"Limit", "limit", "limit"}, s.limit);
  }
  friend bool operator==(const Meta&, const Meta&) = default;
};

// The cloud service's answer page of teams that can receive a trade.
struct TradeRecipients {
  std::optional<std::vector<TradeTeam>> teams;
  models::Meta meta;

  LV_VISIT_FIELDS(TradeRecipients, s, v) {
    v(FieldInfo{"Teams", "teams", "teams"}, s.teams);
    v(FieldInfo{"Meta", "meta", "meta"}, s.meta);
  }
  friend bool operator==(const TradeRecipients&, const TradeRecipients&) = default;
};

// A recipient search as the desktop client asks it.
struct Search {
  std::string search_term;
  int64_t page = 0;
  int64_t limit = 0;

  LV_VISIT_FIELDS(Search, s, v) {
    v(FieldInfo{"SearchTerm", "search_term", "searchterm"}, s.search_term);
    v(FieldInfo{"Page", "page", "page"}, s.page);
    v(FieldInfo{"Limit", "limit", "limit"}, s.limit);
  }
  friend bool operator==(const Search&, const Search&) = default;
};

// Wrapper records: one JSON object with one key.
struct FootballEventApiRequest {
  FootballEvent football_event;
  LV_VISIT_FIELDS(FootballEventApiRequest, s, v) {
    v(FieldInfo{"FootballEvent", "football_event", "footballevent"}, s.football_event);
  }
};

struct FootballEventApiResponse {
  FootballEvent football_event;
  LV_VISIT_FIELDS(FootballEventApiResponse, s, v) {
    v(FieldInfo{"FootballEvent", "football_event", "footballevent"}, s.football_event);
  }
};

struct FootballEventApiPatchRequest {
  FootballEventPatch football_event;
  LV_VISIT_FIELDS(FootballEventApiPatchRequest, s, v) {
    v(FieldInfo{"FootballEvent", "football_event", "footballevent"}, s.football_event);
  }
};

struct FootballEventApiPatchResponse {
  FootballEventPatch football_event;
  LV_VISIT_FIELDS(FootballEventApiPatchResponse, s, v) {
    v(FieldInfo{"FootballEvent", "football_event", "footballevent"}, s.football_event);
  }
};

struct FootballEventsResponse {
  std::optional<std::vector<FootballEventResponse>> football_events;
  LV_VISIT_FIELDS(FootballEventsResponse, s, v) {
    v(FieldInfo{"FootballEvents", "football_events", "footballevents"}, s.football_events);
  }
};

struct FootballEvent_TradeApiRequest {
  std::optional<std::vector<FootballEvent_Trade>> football_event_trades;
  LV_VISIT_FIELDS(FootballEvent_TradeApiRequest, s, v) {
    v(FieldInfo{"FootballEventTrades", "football_event_trades", "footballeventtrades"},
      s.football_event_trades);
  }
};

struct FootballEvent_TradeApiResponse {
  std::optional<std::vector<FootballEvent_TradeResponse>> football_event_trades;
  LV_VISIT_FIELDS(FootballEvent_TradeApiResponse, s, v) {
    v(FieldInfo{"FootballEventTrades", "football_event_trades", "footballeventtrades"},
      s.football_event_trades);
  }
};

struct FootballEvent_TradeStatusApiResponse {
  FootballEvent_TradeResponse football_event_trade;
  LV_VISIT_FIELDS(FootballEvent_TradeStatusApiResponse, s, v) {
    v(FieldInfo{"FootballEventTrade", "football_event_trade", "footballeventtrade"},
      s.football_event_trade);
  }
};

// One stored event per answered event, in order, without trades; the
// answer's from_trade is kept unless its id and status are both 0 (then
// the event has none). An answer without events gives an empty list.
FootballEvents ToFootballEvents(const FootballEventsResponse& response);

// One stored trade per answered trade, in order, all fields copied.
FootballEvent_Trades ToFootballEvent_Trades(const FootballEvent_TradeResponses& responses);

}  // namespace models
