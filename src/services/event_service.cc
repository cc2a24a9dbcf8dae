#include "services/event_service.h"

#include "concurrency/mutex.h"
#include "logging/log.h"
#include "repos/common.h"
#include "repos/db/plays_db.h"
#include "repos/socket/socket_service.h"
#include "services/export_service.h"

namespace services {
namespace {

struct SyncedUnsynced {
  concurrency::Mutex mu;
  queues::status::PlayCountsList counts GUARDED_BY(mu);
};

SyncedUnsynced& State() {
  static SyncedUnsynced* state = new SyncedUnsynced();  // read by timed tasks until exit
  return *state;
}

}  // namespace

void EventService::TimedPlayCounts() const {
  auto read = repos::db::PlaysDb().GetSyncedUnSyncedCounts(repos::Common{}.GetTeamID());
  queues::status::PlayCountsList counts;
  if (read.ok()) {
    if (*read && !(*read)->empty()) counts = *read;
  } else {
    logging::Error(" Synced Unsynced Counts Failed ", read.status());
  }
  {
    SyncedUnsynced& state = State();
    concurrency::MutexLock lock(state.mu);
    state.counts = counts;
  }
  queues::status::SetPTU(counts);
  repos::socket::Info info =
      counts ? repos::socket::Info::Of(*counts) : repos::socket::Info::None();
  repos::socket::SocketService{}.CreateMessageAndSend("syncedUnsynced", info, "", false, false);
}

void EventService::ExportEvent(std::string_view event_guid) const {
  DefaultExportService().ExportEvent(event_guid);
}

queues::status::PlayCountsList GetSyncedUnsynced() {
  SyncedUnsynced& state = State();
  concurrency::MutexLock lock(state.mu);
  return state.counts;
}

}  // namespace services
