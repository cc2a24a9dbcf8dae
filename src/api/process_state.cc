/*
 * Keeps the process-wide ProcessState readers behind a shared mutex: SetProcessState swaps in a
 * fresh immutable copy under the writer lock, and each Current function copies the pointer under
 * the reader lock, then calls its reader outside it. Until a state is set, or for a reader left
 * empty, each one returns a default: an empty Profile, AppMode::kNone, an empty LanHost, or angle
 * 0.
 */
#include "api/process_state.h"

#include <memory>

#include "concurrency/mutex.h"

namespace api {
namespace {

concurrency::SharedMutex state_mu;
std::shared_ptr<const ProcessState>& State() REQUIRES_SHARED(state_mu) {
  // Allocated once and never deleted, so the state still exists for calls made during static
  // destruction.
  static auto* state = new std::shared_ptr<const ProcessState>(std::make_shared<ProcessState>());
  return *state;
}

// A copy of the readers, so that none runs under the lock.
std::shared_ptr<const ProcessState> Readers() {
  concurrency::ReaderLock lock(state_mu);
  return State();
}

}  // namespace

std::string_view ModeLabel(AppMode mode) {
  switch (mode) {
    case AppMode::kLanServer:
      return "Host";
    case AppMode::kLanClient:
      return "Client";
    case AppMode::kCloud:
      return "Cloud";
    default:
      return "";
  }
}

void SetProcessState(ProcessState state) {
  auto fresh = std::make_shared<const ProcessState>(std::move(state));
  concurrency::WriterLock lock(state_mu);
  State() = std::move(fresh);
}

Profile CurrentProfile() {
  auto s = Readers();
  return s->profile ? s->profile() : Profile{};
}

AppMode CurrentMode() {
  auto s = Readers();
  return s->mode ? s->mode() : AppMode::kNone;
}

LanHost CurrentLanHost() {
  auto s = Readers();
  return s->lan_host ? s->lan_host() : LanHost{};
}

int64_t CurrentAngleId(int64_t team_id) {
  auto s = Readers();
  return s->angle_id ? s->angle_id(team_id) : 0;
}

}  // namespace api
