/*
 * Passes the read straight to the reference repository, which supplies the defaults and any error.
 */
#include "contexts/cloud_settings/cloud_settings.h"

namespace contexts::cloud_settings {

apperrors::Result<models::CloudSettings> Get(const repos::db::ReferenceRepository& store) {
  return store.GetCloudSettings();
}

}  // namespace contexts::cloud_settings
