#include "repos/db/repo_context.h"

namespace repos::db {

// Stand-ins until the revision clock and the current profile are linked
// in: revision 0 and no signed-in team.
RepoContext DefaultRepoContext() {
  return RepoContext{
      .current_revision = [] { return 0.0; },
      .signed_in_team_id = [] { return int64_t{0}; },
  };
}

}  // namespace repos::db
