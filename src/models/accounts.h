// Records of users, teams and a sport's reference data: the known user with
// its session token, the sign-in answers, teams and memberships, roles and
// permissions, sports with their code types and event types, the camera
// registration, the cloud settings, the S3 credentials, the administration's
// account list and the view-only users.
// Records are plain values: not synchronised.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "models/fields.h"
#include "models/time.h"

namespace models {

// A user's membership of a team (collection `team_users`). Untagged: its
// JSON keys are the field names; its jpath tags name the keys of a
// membership object decoded by path.
struct Team_User {
  int64_t id = 0;
  int64_t user_id = 0;
  int64_t team_id = 0;
  int64_t role_id = 0;

  LV_VISIT_FIELDS(Team_User, s, v) {
    v(FieldInfo{"Id", "Id", "id", "id"}, s.id);
    v(FieldInfo{"User_id", "User_id", "user_id", "user_id"}, s.user_id);
    v(FieldInfo{"Team_id", "Team_id", "team_id", "team_id"}, s.team_id);
    v(FieldInfo{"Role_id", "Role_id", "role_id", "role_id"}, s.role_id);
  }
  friend bool operator==(const Team_User&, const Team_User&) = default;
};

// A known user (collections `users` and `sessions`). Its password, tokens
// and S3 secrets never reach a log: log LogForm(), or the user itself
// through operator<<, which writes the same safe form.
struct User {
  std::string email;
  std::string password;  // stored encrypted, for offline sign-in
  std::string api_token;
  std::string first_name;
  std::string last_name;
  std::string token;  // the local session token (GenerateNewToken)
  int64_t user_id = 0;
  bool quendal_admin = false;
  std::string s3_access_key_id;
  std::string s3_image_bucket;
  std::string s3_region;
  std::string s3_secret_access_key;
  std::string s3_session_token;
  std::string s3_video_bucket;
  std::string cdn_url;
  std::optional<std::vector<Team_User>> team_users;  // never stored

  LV_VISIT_FIELDS(User, s, v) {
    v(FieldInfo{"Email", "email", "email"}, s.email);
    v(FieldInfo{"Password", "password", "password"}, s.password);
    v(FieldInfo{"APIToken", "APIToken", "apitoken"}, s.api_token);
    v(FieldInfo{"FirstName", "first_name", "firstname"}, s.first_name);
    v(FieldInfo{"LastName", "last_name", "lastname"}, s.last_name);
    v(FieldInfo{"Token", "Token", "token"}, s.token);
    v(FieldInfo{"UserId", "id", "userid"}, s.user_id);
    v(FieldInfo{"QuendalAdmin", "quendal_admin", "quendaladmin"}, s.quendal_admin);
    v(FieldInfo{"S3AccessKeyId", "S3AccessKeyId", "s3accesskeyid"}, s.s3_access_key_id);
    v(FieldInfo{"S3ImageBucket", "S3ImageBucket", "s3imagebucket"}, s.s3_image_bucket);
    v(FieldInfo{"S3Region", "S3Region", "s3region"}, s.s3_region);
    v(FieldInfo{"S3SecretAccessKey", "S3SecretAccessKey", "s3secretaccesskey"},
      s.s3_secret_access_key);
    v(FieldInfo{"S3SessionToken", "S3SessionToken", "s3sessiontoken"}, s.s3_session_token);
    v(FieldInfo{"S3VideoBucket", "S3VideoBucket", "s3videobucket"}, s.s3_video_bucket);
    v(FieldInfo{"CDNUrl", "CDNUrl", "cdnurl"}, s.cdn_url);
    v(FieldInfo{"Team_users", "team_users", "-"}, s.team_users);
  }
  friend bool operator==(const User&, const User&) = default;

  // Sets token to a new GUID made by `generate_guid` (the service passes
  // utils::GenerateGuid: 36 lower-case hexadecimal characters in groups of
  // 8-4-4-4-12).
  void GenerateNewToken(const std::function<std::string()>& generate_guid);

