// Desktop routes that hand the desktop client its settings (the global
// settings file, the team's client settings, the cloud settings) and save
// the client settings. No session check; every failure is a 500.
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
  // GET "/user_settings": 200 with the team's stored text unchanged, "{}"
  // when it has none.
  static void Get(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // POST "/user_settings": the body saved as the client settings (the
  // mode changes with it); 200 with an empty body.
  static void Post(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/cloud_settings": 200 {"googleAnalytics", "playbackCdnUrl",
  // "recordTodayOnly", "maxPlaysPerEvent"}, defaults before any sign-in.
  static void GetCloud(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

}  // namespace routes
