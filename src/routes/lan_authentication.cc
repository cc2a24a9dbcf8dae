/*
 * Reads the TeamId header as a signed decimal and lets the request use the LAN API only when this
 * machine is reachable for that team.
 */
#include "routes/lan_authentication.h"

#include <cstdint>
#include <optional>

#include "contexts/offline/reachable/reachable.h"
#include "routes/answers.h"
#include "routes/decimal.h"

namespace routes {

bool authenticateClient(const net::Request& request) {
  const std::optional<int64_t> team_id = ParseDecimal(request.headers.Get("TeamId"));
  if (!team_id) {
    PrintLine("No team id passed");
    return false;
  }
  return contexts::offline::reachable::ReachableForTeam(*team_id);
}

}  // namespace routes
