#include "models/accounts.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "logging/log.h"
#include "models/bson_form.h"
#include "models/json_form.h"
#include "models/testing/ext_json.h"

namespace models {
namespace {

using testing::ExtJson;

// Every secret field holds a value containing "SECRET", so one substring search can prove that
// none of them leaks. user_id 4000000000 is larger than any int32, so both forms must keep ids
// 64-bit.
User FullUser() {
  User u;
  u.email = "coach@example.org";
  u.password = "SECRET-PASSWORD";
  u.api_token = "SECRET-API-TOKEN";
  u.first_name = "Pat";
  u.last_name = "Lee";
  u.token = "SECRET-SESSION-TOKEN";
  u.user_id = 4000000000;
  u.quendal_admin = true;
  u.s3_access_key_id = "AKID";
  u.s3_image_bucket = "images";
  u.s3_region = "us-east-1";
  u.s3_secret_access_key = "SECRET-S3-KEY";
  u.s3_session_token = "SECRET-S3-SESSION";
  u.s3_video_bucket = "videos";
  u.cdn_url = "https://cdn";
  // The four values 1, 2, 3 and 4 are distinct, so each key's number in the output shows which
  // member it came from.
  u.team_users = std::vector<Team_User>{{1, 2, 3, 4}};
  return u;
}

TEST(UserTest, JsonAndDatabaseForms) {
  // The JSON form writes every secret in plain text, with key casing that differs from field to
  // field.
  EXPECT_EQ(ToJson(FullUser()),
            R"({"email":"coach@example.org","password":"SECRET-PASSWORD",)"
            R"("APIToken":"SECRET-API-TOKEN","first_name":"Pat","last_name":"Lee",)"
            R"("Token":"SECRET-SESSION-TOKEN","id":4000000000,"quendal_admin":true,)"
            R"("S3AccessKeyId":"AKID","S3ImageBucket":"images","S3Region":"us-east-1",)"
            R"("S3SecretAccessKey":"SECRET-S3-KEY","S3SessionToken":"SECRET-S3-SESSION",)"
            R"("S3VideoBucket":"videos","CDNUrl":"https://cdn",)"
            R"("team_users":[{"Id":1,"User_id":2,"Team_id":3,"Role_id":4}]})");
  // An empty User still writes every key with its empty value. The unset team_users list appears
  // as null and is not left out.
  EXPECT_EQ(ToJson(User{}),
            R"({"email":"","password":"","APIToken":"","first_name":"","last_name":"",)"
            R"("Token":"","id":0,"quendal_admin":false,"S3AccessKeyId":"","S3ImageBucket":"",)"
            R"("S3Region":"","S3SecretAccessKey":"","S3SessionToken":"","S3VideoBucket":"",)"
            R"("CDNUrl":"","team_users":null})");
  // The memberships are never stored.
  EXPECT_EQ(ExtJson(ToDocument(FullUser())),
            R"({"email":"coach@example.org","password":"SECRET-PASSWORD",)"
            R"("apitoken":"SECRET-API-TOKEN","firstname":"Pat","lastname":"Lee",)"
            R"("token":"SECRET-SESSION-TOKEN","userid":{"$numberLong":"4000000000"},)"
            R"("quendaladmin":true,"s3accesskeyid":"AKID","s3imagebucket":"images",)"
            R"("s3region":"us-east-1","s3secretaccesskey":"SECRET-S3-KEY",)"
            R"("s3sessiontoken":"SECRET-S3-SESSION","s3videobucket":"videos",)"
            R"("cdnurl":"https://cdn"})");
  // Reading the stored document back gives the full user minus its memberships. team_users is not
  // stored, and FromDocument empties the destination first, so the field ends as nullopt.
  User read;
  FromDocument(ToDocument(FullUser()), &read);
  User want = FullUser();
  want.team_users.reset();
  EXPECT_EQ(read, want);
}

TEST(UserTest, LogsNeverShowSecrets) {
  User u = FullUser();
  std::ostringstream os;
  os << u;
  // There are three routes to the log text: LogForm itself, operator<<, and logging::Sprint. Each
  // route is checked on its own, and SCOPED_TRACE names the text that failed.
  const std::string forms[] = {u.LogForm(), os.str(), logging::Sprint("Signed in ", u)};
  for (const std::string& text : forms) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    EXPECT_NE(text.find("coach@example.org"), std::string::npos);
    // The password shows only whether it is set, never its value.
    EXPECT_NE(text.find("password=<set>"), std::string::npos);
  }
  // An empty token is shown as "<empty>" rather than as nothing.
  EXPECT_NE(User{}.LogForm().find("token=<empty>"), std::string::npos);

  std::ostringstream log;
  logging::SetOutputForTesting(&log);
  logging::Info("user ", u);
  // Output is restored before the EXPECTs, so later tests never write into this stream.
  logging::SetOutputForTesting(nullptr);
  EXPECT_NE(log.str().find("coach@example.org"), std::string::npos);
  EXPECT_EQ(log.str().find("SECRET"), std::string::npos);
}

TEST(UserTest, GenerateNewTokenUsesTheGenerator) {
  int calls = 0;
  auto generator = [&calls] {
    // calls++ takes effect after the string is built, so the first token ends in 0 and the second
    // in 1. A differing token can therefore come only from calling the generator again.
    return "00000000-0000-1000-8000-00000000000" + std::to_string(calls++);
  };
  User u;
  u.GenerateNewToken(generator);
  std::string first = u.token;
  u.GenerateNewToken(generator);
  EXPECT_NE(u.token, first);
  // The pattern is lower-case hex in groups of 8-4-4-4-12. regex_match requires the whole token to
  // fit it.
  const std::regex kGuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first, kGuid));
  EXPECT_TRUE(std::regex_match(u.token, kGuid));
}

