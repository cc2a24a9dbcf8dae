/*
 * Builds a stored file name from the uploaded one and writes the upload into
 * root/team/play/camera. The play must exist for the team, and each path part must be one segment,
 * before WriteMediaFile runs.
 */
#include "contexts/offline/common/source_file.h"

#include "contexts/offline/common/scope.h"
#include "contexts/record_key.h"

namespace contexts::offline::common {

std::string SourceFileName(std::string_view uploaded_name, std::string_view extension) {
  std::string name = BaseName(uploaded_name);
  // Cut at the last dot: "IMG.JPEG" becomes "IMG", and ".jpg" becomes empty.
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  // An upload named ".jpg" has no name before its extension; it still
  // names one file of the camera's folder.
  if (!name.empty() && !IsOneSegment(name)) return "";
  return name + std::string(extension);
}

apperrors::Status WriteSourceFile(const std::string& root, std::string_view extension,
                                  std::string_view copy_failure_log, std::string_view team_guid,
                                  std::string_view play_guid, int64_t camera_id,
                                  std::string_view file_name, const ContentReader& content,
                                  int64_t team_id, const repos::db::PlaysDb& plays) {
  auto play = GetTeamPlay(play_guid, team_id, plays);
  // A failed read and a missing or foreign play all give the same text.
  if (!play.ok() || play->guid.empty()) {
    return apperrors::Status::InvalidArgument(std::string(kNotAPlayText));
  }
  const std::string name = SourceFileName(file_name, extension);
  // Every part is checked before the path is built, so no peer text can climb out of root.
  if (name.empty() || !IsOneSegment(team_guid) || !IsOneSegment(play->guid)) {
    return apperrors::Status::InvalidArgument(std::string(kFileNotSavedText));
  }
  // Runs after the segment checks, so a GUID holding "/" fails with kFileNotSavedText rather than
  // the GUID text.
  RETURN_IF_ERROR(CheckGuid(team_guid, kInvalidGuidText));
  const std::string folder =
      root + "/" + std::string(team_guid) + "/" + play->guid + "/" + std::to_string(camera_id);
  return WriteMediaFile(folder, name, content, copy_failure_log);
}

}  // namespace contexts::offline::common
