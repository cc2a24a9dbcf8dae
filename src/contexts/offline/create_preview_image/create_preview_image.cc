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
  if (!common::IsOneSegment(event_guid) || !common::IsOneSegment(name)) {
    return apperrors::Status::InvalidArgument(std::string(common::kFileNotSavedText));
  }
  RETURN_IF_ERROR(CheckGuid(event_guid, kInvalidGuidText));
  const char* root = std::getenv(setup::environment::kPreviewPath);
  const std::string folder = std::string(root != nullptr ? root : "") + "/" +
                             std::to_string(camera_id) + "/" + std::string(event_guid);
  return common::WriteMediaFile(folder, name, content, "Could not copy file ");
}

}  // namespace contexts::offline::create_preview_image
