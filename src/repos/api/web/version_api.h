// VersionApi: the record of the latest desktop version, read from the
// latest-version file published with the installers (a plain fetch of the
// configured address, outside the request layer).
// Safe for concurrent use: only the address, fixed at construction.
#pragma once

#include <string>

#include "apperrors/status.h"
#include "models/latest_version.h"

namespace repos::api::web {

// What callers need of the published version; VersionApi is the real
// one, a test may hand in another (repos/api/web/testing/fail_on_nth_call.h).
class VersionRepository {
 public:
  virtual ~VersionRepository() = default;

  // The latest published version, or why it could not be read.
  virtual apperrors::Result<models::LatestVersion> GetLatestVersion() const = 0;
};

class VersionApi final : public VersionRepository {
 public:
  VersionApi();  // the configured address
  explicit VersionApi(std::string address);

  // Fetches the file (10 s dial, 10 s TLS, 30 s overall) and decodes it;
  // a field whose value does not decode keeps its zero value. Fails with
  // the fetch's error when no answer comes, and with Unavailable when the
  // answer's status is not 200 or its body is not a JSON object (an error
  // page is no version).
  apperrors::Result<models::LatestVersion> GetLatestVersion() const override;

 private:
  std::string address_;
};

// The process's VersionApi, at the configured address (read once, when it
// is first used); it lives as long as the process.
const VersionApi& DefaultVersionApi();

}  // namespace repos::api::web
