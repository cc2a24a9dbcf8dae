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

class DevicesApi {
 public:
  DevicesApi();  // the system clock
  // `now` gives the client's current date (a test seam).
  explicit DevicesApi(std::function<models::Time()> now);

  // GET "devices?clientCurrentDate=" + the current UTC time as
  // "2017-08-30 19:22:11 +0000", form-encoded. The request layer's refusal
  // while offline and every other failure come back through ParseApiError.
  apperrors::Result<models::Devices> GetDevices() const;

 private:
  std::function<models::Time()> now_;
};

// "2017-08-30 19:22:11 +0000": the time in UTC.
std::string ClientCurrentDate(const models::Time& now);

}  // namespace repos::api::devices
