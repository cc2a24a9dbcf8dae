/*
 * Pins the JSON and database forms of plays, their media and the wrappers, the database round
 * trip, ToApi's rewrites and the not-found status. The builders fill every field with a
 * non-default value so omit-empty rules cannot hide one. Expected strings list keys in field-list
 * order, so reordering fields breaks them. JSON keys come from each FieldInfo's second name,
 * stored keys from its third.
 */
#include "models/plays.h"

#include <gtest/gtest.h>

#include "models/bson_form.h"
#include "models/json_form.h"
#include "models/testing/ext_json.h"

namespace models {
namespace {

using testing::ExtJson;

// Dereferences the parse result unchecked, so callers pass only well-formed RFC 3339 texts.
Time T(const char* text) { return *ParseRfc3339(text); }

// Every field is non-zero, so even the kOmitEmpty ones appear in both forms.
VideoRendition FullRendition() {
  VideoRendition r;
  r.id = 41;
  r.football_play_video_id = 31;
  r.guid = "r-1";
  r.play_guid = "p-1";
  r.bitrate = 5000;
  r.width = 1280;
  r.height = 720;
  r.file_path = "media/x.mp4";
  // Larger than a 32-bit int holds, so both forms must carry the full 64-bit value.
  r.size = 123456789012;
  r.created_at = T("2023-09-01T08:00:04Z");
  r.updated_at = T("2023-09-01T08:00:05Z");
  return r;
}

// filename keeps its full path here because ToApi is never applied; kImageJson expects
// "/tmp/a/b.jpg".
Play_Image FullImage() {
  Play_Image i;
  i.id = 21;
  i.guid = "img-1";
  i.play_guid = "p-1";
  i.camera_id = 5;
  i.angle_id = 17;
  i.filename = "/tmp/a/b.jpg";
  i.width = 1920;
  i.height = 1080;
  // One rendition by aggregate order: width 640, height 360, then url.
  i.renditions = {{640, 360, "http://cdn/x.jpg"}};
  i.synced = true;
  return i;
}

// The video carries both the stored renditions_attributes and the remote renditions list, which
// only JSON carries.
Play_Video FullVideo() {
  Play_Video v;
  v.id = 31;
  v.guid = "vid-1";
  v.play_guid = "p-1";
  v.football_play_id = 11;
  v.camera_id = 5;
  v.angle_id = 17;
  v.smil_playback_path = "s.smil";
  v.length = 9;
  v.renditions_attributes = {FullRendition()};
  // A remote rendition with only guid set: its JSON in VideoJson shows which fields drop their
  // zero values, and the "r-2" guid lets FullDatabaseForm check that remote renditions are not
  // stored.
  VideoRendition remote;
  remote.guid = "r-2";
  v.renditions = std::vector<VideoRendition>{remote};
  v.synced = true;
  v.officials_only = true;
  return v;
}

Play FullPlay() {
  Play p;
  p.id = 11;
  p.guid = "p-1";
  p.football_event_id = 501;
  p.football_event_guid = "ev-1";
  p.team_id = 9;
  p.play_number = 3;
  p.squad_id = 101;
  p.series = 2;
  p.down_id = 102;
  p.distance_id = 103;
  p.play_type_id = 104;
  p.angle_id = 17;
  // Chained assignment sets all six flags true.
  p.favorite = p.favorite2 = p.favorite3 = p.favorite4 = p.blitz = p.penalty = true;
  // milliseconds_ago is given directly, so the forms show it as is without ToApi.
  p.milliseconds_ago = 1500;
  p.title = "Sweep";
  p.revision = 12.5;
  // The +02:00 offset is kept in JSON but the database keeps only the instant: 08:00:00.5Z, stored
  // as 1693555200500, half a second before client_created_at's 1693555201000.
  p.temp_created_at = T("2023-09-01T10:00:00.5+02:00");
  p.client_created_at = T("2023-09-01T08:00:01Z");
  p.created_at = T("2023-09-01T08:00:02Z");
  p.updated_at = T("2023-09-01T08:00:03.123Z");
  p.deleted = true;
  // Both lists are present so the embedded media forms appear inside the play.
  p.images = std::vector<Play_Image>{FullImage()};
  p.videos = std::vector<Play_Video>{FullVideo()};
  p.synced = true;
  p.play_hash_id = 105;
  p.offensive_strength_id = 106;
  p.defensive_strength_id = 107;
  p.play_direction_id = 108;
  p.notes = "n";
  p.quarter = 4;
  // Negative, to show signed values pass through both forms.
  p.gain_loss = -3;
  p.yardline = 35;
  p.distance_to_go = 7;
  p.player_number = 22;
  p.play_name = "Power";
  p.formation = "I";
  p.personnel = "21";
  p.favorites = "f";
  p.visitor_favorites = "vf";
  return p;
}

// The rendition's JSON when every field is set; shared by the video and rendition checks.
constexpr char kRenditionJson[] =
    R"({"id":41,"football_play_video_id":31,"guid":"r-1","play_guid":"p-1","bitrate":5000,)"
    R"("width":1280,"height":720,"file_path":"media/x.mp4","size":123456789012,)"
    R"("created_at":"2023-09-01T08:00:04Z","updated_at":"2023-09-01T08:00:05Z"})";
// The image's file is keyed "file_name" in JSON, while the database uses "filename".
constexpr char kImageJson[] =
    R"({"id":21,"guid":"img-1","play_guid":"p-1","camera_id":5,"angle_id":17,)"
    R"("file_name":"/tmp/a/b.jpg","width":1920,"height":1080,)"
    R"("renditions":[{"width":640,"height":360,"url":"http://cdn/x.jpg"}],"synced":true})";
// How a zero Time is written in JSON; kZeroDate is the same zero as a stored date, as
// EmptyDatabaseForm uses it.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";
constexpr char kZeroDate[] = R"({"$date":{"$numberLong":"-62135596800000"}})";

// The remote list is written under "renditions"; its r-2 entry drops its zero id, video id,
// bitrate, width, height and file_path but writes the empty play_guid, size 0 and zero times.
std::string VideoJson() {
  return std::string(R"({"id":31,"guid":"vid-1","play_guid":"p-1","football_play_id":11,)"
                     R"("camera_id":5,"angle_id":17,"smil_playback_path":"s.smil","length":9,)"
                     R"("renditions_attributes":[)") +
         kRenditionJson + R"(],"renditions":[{"guid":"r-2","play_guid":"","size":0,)" +
         R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"}],)" +
         R"("synced":true,"officials_only":true})";
}

// Every key appears, and temp_created_at is keyed "TempCreatedAt" in JSON, unlike its neighbours.
TEST(PlayTest, FullJsonForm) {
  EXPECT_EQ(ToJson(FullPlay()),
            std::string(R"({"id":11,"guid":"p-1","football_event_id":501,)"
                        R"("football_event_guid":"ev-1","team_id":9,"play_number":3,)"
                        R"("squad_id":101,"series":2,"down_id":102,"distance_id":103,)"
                        R"("play_type_id":104,"angle_id":17,"favorite":true,"favorite2":true,)"
                        R"("favorite3":true,"favorite4":true,"blitz":true,"penalty":true,)"
                        R"("milliseconds_ago":1500,"title":"Sweep","revision":12.5,)"
                        R"("TempCreatedAt":"2023-09-01T10:00:00.5+02:00",)"
                        R"("client_created_at":"2023-09-01T08:00:01Z",)"
                        R"("created_at":"2023-09-01T08:00:02Z",)"
                        R"("updated_at":"2023-09-01T08:00:03.123Z","deleted":true,)"
                        R"("images":[)") +
                kImageJson + R"(],"videos":[)" + VideoJson() +
                R"(],"synced":true,"play_hash_id":105,"offensive_strength_id":106,)"
                R"("defensive_strength_id":107,"play_direction_id":108,"notes":"n",)"
                R"("quarter":4,"gain_loss":-3,"yardline":35,"distance_to_go":7,)"
                R"("player_number":22,"play_name":"Power","formation":"I","personnel":"21",)"
                R"("favorites":"f","visitor_favorites":"vf"})");
}

TEST(PlayTest, EmptyJsonForm) {
  // Left out: id, football_event_id, football_event_guid, team_id,
  // distance_id and milliseconds_ago; absent optionals and never-filled
  // lists are null; zero times are written.
  EXPECT_EQ(ToJson(Play{}),
            std::string(R"({"guid":"","play_number":0,"squad_id":null,"series":0,)"
                        R"("down_id":null,"play_type_id":null,"angle_id":0,"favorite":false,)"
                        R"("favorite2":false,"favorite3":false,"favorite4":false,"blitz":false,)"
                        R"("penalty":false,"title":null,"revision":0,"TempCreatedAt":")") +
                kZeroTime + R"(","client_created_at":")" + kZeroTime + R"(","created_at":")" +
                kZeroTime + R"(","updated_at":")" + kZeroTime +
                R"(","deleted":false,"images":null,"videos":null,"synced":false,)"
                R"("play_hash_id":null,"offensive_strength_id":null,)"
                R"("defensive_strength_id":null,"play_direction_id":null,"notes":null,)"
                R"("quarter":null,"gain_loss":null,"yardline":null,"distance_to_go":null,)"
                R"("player_number":null,"play_name":null,"formation":null,"personnel":null,)"
                R"("favorites":"","visitor_favorites":""})");
  // Present but empty lists are written as [], unlike the null of absent ones.
  Play lists;
  lists.images.emplace();
  lists.videos.emplace();
  EXPECT_NE(ToJson(lists).find(R"("images":[],"videos":[],)"), std::string::npos);
  // A present zero in an optional id is written.
  Play zero_ids;
  zero_ids.distance_id = 0;
  zero_ids.down_id = 0;
  // The two keys are adjacent because distance_id follows down_id in the field list; distance_id
  // carries kOmitEmpty yet its present 0 is kept.
  EXPECT_NE(ToJson(zero_ids).find(R"("down_id":0,"distance_id":0,)"), std::string::npos);
}

TEST(PlayTest, MediaJsonForms) {
  // Only angle_id and synced lack kOmitEmpty, so an empty image writes just those two.
  EXPECT_EQ(ToJson(Play_Image{}), R"({"angle_id":0,"synced":false})");
  // Likewise only the five fields without kOmitEmpty remain.
  EXPECT_EQ(ToJson(Play_Video{}),
            R"({"guid":"","angle_id":0,"length":0,"synced":false,"officials_only":false})");
  Play_Video carried;
  carried.renditions.emplace();  // an empty list is still left out
  // Play's images, having no kOmitEmpty, write [] when empty; renditions here carries kOmitEmpty,
  // so the same empty list disappears.
  EXPECT_EQ(ToJson(carried), ToJson(Play_Video{}));
  // Bitrate 0 is left out, size 0 is written.
  EXPECT_EQ(ToJson(VideoRendition{}),
            std::string(R"({"guid":"","play_guid":"","size":0,"created_at":")") + kZeroTime +
                R"(","updated_at":")" + kZeroTime + R"("})");
  EXPECT_EQ(ToJson(FullRendition()), kRenditionJson);
  // Image_rendition has no omitted fields, so its zeros are all written.
  EXPECT_EQ(ToJson(Image_rendition{}), R"({"width":0,"height":0,"url":""})");
}

