// ReferenceDb: the reference records cached from the cloud's sign-in
// answer, each collection keyed by the record's cloud "id": teams, roles,
// permissions, sports, code types, event types, team memberships, and the
// one cloud settings document. Records are upserted whole by id; records a
// later answer no longer lists stay.
// Stateless; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apperrors/status.h"
#include "models/accounts.h"

namespace repos::db {

inline constexpr char kRolesTable[] = "roles";
inline constexpr char kPermissionsTable[] = "permissions";
inline constexpr char kSportsTable[] = "sports";
inline constexpr char kEventTypesTable[] = "event_types";
inline constexpr char kTeamUsersTable[] = "team_users";
inline constexpr char kCloudSettingsTable[] = "cloud_settings";

// What the savers and readers need of the store; ReferenceDb is the real
// one, a test may hand in another (repos/db/testing/fail_on_nth_call.h).
class ReferenceRepository {
 public:
  virtual ~ReferenceRepository() = default;

  // Each replaces the document with the record's id by the record, or
  // inserts it; the store's failure otherwise.
  virtual apperrors::Status UpsertTeam(const models::Team& team) const = 0;
  virtual apperrors::Status UpsertRole(const models::Role& role) const = 0;
  virtual apperrors::Status UpsertPermission(const models::Permission& permission) const = 0;
  // The sport's id and name (its code types and event types are kept in
  // their own collections).
  virtual apperrors::Status UpsertSport(const models::Sport& sport) const = 0;
  virtual apperrors::Status UpsertCodeType(const models::Code_Type& code_type) const = 0;
  virtual apperrors::Status UpsertEventType(const models::EventType& event_type) const = 0;
  virtual apperrors::Status UpsertTeamUser(const models::Team_User& team_user) const = 0;

  // The sport's code types (or event types) in the store's order; an empty
  // list when none.
  virtual apperrors::Result<std::vector<models::Code_Type>> GetCodeTypes(
      int64_t sport_id) const = 0;
  virtual apperrors::Result<std::vector<models::EventType>> GetEventTypes(
      int64_t sport_id) const = 0;
  // Every stored sport, in the store's order.
  virtual apperrors::Result<std::vector<models::Sport>> GetSports() const = 0;

  // Removes every cloud settings document.
  virtual apperrors::Status DeleteCloudSettings() const = 0;
  // Inserts `settings` as a cloud settings document.
  virtual apperrors::Status InsertCloudSettings(const models::SessionSettings& settings) const = 0;
  // The first cloud settings document's values: defaults 1000 plays per
  // event, "record_today_only" false and empty texts, each replaced by the
  // document's value where the document holds its key; the defaults alone
  // when no document is stored.
  virtual apperrors::Result<models::CloudSettings> GetCloudSettings() const = 0;

  // The membership whose "user_id" is `user_id`; an empty one (id 0) when
  // none is stored.
  virtual apperrors::Result<models::Team_User> GetTeamUserByUserId(int64_t user_id) const = 0;
  // The team whose "id" is `team_id`; an empty one when none is stored.
  virtual apperrors::Result<models::Team> GetTeamById(int64_t team_id) const = 0;
  // The team whose "guid" is `team_guid`; RecordNotFound when none is.
  virtual apperrors::Result<models::Team> GetTeamByGuid(const std::string& team_guid) const = 0;
};

class ReferenceDb final : public ReferenceRepository {
 public:
  apperrors::Status UpsertTeam(const models::Team& team) const override;
  apperrors::Status UpsertRole(const models::Role& role) const override;
  apperrors::Status UpsertPermission(const models::Permission& permission) const override;
  apperrors::Status UpsertSport(const models::Sport& sport) const override;
  apperrors::Status UpsertCodeType(const models::Code_Type& code_type) const override;
  apperrors::Status UpsertEventType(const models::EventType& event_type) const override;
  apperrors::Status UpsertTeamUser(const models::Team_User& team_user) const override;
  apperrors::Result<std::vector<models::Code_Type>> GetCodeTypes(int64_t sport_id) const override;
  apperrors::Result<std::vector<models::EventType>> GetEventTypes(int64_t sport_id) const override;
  apperrors::Result<std::vector<models::Sport>> GetSports() const override;
  apperrors::Status DeleteCloudSettings() const override;
  apperrors::Status InsertCloudSettings(const models::SessionSettings& settings) const override;
  apperrors::Result<models::CloudSettings> GetCloudSettings() const override;
  apperrors::Result<models::Team_User> GetTeamUserByUserId(int64_t user_id) const override;
  apperrors::Result<models::Team> GetTeamById(int64_t team_id) const override;
  apperrors::Result<models::Team> GetTeamByGuid(const std::string& team_guid) const override;
};

// The process's ReferenceDb; it lives as long as the process.
const ReferenceDb& DefaultReferenceDb();

}  // namespace repos::db
