/*
 * Builds the device list request from the injected clock: the time is rendered as a UTC date,
 * query-escaped and appended to the configured devices route, and the decoded answer is converted
 * to device models.
 */
#include "repos/api/devices/devices_api.h"

#include <cstdio>
#include <string>
#include <utility>

#include "api/api.h"
#include "config/config.h"
#include "net/http.h"

namespace repos::api::devices {

std::string ClientCurrentDate(const models::Time& now) {
  // The time is converted to UTC before its civil fields are taken, so a clock value in any offset
  // gives the same text and the suffix is always +0000.
  const models::CivilTime c = now.InUtc().Civil();
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d +0000",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return text;
}

DevicesApi::DevicesApi() : DevicesApi([] { return models::Time::Now(); }) {}
DevicesApi::DevicesApi(std::function<models::Time()> now) : now_(std::move(now)) {}

const DevicesApi& DefaultDevicesApi() {
  static const DevicesApi* const devices = new DevicesApi();
  return *devices;
}

apperrors::Result<models::Devices> DevicesApi::GetDevices() const {
  const std::string path =
      config::Api().Devices + "?clientCurrentDate=" + net::QueryEscape(ClientCurrentDate(now_()));
  auto answer = ::api::Processor().Get<models::DevicesResponse>(path, ::api::Body::None());
  if (!answer.ok()) return ::api::ParseApiError(answer.status());
  return models::ToDevices(*answer);
}

}  // namespace repos::api::devices
