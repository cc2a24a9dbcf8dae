/*
 * Builds the routers for the two APIs: the desktop one, whose construction also brings up the push
 * hub and its tasks, and the LAN one, which only registers routes. Routes are added with Add or
 * AddUpload. Each route pairs one or more methods and a path pattern with a handler that Bind
 * makes from the one RouteContext shared by all of that router's routes. On the desktop, handlers
 * that act are wrapped by a StateChangeGuard. A HeadCheck passed as the last argument, where there
 * is one, gates the request before the handler runs. Registration order is the API's order, and it
 * also decides between a fixed path and a parameterised path that could both match.
 */
#include "routes/routers.h"

#include "listeners/push_channel_tasks.h"
#include "repos/socket/socket_service.h"
#include "routes/authentication_handlers.h"
#include "routes/connectivity_handlers.h"
#include "routes/discovery_handlers.h"
#include "routes/download_proxy.h"
#include "routes/event_handlers.h"
#include "routes/event_socket_handlers.h"
#include "routes/kit.h"
#include "routes/lan_event_handlers.h"
#include "routes/lan_heartbeat_handlers.h"
#include "routes/lan_media_handlers.h"
#include "routes/middleware.h"
#include "routes/play_handlers.h"
#include "routes/settings_handlers.h"
#include "routes/status_handlers.h"
#include "routes/storage_handlers.h"
#include "routes/trade_handlers.h"
#include "routes/update_handlers.h"
#include "routes/version_handlers.h"

