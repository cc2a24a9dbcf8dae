/*
 * Stores a new play from its form and hands it on for upload. Go rejects a GUID that is already
 * stored before it checks the form. It then checks that the event can be read, builds the play and
 * stores it, and stamps its revision. It hands the play on by the advanced-capture setting.
 * processPlaySynchronous chooses among nothing ("lanserver" mode), the immediate upload (online)
 * and the queue (offline), and processPlayAsynchronous queues the play. ProcessPlayIfUnsynced
 * reads a stored play again and sends it only while it is unsynced.
 */
#include "contexts/local/create_play/create_play.h"

#include <chrono>
#include <utility>

#include "apperrors/store_errors.h"
#include "contexts/record_key.h"
#include "current_user/client_settings.h"
#include "logging/log.h"
#include "repos/api/online_status.h"

namespace contexts::local::create_play {
namespace {

// Each call reads the setting or the status again, so a change of mode or connectivity applies
// from the next call on.
bool InLanServerMode() { return current_user::ClientSettingsService().IsLanServerMode(); }
bool Online() { return repos::api::OnlineStatus().IsOnline(); }

}  // namespace

std::string PlayTakenText(const std::string& guid) {
  return "A play with the guid " + guid + " has already been taken";
}

apperrors::Status CreatePlayForm::Validate() const {
  RETURN_IF_ERROR(CheckGuid(Guid, kGuidRequiredText));
  // The event's GUID comes from the request's path and is stored with the
  // play even when no such event is stored: it is a key as well.
  RETURN_IF_ERROR(CheckGuid(FootballEventGuid, kEventGuidRequiredText));
  return apperrors::Status::Ok();
}

models::Play CreatePlayForm::ToPlay() const {
  models::Play p;
  p.guid = Guid;
  p.play_number = PlayNumber;
  p.penalty = Penalty;
  p.down_id = DownId;
  p.distance_id = DistanceId;
  p.squad_id = SquadId;
  p.play_type_id = PlayTypeId;
  p.angle_id = AngleId;
  p.title = Title;
  p.favorite = Favorite;
  p.favorite2 = Favorite2;
  p.favorite3 = Favorite3;
  p.favorite4 = Favorite4;
  p.blitz = Blitz;
  p.series = Series;
  p.milliseconds_ago = MillisecondsAgo;
  p.football_event_guid = FootballEventGuid;
  p.football_event_id = FootballEventId;
  p.quarter = Quarter;
  p.gain_loss = GainLoss;
  p.yardline = Yardline;
  p.distance_to_go = DistanceToGo;
  p.player_number = PlayerNumber;
  p.play_hash_id = PlayHashId;
  p.offensive_strength_id = OffensiveStrengthId;
  p.defensive_strength_id = DefensiveStrengthId;
  p.play_direction_id = PlayDirectionId;
  p.play_name = PlayName;
  p.formation = Formation;
  p.personnel = Personnel;
  p.favorites = Favorites;
  p.visitor_favorites = VisitorFavorites;
  return p;
}

apperrors::Result<models::Play> CreatePlayContext::Go() const {
  // An unstored GUID reads back as a play with an empty guid, not as an error. A read error stops
  // the capture here, before any form check.
  ASSIGN_OR_RETURN(const models::Play stored, deps_.plays.GetPlay(form_.Guid));
  if (!stored.guid.empty()) return apperrors::Status::AlreadyExists(PlayTakenText(form_.Guid));
  RETURN_IF_ERROR(form_.Validate());
  // The event record itself is not used; only a failing read stops the capture.
  RETURN_IF_ERROR(deps_.events.GetEvent(form_.FootballEventGuid).status());

  models::Play play = form_.ToPlay();
  // The creation time is set just before storing, so it is the time of the save and not of the
  // request.
  play.temp_created_at = models::Time::Now();
  if (apperrors::Status saved = deps_.plays.SavePlay(play); !saved.ok()) {
    // This covers two requests for one GUID that both passed the read above. The one refused by
    // the unique index gets the same text as a GUID found stored.
    if (apperrors::IsDuplicate(saved)) {
      return apperrors::Status::AlreadyExists(PlayTakenText(form_.Guid));
    }
    return saved;
  }
  // The store already gave the play a revision; a failed stamp keeps it.
  deps_.plays.StampPlay(play.guid).IgnoreError();

  if (current_user::ClientSettingsService().GetAdvancedCapture()) {
    // A failure here is logged and the play is queued instead; Go still succeeds.
    if (apperrors::Status sent = processPlaySynchronous(play, deps_); !sent.ok()) {
      // The play is stored: the queue sends it later rather than leaving it
      // unsynced until the event's next upload start.
      logging::WithFields({{"playGuid", logging::V(play.guid)}})
          .Error("Immediate play upload failed ", sent);
      processPlayAsynchronous(play, deps_);
    }
  } else {
    processPlayAsynchronous(play, deps_);
  }
  // The play is read back so the answer carries what the store set, such as the revision. A failed
  // read here is returned even though the play is stored.
  return deps_.plays.GetPlay(play.guid);
}

apperrors::Status processPlaySynchronous(const models::Play& play, const CaptureDeps& deps) {
  if (InLanServerMode()) return apperrors::Status::Ok();
  // Online, deps.upload.skip does the send and its status is the answer. Offline, the play falls
  // to the queue and the answer is Ok.
  if (Online()) return deps.upload.skip(play);
  processPlayAsynchronous(play, deps);
  return apperrors::Status::Ok();
}

void processPlayAsynchronous(const models::Play& play, const CaptureDeps& deps) {
  deps.upload.add(play.guid);
}

apperrors::Status ProcessPlayIfUnsynced(const std::string& guid, const CaptureDeps& deps) {
  // These checks come before the read, so a GUID with no stored play is an error only when online
  // and outside "lanserver" mode.
  if (!Online() || InLanServerMode()) return apperrors::Status::Ok();
  ASSIGN_OR_RETURN(const models::Play play, deps.plays.GetPlay(guid));
  if (play.guid.empty()) return models::PlayNotFoundError();
  // A synced play is not sent again.
  if (play.synced) return apperrors::Status::Ok();
  return processPlaySynchronous(play, deps);
}

}  // namespace contexts::local::create_play
