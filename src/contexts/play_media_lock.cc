#include "contexts/play_media_lock.h"

#include <set>
#include <utility>

#include "concurrency/mutex.h"

namespace contexts {
namespace {

// The plays held now; an entry lives only while a lock holds it.
struct HeldPlays {
  concurrency::Mutex mu;
  concurrency::CondVar released;
  std::set<std::string, std::less<>> held GUARDED_BY(mu);
};

HeldPlays& Held() {
  static auto* const held = new HeldPlays();  // process-wide, never destroyed
  return *held;
}

}  // namespace

PlayMediaLock::PlayMediaLock(std::string play_guid) : play_guid_(std::move(play_guid)) {
  HeldPlays& h = Held();
  concurrency::MutexLock lock(h.mu);
  while (h.held.contains(play_guid_)) h.released.Wait(h.mu);
  h.held.insert(play_guid_);
}

PlayMediaLock::~PlayMediaLock() {
  HeldPlays& h = Held();
  concurrency::MutexLock lock(h.mu);
  h.held.erase(play_guid_);
  h.released.SignalAll();
}

}  // namespace contexts
