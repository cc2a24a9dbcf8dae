#include "api/online_hook.h"

#include <memory>

#include "concurrency/mutex.h"

namespace api {
namespace {

concurrency::SharedMutex hook_mu;
std::shared_ptr<const OnlineHook>& Hook() REQUIRES_SHARED(hook_mu) {
  static auto* hook = new std::shared_ptr<const OnlineHook>(std::make_shared<OnlineHook>());
  return *hook;
}

// A copy of the hook, so that none of its functions runs under the lock.
std::shared_ptr<const OnlineHook> Installed() {
  concurrency::ReaderLock lock(hook_mu);
  return Hook();
}

}  // namespace

void SetOnlineHook(OnlineHook hook) {
  auto fresh = std::make_shared<const OnlineHook>(std::move(hook));
  concurrency::WriterLock lock(hook_mu);
  Hook() = std::move(fresh);
}

bool IsOnline() {
  auto hook = Installed();
  return hook->is_online ? hook->is_online() : false;
}

void ReportAnswer(bool got_answer) {
  auto hook = Installed();
  if (hook->report_answer) hook->report_answer(got_answer);
}

}  // namespace api
