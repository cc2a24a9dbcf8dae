// The schema migrations of the local database, as bodies for the
// migration manager (dbmigrate): "Add New Code Types and Codes" stores four
// code types of sport 1 with their codes; "Replace Permissions" replaces
// the permission ids below 100 by the ids 100 to 112 and gives these to
// the administrator role (id 1). Both are safe to run again after a
// partial run: nothing is added twice.
// Run from start-up's main thread, while no other task writes these
// collections.
#pragma once

#include "apperrors/status.h"
#include "dbmigrate/dbmigrate.h"

namespace migrations {

inline constexpr char kAddNewCodeTypesName[] = "Add New Code Types and Codes";
inline constexpr int64_t kAddNewCodeTypesOrder = 1;
inline constexpr char kReplacePermissionsName[] = "Replace Permissions";
inline constexpr int64_t kReplacePermissionsOrder = 20180319030600;

// Inserts the code types 6 to 9 unless stored (each one already stored is
// left as it is, with the plain line "The record you are trying to add
// already exists."). Any other failure: "The migration to add the new code
// types and codes has failed.".
apperrors::Status AddNewCodeTypes();

// deleteOldPermissions, addNewPermissions, addNewPermissionsToAdmin in this
// order; the first failure (each step's own text) is returned.
apperrors::Status ReplacePermissions();

// The migration list start-up rolls forward.
dbmigrate::Migrations All();

}  // namespace migrations
