// The entry point: the start-up sequence in its fixed order on the main
// task, serving (the desktop API on a task of its own, the LAN API here),
// and the tear-down in reverse order once the LAN API server returns.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "api/current_user_state.h"
#include "config/config.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/startup.h"
#include "db/db.h"
#include "discovery/discovery.h"
#include "discovery/host_manager.h"
#include "helpers/progress.h"
#include "listeners/push_channel_tasks.h"
#include "logging/log.h"
#include "orbisk/hub_switch.h"
#include "queues/events/event_upload.h"
#include "queues/media/media_delete_queue.h"
#include "queues/priority/priority_queue_manager.h"
#include "queues/timed_queue.h"
#include "queues/upload_manager.h"
#include "repos/api/online_status.h"
#include "repos/db/events_db.h"
#include "repos/revision_clock.h"
#include "repos/socket/socket_service.h"
#include "routes/routers.h"
#include "services/play_tasks.h"
#include "services/self_update.h"
#include "services/timed_functions.h"
#include "setup/allocator.h"
#include "setup/db_setup.h"
#include "setup/environment/encryption_key.h"
#include "setup/environment/environment.h"
#include "setup/logging_setup.h"
#include "setup/servers.h"
#include "setup/system_info.h"

#ifdef LV_TEST_TIMINGS
#include "main/testing/test_timings.h"
#endif

namespace {

// Tear-down actions, run last-registered first.
class TearDown {
 public:
  void Register(std::function<void()> action) { actions_.push_back(std::move(action)); }
  void Run() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
    actions_.clear();
  }

 private:
  std::vector<std::function<void()>> actions_;
};

[[noreturn]] void ExitAfterPrinting(const apperrors::Status& status, int exit_status) {
  std::fprintf(stderr, "%s\n", status.message().c_str());
  std::fflush(stderr);
  std::_Exit(exit_status);
}

// A loop that is inside a call when tear-down begins (a store call to a
// database that stopped answering) would keep the process from ending with
// its status; past this bound the process ends anyway.
constexpr unsigned kTearDownLimitSeconds = 10;
volatile sig_atomic_t tear_down_exit_status = 1;

void EndTearDownNow(int /*signal*/) { _exit(tear_down_exit_status); }