namespace routes {

// Each call returns a new router that the caller owns. Each call also runs InitPushHub and
// StartPushChannelTasks, so building a second desktop router repeats that set-up.
std::unique_ptr<Router> NewDesktopRouter() {
  // The push hub's queues and tasks come first: from here on push messages
  // reach connected desktop clients instead of being dropped.
  net::Handler push_channel = repos::socket::InitPushHub();
  // The tasks are started before any route exists, so they run whether or not the returned router
  // is ever served.
  listeners::StartPushChannelTasks();
  // A default-constructed context that every desktop handler below is bound to; the settings
  // handlers read its background and reference members.
  const RouteContext ctx;
  // The routes whose handler checks the session first: the server runs the
  // check on the head too, so that a refused caller sends no body.
  const HeadCheck session = SessionRouteCheck(ctx);
  // The routes that start, stop or switch something, whatever their
  // method: a browser lets a page of another site send them a GET without
  // Origin (an image, a link), marked only by its fetch metadata, and
  // follows a redirect or a link from anywhere as if its address were
  // typed. Reads of media and of the web folder stay open to both.
  const StateChangeGuard switches;
  auto router = std::make_unique<Router>();
  // Sign-in gets no session check, because it is the route that writes the session the other
  // checks read. It is still guarded, since it changes state.
  router->Add({"POST"}, "/sign_in", switches(Bind(ctx, AuthenticationHandler::Create)));
  router->Add({"GET"}, "/code_types", Bind(ctx, CodeTypesHandler::Create), session);
  router->Add({"GET"}, "/sports", Bind(ctx, SportsHandler::Create), session);
  // The [0-9]+ constraint limits sportID to digits, so a path such as "/sports/abc/event_types"
  // does not match this route.
  router->Add({"GET"}, "/sports/{sportID:[0-9]+}/event_types", Bind(ctx, EventTypesHandler::Create),
              session);
  // The fixed paths come before "/football_events/{eventGuid}" so that they
  // win a GET.
  router->Add({"GET"}, "/football_events/{eventGuid}/startUploadQueue",
              switches(Bind(ctx, FootballEventsHandler::StartUploadQueue)));
  // This route carries no eventGuid, so it acts on the queue as a whole. As a fixed path it must
  // stay ahead of the GET on "/football_events/{eventGuid}".
  router->Add({"GET"}, "/football_events/stopUploadQueue",
              switches(Bind(ctx, FootballEventsHandler::StopUploadQueue)));
  // Reads of the event list and of one event take the session check but no guard, unlike the
  // writes registered beside them.
  router->Add({"GET"}, "/football_events", Bind(ctx, FootballEventsIndex), session);
  router->Add({"POST"}, "/football_events", switches(Bind(ctx, FootballEventsPost)), session);
  // This is the same handler as the per-event cancel further down, reached here without an
  // eventGuid. It is the other fixed GET path that must precede the parameterised one.
  router->Add({"GET"}, "/football_events/cancelDownloadExport",
              switches(Bind(ctx, FootballEventsHandler::CancelDownloadExport)));
  router->Add({"GET"}, "/football_events/{eventGuid}", Bind(ctx, FootballEventsShow), session);
  router->Add({"PUT"}, "/football_events/{eventGuid}", switches(Bind(ctx, LocalFootballEventPut)));
  router->Add({"PATCH"}, "/football_events/{eventGuid}",
              switches(Bind(ctx, LocalFootballEventPatch)));
  router->Add({"DELETE"}, "/football_events/{eventGuid}", switches(Bind(ctx, FootballEventsDelete)),
              session);
  // Download and export are GETs that start work, so each is guarded even though it reads like a
  // fetch.
  router->Add({"GET"}, "/football_events/{eventGuid}/download",
              switches(Bind(ctx, FootballEventsHandler::Download)));
  router->Add({"GET"}, "/football_events/{eventGuid}/export",
              switches(Bind(ctx, FootballEventsHandler::Export)));
  router->Add({"GET"}, "/football_events/{eventGuid}/cancelDownloadExport",
              switches(Bind(ctx, FootballEventsHandler::CancelDownloadExport)));
  router->Add({"GET"}, "/football_events/{eventGuid}/openExportFolder",
              switches(Bind(ctx, FootballEventsHandler::OpenExportFolder)));
  router->Add({"PUT"}, "/football_events/{eventGuid}/host",
              switches(Bind(ctx, FootballEventsHandler::Host)));
  // The list starts the downloads of its plays' videos; the count does not.
  router->Add({"GET"}, "/football_events/{eventGuid}/plays",
              switches(Bind(ctx, PlaysHandler::Create)));
  // HEAD reaches the same handler as the guarded GET, but without the guard. Keeping it open
  // relies on PlaysHandler::Create starting nothing for a HEAD.
  router->Add({"HEAD"}, "/football_events/{eventGuid}/plays", Bind(ctx, PlaysHandler::Create));
  router->Add({"GET"}, "/status/pending_uploads", Bind(ctx, StatusHandler::PendingUploads),
              session);
  router->Add({"GET"}, "/status/network_status", Bind(ctx, StatusHandler::NetworkStatus), session);
  router->Add({"GET"}, "/status/local_ip", Bind(ctx, StatusHandler::LocalIp), session);
  // The push hub's own handler is registered as returned by InitPushHub, with no Bind, no guard
  // and no session check.
  router->Add({"GET"}, "/websocket", push_channel);
  router->Add({"GET"}, "/global_settings", Bind(ctx, SettingsHandler::GetGlobal));
  // Two patterns share GetTradeRecipients: this one with a single teamIds segment, and the next
  // with a search term, page and limit. The handler must therefore work with either set of path
  // variables.
  router->Add({"GET"}, "/football_events/{eventGuid}/trade_recipients/{teamIds}",
              Bind(ctx, TradeHandler::GetTradeRecipients), session);
  router->Add({"GET"},
              "/football_events/{eventGuid}/trade_recipients/{teamSearchTerm}/{page}/{limit}",
              Bind(ctx, TradeHandler::GetTradeRecipients), session);
  router->Add({"POST"}, "/football_events/{eventGuid}/trades",
              switches(Bind(ctx, TradeHandler::Create)), session);
  router->Add({"GET"}, "/football_events/{eventGuid}/trades", Bind(ctx, TradeHandler::Get),
              session);
  // No POST is registered on "/football_events/{eventGuid}", so this fixed path competes only with
  // other POST routes.
  router->Add({"POST"}, "/football_events/recording",
              switches(Bind(ctx, FootballEventsHandler::Recording)));
  router->Add({"PUT"}, "/trades/{tradeId}/accept", switches(Bind(ctx, TradeHandler::Accept)),
              session);
  router->Add({"PUT"}, "/trades/{tradeId}/reject", switches(Bind(ctx, TradeHandler::Reject)),
              session);
  router->Add({"GET"}, "/plays/{playGuid}", Bind(ctx, PlaysHandler::Get));
  // PUT and PATCH both reach PlaysHandler::Patch, so a PUT is served by the same code as a PATCH.
  router->Add({"PUT"}, "/plays/{playGuid}", switches(Bind(ctx, PlaysHandler::Patch)));
  router->Add({"PATCH"}, "/plays/{playGuid}", switches(Bind(ctx, PlaysHandler::Patch)));
  router->Add({"DELETE"}, "/plays/{playGuid}", switches(Bind(ctx, PlaysHandler::Delete)));
  router->Add({"POST"}, "/plays", Bind(ctx, PlaysHandler::Create));
  // This is the only route taking GET and HEAD together. The file variable's pattern ".*" accepts
  // any value, including an empty one, unlike the unconstrained variables elsewhere.
  router->Add({"GET", "HEAD"}, "/download/{media}/{file:.*}", Bind(ctx, DownloadHandler::Create));
  router->Add({"GET"}, "/user_settings", Bind(ctx, SettingsHandler::Get));
  router->Add({"POST"}, "/user_settings", switches(Bind(ctx, SettingsHandler::Post)));
  router->Add({"GET"}, "/cloud_settings", Bind(ctx, SettingsHandler::GetCloud));
  router->Add({"GET"}, "/version", Bind(ctx, VersionGet));
  router->Add({"GET"}, "/latest_version", Bind(ctx, LatestVersionGet));
  // A GET that toggles the offline state, so it is guarded like the other GETs that switch
  // something.
  router->Add({"GET"}, "/fakeOffline", switches(Bind(ctx, FakeOfflineHandler::ToggleFakeOffline)));
  // The desktop event socket takes no session check, while its LAN counterpart is gated by the
  // team check.
  router->Add({"GET"}, "/ws/events/{eventGuid}", Bind(ctx, EventSocketLocalGet));
  router->Add({"GET"}, "/football_events/{eventGuid}/plays/latest",
              Bind(ctx, LocalFootballPlayLatest), session);
  router->Add({"POST"}, "/football_events/{eventGuid}/plays",
              switches(Bind(ctx, LocalFootballPlayPost)), session);
  router->Add({"POST"}, "/football_plays/{playGuid}/images", switches(Bind(ctx, LocalImagePost)),
              session);
  router->Add({"POST"}, "/football_plays/{playGuid}/videos", switches(Bind(ctx, LocalVideoPost)),
              session);
  router->Add({"GET"}, "/football_plays/{playGuid}/processSynchronously",
              switches(Bind(ctx, PlaysHandler::ProcessSynchronously)));
  // Creating and deleting storage entries are guarded, but the POST lookup on "/storage" is not.
  router->Add({"POST"}, "/new_storage", switches(Bind(ctx, NewStoragePost)));
  router->Add({"POST"}, "/storage", Bind(ctx, StorageLookupPost));
  // With a key, the DELETE goes to StorageDeleteByKey; without one, the bare path goes to
  // StorageDelete.
  router->Add({"DELETE"}, "/storage/{key}", switches(Bind(ctx, StorageDeleteByKey)));
  router->Add({"DELETE"}, "/storage", switches(Bind(ctx, StorageDelete)));
  router->Add({"GET"}, "/discover_hosts", Bind(ctx, DiscoveryHandler::Hosts));
  router->Add({"GET"}, "/devices", Bind(ctx, DevicesHandler::Get), session);
  router->Add({"GET"}, "/connection_history", Bind(ctx, ConnectionHandler::Get), session);
  router->Add({"POST"}, "/change_password", switches(Bind(ctx, ProfileHandler::ChangePassword)),
              session);
  router->Add({"PUT"}, "/view_only_team_users/{team_user_id}/password",
              switches(Bind(ctx, ProfileHandler::ChangePasswordViewOnlyUser)), session);
  router->Add({"GET"}, "/teams/{team_id}/view_only_users",
              Bind(ctx, ProfileHandler::GetViewOnlyUsers), session);
  router->Add({"POST"}, "/teams/{team_id}/view_only_users",
              switches(Bind(ctx, ProfileHandler::CreateViewOnlyUser)), session);
  // Listing accounts needs only the session, while impersonation takes the guard as well.
  router->Add({"GET"}, "/admin/accounts", Bind(ctx, AccountsHandler::Get), session);
  router->Add({"POST"}, "/admin/impersonate", switches(Bind(ctx, AccountsHandler::Impersonate)),
              session);
  router->Add({"GET"}, "/getLastLoggedInUser",
              Bind(ctx, AuthenticationHandler::GetLastLoggedInUser));
  // The six system-status reads take neither the guard nor a session check.
  router->Add({"GET"}, "/system_status/antivirus", Bind(ctx, SystemStatusHandler::AntiVirus));
  router->Add({"GET"}, "/system_status/firewall", Bind(ctx, SystemStatusHandler::Firewall));
  router->Add({"GET"}, "/system_status/network", Bind(ctx, SystemStatusHandler::Network));
  router->Add({"GET"}, "/system_status/wifi", Bind(ctx, SystemStatusHandler::Wifi));
  router->Add({"GET"}, "/system_status/system", Bind(ctx, SystemStatusHandler::System));
  router->Add({"GET"}, "/system_status/power", Bind(ctx, SystemStatusHandler::Power));
  return router;
}

// No push hub and no tasks here. The LAN routes are gated by three different head checks, and none
// is wrapped in a StateChangeGuard.
std::unique_ptr<Router> NewLANRouter() {
  const RouteContext ctx;
  // Every route but "/lan/version" is guarded by the TeamId check, which
  // the server runs on the head too, so that a refused caller sends no body.
  const HeadCheck team = LanRouteCheck();
  // The second team check, used only on the GETs for preview images, the VYN package and the log.
  const HeadCheck team_logged = LanLoggedRouteCheck();
  auto router = std::make_unique<Router>();
  router->Add({"GET"}, "/lan/teams/{teamId}/football_events", Bind(ctx, OfflineFootballEventsIndex),
              team);
  router->Add({"POST"}, "/lan/teams/{teamId}/football_events", Bind(ctx, OfflineFootballEventPost),
              team);
  router->Add({"GET"}, "/lan/football_events/{eventGuid}", Bind(ctx, OfflineFootballEventShow),
              team);
  router->Add({"PUT"}, "/lan/football_events/{eventGuid}", Bind(ctx, OfflineFootballEventPut),
              team);
  router->Add({"PATCH"}, "/lan/football_events/{eventGuid}", Bind(ctx, OfflineFootballEventPatch),
              team);
  // The latest play before the list: both are GETs under the event.
  router->Add({"GET"}, "/lan/football_events/{eventGuid}/plays/latest",
              Bind(ctx, OfflineFootballPlayLatest), team);
  router->Add({"GET"}, "/lan/football_events/{eventGuid}/plays",
              Bind(ctx, OfflineFootballPlaysIndex), team);
  router->Add({"POST"}, "/lan/football_events/{eventGuid}/plays",
              Bind(ctx, OfflineFootballPlayPost), team);
  router->Add({"GET"}, "/lan/football_plays/{playGuid}", Bind(ctx, OfflineFootballPlayShow), team);
  router->Add({"PUT"}, "/lan/football_plays/{playGuid}", Bind(ctx, OfflineFootballPlayPatch), team);
  router->Add({"PATCH"}, "/lan/football_plays/{playGuid}", Bind(ctx, OfflineFootballPlayPatch),
              team);
  // The list and the single image share OfflineSourceImageShow, which sees imageGuid only on the
  // longer path. The source videos below pair up the same way.
  router->Add({"GET"}, "/lan/football_plays/{playGuid}/source_images",
              Bind(ctx, OfflineSourceImageShow), team);
  router->Add({"GET"}, "/lan/football_plays/{playGuid}/source_images/{imageGuid}",
              Bind(ctx, OfflineSourceImageShow), team);
  router->Add({"GET"}, "/lan/football_plays/{playGuid}/source_videos",
              Bind(ctx, OfflineSourceVideoShow), team);
  router->Add({"GET"}, "/lan/football_plays/{playGuid}/source_videos/{videoRenditionGuid}",
              Bind(ctx, OfflineSourceVideoShow), team);
  router->Add({"POST"}, "/lan/football_plays/{playGuid}/images", Bind(ctx, OfflineImagePost), team);
  // Source images and videos are registered through AddUpload, while the plain image and video
  // POSTs beside them use Add.
  router->AddUpload({"POST"}, "/lan/football_plays/{playGuid}/source_images",
                    Bind(ctx, OfflineSourceImagePost), team);
  router->Add({"POST"}, "/lan/football_plays/{playGuid}/videos", Bind(ctx, OfflineVideoPost), team);
  router->AddUpload({"POST"}, "/lan/football_plays/{playGuid}/source_videos",
                    Bind(ctx, OfflineSourceVideoPost), team);
  // Reachability is gated by CheckReachable instead of the team check.
  router->Add({"GET"}, "/lan/reachable", Bind(ctx, OfflineReachableGet), CheckReachable);
  router->Add({"GET"}, "/lan/devices", Bind(ctx, DevicesGet), team);
  router->Add({"GET"}, "/lan/ws/events/{eventGuid}", Bind(ctx, EventSocketGet), team);
  router->Add({"GET"}, "/lan/getLastLoggedInUser",
              Bind(ctx, AuthenticationHandler::LanGetLastLoggedInUser), team);
  // This is the one LAN route with no head check at all. It shares VersionGet with the desktop
  // "/version" route.
  router->Add({"GET"}, "/lan/version", Bind(ctx, VersionGet));
  router->AddUpload({"POST"}, "/lan/preview", Bind(ctx, OfflinePreviewImagePost), team);
  router->Add({"GET"}, "/lan/preview/{cameraId}/{eventGuid}", Bind(ctx, OfflinePreviewImageShow),
              team_logged);
  // One path takes three methods: the upload and the delete use the team check, and the download
  // uses team_logged.
  router->AddUpload({"POST"}, "/lan/vyn_update", Bind(ctx, OfflineVYNUpdatePost), team);
  router->Add({"GET"}, "/lan/vyn_update", Bind(ctx, OfflineVYNAPKGet), team_logged);
  router->Add({"DELETE"}, "/lan/vyn_update", Bind(ctx, OfflineVYNDelete), team);
  router->AddUpload({"POST"}, "/lan/app_update", Bind(ctx, OfflineAppUpdatePost), team);
  router->Add({"GET"}, "/lan/log", Bind(ctx, OfflineLogGet), team_logged);
  return router;
}

}  // namespace routes
