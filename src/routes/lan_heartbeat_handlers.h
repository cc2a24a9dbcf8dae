// LAN routes of a LAN host that are not about events and plays: the
// reachability heartbeat that its LAN clients, its camera apps and the
// host itself send every 2 seconds, and the list of devices it has heard.
// Safe for concurrent use; the handlers hold no lock.
#pragma once

#include <optional>
#include <string_view>

#include "contexts/offline/reachable/create_device.h"
#include "models/time.h"
#include "net/http.h"
#include "routes/kit.h"

namespace routes {

inline constexpr std::string_view kNotInHostModeText = "Not in host mode";

// GET "/lan/reachable": outside "lanserver" mode 404 kNotInHostModeText;
// then the TeamId check (401). A heartbeat with a readable "camera_id" is
// recorded in the device registry for the signed-in team and the caller's
// address (a refusal is answered 422 with its text); one without is not.
// Answers 200 with the Features: {"feature_mask":127,"event_guid":...,
// "event_name":...}, the event this host is uploading ("" when none).
void OfflineReachableGet(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
// Its first steps, the mode test and then the TeamId check: true when both
// pass, else answered. The route's check (Router::Add) too.
bool CheckReachable(net::ResponseWriter& w, const net::Request& r);

// GET "/lan/devices": the TeamId check (401), then 200 {"devices": the
// registry's list} and a line feed, the connection times moved into the
// clock of the query's "clientCurrentDate" when it is readable.
void DevicesGet(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// The heartbeat's form from the query, or none when "camera_id" is absent,
// empty or not a decimal integer. "plays_to_upload" and "angle_id" read as
// 0 when unreadable; "on_record_screen" is true for "1", "t", "T", "TRUE",
// "true" and "True" only. The team and the address are left 0 and empty.
std::optional<contexts::offline::reachable::CreateDeviceForm> parseDeviceParamsFromRequest(
    const net::Request& r);

// "2017-08-30 19:22:11 +0000" (hour of one or two digits) as a UTC time;
// the zero time, with the reason logged at error level, for any other text.
models::Time parseClientCurrentDate(std::string_view text);

}  // namespace routes