TEST(PlayTest, FullDatabaseForm) {
  // Stored keys come from the third name, so guids become "playguid" and the time "tempcreatedat";
  // integers are stored as 64-bit, revision as a double and times as dates in milliseconds.
  std::string doc = ExtJson(ToDocument(FullPlay()));
  EXPECT_EQ(doc,
            R"({"id":{"$numberLong":"11"},"guid":"p-1","football_event_id":{"$numberLong":"501"},)"
            R"("football_event_guid":"ev-1","team_id":{"$numberLong":"9"},)"
            R"("play_number":{"$numberLong":"3"},"squad_id":{"$numberLong":"101"},)"
            R"("series":{"$numberLong":"2"},"down_id":{"$numberLong":"102"},)"
            R"("distance_id":{"$numberLong":"103"},"play_type_id":{"$numberLong":"104"},)"
            R"("angle_id":{"$numberLong":"17"},"favorite":true,"favorite2":true,"favorite3":true,)"
            R"("favorite4":true,"blitz":true,"penalty":true,)"
            R"("milliseconds_ago":{"$numberLong":"1500"},"title":"Sweep",)"
            R"("revision":{"$numberDouble":"12.5"},)"
            R"("tempcreatedat":{"$date":{"$numberLong":"1693555200500"}},)"
            R"("client_created_at":{"$date":{"$numberLong":"1693555201000"}},)"
            R"("created_at":{"$date":{"$numberLong":"1693555202000"}},)"
            R"("updated_at":{"$date":{"$numberLong":"1693555203123"}},"deleted":true,)"
            R"("images":[{"id":{"$numberLong":"21"},"guid":"img-1","playguid":"p-1",)"
            R"("camera_id":{"$numberLong":"5"},"angle_id":{"$numberLong":"17"},)"
            R"("filename":"/tmp/a/b.jpg","width":{"$numberLong":"1920"},)"
            R"("height":{"$numberLong":"1080"},"renditions":[{"width":{"$numberLong":"640"},)"
            R"("height":{"$numberLong":"360"},"url":"http://cdn/x.jpg"}],"synced":true}],)"
            R"("videos":[{"id":{"$numberLong":"31"},"guid":"vid-1","playguid":"p-1",)"
            R"("football_play_id":{"$numberLong":"11"},"camera_id":{"$numberLong":"5"},)"
            R"("angle_id":{"$numberLong":"17"},"smil_playback_path":"s.smil",)"
            R"("length":{"$numberLong":"9"},"renditions_attributes":[{"id":{"$numberLong":"41"},)"
            R"("football_play_video_id":{"$numberLong":"31"},"guid":"r-1","playguid":"p-1",)"
            R"("bitrate":{"$numberLong":"5000"},"width":{"$numberLong":"1280"},)"
            R"("height":{"$numberLong":"720"},"file_path":"media/x.mp4",)"
            R"("size":{"$numberLong":"123456789012"},)"
            R"("created_at":{"$date":{"$numberLong":"1693555204000"}},)"
            R"("updated_at":{"$date":{"$numberLong":"1693555205000"}}}],"synced":true,)"
            R"("officials_only":true}],"synced":true,"play_hash_id":{"$numberLong":"105"},)"
            R"("offensive_strength_id":{"$numberLong":"106"},)"
            R"("defensive_strength_id":{"$numberLong":"107"},)"
            R"("play_direction_id":{"$numberLong":"108"},"notes":"n",)"
            R"("quarter":{"$numberLong":"4"},"gain_loss":{"$numberLong":"-3"},)"
            R"("yardline":{"$numberLong":"35"},"distance_to_go":{"$numberLong":"7"},)"
            R"("player_number":{"$numberLong":"22"},"play_name":"Power","formation":"I",)"
            R"("personnel":"21","favorites":"f","visitor_favorites":"vf"})");
  // The remote renditions never reach the database.
  EXPECT_EQ(doc.find("r-2"), std::string::npos);
}

