/*
 * Builds the process's RepoContext, whose functions read the revision clock and the profile's team
 * id on each call.
 */
#include "repos/db/repo_context.h"

#include "repos/common.h"
#include "repos/revision_clock.h"

namespace repos::db {

RepoContext DefaultRepoContext() {
  return RepoContext{
      .current_revision = [] { return repos::CurrentRevision(); },
      .signed_in_team_id = [] { return repos::Common{}.GetTeamID(); },
  };
}

}  // namespace repos::db