  // A one-line description for logs: every field but the secrets
  // (password, API token, session token, S3 secret key, S3 session token),
  // which show only whether they are set.
  std::string LogForm() const;
};
std::ostream& operator<<(std::ostream& os, const User& user);

// The desktop API's answer to a sign-in (never stored); JSON keys are the
// field names.
struct SignIn {
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string token;
  bool quendal_admin = false;
  int64_t ruleset_id = 0;
  int64_t camera_id = 0;
  int64_t team_id = 0;
  std::string organization;
  int64_t user_id = 0;
  int64_t team_user_id = 0;
  int64_t role_id = 0;
  std::string role_name;
  std::optional<Time> expiry_date;
  std::optional<std::vector<int64_t>> permissions;

  LV_VISIT_FIELDS(SignIn, s, v) {
    v(FieldInfo{"Email", "Email", "email"}, s.email);
    v(FieldInfo{"FirstName", "FirstName", "firstname"}, s.first_name);
    v(FieldInfo{"LastName", "LastName", "lastname"}, s.last_name);
    v(FieldInfo{"Token", "Token", "token"}, s.token);
    v(FieldInfo{"QuendalAdmin", "QuendalAdmin", "quendaladmin"}, s.quendal_admin);
    v(FieldInfo{"RulesetId", "RulesetId", "rulesetid"}, s.ruleset_id);
    v(FieldInfo{"CameraId", "CameraId", "cameraid"}, s.camera_id);
    v(FieldInfo{"TeamId", "TeamId", "teamid"}, s.team_id);
    v(FieldInfo{"Organization", "Organization", "organization"}, s.organization);
    v(FieldInfo{"UserId", "UserId", "userid"}, s.user_id);
    v(FieldInfo{"TeamUserId", "TeamUserId", "teamuserid"}, s.team_user_id);
    v(FieldInfo{"RoleId", "RoleId", "roleid"}, s.role_id);
    v(FieldInfo{"RoleName", "RoleName", "rolename"}, s.role_name);
    v(FieldInfo{"ExpiryDate", "ExpiryDate", "expirydate"}, s.expiry_date);
    v(FieldInfo{"Permissions", "Permissions", "permissions"}, s.permissions);
  }
  friend bool operator==(const SignIn&, const SignIn&) = default;
};

// The last signed-in user as the sign-in screen asks for it (never stored).
struct LastLoggedInUser {
  std::string email;
  std::string password;
  std::optional<Time> expiry_date;  // the team's expiry date

  LV_VISIT_FIELDS(LastLoggedInUser, s, v) {
    v(FieldInfo{"Email", "email", "email"}, s.email);
    v(FieldInfo{"Password", "password", "password"}, s.password);
    v(FieldInfo{"ExpiryDate", "expiry_date", "expirydate"}, s.expiry_date);
  }
  friend bool operator==(const LastLoggedInUser&, const LastLoggedInUser&) = default;
};

// A team (collection `teams`).
struct Team {
  int64_t id = 0;
  std::string name;
  std::string guid;  // names the team's media folder and S3 keys
  std::string organization;
  std::string expiry_date;  // YYYY-MM-DD
  int64_t ruleset_id = 0;   // 1 or 2

  LV_VISIT_FIELDS(Team, s, v) {
    v(FieldInfo{"Id", "id", "id"}, s.id);
    v(FieldInfo{"Name", "name", "name"}, s.name);
    v(FieldInfo{"Guid", "guid", "guid"}, s.guid);
    v(FieldInfo{"Organization", "organization", "organization"}, s.organization);
    v(FieldInfo{"ExpiryDate", "expiry_date", "expirydate"}, s.expiry_date);
    v(FieldInfo{"RulesetId", "ruleset_id", "rulesetid"}, s.ruleset_id);
  }
  friend bool operator==(const Team&, const Team&) = default;
};

// A named role with its permission ids (collection `roles`).
struct Role {
  int64_t id = 0;
  std::string name;
  std::optional<std::vector<int64_t>> permissions;

