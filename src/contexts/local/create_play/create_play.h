// The desktop capture of a new play: refuses a GUID already stored, checks
// the form, stores the play (revision stamped) and hands it on for upload,
// at once inside the request with advanced capture on, else through the
// play upload queue; and the immediate upload of one stored play on the
// desktop client's request.
// No state of its own: each request makes its own context; safe for
// concurrent use (two creations of one GUID store one play, see Go).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "apperrors/status.h"
#include "contexts/local/capture/upload_queue.h"
#include "models/fields.h"
#include "models/plays.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"

namespace contexts::local::create_play {

inline constexpr char kGuidRequiredText[] = "A play guid must be provided.";
inline constexpr char kEventGuidRequiredText[] = "A play must have a valid football event guid.";

// "A play with the guid <guid> has already been taken"
std::string PlayTakenText(const std::string& guid);

// The JSON form of a new play (the object under "football_play"); an absent
// key leaves its field at the zero value.
struct CreatePlayForm {
  std::string Guid;
  int64_t PlayNumber = 0;
  bool Penalty = false;
  std::optional<int64_t> DownId;
  std::optional<int64_t> DistanceId;
  std::optional<int64_t> SquadId;
  std::optional<int64_t> PlayTypeId;
  int64_t AngleId = 0;
  std::optional<std::string> Title;
  bool Favorite = false;
  bool Favorite2 = false;
  bool Favorite3 = false;
  bool Favorite4 = false;
  bool Blitz = false;
  int64_t Series = 0;
  int64_t MillisecondsAgo = 0;
  std::string FootballEventGuid;
  int64_t FootballEventId = 0;
  std::optional<int64_t> Quarter;
  std::optional<int64_t> GainLoss;
  std::optional<int64_t> Yardline;
  std::optional<int64_t> DistanceToGo;
  std::optional<int64_t> PlayerNumber;
  std::optional<int64_t> PlayHashId;
  std::optional<int64_t> OffensiveStrengthId;
  std::optional<int64_t> DefensiveStrengthId;
  std::optional<int64_t> PlayDirectionId;
  std::optional<std::string> PlayName;
  std::optional<std::string> Formation;
  std::optional<std::string> Personnel;
  std::string Favorites;
  std::string VisitorFavorites;

