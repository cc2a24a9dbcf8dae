// FailOnNthCall for the remote events (see repos/db/testing/fail_on_nth_call.h
// for the plan and how tests use it).
// Safe for concurrent use.
#pragma once

#include <string_view>

#include "repos/api/events/events_api.h"
#include "repos/db/testing/fail_on_nth_call.h"

namespace repos::testing {

template <>
class FailOnNthCall<repos::api::events::RemoteEventsRepository> final
    : public internal::FailingRepository<repos::api::events::RemoteEventsRepository> {
 public:
  using FailingRepository::FailingRepository;

  apperrors::Status GetEvent(std::string_view event_guid) const override {
    return Forward([&] { return real_.GetEvent(event_guid); });
  }
  apperrors::Status PostEvent(const models::FootballEvent& event) const override {
    return Forward([&] { return real_.PostEvent(event); });
  }
  apperrors::Status PostEventForPlay(const models::Play& play) const override {
    return Forward([&] { return real_.PostEventForPlay(play); });
  }
};

}  // namespace repos::testing