TEST(PlayTest, EmptyDatabaseForm) {
  // Nothing is left out when stored; absent optionals are null, never-filled
  // lists empty arrays.
  const std::string z = kZeroDate;
  EXPECT_EQ(ExtJson(ToDocument(Play{})),
            R"({"id":{"$numberLong":"0"},"guid":"","football_event_id":{"$numberLong":"0"},)"
            R"("football_event_guid":"","team_id":{"$numberLong":"0"},)"
            R"("play_number":{"$numberLong":"0"},"squad_id":null,"series":{"$numberLong":"0"},)"
            R"("down_id":null,"distance_id":null,"play_type_id":null,)"
            R"("angle_id":{"$numberLong":"0"},"favorite":false,"favorite2":false,)"
            R"("favorite3":false,"favorite4":false,"blitz":false,"penalty":false,)"
            R"("milliseconds_ago":{"$numberLong":"0"},"title":null,)"
            R"("revision":{"$numberDouble":"0.0"},"tempcreatedat":)" +
                z + R"(,"client_created_at":)" + z + R"(,"created_at":)" + z + R"(,"updated_at":)" +
                z +
                R"(,"deleted":false,"images":[],"videos":[],"synced":false,)"
                R"("play_hash_id":null,"offensive_strength_id":null,)"
                R"("defensive_strength_id":null,"play_direction_id":null,"notes":null,)"
                R"("quarter":null,"gain_loss":null,"yardline":null,"distance_to_go":null,)"
                R"("player_number":null,"play_name":null,"formation":null,"personnel":null,)"
                R"("favorites":"","visitor_favorites":""})");
  // The video's stored form lacks renditions, whose third name "-" keeps it out of the database,
  // even though every kOmitEmpty field appears.
  EXPECT_EQ(ExtJson(ToDocument(Play_Video{})),
            R"({"id":{"$numberLong":"0"},"guid":"","playguid":"",)"
            R"("football_play_id":{"$numberLong":"0"},"camera_id":{"$numberLong":"0"},)"
            R"("angle_id":{"$numberLong":"0"},"smil_playback_path":"",)"
            R"("length":{"$numberLong":"0"},"renditions_attributes":[],"synced":false,)"
            R"("officials_only":false})");
}

