// DefaultClientSettings: the built-in client settings text that start-up
// stores for a signed-in team without settings. One compact JSON object
// whose top-level keys are, in order, "autoRecordLengths", "colorSchemes",
// "modes", "qualities", "storages", "hostGuid" (""), "hostName" (""),
// "findHostAutomatically" (true), "serverIp" (""), "serverPort" ("3000"),
// "sharedCapture" (true), "advancedCapture" (false), "autoRecord" (false)
// and "angle" ({"selected": 17}); "modes" selects "lanserver".
// A constant: safe to read from any thread.
#pragma once

#include <string_view>

namespace current_user {

extern const std::string_view kDefaultClientSettings;

}  // namespace current_user
