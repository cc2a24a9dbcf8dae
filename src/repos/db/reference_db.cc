/*
 * Implements ReferenceDb over the typed store calls. Each upsert replaces the document whose "id"
 * matches the record. Each list reader finds by a selector, and each single reader fills one
 * value-initialised record. GetTeamByGuid hands off to TeamsDb. GetCloudSettings starts from
 * defaults that only keys present in the stored document replace.
 */
#include "repos/db/reference_db.h"

#include <optional>

#include "db/typed.h"
#include "models/bson_form.h"
#include "repos/db/code_types_db.h"
#include "repos/db/teams_db.h"

namespace repos::db {
namespace {

using ::db::Document;

// The selector is only the record's "id", so a later record with the same id replaces the earlier
// document whole.
template <class T>
apperrors::Status UpsertById(const char* collection, const T& record) {
  return ::db::Upsert(collection, std::optional<Document>(Document{{"id", record.id}}), record);
}

// The find's error is returned unchanged; otherwise every matching record is returned in the
// store's order.
template <class T>
apperrors::Result<std::vector<T>> FindAll(const char* collection, const Document& selector) {
  std::vector<T> records;
  RETURN_IF_ERROR(::db::Find(collection, selector, &records));
  return records;
}

// The record starts value-initialised, so when nothing matches, the caller gets an empty record
// (id 0) rather than an error, as GetTeamUserByUserId and GetTeamById promise.
template <class T>
apperrors::Result<T> FindFirst(const char* collection, const Document& selector) {
  T record{};
  RETURN_IF_ERROR(::db::Find(collection, selector, &record));
  return record;
}

}  // namespace

apperrors::Status ReferenceDb::UpsertTeam(const models::Team& team) const {
  return UpsertById(kTeamsTable, team);
}
apperrors::Status ReferenceDb::UpsertRole(const models::Role& role) const {
  return UpsertById(kRolesTable, role);
}
apperrors::Status ReferenceDb::UpsertPermission(const models::Permission& permission) const {
  return UpsertById(kPermissionsTable, permission);
}
apperrors::Status ReferenceDb::UpsertSport(const models::Sport& sport) const {
  return UpsertById(kSportsTable, sport);
}
apperrors::Status ReferenceDb::UpsertCodeType(const models::Code_Type& code_type) const {
  return UpsertById(kCodeTypesTable, code_type);
}
apperrors::Status ReferenceDb::UpsertEventType(const models::EventType& event_type) const {
  return UpsertById(kEventTypesTable, event_type);
}
apperrors::Status ReferenceDb::UpsertTeamUser(const models::Team_User& team_user) const {
  return UpsertById(kTeamUsersTable, team_user);
}

apperrors::Result<std::vector<models::Code_Type>> ReferenceDb::GetCodeTypes(
    int64_t sport_id) const {
  return FindAll<models::Code_Type>(kCodeTypesTable, {{"sport_id", sport_id}});
}
apperrors::Result<std::vector<models::EventType>> ReferenceDb::GetEventTypes(
    int64_t sport_id) const {
  return FindAll<models::EventType>(kEventTypesTable, {{"sport_id", sport_id}});
}
apperrors::Result<std::vector<models::Sport>> ReferenceDb::GetSports() const {
  return FindAll<models::Sport>(kSportsTable, {});
}

apperrors::Status ReferenceDb::DeleteCloudSettings() const {
  return ::db::DeleteAll(kCloudSettingsTable, {});
}
apperrors::Status ReferenceDb::InsertCloudSettings(const models::SessionSettings& settings) const {
  // No selector, so each call adds another document rather than replacing one; DeleteCloudSettings
  // is what clears older ones.
  return ::db::Upsert(kCloudSettingsTable, std::nullopt, settings);
}

apperrors::Result<models::CloudSettings> ReferenceDb::GetCloudSettings() const {
  models::CloudSettings settings;
  // The plays-per-event default, kept unless the document holds that key.
  settings.max_plays_per_event = 1000;
  Document doc;
  bool found = false;
  // found tells an absent document from a present one; with none, the defaults are returned
  // unchanged.
  RETURN_IF_ERROR(::db::Find(kCloudSettingsTable, {}, &doc, &found));
  if (!found) return settings;
  models::CloudSettings stored;
  // The whole document is decoded. Because of the key checks below, a document holding only
  // playback_cdn_url still yields 1000 plays per event, not whatever the decoded record holds for
  // the missing key.
  models::FromDocument(doc, &stored);
  // Only the keys the document holds replace their defaults.
  if (doc.Find("google_analytics")) settings.google_analytics = stored.google_analytics;
  if (doc.Find("playback_cdn_url")) settings.playback_cdn_url = stored.playback_cdn_url;
  if (doc.Find("record_today_only")) settings.record_today_only = stored.record_today_only;
  if (doc.Find("max_plays_per_event")) settings.max_plays_per_event = stored.max_plays_per_event;
  return settings;
}

apperrors::Result<models::Team_User> ReferenceDb::GetTeamUserByUserId(int64_t user_id) const {
  return FindFirst<models::Team_User>(kTeamUsersTable, {{"user_id", user_id}});
}
apperrors::Result<models::Team> ReferenceDb::GetTeamById(int64_t team_id) const {
  return FindFirst<models::Team>(kTeamsTable, {{"id", team_id}});
}

apperrors::Result<models::Team> ReferenceDb::GetTeamByGuid(const std::string& team_guid) const {
  // Delegates to TeamsDb, so an unknown guid gives RecordNotFound rather than the empty team
  // GetTeamById gives.
  return TeamsDb().GetTeam(team_guid);
}

const ReferenceDb& DefaultReferenceDb() {
  // Created on first call and never deleted, so the reference stays valid during static
  // destruction; function-local static initialisation runs once even with concurrent callers.
  static const ReferenceDb* const reference = new ReferenceDb();
  return *reference;
}

}  // namespace repos::db
