#include "contexts/offline/create_play/create_play.h"

#include <utility>

#include "apperrors/store_errors.h"
#include "contexts/offline/common/scope.h"
#include "contexts/play_media_lock.h"
#include "contexts/record_key.h"

namespace contexts::offline::create_play {

using apperrors::Status;

std::string PlayGuidTakenText(std::string_view guid) {
  return "A play with the guid " + std::string(guid) + " has already been taken";
}

models::Play CreatePlayForm::ToPlay() const {
  models::Play p;
  p.guid = guid;
  p.play_number = play_number;
  p.penalty = penalty;
  p.down_id = down_id;
  p.distance_id = distance_id;
  p.squad_id = squad_id;
  p.play_type_id = play_type_id;
  p.angle_id = angle_id;
  p.title = title;
  p.favorite = favorite;
  p.favorite2 = favorite2;
  p.favorite3 = favorite3;
  p.favorite4 = favorite4;
  p.blitz = blitz;
  p.series = series;
  p.milliseconds_ago = milliseconds_ago;
  p.football_event_guid = football_event_guid;
  p.football_event_id = football_event_id;
  p.quarter = quarter;
  p.gain_loss = gain_loss;
  p.yardline = yardline;
  p.distance_to_go = distance_to_go;
  p.player_number = player_number;
  p.play_hash_id = play_hash_id;
  p.offensive_strength_id = offensive_strength_id;
  p.defensive_strength_id = defensive_strength_id;
  p.play_direction_id = play_direction_id;
  p.play_name = play_name;
  p.formation = formation;
  p.personnel = personnel;
  p.favorites = favorites;
  p.visitor_favorites = visitor_favorites;
  p.client_created_at = client_created_at;
  return p;
}

CreatePlayContext::CreatePlayContext(CreatePlayForm form, int64_t team_id,
                                     const repos::db::PlaysDb& plays,
                                     const repos::db::EventsDb& events)
    : form_(std::move(form)), team_id_(team_id), plays_(plays), events_(events) {}

apperrors::Result<models::Play> CreatePlayContext::Go() const {
  // The taken test and the save as one step: a save that finds the play
  // stored would merge into it instead of failing on the unique index.
  const PlayMediaLock hold(form_.guid);
  ASSIGN_OR_RETURN(const models::Play stored, plays_.GetPlay(form_.guid));
  if (!stored.guid.empty()) return Status::InvalidArgument(PlayGuidTakenText(form_.guid));
  RETURN_IF_ERROR(CheckGuid(form_.guid, kGuidRequiredText));
  // The event's GUID comes from the request's path and is stored with the
  // play even when no such event is stored: it is a key as well.
  RETURN_IF_ERROR(CheckGuid(form_.football_event_guid, kEventGuidRequiredText));
  // The play takes its event's team: another team's event is not this
  // request's to add to.
  ASSIGN_OR_RETURN(const models::FootballEvent event, events_.GetEvent(form_.football_event_guid));
  if (!event.guid.empty() && !common::RecordOfTeam(event.team_id, team_id_)) {
    return Status::InvalidArgument(std::string(kEventGuidRequiredText));
  }

  models::Play play = form_.ToPlay();
  if (Status saved = plays_.SavePlay(play); !saved.ok()) {
    if (apperrors::IsDuplicate(saved))
      return Status::InvalidArgument(PlayGuidTakenText(form_.guid));
    return saved;
  }
  // Saved already; the stamp only moves its revision on.
  plays_.StampPlay(play.guid).IgnoreError();
  return plays_.GetPlay(play.guid);
}

}  // namespace contexts::offline::create_play
