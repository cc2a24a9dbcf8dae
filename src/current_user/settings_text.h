// Reading and rewriting a client settings text (internal to current_user).
// A text that is not a JSON object reads as an object without keys; a key
// of the wrong JSON type reads as absent.
// Plain functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apperrors/status.h"

namespace current_user::settings_text {

// "modes"."selected" when it is a text, else "".
std::string SelectedMode(std::string_view text);
// A top-level boolean; nullopt when absent or not a boolean.
std::optional<bool> Flag(std::string_view text, std::string_view key);
// A top-level text; nullopt when absent or not a text.
std::optional<std::string> Text(std::string_view text, std::string_view key);
// "angle"."selected" cut toward zero; 0 when absent, not a number or out of
// range.
int64_t SelectedAngle(std::string_view text);
// A signed decimal integer (an optional sign, then digits only); 0 when
// the text is not one or does not fit.
int64_t ParsePort(std::string_view text);

// The values that replace the LAN host keys where the text holds them.
struct LanHostValues {
  std::string server_ip;
  int64_t server_port = 0;
  std::string host_guid;
  std::string host_name;
};

// Replaces "serverIp", "serverPort" (as a decimal text), "hostGuid" and
// "hostName" where the object holds them (no key is added) and encodes it
// again: compact, every object's keys sorted, numbers in the shortest form
// that reads back to the same double (1e+06 from an exponent of 6 on, and
// below -4), and <, > and & in texts as \u003c, \u003e and \u0026. A text
// that is not a JSON object (or null) is an InvalidArgument failure.
apperrors::Result<std::string> ReplaceLanHost(std::string_view text, const LanHostValues& values);

}  // namespace current_user::settings_text
