/*
 * Fetches the latest-version file at a fixed address with the timeout-bound HTTP client and
 * decodes its JSON object into a LatestVersion. A process-wide instance is built on first use.
 */
#include "repos/api/web/version_api.h"

#include <string>
#include <utility>

#include "config/config.h"
#include "mapdecode/json_to_struct.h"
#include "mapdecode/value.h"
#include "utils/http_client.h"

namespace repos::api::web {

VersionApi::VersionApi() : VersionApi(config::EnvSpecific().LatestVersion) {}
VersionApi::VersionApi(std::string address) : address_(std::move(address)) {}

const VersionApi& DefaultVersionApi() {
  // Allocated once and never freed, so the reference stays valid through shutdown; initialisation
  // of a function-local static is thread-safe.
  static const VersionApi* const versions = new VersionApi();
  return *versions;
}

apperrors::Result<models::LatestVersion> VersionApi::GetLatestVersion() const {
  ASSIGN_OR_RETURN(utils::HttpAnswer answer, utils::GetHttpClientWithTimeout().Get(address_));
  if (answer.status != 200) {
    return apperrors::Status::Unavailable("The latest version file answered status " +
                                          std::to_string(answer.status));
  }
  auto tree = mapdecode::ParseJson(answer.body);
  // A parse error and a parsed non-object, such as an array or null, both end here; only a JSON
  // object goes on to be decoded.
  if (!tree.ok() || tree->object_if() == nullptr) {
    return apperrors::Status::Unavailable("The latest version file is not a JSON object");
  }
  // A field that does not decode keeps its zero value; the others count.
  models::LatestVersion version;
  mapdecode::MapToStruct(*tree, &version, false).IgnoreError();
  return version;
}

}  // namespace repos::api::web
