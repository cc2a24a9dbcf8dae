// DevicesApi: the list of devices (camera apps and client machines) that
// the LAN host knows, read through the request layer, which a "lanclient"
// machine shows to its user.
// Safe for concurrent use: only values fixed at construction.
#pragma once

#include <functional>

#include "apperrors/status.h"
#include "models/devices.h"
#include "models/time.h"

namespace repos::api::devices {

// What callers need of the remote device list; DevicesApi is the real one,
// a test may hand in another (repos/api/devices/testing/fail_on_nth_call.h).
class DevicesRepository {
 public:
  virtual ~DevicesRepository() = default;

  // The devices the LAN host knows, or why they could not be asked for.
  virtual apperrors::Result<models::Devices> GetDevices() const = 0;
};

class DevicesApi final : public DevicesRepository {
 public:
  DevicesApi();  // the system clock
  // `now` gives the client's current date (a test seam).
  explicit DevicesApi(std::function<models::Time()> now);

  // GET "devices?clientCurrentDate=" + the current UTC time as
  // "2017-08-30 19:22:11 +0000", form-encoded. The request layer's refusal
  // while offline and every other failure come back through ParseApiError.
  apperrors::Result<models::Devices> GetDevices() const override;

 private:
  std::function<models::Time()> now_;
};

// The process's DevicesApi, on the system clock; it lives as long as the
// process.
const DevicesApi& DefaultDevicesApi();

// "2017-08-30 19:22:11 +0000": the time in UTC.
std::string ClientCurrentDate(const models::Time& now);

}  // namespace repos::api::devices
