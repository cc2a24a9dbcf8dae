// The routes that tell the running and the latest published version of the
// desktop service. Neither checks a session or the LAN team.
// Safe for concurrent use.
#pragma once

#include "net/http.h"
#include "routes/kit.h"

namespace routes {

// GET "/version" (desktop) and GET "/lan/version" (LAN): 200 with
// {"environment", "version", "build", "website", "installationGuid",
// "skipVersion", "vynVersion", "vynBuild", "hostArch"} in this order. The
// three stored texts ("version.skip", "vyn.version", "vyn.build" of the
// desktop client's key/value storage, read through ctx.local_storage) are
// "" when absent or unreadable; nothing fails.
void VersionGet(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// GET "/latest_version": 200 with the published latest-version record
// (ctx.latest_version), or 500 when it cannot be fetched or read.
void LatestVersionGet(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

}  // namespace routes
