/*
 * Writes a camera app's preview upload into the preview tree, checking each piece that becomes a
 * path segment before any folder is built or file written.
 */
#include "contexts/offline/create_preview_image/create_preview_image.h"

#include <cstdlib>
#include <string>

#include "contexts/offline/common/scope.h"
#include "contexts/record_key.h"
#include "setup/environment/environment.h"

namespace contexts::offline::create_preview_image {

apperrors::Status CreatePreviewImage(int64_t camera_id, std::string_view event_guid,
                                     std::string_view file_name,
                                     const common::ContentReader& content) {
  const std::string name = common::BaseName(file_name);
  // A camera that films outside any event sends no event GUID: its preview
  // lies in the camera's own folder.
  const bool no_event = event_guid.empty();
  if ((!no_event && !common::IsOneSegment(event_guid)) || !common::IsOneSegment(name)) {
    return apperrors::Status::InvalidArgument(std::string(common::kFileNotSavedText));
  }
  if (!no_event) RETURN_IF_ERROR(CheckGuid(event_guid, kInvalidGuidText));
  const char* root = std::getenv(setup::environment::kPreviewPath);
  // An unset ENV_PREVIEWPATH leaves the root empty. With root "/p", camera 7 and event "e" the
  // folder is "/p/7/e"; with no event it is "/p/7".
  std::string folder = std::string(root != nullptr ? root : "") + "/" + std::to_string(camera_id);
  if (!no_event) folder += "/" + std::string(event_guid);
  return common::WriteMediaFile(folder, name, content, "Could not copy file ");
}

}  // namespace contexts::offline::create_preview_image