  LV_VISIT_FIELDS(CreatePlayForm, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"Guid", "guid", "-"}, s.Guid);
    v(FieldInfo{"PlayNumber", "play_number", "-"}, s.PlayNumber);
    v(FieldInfo{"Penalty", "penalty", "-"}, s.Penalty);
    v(FieldInfo{"DownId", "down_id", "-"}, s.DownId);
    v(FieldInfo{"DistanceId", "distance_id", "-"}, s.DistanceId);
    v(FieldInfo{"SquadId", "squad_id", "-"}, s.SquadId);
    v(FieldInfo{"PlayTypeId", "play_type_id", "-"}, s.PlayTypeId);
    v(FieldInfo{"AngleId", "angle_id", "-"}, s.AngleId);
    v(FieldInfo{"Title", "title", "-"}, s.Title);
    v(FieldInfo{"Favorite", "favorite", "-"}, s.Favorite);
    v(FieldInfo{"Favorite2", "favorite2", "-"}, s.Favorite2);
    v(FieldInfo{"Favorite3", "favorite3", "-"}, s.Favorite3);
    v(FieldInfo{"Favorite4", "favorite4", "-"}, s.Favorite4);
    v(FieldInfo{"Blitz", "blitz", "-"}, s.Blitz);
    v(FieldInfo{"Series", "series", "-"}, s.Series);
    v(FieldInfo{"MillisecondsAgo", "milliseconds_ago", "-"}, s.MillisecondsAgo);
    v(FieldInfo{"FootballEventGuid", "football_event_guid", "-"}, s.FootballEventGuid);
    v(FieldInfo{"FootballEventId", "football_event_id", "-"}, s.FootballEventId);
    v(FieldInfo{"Quarter", "quarter", "-"}, s.Quarter);
    v(FieldInfo{"GainLoss", "gain_loss", "-"}, s.GainLoss);
    v(FieldInfo{"Yardline", "yardline", "-"}, s.Yardline);
    v(FieldInfo{"DistanceToGo", "distance_to_go", "-"}, s.DistanceToGo);
    v(FieldInfo{"PlayerNumber", "player_number", "-"}, s.PlayerNumber);
    v(FieldInfo{"PlayHashId", "play_hash_id", "-"}, s.PlayHashId);
    v(FieldInfo{"OffensiveStrengthId", "offensive_strength_id", "-"}, s.OffensiveStrengthId);
    v(FieldInfo{"DefensiveStrengthId", "defensive_strength_id", "-"}, s.DefensiveStrengthId);
    v(FieldInfo{"PlayDirectionId", "play_direction_id", "-"}, s.PlayDirectionId);
    v(FieldInfo{"PlayName", "play_name", "-"}, s.PlayName);
    v(FieldInfo{"Formation", "formation", "-"}, s.Formation);
    v(FieldInfo{"Personnel", "personnel", "-"}, s.Personnel);
    v(FieldInfo{"Favorites", "favorites", "-"}, s.Favorites);
    v(FieldInfo{"VisitorFavorites", "visitor_favorites", "-"}, s.VisitorFavorites);
  }

  // The first failing form check: the guid (contexts::CheckGuid with
  // kGuidRequiredText), then the event's guid (CheckGuid with
  // kEventGuidRequiredText); none: ok.
  apperrors::Status Validate() const;
  // A new play with the form's 32 values; every other field at its zero
  // value (no images or videos, not synced, not deleted, zero times).
  models::Play ToPlay() const;
};

// The repositories and the upload queue a capture works with; the
// process's own by default (tests hand in failing ones). They outlive the
// context. The image and video records are stored through `plays` too.
struct CaptureDeps {
  const repos::db::PlaysRepository& plays = repos::db::DefaultPlaysDb();
  const repos::db::EventsRepository& events = repos::db::DefaultEventsDb();
  UploadQueue upload = DefaultUploadQueue();
};

class CreatePlayContext {
 public:
  explicit CreatePlayContext(CreatePlayForm form, CaptureDeps deps = {})
      : form_(std::move(form)), deps_(std::move(deps)) {}

  // The play as stored and read back, or the first failure, in this order:
  // a read failure; PlayTakenText for a GUID stored already (deleted or
  // not); the form checks; an event read failure (an event that is not
  // stored is no failure: the play gets team 0); a store failure
  // (PlayTakenText when the unique GUID index refused it). Then the play is
  // stamped and handed on: with advanced capture on, in "lanserver" mode
  // not at all, online through the immediate upload, offline to the queue;
  // with it off, to the queue. A failed immediate upload queues the play
  // instead and is no failure, since the play is stored.
  apperrors::Result<models::Play> Go() const;

 private:
  CreatePlayForm form_;
  CaptureDeps deps_;
};

// The immediate upload of a stored play: online outside "lanserver" mode,
// an unsynced play goes through the event and play stages now (their
// error); a synced play, offline or in "lanserver" mode nothing happens. A
// GUID that names no stored play is models::PlayNotFoundError (online,
// outside "lanserver" mode), and nothing is sent.
apperrors::Status ProcessPlayIfUnsynced(const std::string& guid, const CaptureDeps& deps = {});

// The hand-offs of Go: "lanserver" mode nothing; online the immediate
// upload (its error); offline processPlayAsynchronous.
apperrors::Status processPlaySynchronous(const models::Play& play, const CaptureDeps& deps);
// Queues the play's GUID for upload.
void processPlayAsynchronous(const models::Play& play, const CaptureDeps& deps);

}  // namespace contexts::local::create_play