// SignIn uses its PascalCase field names as JSON keys. The unset expiry date and unset permissions
// both appear as null.
TEST(SignInTest, KeysAreFieldNames) {
  SignIn s;
  EXPECT_EQ(ToJson(s),
            R"({"Email":"","FirstName":"","LastName":"","Token":"","QuendalAdmin":false,)"
            R"("RulesetId":0,"CameraId":0,"TeamId":0,"Organization":"","UserId":0,)"
            R"("TeamUserId":0,"RoleId":0,"RoleName":"","ExpiryDate":null,"Permissions":null})");
  // The dereference assumes the text parses. Setting expiry_date turns it into an RFC 3339 string
  // in the JSON.
  s.expiry_date = *ParseRfc3339("2024-06-30T00:00:00Z");
  s.permissions = std::vector<int64_t>{101, 104};
  std::string json = ToJson(s);
  // Only the tail is searched, since these two keys are written last.
  EXPECT_NE(json.find(R"("ExpiryDate":"2024-06-30T00:00:00Z","Permissions":[101,104]})"),
            std::string::npos);
  LastLoggedInUser last;
  // The expiry date is null here as well until it is set.
  EXPECT_EQ(ToJson(last), R"({"email":"","password":"","expiry_date":null})");
}

// Each case holds a record's encoded JSON and stored forms next to the expected strings. One loop
// compares them all, and SCOPED_TRACE names any case that fails.
TEST(ReferenceRecordsTest, JsonAndDatabaseForms) {
  struct Case {
    const char* name;
    std::string json;
    std::string db;
    std::string want_json;
    std::string want_db;
  };
  Team team{7, "Eagles", "team-guid", "Org", "2024-06-30", 2};
  Role role{3, "Coach", std::vector<int64_t>{101, 104}};
  Code_Type angles{12, "Angle", 1, std::vector<Code>{{17, "Sideline", "SL", 12, 1}}};
  // updated_at is left as Time(), so both of its forms show how the zero time is written.
  EventType game{1, "Game", 1, *ParseRfc3339("2020-01-01T00:00:00Z"), Time()};
  // The one-millisecond fraction survives in both forms: it stays in the JSON text and makes the
  // stored milliseconds end in 1.
  Camera camera{55, "Laptop", 7, *ParseRfc3339("2020-01-01T00:00:00.001Z"), Time()};
  Sport sport{1, "Football", std::vector<Code_Type>{angles}, std::vector<EventType>{game}};
  CloudSettings cloud{"UA-1", "https://play", true, 300};
  // This is the stored form of the zero time, shared by every updated_at left as Time().
  const std::string z = R"({"$date":{"$numberLong":"-62135596800000"}})";
  // Note the "empty role" case: its never-filled permissions list is null in JSON but [] in the
  // stored form, because every stored list is an array.
  const Case kCases[] = {
      {"team", ToJson(team), ExtJson(ToDocument(team)),
       R"({"id":7,"name":"Eagles","guid":"team-guid","organization":"Org",)"
       R"("expiry_date":"2024-06-30","ruleset_id":2})",
       R"({"id":{"$numberLong":"7"},"name":"Eagles","guid":"team-guid","organization":"Org",)"
       R"("expirydate":"2024-06-30","rulesetid":{"$numberLong":"2"}})"},
      {"team user", ToJson(Team_User{1, 2, 3, 4}), ExtJson(ToDocument(Team_User{1, 2, 3, 4})),
       R"({"Id":1,"User_id":2,"Team_id":3,"Role_id":4})",
       R"({"id":{"$numberLong":"1"},"user_id":{"$numberLong":"2"},"team_id":{"$numberLong":"3"},)"
       R"("role_id":{"$numberLong":"4"}})"},
      {"role", ToJson(role), ExtJson(ToDocument(role)),
       R"({"id":3,"name":"Coach","permissions":[101,104]})",
       R"({"id":{"$numberLong":"3"},"name":"Coach","permissions":[{"$numberLong":"101"},)"
       R"({"$numberLong":"104"}]})"},
      {"empty role", ToJson(Role{}), ExtJson(ToDocument(Role{})),
       R"({"id":0,"name":"","permissions":null})",
       R"({"id":{"$numberLong":"0"},"name":"","permissions":[]})"},
      {"permission", ToJson(Permission{101, "manage_events"}),
       ExtJson(ToDocument(Permission{101, "manage_events"})),
       R"({"id":101,"name":"manage_events"})",
       R"({"id":{"$numberLong":"101"},"name":"manage_events"})"},
      {"code type", ToJson(angles), ExtJson(ToDocument(angles)),
       R"({"id":12,"name":"Angle","sport_id":1,"codes":[{"id":17,"name":"Sideline",)"
       R"("abbreviation":"SL","code_type_id":12,"order":1}]})",
       R"({"id":{"$numberLong":"12"},"name":"Angle","sport_id":{"$numberLong":"1"},)"
       R"("codes":[{"id":{"$numberLong":"17"},"name":"Sideline","abbreviation":"SL",)"
       R"("code_type_id":{"$numberLong":"12"},"order":{"$numberLong":"1"}}]})"},
      {"event type", ToJson(game), ExtJson(ToDocument(game)),
       R"({"id":1,"name":"Game","sport_id":1,"created_at":"2020-01-01T00:00:00Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"})",
       R"({"id":{"$numberLong":"1"},"name":"Game","sport_id":{"$numberLong":"1"},)"
       R"("created_at":{"$date":{"$numberLong":"1577836800000"}},"updated_at":)" +
           z + "}"},
      {"camera", ToJson(camera), ExtJson(ToDocument(camera)),
       R"({"id":55,"name":"Laptop","team_id":7,"created_at":"2020-01-01T00:00:00.001Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"})",
       R"({"id":{"$numberLong":"55"},"name":"Laptop","team_id":{"$numberLong":"7"},)"
       R"("created_at":{"$date":{"$numberLong":"1577836800001"}},"updated_at":)" +
           z + "}"},
      {"sport", ToJson(Sport{}), ExtJson(ToDocument(sport)),
       R"({"id":0,"name":"","code_types":null,"event_types":null})",
       R"({"id":{"$numberLong":"1"},"name":"Football"})"},
      {"cloud settings", ToJson(cloud), ExtJson(ToDocument(cloud)),
       R"({"googleAnalytics":"UA-1","playbackCdnUrl":"https://play","recordTodayOnly":true,)"
       R"("maxPlaysPerEvent":300})",
       R"({"google_analytics":"UA-1","playback_cdn_url":"https://play",)"
       R"("record_today_only":true,"max_plays_per_event":{"$numberLong":"300"}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json, c.want_json);
    EXPECT_EQ(c.db, c.want_db);
  }
  EXPECT_NE(ToJson(sport).find(R"("code_types":[{"id":12,)"), std::string::npos);
}

// This collects each field's jpath tag. The set ignores order and the record's values.
TEST(ReferenceRecordsTest, TeamUserCarriesPathTags) {
  std::set<std::string> tags;
  Team_User{}.VisitFields(
      [&](const FieldInfo& f, const auto&) { tags.insert(std::string(f.jpath)); });
  EXPECT_EQ(tags, (std::set<std::string>{"id", "user_id", "team_id", "role_id"}));
}

// The credentials sit two documents deep, and their keys differ from User's S3 keys.
TEST(AwsCredentialsTest, NestedForm) {
  AwsCredentials creds;
  creds.credentials.s3_credentials = {"AK", "SK", "ST", "eu-west-1", "img", "vid"};
  EXPECT_EQ(ToJson(creds),
            R"({"credentials":{"s3_credentials":{"access_key_id":"AK","secret_access_key":"SK",)"
            R"("session_token":"ST","s3_region":"eu-west-1","image_bucket":"img",)"
            R"("video_bucket":"vid"}}})");
}

TEST(AccountsTest, JsonForms) {
  AccountsResponse accounts;
  // An unset accounts list encodes as null.
  EXPECT_EQ(ToJson(accounts), R"({"accounts":null})");
  accounts.accounts = Accounts{{1, "A", "B", "a@b", "Org"}};
  EXPECT_EQ(ToJson(accounts),
            R"({"accounts":[{"id":1,"first_name":"A","last_name":"B","email":"a@b",)"
            R"("organization":"Org"}]})");
  ViewOnlyTeamUserApiResponse one;
  // The inner braces fill the nested user in field order. Their keys show current_password,
  // password and password_confirmation in that order.
  one.team_user = {1, 2, 3, 4, {5, "v@b", "old", "new", "new", "V", "O"}};
  EXPECT_EQ(ToJson(one),
            R"({"team_user":{"id":1,"user_id":2,"team_id":3,"role_id":4,"user":{"id":5,)"
            R"("email":"v@b","current_password":"old","password":"new",)"
            R"("password_confirmation":"new","first_name":"V","last_name":"O"}}})");
  // The list response also writes null while it is unset.
  EXPECT_EQ(ToJson(ViewOnlyTeamUsersApiResponse{}), R"({"view_only_team_users":null})");
}

}  // namespace
}  // namespace models
