#include "routes/routers.h"

#include "listeners/push_channel_tasks.h"
#include "repos/socket/socket_service.h"
#include "routes/connectivity_handlers.h"
#include "routes/discovery_handlers.h"
#include "routes/event_socket_handlers.h"
#include "routes/kit.h"
#include "routes/lan_heartbeat_handlers.h"
#include "routes/settings_handlers.h"
#include "routes/status_handlers.h"
#include "routes/storage_handlers.h"
#include "routes/update_handlers.h"
#include "routes/version_handlers.h"

namespace routes {

std::unique_ptr<Router> NewDesktopRouter() {
  // The push hub's queues and tasks come first: from here on push messages
  // reach connected desktop clients instead of being dropped.
  net::Handler push_channel = repos::socket::InitPushHub();
  listeners::StartPushChannelTasks();
  const RouteContext ctx;
  auto router = std::make_unique<Router>();
  router->Add({"GET"}, "/status/network_status", Bind(ctx, StatusHandler::NetworkStatus));
  router->Add({"GET"}, "/status/local_ip", Bind(ctx, StatusHandler::LocalIp));
  router->Add({"GET"}, "/websocket", push_channel);
  router->Add({"GET"}, "/global_settings", Bind(ctx, SettingsHandler::GetGlobal));
  router->Add({"GET"}, "/version", Bind(ctx, VersionGet));
  router->Add({"GET"}, "/latest_version", Bind(ctx, LatestVersionGet));
  router->Add({"GET"}, "/fakeOffline", Bind(ctx, FakeOfflineHandler::ToggleFakeOffline));
  router->Add({"GET"}, "/ws/events/{eventGuid}", Bind(ctx, EventSocketLocalGet));
  router->Add({"POST"}, "/new_storage", Bind(ctx, NewStoragePost));
  router->Add({"POST"}, "/storage", Bind(ctx, StorageLookupPost));
  router->Add({"DELETE"}, "/storage/{key}", Bind(ctx, StorageDeleteByKey));
  router->Add({"DELETE"}, "/storage", Bind(ctx, StorageDelete));
  router->Add({"GET"}, "/discover_hosts", Bind(ctx, DiscoveryHandler::Hosts));
  router->Add({"GET"}, "/devices", Bind(ctx, DevicesHandler::Get));
  router->Add({"GET"}, "/connection_history", Bind(ctx, ConnectionHandler::Get));
  return router;
}

std::unique_ptr<Router> NewLANRouter() {
  const RouteContext ctx;
  auto router = std::make_unique<Router>();
  router->Add({"GET"}, "/lan/reachable", Bind(ctx, OfflineReachableGet));
  router->Add({"GET"}, "/lan/devices", Bind(ctx, DevicesGet));
  router->Add({"GET"}, "/lan/ws/events/{eventGuid}", Bind(ctx, EventSocketGet));
  router->Add({"GET"}, "/lan/version", Bind(ctx, VersionGet));
  router->AddUpload({"POST"}, "/lan/vyn_update", Bind(ctx, OfflineVYNUpdatePost));
  router->Add({"GET"}, "/lan/vyn_update", Bind(ctx, OfflineVYNAPKGet));
  router->Add({"DELETE"}, "/lan/vyn_update", Bind(ctx, OfflineVYNDelete));
  router->AddUpload({"POST"}, "/lan/app_update", Bind(ctx, OfflineAppUpdatePost));
  return router;
}

}  // namespace routes
