// FailOnNthCall<services::ExportStore>: the failing fake of the export's
// store reads (repos/db/testing/fail_on_nth_call.h has the shape): it
// forwards to the real store and fails the calls its plan picks, counted
// across its four operations.
// Safe for concurrent use.
#pragma once

#include <optional>
#include <string_view>

#include "repos/db/testing/fail_on_nth_call.h"
#include "services/export_service.h"

namespace repos::testing {

template <>
class FailOnNthCall<services::ExportStore> final
    : public internal::FailingRepository<services::ExportStore> {
 public:
  using FailingRepository::FailingRepository;

  apperrors::Result<models::FootballEvent> GetEvent(std::string_view event_guid) const override {
    return Forward([&] { return real_.GetEvent(event_guid); });
  }
  apperrors::Result<models::Code_Types> GetCodeTypes(int64_t sport_id) const override {
    return Forward([&] { return real_.GetCodeTypes(sport_id); });
  }
  apperrors::Result<models::Plays> GetPlaysForEvent(std::string_view event_guid) const override {
    return Forward([&] { return real_.GetPlaysForEvent(event_guid); });
  }
  apperrors::Result<models::Plays> GetActivePlaysInStoreOrder(
      std::string_view event_guid) const override {
    return Forward([&] { return real_.GetActivePlaysInStoreOrder(event_guid); });
  }
};

}  // namespace repos::testing
