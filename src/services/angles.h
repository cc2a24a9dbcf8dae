// The capture angles in the order of their `order` field (the codes of the
// "Angle" code type of sport 1, filled once and kept for the life of the
// process), the signed-in team's id and the permission test.
// Safe for concurrent use: the list is filled under its own lock.
#pragma once

#include <cstdint>
#include <vector>

#include "models/accounts.h"

namespace services {

// Fills the list when it is empty: each code at place order - 1 (a later
// code of the same order replaces an earlier one; a code whose order lies
// outside 1..n is left out; an empty place holds an empty code, id 0). A
// failed read is logged ("Cannot get angle code type ") and the list stays
// empty, so the next call reads again.
void PopulateSortedAngles();
// A copy of the list as it stands.
std::vector<models::Code> SortedAngles();

// The signed-in profile's team id.
int64_t getTeamID();

class PermissionService {
 public:
  // Whether the signed-in profile holds the permission id.
  bool HasPermission(int64_t permission_id) const;
};

namespace testing {
// Test seam: the empty list of a new process.
void ResetSortedAngles();
}  // namespace testing

}  // namespace services
