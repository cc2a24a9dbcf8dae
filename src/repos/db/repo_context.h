// The two process-wide values that the events and plays repositories read
// on every call: the revision number they stamp on each write, and the
// signed-in team's id that the team's event lists select by.
// A context is a plain value; its functions must be safe to call from any
// task (the revision clock and the current profile are).
#pragma once

#include <cstdint>
#include <functional>

namespace repos::db {

struct RepoContext {
  std::function<double()> current_revision;
  std::function<int64_t()> signed_in_team_id;
};

// The process's context: the revision clock's current number and the
// current profile's team id.
RepoContext DefaultRepoContext();

}  // namespace repos::db
