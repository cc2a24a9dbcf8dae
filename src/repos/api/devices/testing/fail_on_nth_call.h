// FailOnNthCall for the LAN host's device list (see repos/db/testing/fail_on_nth_call.h
// for the plan and how tests use it).
// Safe for concurrent use.
#pragma once

#include "repos/api/devices/devices_api.h"
#include "repos/db/testing/fail_on_nth_call.h"

namespace repos::testing {

template <>
class FailOnNthCall<repos::api::devices::DevicesRepository> final
    : public internal::FailingRepository<repos::api::devices::DevicesRepository> {
 public:
  using FailingRepository::FailingRepository;

  apperrors::Result<models::Devices> GetDevices() const override {
    return Forward([&] { return real_.GetDevices(); });
  }
};

}  // namespace repos::testing
