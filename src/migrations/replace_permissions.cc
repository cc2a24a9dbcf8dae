#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "apperrors/store_errors.h"
#include "db/typed.h"
#include "logging/plain_log.h"
#include "migrations/migrations.h"
#include "models/accounts.h"
#include "models/bson_form.h"

namespace migrations {
namespace {

using bsondoc::Array;
using bsondoc::Document;

const std::vector<models::Permission>& NewPermissions() {
  static const auto* permissions = new std::vector<models::Permission>{
      {100, "view_events"},       {101, "manage_events"}, {102, "manage_trades"},
      {103, "view_plays"},        {104, "manage_plays"},  {105, "export_plays"},
      {106, "view_team"},         {107, "edit_team"},     {108, "view_team_users"},
      {109, "manage_team_users"}, {110, "host_mode"},     {111, "client_mode"},
      {112, "create_highlights"},
  };
  return *permissions;
}

// The value of a number of any width that is a whole number; none for
// anything else.
std::optional<int64_t> WholeNumber(const bsondoc::Value& v) {
  if (const int64_t* i = v.int64_if()) return *i;
  if (const int32_t* i = v.int32_if()) return *i;
  if (const double* d = v.double_if();
      d != nullptr && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) {
    return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

apperrors::Status Failed(const apperrors::Status& cause, const char* text) {
  logging::PlainLog(cause.message());
  return apperrors::Status::Internal(text);
}

apperrors::Status deleteOldPermissions() {
  apperrors::Status s =
      db::DeleteAll("permissions", Document{{"id", Document{{"$lt", int64_t{100}}}}});
  if (!s.ok()) {
    return Failed(s,
                  "The migration to delete all old permissions with id less than 100 has failed.");
  }
  s = db::UpdateAll(
      "roles", Document{{"id", Document{{"$gt", int64_t{0}}}}},
      Document{{"$pull", Document{{"permissions", Document{{"$lt", int64_t{100}}}}}}});
  if (!s.ok()) {
    return Failed(s,
                  "The migration to delete all old permissions with id less than 100 within roles "
                  "has failed.");
  }
  return apperrors::Status::Ok();
}

apperrors::Status addNewPermissions() {
  for (const models::Permission& p : NewPermissions()) {
    apperrors::Status s = db::InsertUnique("permissions", Document{{"id", p.id}}, p);
    if (apperrors::IsAlreadyExists(s)) {
      logging::PlainLog(s.message());
      continue;
    }
    if (!s.ok()) {
      return Failed(s,
                    "The migration to add the new permissions with id 100 through 112 has failed.");
    }
  }
  return apperrors::Status::Ok();
}

apperrors::Status addNewPermissionsToAdmin() {
  constexpr char kFailed[] = "The migration to add the new permissions to admin has failed.";
  Document admin;
  apperrors::Status s = db::FindOne("roles", Document{{"id", int64_t{1}}}, &admin);
  // No administrator role yet: the sign-in stores it with its permissions.
  if (apperrors::IsRecordNotFound(s)) return apperrors::Status::Ok();
  if (!s.ok()) return Failed(s, kFailed);
  // Only the ids the role does not hold, compared by value: an older
  // database may hold them as 32-bit integers (or doubles), which MongoDB's
  // $addToSet takes as equal to our 64-bit ids and the embedded server as
  // different, so that it would add them a second time.
  std::set<int64_t> held;
  if (const bsondoc::Value* permissions = admin.Find("permissions")) {
    if (const Array* list = permissions->array_if()) {
      for (const bsondoc::Value& v : list->items()) {
        if (const std::optional<int64_t> id = WholeNumber(v)) held.insert(*id);
      }
    }
  }
  Array ids;
  for (const models::Permission& p : NewPermissions()) {
    if (!held.contains(p.id)) ids.Append(p.id);
  }
  if (ids.empty()) return apperrors::Status::Ok();
  db::Change change{Document{{"$addToSet", Document{{"permissions", Document{{"$each", ids}}}}}},
                    /*upsert=*/false, /*remove=*/false, /*return_new=*/true};
  s = db::Update("roles", Document{{"id", int64_t{1}}}, change, &admin);
  if (!s.ok()) return Failed(s, kFailed);
  return apperrors::Status::Ok();
}

}  // namespace

apperrors::Status ReplacePermissions() {
  RETURN_IF_ERROR(deleteOldPermissions());
  RETURN_IF_ERROR(addNewPermissions());
  return addNewPermissionsToAdmin();
}

dbmigrate::Migrations All() {
  return {
      {kAddNewCodeTypesOrder, kAddNewCodeTypesName, AddNewCodeTypes},
      {kReplacePermissionsOrder, kReplacePermissionsName, ReplacePermissions},
  };
}

}  // namespace migrations