  LV_VISIT_FIELDS(Role, s, v) {
    v(FieldInfo{"Id", "id", "id"}, s.id);
    v(FieldInfo{"Name", "name", "name"}, s.name);
    v(FieldInfo{"Permissions", "permissions", "permissions"}, s.permissions);
  }
  friend bool operator==(const Role&, const Role&) = default;
};

// One permission (collection `permissions`); tested by id only.
struct Permission {
  int64_t id = 0;
  std::string name;

  LV_VISIT_FIELDS(Permission, s, v) {
    v(FieldInfo{"Id", "id", "id"}, s.id);
    v(FieldInfo{"Name", "name", "name"}, s.name);
  }
  friend bool operator==(const Permission&, const Permission&) = default;
};

// One value of a code type, used to tag plays.
struct Code {
  int64_t id = 0;
  std::string name;
  std::string abbreviation;
  int64_t code_type_id = 0;
  int64_t order = 0;

  LV_VISIT_FIELDS(Code, s, v) {
    v(FieldInfo{"Id", "id", "id"}, s.id);
    v(FieldInfo{"Name", "name", "name"}, s.name);
    v(FieldInfo{"Abbreviation", "abbreviation", "abbreviation"}, s.abbreviation);
    v(FieldInfo{"Code_type_id", "code_type_id", "code_type_id"}, s.code_type_id);
    v(FieldInfo{"Order", "order", "order"}, s.order);
  }
  friend bool operator==(const Code&, const Code&) = default;
};

// A kind of code of a sport (collection `code_types`).
struct Code_Type {
  int64_t id = 0;
  std::string name;
  int64_t sport_id = 0;
  std::optional<std::vector<Code>> codes;

  LV_VISIT_FIELDS(Code_Type, s, v) {
    v(FieldInfo{"Id", "id", "id"}, s.id);
    v(FieldInfo{"Name", "name", "name"}, s.name);
    v(FieldInfo{"Sport_id", "sport_id", "sport_id"}, s.sport_id);
    v(FieldInfo{"Codes", "codes", "codes"}, s.codes);
  }
  friend bool operator==(const Code_Type&, const Code_Type&) = default;
};
using Code_Types = std::vector<Code_Type>;

// A kind of event of a sport (collection `event_types`).
struct EventType {
  int64_t id = 0;
  std::string name;
  int64_t sport_id = 0;
  Time created_at;
  Time updated_at;

  LV_VISIT_FIELDS(EventType, s, v) {
    v(FieldInfo{"ID", "id", "id"}, s.id);
    v(FieldInfo{"Name", "name", "name"}, s.name);
    v(FieldInfo{"SportID", "sport_id", "sport_id"}, s.sport_id);
    v(FieldInfo{"CreatedAt", "created_at", "created_at"}, s.created_at);
    v(FieldInfo{"UpdatedAt", "updated_at", "updated_at"}, s.updated_at);
  }
  friend bool operator==(const EventType&, const EventType&) = default;
};

// A sport (collection `sports`); its code types and event types come in
// the sign-in answer and are stored in their own collections.
struct Sport {
  int64_t id = 0;
  std::string name;
  std::optional<std::vector<Code_Type>> code_types;   // never stored
  std::optional<std::vector<EventType>> event_types;  // never stored

  LV_VISIT_FIELDS(Sport, s, v) {
    v(FieldInfo{"Id", "id", "id"}, s.id);
    v(FieldInfo{"Name", "name", "name"}, s.name);
    v(FieldInfo{"Code_types", "code_types", "-"}, s.code_types);
    v(FieldInfo{"Event_types", "event_types", "-"}, s.event_types);
  }
  friend bool operator==(const Sport&, const Sport&) = default;
};

// This machine as a camera of the team (collection `sessions_cameras`).
struct Camera {
  int64_t id = 0;
  std::string name;
  int64_t team_id = 0;
  Time created_at;
  Time updated_at;

