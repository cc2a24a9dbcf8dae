/*
 * Reads the stored play's patch form, refuses it as not found unless it belongs to the requesting
 * team, and lays the change map over it. It then puts back the stored synced flag, recording time,
 * team and the path's GUID, so none of these can come from the request. Next it refuses synced
 * plays and events of other teams, and writes only the keys the change map names. Finally it
 * rereads the play, and if the stored play is deleted it hands its GUID to the media service.
 */
#include "contexts/offline/patch_play/patch_play.h"

#include <optional>
#include <string>
#include <vector>

#include "contexts/offline/common/scope.h"
#include "contexts/offline/create_play/create_play.h"
#include "models/plays.h"
#include "patcher/patcher.h"

namespace contexts::offline::patch_play {
namespace {

// Built on first use and never destroyed, so it lasts for the whole process. It is used only when
// the deps carry no media service.
const queues::media::MediaService& ModuleMediaService() {
  static const auto* const media = new queues::media::MediaService();
  return *media;
}

}  // namespace

apperrors::Status PatchPlay(std::string_view play_guid, const mapdecode::Value::Object& changes,
                            int64_t team_id, const PatchPlayDeps& deps) {
  ASSIGN_OR_RETURN(models::PlayPatch form, deps.plays.GetPlayPatch(play_guid));
  // A form with no GUID, or whose team fails RecordOfTeam, gets the same not-found answer as a
  // GUID that is not stored. A missing team_id is passed as 0.
  if (!form.guid.has_value() || form.guid->empty() ||
      !common::RecordOfTeam(form.team_id.value_or(0), team_id)) {
    return models::PlayNotFoundError();
  }
  // These are read before MapByJsonTag and restored after it, because the changes may carry these
  // keys. For example, "synced": true or a new client_created_at in the body never reaches the
  // store.
  const bool synced = form.synced.value_or(false);
  const models::Time client_created_at = form.client_created_at.value_or(models::Time());
  const std::optional<int64_t> stored_team_id = form.team_id;

  RETURN_IF_ERROR(patcher::MapByJsonTag(form, changes));
  form.synced = synced;
  form.client_created_at = client_created_at;
  form.guid = std::string(play_guid);
  // The play stays its team's: neither its team nor an event of another
  // team is the request's to give it.
  form.team_id = stored_team_id;
  // This tests the value captured before mapping, so a body saying "synced": false cannot unlock a
  // synced play.
  if (synced) return apperrors::Status::InvalidArgument(std::string(kNotOwnerText));
  if (form.football_event_guid.has_value() && !form.football_event_guid->empty()) {
    ASSIGN_OR_RETURN(const models::FootballEvent event,
                     deps.events.GetEvent(*form.football_event_guid));
    // An event read back with an empty GUID passes. Only a stored event that fails RecordOfTeam is
    // refused.
    if (!event.guid.empty() && !common::RecordOfTeam(event.team_id, team_id)) {
      return apperrors::Status::InvalidArgument(std::string(create_play::kEventGuidRequiredText));
    }
  }

  // Only what the change names: the rest of the form as read would undo
  // a write made since.
  std::vector<std::string> changed;
  // The list holds every key of the change map, unknown keys included.
  for (const auto& [key, value] : changes) changed.push_back(key);
  RETURN_IF_ERROR(deps.plays.PatchPlayFields(form, changed));
  // The play is reread after the write so the deleted flag is the stored one, not just the
  // request's.
  ASSIGN_OR_RETURN(const models::Play stored, deps.plays.GetPlay(play_guid));
  if (stored.deleted) {
    const queues::media::MediaService& media =
        deps.media != nullptr ? *deps.media : ModuleMediaService();
    return media.DeleteMediaForPlay(play_guid);
  }
  return apperrors::Status::Ok();
}

}  // namespace contexts::offline::patch_play
