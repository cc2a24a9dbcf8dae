/*
 * Applies changes to a stored play and routes them by its synced flag and the mode. An unsynced
 * play is written locally first and is also sent to the plays API only when not in LAN server mode
 * and online. A synced play is refused in LAN server mode; otherwise it goes straight to the API
 * and is then read back. Whenever the resulting play is deleted, its media deletion is requested.
 * PatchPlay applies a partial map, while UpdatePlay and SoftDeletePlay share ChangePlay with
 * different local writes.
 */
#include "contexts/play_changes.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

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
  // The play's guid replaces an existing "guid" entry; none is added when the change lacks one.
  if (auto guid = sent.find("guid"); guid != sent.end()) guid->second = std::string(play_guid);
  return sent;
}

// The names of the changed fields, in the map's iteration order, so the local patch writes only
// those.
std::vector<std::string> ChangedKeys(const mapdecode::Value::Object& params) {
  std::vector<std::string> keys;
  keys.reserve(params.size());
  for (const auto& [key, value] : params) keys.push_back(key);
  return keys;
}

// UpdatePlay's steps; `store_locally` writes an unsynced play here.
apperrors::Result<models::Play> ChangePlay(
    std::string_view play_guid, models::Play play,
    const std::function<apperrors::Status(const models::Play&)>& store_locally) {
  const repos::db::PlaysDb& plays = repos::db::DefaultPlaysDb();
  ASSIGN_OR_RETURN(const models::Play stored, plays.GetPlay(play_guid));
  // A play that was not found comes back with an empty guid, not an error.
  if (stored.guid.empty()) return models::PlayNotFoundError();
  // The synced flag, creation time and guid always come from the stored play, whatever the caller
  // passed.
  play.synced = stored.synced;
  play.client_created_at = stored.client_created_at;
  play.guid = std::string(play_guid);
  // The play's event must exist; a lookup failure is returned as it is.
  RETURN_IF_ERROR(repos::db::DefaultEventsDb().GetEvent(play.football_event_guid).status());

  const bool deleted = play.deleted;
  if (!stored.synced) {
    RETURN_IF_ERROR(store_locally(play));
    ASSIGN_OR_RETURN(models::Play read, plays.GetPlay(play_guid));
    if (deleted) {
      RETURN_IF_ERROR(DeleteMedia(play_guid));
      return read;
    }
    // Offline or acting as LAN server, the change stays local until a later sync.
    if (InLanServerMode() || !Online()) return read;
  } else if (InLanServerMode()) {
    // A synced play belongs to the cloud, so the LAN host may not change it.
    return apperrors::Status::FailedPrecondition(kNotOwnerPlayText);
  }
  RETURN_IF_ERROR(repos::api::plays::PlaysApi().PutPlay(play));
  ASSIGN_OR_RETURN(models::Play read, plays.GetPlay(play_guid));
  // Media is deleted only after the API call succeeded, so a failed call keeps the media.
  if (deleted) RETURN_IF_ERROR(DeleteMedia(play_guid));
  return read;
}

}  // namespace

apperrors::Status PatchPlay(std::string_view play_guid, const mapdecode::Value::Object& params) {
  const repos::db::PlaysDb& plays = repos::db::DefaultPlaysDb();
  ASSIGN_OR_RETURN(models::PlayPatch form, plays.GetPlayPatch(play_guid));
  // A missing or empty guid means no play is stored under `play_guid`.
  if (!form.guid.has_value() || form.guid->empty()) return models::PlayNotFoundError();
  const bool synced = form.synced.value_or(false);
  const models::Time client_created_at = form.client_created_at.value_or(models::Time());

  // The patch may set any tagged field. The three lines after it restore the synced flag, creation
  // time and guid, so the patch cannot change them.
  RETURN_IF_ERROR(patcher::MapByJsonTag(form, params));
  form.synced = synced;
  form.client_created_at = client_created_at;
  form.guid = std::string(play_guid);

  RETURN_IF_ERROR(
      repos::db::DefaultEventsDb().GetEvent(form.football_event_guid.value_or("")).status());
  if (!synced) {
    // Only what the change names: the rest of the form as read would undo
    // a write made since (the pipeline's cloud id and synced flag).
    RETURN_IF_ERROR(plays.PatchPlayFields(form, ChangedKeys(params)));
    ASSIGN_OR_RETURN(const models::Play stored, plays.GetPlay(play_guid));
    // The play is read back after the write, so `deleted` reflects what is now stored, including a
    // flag set by this patch.
    if (stored.deleted) return DeleteMedia(play_guid);
    if (InLanServerMode() || !Online()) return apperrors::Status::Ok();
  } else if (InLanServerMode()) {
    return apperrors::Status::FailedPrecondition(kNotOwnerPlayText);
  }
  // The cloud receives the change map with its guid pointed at this play, alongside the patched
  // form.
  RETURN_IF_ERROR(repos::api::plays::PlaysApi().PatchPlay(form, ChangeToSend(play_guid, params)));
  ASSIGN_OR_RETURN(const models::Play stored, plays.GetPlay(play_guid));
  if (stored.deleted) return DeleteMedia(play_guid);
  return apperrors::Status::Ok();
}

apperrors::Result<models::Play> UpdatePlay(std::string_view play_guid, models::Play play) {
  return ChangePlay(play_guid, std::move(play), [](const models::Play& p) {
    models::Play saved = p;
    return repos::db::DefaultPlaysDb().SavePlay(saved);
  });
}

apperrors::Result<models::Play> SoftDeletePlay(std::string_view play_guid, models::Play play) {
  // The flag is set before ChangePlay so that its deleted branch requests the media deletion.
  play.deleted = true;
  return ChangePlay(play_guid, std::move(play), [play_guid](const models::Play& /*p*/) {
    // The flag alone: the copy read before would undo what the pipeline
    // stored since (an image's or video's synced flag, the cloud id).
    return repos::db::DefaultPlaysDb().SetPlayDeleted(play_guid, true);
  });
}

}  // namespace contexts
