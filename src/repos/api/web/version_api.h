// VersionApi: the record of the latest desktop version, read from the
// latest-version file published with the installers (a plain fetch of the
// configured address, outside the request layer).
// Safe for concurrent use: only the address, fixed at construction.
#pragma once

#include <string>

#include "apperrors/status.h"
#include "models/latest_version.h"

namespace repos::api::web {

class VersionApi {
 public:
  VersionApi();  // the configured address
  explicit VersionApi(std::string address);

  // Fetches the file (10 s dial, 10 s TLS, 30 s overall) and decodes it;
  // a field whose value does not decode keeps its zero value. Fails with
  // the fetch's error when no answer comes, and with Unavailable when the
  // answer's status is not 200 or its body is not a JSON object (an error
  // page is no version).
  apperrors::Result<models::LatestVersion> GetLatestVersion() const;

 private:
  std::string address_;
};

}  // namespace repos::api::web
