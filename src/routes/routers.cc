#include "routes/routers.h"

#include "listeners/push_channel_tasks.h"
#include "repos/socket/socket_service.h"
#include "routes/connectivity_handlers.h"
#include "routes/discovery_handler.h"
#include "routes/event_sockets.h"
#include "routes/lan_reachable.h"
#include "routes/settings_handlers.h"
#include "routes/status_handlers.h"
#include "routes/storage_handlers.h"
#include "routes/version_handlers.h"

namespace routes {

std::unique_ptr<Router> NewDesktopRouter() {
  // The push hub's queues and tasks come first: from here on push messages
  // reach connected desktop clients instead of being dropped.
  net::Handler push_channel = repos::socket::InitPushHub();
  listeners::StartPushChannelTasks();
  auto router = std::make_unique<Router>();
  router->Add({"GET"}, "/status/network_status", StatusHandler::NetworkStatus);
  router->Add({"GET"}, "/status/local_ip", StatusHandler::LocalIp);
  router->Add({"GET"}, "/websocket", push_channel);
  router->Add({"GET"}, "/global_settings", SettingsHandler::GetGlobal);
  router->Add({"GET"}, "/version", VersionGet);
  router->Add({"GET"}, "/latest_version", LatestVersionGet);
  router->Add({"GET"}, "/fakeOffline", FakeOfflineHandler::ToggleFakeOffline);
  router->Add({"GET"}, "/ws/events/{eventGuid}", EventSocketLocalGet);
  router->Add({"POST"}, "/new_storage", NewStoragePost);
  router->Add({"POST"}, "/storage", StorageLookupPost);
  router->Add({"DELETE"}, "/storage/{key}", StorageDeleteByKey);
  router->Add({"DELETE"}, "/storage", StorageDelete);
  router->Add({"GET"}, "/discover_hosts", DiscoveryHandler::Hosts);
  router->Add({"GET"}, "/devices", DevicesHandler::Get);
  router->Add({"GET"}, "/connection_history", ConnectionHandler::Get);
  return router;
}

std::unique_ptr<Router> NewLANRouter() {
  auto router = std::make_unique<Router>();
  router->Add({"GET"}, "/lan/reachable", OfflineReachableGet);
  router->Add({"GET"}, "/lan/devices", DevicesGet);
  router->Add({"GET"}, "/lan/ws/events/{eventGuid}", EventSocketGet);
  router->Add({"GET"}, "/lan/version", VersionGet);
  return router;
}

}  // namespace routes
