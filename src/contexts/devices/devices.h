// The device list of the desktop API: the capture devices and machines
// known to the team's LAN host, taken from this machine's own registry
// when it is the LAN host (and in "cloud" mode), asked of the LAN host when
// it is a LAN client.
// Safe for concurrent use; keeps no state.
#pragma once

#include <optional>

#include "models/devices.h"
#include "repos/api/devices/devices_api.h"

namespace contexts::devices {

// By the application mode:
// - "lanserver", "cloud": the registry's list without a client time (its
//   expired devices dropped, this machine's entry added or refreshed);
// - "lanclient": the LAN host's list, with the current time as the
//   connection time of every device of this machine's camera id; when the
//   host cannot be asked, this machine's record alone, its connection time
//   the last successful reachability answer (none before the first);
// - no mode chosen: none.
// Never fails. `lan_host` is where a LAN client asks for the list; it
// outlives the call.
std::optional<models::Devices> Go(const repos::api::devices::DevicesRepository& lan_host =
                                      repos::api::devices::DefaultDevicesApi());

}  // namespace contexts::devices
