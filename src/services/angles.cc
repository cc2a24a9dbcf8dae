/*
 * Keeps one process-wide list of the "Angle" codes, placed by their order field and guarded by one
 * mutex. PopulateSortedAngles fills it lazily from the code-types database, SortedAngles copies it
 * out, and the testing reset empties it. The profile helpers read the signed-in profile on each
 * call and answer 0 or false when there is none.
 */
#include "services/angles.h"

#include <algorithm>

#include "concurrency/mutex.h"
#include "current_user/profile.h"
#include "logging/log.h"
#include "repos/db/code_types_db.h"

namespace services {
namespace {

struct Angles {
  concurrency::Mutex mu;  // angleMutex
  std::vector<models::Code> sorted GUARDED_BY(mu);
};

Angles& SortedAngleList() {
  // Created on first use and never deleted, so the mutex and list stay valid for the whole run of
  // the process.
  static auto* angles = new Angles();  // process-wide, never destroyed
  return *angles;
}

}  // namespace

void PopulateSortedAngles() {
  Angles& a = SortedAngleList();
  concurrency::MutexLock lock(a.mu);
  // The emptiness check runs under the lock, so two concurrent callers cannot both fill the list,
  // and a filled list is never read from the database again.
  if (!a.sorted.empty()) return;
  auto type = repos::db::CodeTypesDb().GetCodeTypeByName(1, "Angle");
  if (!type.ok()) {
    logging::Error("Cannot get angle code type ", type.status().message());
    return;
  }
  const std::vector<models::Code> codes = type->codes.value_or(std::vector<models::Code>{});
  // One place per code. For example, orders 3, 1, 2 give places [order 1, order 2, order 3]; two
  // codes of orders 1 and 5 give two places, and order 5 is dropped.
  std::vector<models::Code> places(codes.size());
  for (const models::Code& code : codes) {
    // The order is checked as a signed value before it becomes a size_t index, so zero or a
    // negative order cannot wrap into a huge index.
    if (code.order < 1 || code.order > static_cast<int64_t>(places.size())) continue;
    places[static_cast<size_t>(code.order - 1)] = code;
  }
  a.sorted = std::move(places);
}

std::vector<models::Code> SortedAngles() {
  Angles& a = SortedAngleList();
  concurrency::MutexLock lock(a.mu);
  return a.sorted;
}

int64_t getTeamID() {
  const auto profile = current_user::GetProfile();
  return profile ? profile->team_id : 0;
}

bool PermissionService::HasPermission(int64_t permission_id) const {
  const auto profile = current_user::GetProfile();
  if (!profile) return false;
  return std::find(profile->permissions.begin(), profile->permissions.end(), permission_id) !=
         profile->permissions.end();
}

namespace testing {
void ResetSortedAngles() {
  Angles& a = SortedAngleList();
  concurrency::MutexLock lock(a.mu);
  a.sorted.clear();
}
}  // namespace testing

}  // namespace services