  LV_VISIT_FIELDS(Camera, s, v) {
    v(FieldInfo{"Id", "id", "id"}, s.id);
    v(FieldInfo{"Name", "name", "name"}, s.name);
    v(FieldInfo{"Team_id", "team_id", "team_id"}, s.team_id);
    v(FieldInfo{"Created_at", "created_at", "created_at"}, s.created_at);
    v(FieldInfo{"Updated_at", "updated_at", "updated_at"}, s.updated_at);
  }
  friend bool operator==(const Camera&, const Camera&) = default;
};

// Settings of the cloud service for the desktop client (collection
// `cloud_settings`): lower camel case in JSON, snake case when stored.
struct CloudSettings {
  std::string google_analytics;
  std::string playback_cdn_url;
  bool record_today_only = false;
  int64_t max_plays_per_event = 0;

  LV_VISIT_FIELDS(CloudSettings, s, v) {
    v(FieldInfo{"GoogleAnalytics", "googleAnalytics", "google_analytics"}, s.google_analytics);
    v(FieldInfo{"PlaybackCdnUrl", "playbackCdnUrl", "playback_cdn_url"}, s.playback_cdn_url);
    v(FieldInfo{"RecordTodayOnly", "recordTodayOnly", "record_today_only"}, s.record_today_only);
    v(FieldInfo{"MaxPlaysPerEvent", "maxPlaysPerEvent", "max_plays_per_event"},
      s.max_plays_per_event);
  }
  friend bool operator==(const CloudSettings&, const CloudSettings&) = default;
};

// The cloud settings as the sign-in answer carries them under "settings",
// stored whole as the one document of `cloud_settings` under the same keys;
// CloudSettings reads the first four.
struct SessionSettings {
  std::string google_analytics;
  std::string playback_cdn_url;
  bool record_today_only = false;
  int64_t max_plays_per_event = 0;
  int64_t ios_request_window = 0;
  int64_t ios_request_window_for_media = 0;

  LV_VISIT_FIELDS(SessionSettings, s, v) {
    v(FieldInfo{"GoogleAnalytics", "google_analytics", "google_analytics"}, s.google_analytics);
    v(FieldInfo{"PlaybackCdnUrl", "playback_cdn_url", "playback_cdn_url"}, s.playback_cdn_url);
    v(FieldInfo{"RecordTodayOnly", "record_today_only", "record_today_only"}, s.record_today_only);
    v(FieldInfo{"MaxPlaysPerEvent", "max_plays_per_event", "max_plays_per_event"},
      s.max_plays_per_event);
    v(FieldInfo{"IosRequestWindow", "ios_request_window", "ios_request_window"},
      s.ios_request_window);
    v(FieldInfo{"IosRequestWindowForMedia", "ios_request_window_for_media",
                "ios_request_window_for_media"},
      s.ios_request_window_for_media);
  }
  friend bool operator==(const SessionSettings&, const SessionSettings&) = default;
};

// S3 credentials as the cloud service hands them out (kept as this JSON
// text in the application setting "s3Credentials").
struct s3_credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string s3_region;
  std::string image_bucket;
  std::string video_bucket;

  LV_VISIT_FIELDS(s3_credentials, s, v) {
    v(FieldInfo{"Access_key_id", "access_key_id", "access_key_id"}, s.access_key_id);
    v(FieldInfo{"Secret_access_key", "secret_access_key", "secret_access_key"},
      s.secret_access_key);
    v(FieldInfo{"Session_token", "session_token", "session_token"}, s.session_token);
    v(FieldInfo{"S3_region", "s3_region", "s3_region"}, s.s3_region);
    v(FieldInfo{"Image_bucket", "image_bucket", "image_bucket"}, s.image_bucket);
    v(FieldInfo{"Video_bucket", "video_bucket", "video_bucket"}, s.video_bucket);
  }
  friend bool operator==(const s3_credentials&, const s3_credentials&) = default;
};

struct credentials {
  models::s3_credentials s3_credentials;

