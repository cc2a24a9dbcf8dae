// Desktop routes that hand the desktop client its settings. No session
// check.
// Safe for concurrent use.
#pragma once

#include "net/http.h"
#include "routes/kit.h"

namespace routes {

// Where the desktop client's global settings lie, relative to the working
// directory; served unread.
inline constexpr char kGlobalSettingsFile[] = "config/client_settings.json";

struct SettingsHandler {
  // GET "/global_settings": 200 with the bytes of kGlobalSettingsFile
  // unchanged, or 500 when it cannot be read.
  static void GetGlobal(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

}  // namespace routes
