#include "contexts/offline/patch_play/patch_play.h"

#include <string>

#include "contexts/offline/common/scope.h"
#include "models/plays.h"
#include "patcher/patcher.h"

namespace contexts::offline::patch_play {
namespace {

const queues::media::MediaService& ModuleMediaService() {
  static const auto* const media = new queues::media::MediaService();
  return *media;
}

}  // namespace

apperrors::Status PatchPlay(std::string_view play_guid, const mapdecode::Value::Object& changes,
                            int64_t team_id, const PatchPlayDeps& deps) {
  ASSIGN_OR_RETURN(models::PlayPatch form, deps.plays.GetPlayPatch(play_guid));
  if (!form.guid.has_value() || form.guid->empty() ||
      !common::RecordOfTeam(form.team_id.value_or(0), team_id)) {
    return models::PlayNotFoundError();
  }
  const bool synced = form.synced.value_or(false);
  const models::Time client_created_at = form.client_created_at.value_or(models::Time());

  RETURN_IF_ERROR(patcher::MapByJsonTag(form, changes));
  form.synced = synced;
  form.client_created_at = client_created_at;
  form.guid = std::string(play_guid);
  if (synced) return apperrors::Status::InvalidArgument(std::string(kNotOwnerText));

  RETURN_IF_ERROR(deps.plays.PatchPlay(form));
  ASSIGN_OR_RETURN(const models::Play stored, deps.plays.GetPlay(play_guid));
  if (stored.deleted) {
    const queues::media::MediaService& media =
        deps.media != nullptr ? *deps.media : ModuleMediaService();
    return media.DeleteMediaForPlay(play_guid);
  }
  return apperrors::Status::Ok();
}

}  // namespace contexts::offline::patch_play
