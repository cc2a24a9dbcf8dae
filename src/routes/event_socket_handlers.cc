#include "routes/event_socket_handlers.h"

#include <memory>
#include <string>

#include "contexts/messenger/messenger.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "orbisk/orbisk.h"

namespace routes {
namespace {

constexpr char kEventNotFound[] = "The requested event could not be found.";
constexpr char kNotInHostMode[] = "The application is not in Host mode.";

// The event of the path must be stored for the signed-in team; answers the
// request and returns false otherwise. An unknown GUID reads as an empty
// event of team 0.
bool CheckEventOfTeam(const RouteContext& ctx, net::ResponseWriter& w,
                      const std::string& event_guid) {
  auto event = ctx.events.GetEvent(event_guid);
  if (!event.ok()) {
    TriggerUnprocessableRequest(w, apperrors::Status::InvalidArgument(kEventNotFound));
    return false;
  }
  if (event->team_id != current_user::GetProfile()->team_id) {
    TriggerNotFoundResponse(w, apperrors::Status::NotFound(kEventNotFound));
    return false;
  }
  return true;
}

}  // namespace

void EventSocketGet(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckLanClient(w, r)) return;
  if (!current_user::ClientSettingsService().IsLanServerMode()) {
    TriggerUnprocessableRequest(w, apperrors::Status::FailedPrecondition(kNotInHostMode));
    return;
  }
  const std::string event_guid = r.vars["eventGuid"];
  if (!CheckEventOfTeam(ctx, w, event_guid)) return;
  std::shared_ptr<orbisk::Orbisk> hub = orbisk::DefaultInstance();
  apperrors::Status joined = hub->RegisterClient(event_guid, w, r);
  if (joined.ok()) return;
  // A refused upgrade has answered already (one refused for the server's
  // WebSocket bound, 503, is logged by the server, once a minute at most);
  // a hub that stopped meanwhile (a mode change) left the request to us.
  if (w.status() == 503) return;
  if (w.committed()) {
    PrintErrorLine(joined.message());
  } else {
    TriggerInternalErrorResponse(w, joined);
  }
}

void EventSocketLocalGet(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  const std::string event_guid = r.vars["eventGuid"];
  if (!CheckEventOfTeam(ctx, w, event_guid)) return;
  std::unique_ptr<messengers::Messenger> messenger = contexts::messenger::NewMessenger();
  messengers::ConnectResult result = messenger->Connect(event_guid, w, r);
  if (result.error.ok()) return;
  if (result.connected) {
    PrintErrorLine(result.error.message());
  } else if (w.status() == 503) {
    // Refused for the server's WebSocket bound, which the server logs.
  } else if (w.committed()) {
    // The upgrade was refused and answered; writing more would corrupt it.
    PrintLine(result.error.message());
  } else {
    TriggerInternalErrorResponse(w, result.error);
  }
}

}  // namespace routes
