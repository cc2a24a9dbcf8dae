#include "contexts/play_changes.h"

#include <string>

#include "current_user/client_settings.h"
#include "patcher/patcher.h"
#include "queues/media/media_service.h"
#include "repos/api/online_status.h"
#include "repos/api/plays/plays_api.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"

namespace contexts {
namespace {

bool InLanServerMode() { return current_user::ClientSettingsService().IsLanServerMode(); }
bool Online() { return repos::api::OnlineStatus().IsOnline(); }

apperrors::Status DeleteMedia(std::string_view play_guid) {
  return queues::media::MediaService().DeleteMediaForPlay(play_guid);
}

// What goes to the remote party: the change as given, but naming the play
// it is written under.
mapdecode::Value::Object ChangeToSend(std::string_view play_guid,
                                      const mapdecode::Value::Object& params) {
  mapdecode::Value::Object sent = params;
  if (auto guid = sent.find("guid"); guid != sent.end()) guid->second = std::string(play_guid);
  return sent;
}

}  // namespace

apperrors::Status PatchPlay(std::string_view play_guid, const mapdecode::Value::Object& params) {
  const repos::db::PlaysDb& plays = repos::db::DefaultPlaysDb();
  ASSIGN_OR_RETURN(models::PlayPatch form, plays.GetPlayPatch(play_guid));
  if (!form.guid.has_value() || form.guid->empty()) return models::PlayNotFoundError();
  const bool synced = form.synced.value_or(false);
  const models::Time client_created_at = form.client_created_at.value_or(models::Time());

  RETURN_IF_ERROR(patcher::MapByJsonTag(form, params));
  form.synced = synced;
  form.client_created_at = client_created_at;
  form.guid = std::string(play_guid);

  RETURN_IF_ERROR(
      repos::db::DefaultEventsDb().GetEvent(form.football_event_guid.value_or("")).status());
  if (!synced) {
    RETURN_IF_ERROR(plays.PatchPlay(form));
    ASSIGN_OR_RETURN(const models::Play stored, plays.GetPlay(play_guid));
    if (stored.deleted) return DeleteMedia(play_guid);
    if (InLanServerMode() || !Online()) return apperrors::Status::Ok();
  } else if (InLanServerMode()) {
    return apperrors::Status::FailedPrecondition(kNotOwnerPlayText);
  }
  RETURN_IF_ERROR(repos::api::plays::PlaysApi().PatchPlay(form, ChangeToSend(play_guid, params)));
  ASSIGN_OR_RETURN(const models::Play stored, plays.GetPlay(play_guid));
  if (stored.deleted) return DeleteMedia(play_guid);
  return apperrors::Status::Ok();
}

apperrors::Result<models::Play> UpdatePlay(std::string_view play_guid, models::Play play) {
  const repos::db::PlaysDb& plays = repos::db::DefaultPlaysDb();
  ASSIGN_OR_RETURN(const models::Play stored, plays.GetPlay(play_guid));
  if (stored.guid.empty()) return models::PlayNotFoundError();
  play.synced = stored.synced;
  play.client_created_at = stored.client_created_at;
  play.guid = std::string(play_guid);
  RETURN_IF_ERROR(repos::db::DefaultEventsDb().GetEvent(play.football_event_guid).status());

  const bool deleted = play.deleted;
  if (!stored.synced) {
    RETURN_IF_ERROR(plays.SavePlay(play));
    ASSIGN_OR_RETURN(models::Play read, plays.GetPlay(play_guid));
    if (deleted) {
      RETURN_IF_ERROR(DeleteMedia(play_guid));
      return read;
    }
    if (InLanServerMode() || !Online()) return read;
  } else if (InLanServerMode()) {
    return apperrors::Status::FailedPrecondition(kNotOwnerPlayText);
  }
  RETURN_IF_ERROR(repos::api::plays::PlaysApi().PutPlay(play));
  ASSIGN_OR_RETURN(models::Play read, plays.GetPlay(play_guid));
  if (deleted) RETURN_IF_ERROR(DeleteMedia(play_guid));
  return read;
}

}  // namespace contexts