  LV_VISIT_FIELDS(credentials, s, v) {
    v(FieldInfo{"S3_credentials", "s3_credentials", "s3_credentials"}, s.s3_credentials);
  }
  friend bool operator==(const credentials&, const credentials&) = default;
};

struct AwsCredentials {
  models::credentials credentials;

  LV_VISIT_FIELDS(AwsCredentials, s, v) {
    v(FieldInfo{"Credentials", "credentials", "credentials"}, s.credentials);
  }
  friend bool operator==(const AwsCredentials&, const AwsCredentials&) = default;
};

// The administration's account list (never stored).
struct Account {
  int64_t id = 0;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string organization;

  LV_VISIT_FIELDS(Account, s, v) {
    v(FieldInfo{"ID", "id", "id"}, s.id);
    v(FieldInfo{"FirstName", "first_name", "firstname"}, s.first_name);
    v(FieldInfo{"LastName", "last_name", "lastname"}, s.last_name);
    v(FieldInfo{"Email", "email", "email"}, s.email);
    v(FieldInfo{"Organization", "organization", "organization"}, s.organization);
  }
  friend bool operator==(const Account&, const Account&) = default;
};
using Accounts = std::vector<Account>;

struct AccountsResponse {
  std::optional<std::vector<Account>> accounts;
  LV_VISIT_FIELDS(AccountsResponse, s, v) {
    v(FieldInfo{"Accounts", "accounts", "accounts"}, s.accounts);
  }
};

// View-only users (never stored).
struct ViewOnlyUser {
  int64_t id = 0;
  std::string email;
  std::string current_password;
  std::string password;
  std::string password_confirmation;
  std::string first_name;
  std::string last_name;

  LV_VISIT_FIELDS(ViewOnlyUser, s, v) {
    v(FieldInfo{"Id", "id", "id"}, s.id);
    v(FieldInfo{"Email", "email", "email"}, s.email);
    v(FieldInfo{"CurrentPassword", "current_password", "currentpassword"}, s.current_password);
    v(FieldInfo{"Password", "password", "password"}, s.password);
    v(FieldInfo{"PasswordConfirmation", "password_confirmation", "passwordconfirmation"},
      s.password_confirmation);
    v(FieldInfo{"FirstName", "first_name", "firstname"}, s.first_name);
    v(FieldInfo{"LastName", "last_name", "lastname"}, s.last_name);
  }
  friend bool operator==(const ViewOnlyUser&, const ViewOnlyUser&) = default;
};

struct ViewOnlyTeamUser {
  int64_t id = 0;
  int64_t user_id = 0;
  int64_t team_id = 0;
  int64_t role_id = 0;
  models::ViewOnlyUser view_only_user;

  LV_VISIT_FIELDS(ViewOnlyTeamUser, s, v) {
    v(FieldInfo{"Id", "id", "id"}, s.id);
    v(FieldInfo{"User_id", "user_id", "user_id"}, s.user_id);
    v(FieldInfo{"Team_id", "team_id", "team_id"}, s.team_id);
    v(FieldInfo{"Role_id", "role_id", "role_id"}, s.role_id);
    v(FieldInfo{"ViewOnlyUser", "user", "viewonlyuser"}, s.view_only_user);
  }
  friend bool operator==(const ViewOnlyTeamUser&, const ViewOnlyTeamUser&) = default;
};

struct ViewOnlyTeamUserApiResponse {
  ViewOnlyTeamUser team_user;
  LV_VISIT_FIELDS(ViewOnlyTeamUserApiResponse, s, v) {
    v(FieldInfo{"TeamUser", "team_user", "teamuser"}, s.team_user);
  }
};

struct ViewOnlyTeamUsersApiResponse {
  std::optional<std::vector<ViewOnlyTeamUser>> view_only_team_users;
  LV_VISIT_FIELDS(ViewOnlyTeamUsersApiResponse, s, v) {
    v(FieldInfo{"ViewOnlyTeamUsers", "view_only_team_users", "viewonlyteamusers"},
      s.view_only_team_users);
  }
};

}  // namespace models
