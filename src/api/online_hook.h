// The request layer's link to the online status, which sits above it:
// whether a request may go out, and where the cloud service's answers are
// reported. Start-up installs the hook once, before the first request;
// until then the service counts as offline and reports go nowhere.
// All functions are safe for concurrent use; the installed functions are
// called from request tasks and must never wait on a queue.
#pragma once

#include <functional>

namespace api {

struct OnlineHook {
  std::function<bool()> is_online;                     // the online flag
  std::function<void(bool got_answer)> report_answer;  // one cloud request's outcome
};

// Installs the hook (a function left empty keeps its default).
void SetOnlineHook(OnlineHook hook);

// False until a hook is installed.
bool IsOnline();
// Hands one cloud request's outcome to the hook: true when an answer came,
// whatever its status.
void ReportAnswer(bool got_answer);

}  // namespace api
