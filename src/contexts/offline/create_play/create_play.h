// The LAN host's intake of a play that a LAN client recorded: stored under
// the client's GUID in the event of the request's path, with the client's
// own recording time, and queued for nothing (a host keeps what it
// receives).
// Safe for concurrent use: creates of one GUID are serialised in the process
// (PlayMediaLock) and told apart by the store's unique GUID index across
// processes; all but the first are refused as taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "models/fields.h"
#include "models/plays.h"
#include "models/time.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"

namespace contexts::offline::create_play {

inline constexpr std::string_view kGuidRequiredText = "A play guid must be provided.";
inline constexpr std::string_view kEventGuidRequiredText =
    "A play must have a valid football event guid.";

// "A play with the guid <guid> has already been taken".
std::string PlayGuidTakenText(std::string_view guid);

// The body's "football_play" object, read by JSON keys; absent or null
// optional fields stay without a value. The handler sets
// football_event_guid to the event of the request's path. No id, team,
// notes, deleted or synced field, and no images or videos.
struct CreatePlayForm {
  std::string guid;
  int64_t play_number = 0;
  bool penalty = false;
  std::optional<int64_t> down_id;
  std::optional<int64_t> distance_id;
  std::optional<int64_t> squad_id;
  std::optional<int64_t> play_type_id;
  int64_t angle_id = 0;
  std::optional<std::string> title;
  bool favorite = false;
  bool favorite2 = false;
  bool favorite3 = false;
  bool favorite4 = false;
  bool blitz = false;
  int64_t series = 0;
  int64_t milliseconds_ago = 0;
  std::string football_event_guid;
  int64_t football_event_id = 0;
  std::optional<int64_t> quarter;
  std::optional<int64_t> gain_loss;
  std::optional<int64_t> yardline;
  std::optional<int64_t> distance_to_go;
  std::optional<int64_t> player_number;
  std::optional<int64_t> play_hash_id;
  std::optional<int64_t> offensive_strength_id;
  std::optional<int64_t> defensive_strength_id;
  std::optional<int64_t> play_direction_id;
  std::optional<std::string> play_name;
  std::optional<std::string> formation;
  std::optional<std::string> personnel;
  std::string favorites;
  std::string visitor_favorites;
  models::Time client_created_at;  // RFC 3339 text

  LV_VISIT_FIELDS(CreatePlayForm, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"Guid", "guid", "guid"}, s.guid);
    v(FieldInfo{"PlayNumber", "play_number", "play_number"}, s.play_number);
    v(FieldInfo{"Penalty", "penalty", "penalty"}, s.penalty);
    v(FieldInfo{"DownId", "down_id", "down_id"}, s.down_id);
    v(FieldInfo{"DistanceId", "distance_id", "distance_id"}, s.distance_id);
    v(FieldInfo{"SquadId", "squad_id", "squad_id"}, s.squad_id);
    v(FieldInfo{"PlayTypeId", "play_type_id", "play_type_id"}, s.play_type_id);
    v(FieldInfo{"AngleId", "angle_id", "angle_id"}, s.angle_id);
    v(FieldInfo{"Title", "title", "title"}, s.title);
    v(FieldInfo{"Favorite", "favorite", "favorite"}, s.favorite);
    v(FieldInfo{"Favorite2", "favorite2", "favorite2"}, s.favorite2);
    v(FieldInfo{"Favorite3", "favorite3", "favorite3"}, s.favorite3);
    v(FieldInfo{"Favorite4", "favorite4", "favorite4"}, s.favorite4);
    v(FieldInfo{"Blitz", "blitz", "blitz"}, s.blitz);
    v(FieldInfo{"Series", "series", "series"}, s.series);
    v(FieldInfo{"MillisecondsAgo", "milliseconds_ago", "milliseconds_ago"}, s.milliseconds_ago);
    v(FieldInfo{"FootballEventGuid", "football_event_guid", "football_event_guid"},
      s.football_event_guid);
    v(FieldInfo{"FootballEventId", "football_event_id", "football_event_id"}, s.football_event_id);
    v(FieldInfo{"Quarter", "quarter", "quarter"}, s.quarter);
    v(FieldInfo{"GainLoss", "gain_loss", "gain_loss"}, s.gain_loss);
    v(FieldInfo{"Yardline", "yardline", "yardline"}, s.yardline);
    v(FieldInfo{"DistanceToGo", "distance_to_go", "distance_to_go"}, s.distance_to_go);
    v(FieldInfo{"PlayerNumber", "player_number", "player_number"}, s.player_number);
    v(FieldInfo{"PlayHashId", "play_hash_id", "play_hash_id"}, s.play_hash_id);
    v(FieldInfo{"OffensiveStrengthId", "offensive_strength_id", "offensive_strength_id"},
      s.offensive_strength_id);
    v(FieldInfo{"DefensiveStrengthId", "defensive_strength_id", "defensive_strength_id"},
      s.defensive_strength_id);
    v(FieldInfo{"PlayDirectionId", "play_direction_id", "play_direction_id"}, s.play_direction_id);
    v(FieldInfo{"PlayName", "play_name", "play_name"}, s.play_name);
    v(FieldInfo{"Formation", "formation", "formation"}, s.formation);
    v(FieldInfo{"Personnel", "personnel", "personnel"}, s.personnel);
    v(FieldInfo{"Favorites", "favorites", "favorites"}, s.favorites);
    v(FieldInfo{"VisitorFavorites", "visitor_favorites", "visitor_favorites"}, s.visitor_favorites);
    v(FieldInfo{"ClientCreatedAt", "client_created_at", "client_created_at"}, s.client_created_at);
  }

  // A new play of the form's fields (same names); team, id and notes
  // empty, no images or videos, not deleted, not synced, no temporary
  // creation time.
  models::Play ToPlay() const;
};

class CreatePlayContext {
 public:
  // `team_id`: the team the request's TeamId header authenticated. The
  // repositories outlive the context.
  CreatePlayContext(CreatePlayForm form, int64_t team_id,
                    const repos::db::PlaysDb& plays = repos::db::DefaultPlaysDb(),
                    const repos::db::EventsDb& events = repos::db::DefaultEventsDb());

  // Refuses, storing nothing, each InvalidArgument, in this order: a GUID
  // already stored (PlayGuidTakenText, before any check of the form); a
  // guid contexts::CheckGuid refuses (kGuidRequiredText when empty); an event GUID CheckGuid
  // refuses (kEventGuidRequiredText when empty), or one of another team's stored event
  // (kEventGuidRequiredText). Then saves the play (its team from its
  // event, 0 when the event is not stored; client_created_at, when the form has none, now less
  // milliseconds_ago; the current revision), a duplicate-key failure answered PlayGuidTakenText,
  // stamps it again (a failure ignored) and returns it as read back. Read and save failures are
  // returned. Nothing is queued for upload.
  apperrors::Result<models::Play> Go() const;

 private:
  const CreatePlayForm form_;
  const int64_t team_id_;
  const repos::db::PlaysDb& plays_;
  const repos::db::EventsDb& events_;
};

}  // namespace contexts::offline::create_play
