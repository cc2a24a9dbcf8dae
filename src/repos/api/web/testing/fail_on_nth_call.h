// FailOnNthCall for the latest-version file (see repos/db/testing/fail_on_nth_call.h
// for the plan and how tests use it).
// Safe for concurrent use.
#pragma once

#include "repos/api/web/version_api.h"
#include "repos/db/testing/fail_on_nth_call.h"

namespace repos::testing {

template <>
class FailOnNthCall<repos::api::web::VersionRepository> final
    : public internal::FailingRepository<repos::api::web::VersionRepository> {
 public:
  using FailingRepository::FailingRepository;

  apperrors::Result<models::LatestVersion> GetLatestVersion() const override {
    return Forward([&] { return real_.GetLatestVersion(); });
  }
};

}  // namespace repos::testing