TEST(PlayTest, DatabaseRoundTrip) {
  Play read;
  // Pre-set so a stale value would show if reading merged rather than replaced.
  read.title = "left over";
  FromDocument(ToDocument(FullPlay()), &read);
  Play want = FullPlay();
  // The database keeps no offset, so the time comes back in UTC as the same instant.
  want.temp_created_at = want.temp_created_at.InUtc();
  (*want.videos)[0].renditions.reset();  // never stored
  EXPECT_EQ(read, want);

  // Reading into the already filled play must reset every field, clearing the optionals back to
  // nullopt from their stored nulls.
  FromDocument(ToDocument(Play{}), &read);
  Play empty;
  // Stored empty arrays come back as present empty lists, not nullopt, so the play read back
  // differs from Play{} there.
  empty.images.emplace();
  empty.videos.emplace();
  EXPECT_EQ(read, empty);
}

TEST(PlayPatchTest, AbsentFieldsAreNullInBothForms) {
  // Lists every PlayPatch key in field order; the JSON and database names are the same for each.
  const char* kKeys[] = {"id",
                         "guid",
                         "football_event_id",
                         "football_event_guid",
                         "team_id",
                         "play_number",
                         "squad_id",
                         "series",
                         "down_id",
                         "distance_id",
                         "play_type_id",
                         "angle_id",
                         "favorite",
                         "favorite2",
                         "favorite3",
                         "favorite4",
                         "blitz",
                         "penalty",
                         "title",
                         "revision",
                         "temp_created_at",
                         "client_created_at",
                         "created_at",
                         "updated_at",
                         "deleted",
                         "synced",
                         "gain_loss",
                         "yardline",
                         "distance_to_go",
                         "player_number",
                         "play_hash_id",
                         "offensive_strength_id",
                         "defensive_strength_id",
                         "play_direction_id",
                         "notes",
                         "quarter",
                         "play_name",
                         "formation",
                         "personnel",
                         "favorites",
                         "visitor_favorites"};
  std::string want = "{";
  for (const char* k : kKeys) {
    // After "{" the size is 1, so a comma goes before every key but the first.
    if (want.size() > 1) want += ",";
    want += std::string("\"") + k + "\":null";
  }
  want += "}";
  EXPECT_EQ(ToJson(PlayPatch{}), want);
  // The same text is expected because every value is null, which extended JSON writes as plain
  // null.
  EXPECT_EQ(ExtJson(ToDocument(PlayPatch{})), want);

  PlayPatch p;
  p.title = "T";
  // A present false is written, not null, since nothing is left out.
  p.favorite = false;
  p.temp_created_at = T("2023-09-01T10:00:00+02:00");
  // The double 3 is written as 3 in JSON.
  p.revision = 3;
  std::string json = ToJson(p);
  EXPECT_NE(json.find(R"("favorite":false,)"), std::string::npos);
  EXPECT_NE(json.find(R"("title":"T","revision":3,"temp_created_at":"2023-09-01T10:00:00+02:00",)"),
            std::string::npos);
  std::string db = ExtJson(ToDocument(p));
  // 10:00:00+02:00 is 08:00:00Z, stored as 1693555200000.
  EXPECT_NE(db.find(R"("temp_created_at":{"$date":{"$numberLong":"1693555200000"}})"),
            std::string::npos);
  // The patch stores its creation time under "temp_created_at", so it does not write Play's
  // "tempcreatedat" key.
  EXPECT_EQ(db.find("tempcreatedat"), std::string::npos);
  PlayPatch read;
  // notes is absent in p and stored as null, so reading must clear this value back to nullopt.
  read.notes = "left over";
  FromDocument(ToDocument(p), &read);
  PlayPatch want_read = p;
  want_read.temp_created_at = p.temp_created_at->InUtc();
  EXPECT_EQ(read, want_read);
}

