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
  Array ids;
  for (const models::Permission& p : NewPermissions()) ids.Append(p.id);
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
