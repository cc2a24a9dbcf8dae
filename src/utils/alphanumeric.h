// Turning a text into a name of ASCII letters, digits and dashes (the
// export's folder and file names). Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// Replaces every run of characters other than A-Z, a-z and 0-9 by one "-",
// then removes the dashes at both ends: "  Home vs. Away!! " gives
// "Home-vs-Away"; a text without letters or digits gives "".
std::string AlphaNumericString(std::string_view text);

}  // namespace utils