TEST(PlayToApiTest, MillisecondsAgo) {
  const Time now = T("2023-09-01T12:00:00Z");
  struct Case {
    const char* name;
    int64_t id;
    const char* temp_created_at;    // nullptr: zero time
    const char* client_created_at;  // nullptr: zero time
    int64_t before;
    int64_t want;
  };
  // Worked cases: "temp only" gives 12:00:00 minus 11:59:58.5 = 1500; "truncated" has 100 ns
  // elapsed, so 0; "future truncates" is -0.9 ms, which truncates to 0 rather than -1 and replaces
  // the 5; the +02:00 time 13:59:59 is 11:59:59Z, so 1000.
  const Case kCases[] = {
      {"neither time keeps the value", 0, nullptr, nullptr, 42, 42},
      {"neither time, zero stays zero", 0, nullptr, nullptr, 0, 0},
      {"temp only", 0, "2023-09-01T11:59:58.5Z", nullptr, 0, 1500},
      {"no cloud id prefers client time", 0, "2023-09-01T11:59:58Z", "2023-09-01T11:00:00Z", 0,
       3600000},
      {"cloud id keeps temp time", 7, "2023-09-01T11:59:58Z", "2023-09-01T11:00:00Z", 0, 2000},
      {"cloud id and client only keeps value", 7, nullptr, "2023-09-01T11:00:00Z", 9, 9},
      {"truncated toward zero", 0, "2023-09-01T11:59:59.9999999Z", nullptr, 0, 0},
      {"future is negative", 0, "2023-09-01T12:00:01.5Z", nullptr, 0, -1500},
      {"future truncates toward zero", 0, "2023-09-01T12:00:00.0009Z", nullptr, 5, 0},
      {"offsets do not matter", 0, "2023-09-01T13:59:59+02:00", nullptr, 0, 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Play p;
    p.id = c.id;
    p.milliseconds_ago = c.before;
    if (c.temp_created_at) p.temp_created_at = T(c.temp_created_at);
    if (c.client_created_at) p.client_created_at = T(c.client_created_at);
    Play& same = ToApi(p, now);
    // ToApi must return the same object it changed, so calls can chain as in ToJson(ToApi(...)).
    EXPECT_EQ(&same, &p);
    EXPECT_EQ(p.milliseconds_ago, c.want);
  }
  Play unset;
  // With no times set, milliseconds_ago stays 0, and kOmitEmpty leaves it out of the JSON.
  EXPECT_EQ(ToJson(ToApi(unset, now)).find("milliseconds_ago"), std::string::npos);
}

TEST(PlayImageToApiTest, FileNameBecomesBaseName) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Only "/" separates, so the backslash path is returned whole; "///" has no non-slash character,
  // so it becomes "/".
  const Case kCases[] = {
      {"/tmp/a/b.jpg", "b.jpg"},
      {"b.jpg", "b.jpg"},
      {"a/b/", "b"},
      {"a//b//", "b"},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"/b", "b"},
      {"C:\\x\\y.jpg", "C:\\x\\y.jpg"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Play_Image image;
    image.filename = c.in;
    EXPECT_EQ(ToApi(image).filename, c.want);
  }
  Play_Image image;
  // The empty filename becomes ".", which is non-empty and so is now written.
  EXPECT_EQ(ToJson(ToApi(image)), R"({"angle_id":0,"file_name":".","synced":false})");
}

