/*
 * Resolves the image root from the environment and leaves every check, the path and the write to
 * common::WriteSourceFile, asking it for a ".jpg" extension.
 */
#include "contexts/offline/create_source_image/create_source_image.h"

#include <cstdlib>
#include <string>

#include "contexts/offline/common/source_file.h"
#include "setup/environment/environment.h"

namespace contexts::offline::create_source_image {

apperrors::Status CreateSourceImage(std::string_view team_guid, std::string_view play_guid,
                                    int64_t camera_id, std::string_view file_name,
                                    const common::ContentReader& content, int64_t team_id,
                                    const repos::db::PlaysDb& plays) {
  // An unset ENV_IMAGEPATH is passed on as an empty root rather than failing here.
  const char* root = std::getenv(setup::environment::kImagePath);
  return common::WriteSourceFile(root != nullptr ? root : "", ".jpg", "Could not copy file ",
                                 team_guid, play_guid, camera_id, file_name, content, team_id,
                                 plays);
}

}  // namespace contexts::offline::create_source_image