void BoundTearDown(int exit_status) {
  tear_down_exit_status = exit_status;
  struct sigaction action = {};
  action.sa_handler = EndTearDownNow;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  alarm(kTearDownLimitSeconds);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The watcher behind "appUpdate", stopped at tear-down so that a reboot's
// wait under way ends without rebooting.
services::UpdateWatcher* self_update_watcher = nullptr;

// The queues' names are in the environment since step 1: nothing changes
// the environment once tasks run.
void SetupQueues() {
  // The online-status monitor, and one check at once (its push is dropped:
  // the push hub does not exist yet).
  api::UseCurrentUserState();
  repos::api::InitOnlineStatusManager();
  repos::api::OnlineStatus().TimedCheckIsOnline();

  const auto& download = config::Download();
  for (const char* var : {setup::environment::kImageQueue, setup::environment::kVideoQueue}) {
    queues::priority::PriorityQueueManager::Initialize(Getenv(var), 1, download.MaxRetryCount,
                                                       std::chrono::seconds(download.RetryDelay));
  }

  queues::InitUploadManager();
  queues::events::InitEventUploadManager();
  queues::media::InitMediaDeleteManager();

  queues::StartTimedQueue(std::chrono::seconds(2));
  static services::DownloadService download_service;
  queues::AddTimedFunction("eventDownloadExport",
                           [] { download_service.MonitorDownloadAndExportEventStatus(); });
  queues::AddTimedFunction("checkOnline", [] { repos::api::OnlineStatus().TimedCheckIsOnline(); });
  queues::AddTimedFunction("localIp", services::BroadcastLocalIp);
  queues::AddTimedFunction("lanClientSettings", services::BroadcastRemoteIp);
  queues::AddTimedFunction("features", services::BroadcastFeatures);
  queues::AddTimedFunction("wifi", services::BroadcastWifi);
  queues::AddTimedFunction("delayed", services::PostDelayedTrades);
  services::UpdateWatcherOptions update_options;
#ifdef LV_TEST_TIMINGS
  main_testing::ApplyTestSelfUpdate(update_options);
#endif
  static services::UpdateWatcher update_watcher(update_options);
  self_update_watcher = &update_watcher;
  queues::AddTimedFunction("appUpdate", [] { update_watcher.RestartAfterUpdate(); });
  queues::AddTimedFunction("checkDiskSpace", services::CheckDiskSpace);
}

// The tasks SetupQueues started, stopped in the reverse order; runs of the
// timed functions under way are not waited for.
void StopQueues() {
  queues::StopTimedTicks();
  if (self_update_watcher != nullptr) self_update_watcher->Stop();
  services::StopPlayTasks();
  queues::media::StopMediaDeleteManager();
  queues::events::StopEventUploadManager();
  queues::StopUploadManager();
  queues::priority::PriorityQueueManager::StopAll();
  repos::api::StopOnlineStatusManager();
}

std::string ArchitectureName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the allocator's heaps are made as threads first use it.
  setup::TuneAllocator();
  // The password key leaves the environment before any task or child starts.
  setup::environment::TakeEncryptionKey();
  // A client that drops its connection must never end the process.
  signal(SIGPIPE, SIG_IGN);

  TearDown tear_down;

  // 1-2: environment, folders, system probe.
  setup::environment::SetupEnvironment(argc > 0 ? argv[0] : "");
  setup::SetupSystemInfo();
  // Memory a load took goes back once the load ends.
  setup::MemoryReturner memory_returner;

  // 3: the database; start-up waits for it without a time-out.
  const auto& database = config::Database();
  db::SessionOptions session{"mongodb://" + database.Host + ":" + std::to_string(database.Port),
                             config::EnvSpecific().DBName};
  if (auto status = db::InitializeSession(session); !status.ok()) ExitAfterPrinting(status, 2);
  tear_down.Register([] { db::CloseSession(); });

  // 4: an empty profile (loaded on first read), then the mode. The room hub
  // follows the mode from here on: it runs while the mode is "lanserver".
  orbisk::HubSwitch room_hub;
  current_user::SetModeObserver([&room_hub](current_user::ApplicationMode mode) {
    if (mode == current_user::ApplicationMode::kLanServer) {
      room_hub.On();
    } else {
      room_hub.Off();
    }
  });
  current_user::SetupProfileAndMode();
  tear_down.Register([&room_hub] {
    current_user::SetModeObserver(nullptr);
    room_hub.Shutdown();
  });

  // 5: the host identity.
  if (auto status = setup::SetupHostIdentity(); !status.ok()) ExitAfterPrinting(status, 2);

  // 6: the revision clock.
  repos::StartClock(std::chrono::seconds(config::EnvSpecific().TickInterval));
  tear_down.Register([] { repos::StopClock(); });

  // 7: logging.
  setup::SetupLogging();

  // 8: queues and timed functions.
  SetupQueues();
  tear_down.Register(StopQueues);

  // 9: the download progress listener.
  helpers::StartProgressListener();
  tear_down.Register([] { helpers::StopProgressReporter(); });

  // 10: the plays indexes and the pending migrations.
  setup::SetupDb();

  // 11: both chains and routers, then the two ports.
  setup::ServerConfig server_config;
  server_config.desktop_ports.assign(config::desktopServerPorts.begin(),
                                     config::desktopServerPorts.end());
  server_config.lan_ports.assign(config::lanServerPorts.begin(), config::lanServerPorts.end());
  server_config.log_requests = config::Logging().Web;
  server_config.root_folder = Getenv(setup::environment::kRootDir);
  auto servers = setup::SetupServers(server_config, routes::NewDesktopRouter, routes::NewLANRouter);
  if (!servers.ok()) std::_Exit(setup::kExitNoPortOrFile);  // its text is on stderr already
  config::SetDesktopServerPort(servers->desktopServerPort);
  config::SetLanServerPort(servers->lanServerPort);
  // Building the desktop router started the push channel and its two tasks.
  tear_down.Register([] {
    repos::socket::ShutdownPushChannel();
    listeners::StopPushChannelTasks();
  });

  discovery::DiscoveryOptions announcer_options;
  discovery::HostManagerOptions table_options;
  // A host taken in place of another has none of the events sent to the
  // old one: each goes again before the next of its plays.
  table_options.on_host_replaced = [] {
    apperrors::Status marked = repos::db::DefaultEventsDb().MarkTeamEventsUnsynced();
    if (!marked.ok()) logging::Error("Marking events for the new host: ", marked.message());
  };
#ifdef LV_TEST_TIMINGS
  main_testing::ApplyTestTimings(announcer_options, table_options);
#endif

  // 12: the discovery announcer, with the chosen LAN port.
  std::unique_ptr<discovery::DiscoveryServer> announcer = discovery::InitializeServer(
      servers->lanServerPort,
      [] { return current_user::ClientSettingsService().IsLanServerMode(); }, announcer_options);
  tear_down.Register([&announcer] { announcer->Teardown(); });

  // 13: the host table, which starts the discovery listener.
  discovery::GetSharedHostManagerInstance(table_options);
  tear_down.Register([] { discovery::GetSharedHostManagerInstance().Teardown(); });

  // 14: the start lines.
  const auto& common = config::Common();
  logging::Error("Version: ", common.Version, ".0.", std::to_string(common.Build));
  logging::Error("Architecture: ", ArchitectureName());
  auto profile = current_user::GetProfile();
  logging::Error("Current User - Team ID: ", std::to_string(profile->team_id));
  logging::Error("Current User - Camera ID: ", std::to_string(profile->camera_id));
  logging::Error("Current User - Team GUID: ", profile->team_guid);
  logging::Error("Current Mode: ", current_user::ClientSettingsService().GetModeAsString());

  // 15: serve until the LAN API server returns.
  setup::RunResult run = setup::RunServers(*servers, server_config);
  if (run.exit_status == setup::kExitNoPortOrFile) std::_Exit(run.exit_status);

  // 16: tear down in reverse order: every loop that the start-up began is
  // stopped and joined; work still under way (requests in their handlers,
  // runs of timed functions, first media removals) is not waited for.
  BoundTearDown(run.exit_status);
  tear_down.Run();
  std::fflush(nullptr);
  std::_Exit(run.exit_status);
}