TEST(PlayWrappersTest, JsonForms) {
  PlayImageApiRequest to_cloud{FullImage()};
  // JSON keys come from the second name, so the request wraps the image under "image" and the LAN
  // answer under "football_play_image".
  EXPECT_EQ(ToJson(to_cloud), std::string(R"({"image":)") + kImageJson + "}");
  PlayImageApiResponseLAN lan{FullImage()};
  EXPECT_EQ(ToJson(lan), std::string(R"({"football_play_image":)") + kImageJson + "}");
  EXPECT_EQ(ToJson(PlayVideoApiRequest{FullVideo()}),
            R"({"football_play_video":)" + VideoJson() + "}");
  // An absent plays list is written as null, not left out.
  EXPECT_EQ(ToJson(EventPlaysApiResponse{}), R"({"football_plays":null})");
  EXPECT_EQ(ToJson(VideoDownload{"media/a.mp4"}), R"({"file_path":"media/a.mp4"})");
  PlayApiPatchResponse patch;
  // rfind with start 0 only matches at the beginning, so this is a starts-with check that the
  // patch's leading keys are null.
  EXPECT_EQ(ToJson(patch).rfind(R"({"football_play":{"id":null,"guid":null,)", 0), 0u);
  PlayApiRequest request{FullPlay()};
  // The wrapper embeds the play's own JSON unchanged.
  EXPECT_EQ(ToJson(request), R"({"football_play":)" + ToJson(FullPlay()) + "}");
}

TEST(PlayNotFoundErrorTest, IsRecognised) {
  apperrors::Status s = PlayNotFoundError();
  EXPECT_EQ(s.message(), "The play could not be found.");
  EXPECT_EQ(s.code(), apperrors::Code::kNotFound);
  // Recognition needs both the NotFound code and the exact message: "other" fails on the message,
  // Ok on the code.
  EXPECT_TRUE(IsPlayNotFoundError(s));
  EXPECT_FALSE(IsPlayNotFoundError(apperrors::Status::NotFound("other")));
  EXPECT_FALSE(IsPlayNotFoundError(apperrors::Status::Ok()));
}

}  // namespace
}  // namespace models
