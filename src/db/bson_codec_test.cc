/*
 * Tests the db module's codec, log text and stored forms from three sides: libbson bytes built by
 * hand, a session fixture that talks to a running server, and records decoded both from values and
 * in place. EveryType is the shared sample that both the pure round trip and the server round trip
 * use. Play and Clip supply DecodeDocument and EncodeDocument overloads, one from values and one
 * from a view, which the typed forms find by lookup. StoredFormTest reads its results through the
 * fixture's Upsert, FindOne, First, Find and FindAndSort, and uses TakeLog to check which failures
 * reach the log. BothReadings decodes the same stored bytes in two ways so that the two readings
 * can be compared.
 */
#include "db/bson_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/connection.h"
#include "db/log_text.h"
#include "db/testing/session_fixture.h"
#include "db/typed.h"
#include "models/bson_form.h"
#include "models/events.h"
#include "models/plays.h"

namespace db {
namespace {

using bsondoc::Array;
using bsondoc::Binary;
using bsondoc::DateTime;
using bsondoc::ObjectId;
using bsondoc::Value;
using internal::ViewDocument;
using testing::J;

// One field for each value type the codec writes. The text holds quotes, a non-ASCII letter and an
// embedded NUL. The dates fall on both sides of zero, and the arrays and documents include empty
// ones. "i64small" stores 3 as int64 so that a reader that narrowed small numbers to int32 would
// fail the type check below.
Document EveryType() {
  ObjectId oid;
  // Byte i is i*17 (0, 17, 34, ... 187), so all twelve bytes differ and any reordering of the id
  // would show.
  for (int i = 0; i < 12; ++i) oid.bytes[i] = static_cast<uint8_t>(i * 17);
  return Document{
      {"null", nullptr},
      {"yes", true},
      {"i32", int32_t{-7}},
      {"i32max", std::numeric_limits<int32_t>::max()},
      {"i64", int64_t{8589934592}},
      {"i64small", int64_t{3}},
      {"d", 2.5},
      {"dwhole", 3.0},
      {"s", "text with \"quotes\" and é"},
      {"nul", std::string("a\0b", 3)},
      {"date", DateTime{1797321600123}},
      {"zero", DateTime{-62135596800000}},
      {"oid", oid},
      {"bin", Binary{0, std::string("\x00\x01\xff", 3)}},
      {"bin5", Binary{5, "0123456789abcdef"}},
      {"nested", Document{{"list", Array{int32_t{1}, "two", Document{{"three", Array{3.5}}}}},
                          {"empty", Array{}},
                          {"emptydoc", Document{}}}},
  };
}

TEST(BsonCodecTest, RoundTripsEveryType) {
  Document doc = EveryType();
  // OwnedBson encodes at construction, so its status has to be checked before its bytes are
  // trusted: on failure they are partly written.
  internal::OwnedBson b(doc);
  ASSERT_TRUE(b.status().ok());
  auto back = internal::ReadDocument(b.get());
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, doc);
  // The types are kept, not only the numbers.
  EXPECT_EQ(back->Find("i64small")->type(), Value::Type::kInt64);
  // A whole-valued double such as 3.0 has to stay a double when it is read back.
  EXPECT_EQ(back->Find("dwhole")->type(), Value::Type::kDouble);
}

// BSON keys are NUL-terminated, so a key such as "a\0b" would be cut short; the codec refuses it
// with kInvalidArgument instead.
TEST(BsonCodecTest, RefusesKeysWithNul) {
  Document doc{{std::string("a\0b", 3), 1}};
  internal::OwnedBson b(doc);
  EXPECT_EQ(b.status().code(), apperrors::Code::kInvalidArgument);
  // The refusal also reaches keys inside nested documents.
  Document nested{{"x", Document{{std::string("\0", 1), 1}}}};
  EXPECT_FALSE(internal::OwnedBson(nested).status().ok());
}

// The document is built with libbson directly, because the codec itself never writes undefined,
// symbol or timestamp.
TEST(BsonCodecTest, ReadsWhatItDoesNotWriteOrFails) {
  bson_t b;
  bson_init(&b);
  bson_append_undefined(&b, "u", -1);
  bson_append_symbol(&b, "sym", -1, "abc", -1);
  auto doc = internal::ReadDocument(&b);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc, (Document{{"u", nullptr}, {"sym", "abc"}}));
  // The timestamp is appended to the same bson_t, so the second read sees all three fields and
  // fails on the third. Its message names the offending key in quotes.
  bson_append_timestamp(&b, "ts", -1, 1, 2);
  doc = internal::ReadDocument(&b);
  EXPECT_FALSE(doc.ok());
  EXPECT_THAT(doc.status().message(), ::testing::HasSubstr("\"ts\""));
  bson_destroy(&b);
}

// The cases show that keys like password, token, secret access key and session token are redacted
// whatever their case, including inside "$set" and at the end of dotted paths. A null value stays
// null. A name/value pair is redacted by the name it carries. Dates, NaN, int64 and binaries use
// the extended JSON forms, while whole doubles keep their ".0".
TEST(LogTextTest, CompactJsonWithSecretsRedacted) {
  struct Case {
    Document doc;
    const char* want;
  };
  const Case cases[] = {
      {Document{{"email", "a@b.c"}, {"password", "x"}, {"APIToken", "t"}, {"token", nullptr}},
       R"({"email":"a@b.c","password":"[redacted]","APIToken":"[redacted]","token":null})"},
      {Document{{"$set", Document{{"s3secretaccesskey", "k"},
                                  {"s3sessiontoken", "t"},
                                  {"s3accesskeyid", "id"},
                                  {"trades.$.token", "x"}}}},
       R"({"$set":{"s3secretaccesskey":"[redacted]","s3sessiontoken":"[redacted]","s3accesskeyid":"id","trades.$.token":"[redacted]"}})"},
      {Document{{"name", "s3Credentials"}, {"value", R"({"secret_access_key":"k"})"}},
       R"({"name":"s3Credentials","value":"[redacted]"})"},
      {Document{{"name", "hostGuid"}, {"value", "g"}}, R"({"name":"hostGuid","value":"g"})"},
      {Document{{"currentpassword", "a"}, {"passwordconfirmation", "b"}, {"auth_token", "c"}},
       R"({"currentpassword":"[redacted]","passwordconfirmation":"[redacted]","auth_token":"[redacted]"})"},
      {Document{{"d", DateTime{1797321600123}},
                {"z", DateTime{-62135596800000}},
                {"f", 2.5},
                {"w", 3.0},
                {"n", std::nan("")},
                {"l", int64_t{5}},
                {"b", Binary{0, "ab"}},
                {"a", Array{1, "x"}}},
       R"({"d":{"$date":"2026-12-15T08:00:00.123Z"},"z":{"$date":{"$numberLong":"-62135596800000"}},"f":2.5,"w":3.0,"n":{"$numberDouble":"NaN"},"l":5,"b":{"$binary":{"base64":"YWI=","subType":"00"}},"a":[1,"x"]})"},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the expected text, so a failing case in the table can be
    // identified.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(internal::LogText(c.doc), c.want);
  }
  // An empty optional logs as null, and a Sorter logs as a JSON array of its keys.
  EXPECT_EQ(internal::LogText(std::optional<Document>()), "null");
  EXPECT_EQ(internal::LogText(std::vector<std::string>{"-play_number", "t"}),
            R"(["-play_number","t"])");
}

// A record with the decoder and encoder the typed forms find by lookup.
struct Play {
  std::string guid;
  int32_t play_number = 0;
  std::vector<std::string> tags;
};
// Each key is taken only when it is present with the expected type; otherwise the field keeps
// whatever the record held. The typed forms empty the record before decoding, so a missing key
// ends up with its default value. Any tag that is not text fails the whole decode with
// InvalidArgument.
apperrors::Status DecodeDocument(const Document& d, Play* p) {
  if (auto* v = d.Find("guid"); v && v->string_if()) p->guid = *v->string_if();
  if (auto* v = d.Find("play_number"); v && v->int32_if()) p->play_number = *v->int32_if();
  if (auto* v = d.Find("tags"); v && v->array_if()) {
    for (const auto& t : *v->array_if()) {
      if (!t.string_if()) return apperrors::Status::InvalidArgument("tag is not text");
      p->tags.push_back(*t.string_if());
    }
  }
  return apperrors::Status::Ok();
}
// All three keys are always written, with tags as an array even when empty and play_number as
// int32.
Document EncodeDocument(const Play& p) {
  Array tags;
  for (const auto& t : p.tags) tags.Append(t);
  return Document{{"guid", p.guid}, {"play_number", p.play_number}, {"tags", tags}};
}

// A record read in place, whose decoder can fail.
struct Clip {
  std::string guid;
  std::vector<std::string> tags;
};
// Reads the stored bytes through views without building values. Both lookups go through one
// KeyCursor over d. A "tags" key of another type leaves tags empty, because array_if then gives no
// view.
apperrors::Status DecodeDocument(const bsondoc::DocumentView& d, Clip* c) {
  bsondoc::DocumentView::KeyCursor keys(d);
  if (auto v = keys.Find("guid"); v && v->string_if()) c->guid = *v->string_if();
  std::optional<bsondoc::DocumentView> tags;
  if (auto v = keys.Find("tags")) tags = v->array_if();
  if (tags) {
    for (const bsondoc::ElementView& t : *tags) {
      if (!t.string_if()) return apperrors::Status::InvalidArgument("tag is not text");
      c->tags.emplace_back(*t.string_if());
    }
  }
  return apperrors::Status::Ok();
}

class StoredFormTest : public testing::SessionTest {};

// The in-place typed forms follow the same rules as the value forms. FindOne empties the record
// before decoding. First leaves the record as it was when nothing matches. A decoding failure is
// returned, the destination stays unchanged, and nothing is logged.
TEST_F(StoredFormTest, RecordsReadInPlaceKeepTheTypedFormsRules) {
  ASSERT_TRUE(Upsert("clips", std::nullopt, J(R"({"guid": "a", "tags": ["x", "y"]})")).ok());
  ASSERT_TRUE(Upsert("clips", std::nullopt, J(R"({"guid": "b"})")).ok());
  // The stale values make the emptying visible: a decode that only filled fields would leave "old"
  // in tags.
  Clip c{"stale", {"old"}};
  ASSERT_TRUE(FindOne("clips", J(R"({"guid": "b"})"), &c).ok());
  EXPECT_EQ(c.guid, "b");
  EXPECT_TRUE(c.tags.empty());  // emptied first
  std::vector<Clip> all;
  // Sorting by guid puts "a", the clip with tags, first.
  ASSERT_TRUE(FindAndSort("clips", {}, &all, {"guid"}).ok());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].tags, (std::vector<std::string>{"x", "y"}));
  Clip kept{"kept", {}};
  // With no match, First returns ok rather than RecordNotFound.
  ASSERT_TRUE(First("clips", J(R"({"guid": "z"})"), &kept, {"guid"}).ok());
  EXPECT_EQ(kept.guid, "kept");
  // A decoding failure is returned unlogged; the destination stays.
  ASSERT_TRUE(Upsert("clips", std::nullopt, J(R"({"guid": "c", "tags": [1]})")).ok());
  EXPECT_EQ(FindOne("clips", J(R"({"guid": "c"})"), &kept).message(), "tag is not text");
  EXPECT_EQ(kept.guid, "kept");
  // This read now reaches clip "c", whose tag is a number, so it fails; the vector keeps its two
  // earlier entries.
  EXPECT_FALSE(Find("clips", {}, &all).ok());
  EXPECT_EQ(all.size(), 2u);
  // Decoding failures stay out of the log; only database failures are logged.
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(StoredFormTest, EveryTypeSurvivesTheServer) {
  // Known server fault: mongo-java-server 1.47 drops the connection on a
  // binary value of subtype 5 (MD5). The store keeps no binary values.
  Document doc = EveryType();
  doc.Erase("bin5");
  ASSERT_TRUE(Upsert("types", std::nullopt, doc).ok());
  Document back;
  ASSERT_TRUE(FindOne("types", {}, &back).ok());
  // Upsert without a selector inserts, so the server adds an ObjectId _id. It is erased before
  // comparing because EveryType has none.
  EXPECT_EQ(back.Find("_id")->type(), Value::Type::kObjectId);
  back.Erase("_id");
  EXPECT_EQ(back, doc);
}

TEST_F(StoredFormTest, TypedFormsDecodeIntoEmptiedRecords) {
  ASSERT_TRUE(Upsert("plays", std::nullopt, Play{"a", 2, {"x"}}).ok());
  ASSERT_TRUE(Upsert("plays", std::nullopt, J(R"({"guid": "b", "play_number": 5})")).ok());
  // The numeric tag makes any read that reaches "c" fail to decode, which is why the later
  // selectors exclude it with $ne.
  ASSERT_TRUE(Upsert("plays", std::nullopt, J(R"({"guid": "c", "tags": [1]})")).ok());

  // A key the document lacks comes back empty, not as it was.
  Play p{"stale", 9, {"old"}};
  ASSERT_TRUE(FindOne("plays", J(R"({"guid": "b"})"), &p).ok());
  EXPECT_EQ(p.guid, "b");
  EXPECT_EQ(p.play_number, 5);
  EXPECT_TRUE(p.tags.empty());
  // Not found: untouched.
  Play kept{"kept", 1, {}};
  // Only FindOne reports RecordNotFound. Find and First return ok with the record left untouched.
  EXPECT_TRUE(apperrors::IsRecordNotFound(FindOne("plays", J(R"({"guid": "z"})"), &kept)));
  ASSERT_TRUE(Find("plays", J(R"({"guid": "z"})"), &kept).ok());
  ASSERT_TRUE(First("plays", J(R"({"guid": "z"})"), &kept, {"guid"}).ok());
  EXPECT_EQ(kept.guid, "kept");
  // First and FindAndSort in order; a decoding failure is returned.
  ASSERT_TRUE(First("plays", J(R"({"guid": {"$ne": "c"}})"), &p, {"-play_number"}).ok());
  EXPECT_EQ(p.guid, "b");
  // The stale entry shows that the vector is replaced, not appended to. Ascending order then gives
  // a (2) and b (5).
  std::vector<Play> list{Play{"stale", 0, {}}};
  ASSERT_TRUE(FindAndSort("plays", J(R"({"guid": {"$ne": "c"}})"), &list, {"play_number"}).ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].guid, "a");
  EXPECT_EQ(list[0].tags, std::vector<std::string>{"x"});
  // An unfiltered Find reaches "c" and fails, and the list keeps its two entries.
  EXPECT_FALSE(Find("plays", {}, &list).ok());
  EXPECT_EQ(list.size(), 2u);
  // Update decodes the changed document; InsertUnique encodes the record.
  ASSERT_TRUE(Update("plays", J(R"({"guid": "a"})"),
                     {J(R"({"$set": {"play_number": 7}})"), false, false, true}, &p)
                  .ok());
  EXPECT_EQ(p.guid, "a");
  EXPECT_EQ(p.play_number, 7);
  // guid "a" already exists, so InsertUnique returns AlreadyExists and does not insert.
  EXPECT_TRUE(
      apperrors::IsAlreadyExists(InsertUnique("plays", J(R"({"guid": "a"})"), Play{"a", 1, {}})));
  // Pipe into records.
  std::vector<Play> piped;
  ASSERT_TRUE(Pipe("plays", {J(R"({"$match": {"guid": "b"}})")}, &piped).ok());
  ASSERT_EQ(piped.size(), 1u);
  EXPECT_EQ(piped[0].play_number, 5);
}

// A stored document's bytes, and a record read from them in place and from
// their values.
template <class Record>
struct BothReadings {
  // bson is declared first so that it is built before the body views it. Failures are recorded
  // with EXPECT, so the test carries on and then compares whatever was decoded.
  explicit BothReadings(const Document& doc) : bson(doc) {
    EXPECT_TRUE(bson.status().ok());
    auto view = ViewDocument(bson.get());
    EXPECT_TRUE(view.ok()) << view.status().message();
    if (view.ok()) models::DecodeDocument(*view, &in_place);
    models::FromDocument(doc, &from_values);
  }
  internal::OwnedBson bson;
  Record in_place;
  Record from_values;
};

// For each stored shape, reading in place and reading from values must yield the same record. The
// shapes are: as written, keys reversed, unknown keys, empty, values of the wrong type, and nulls.
TEST(InPlaceReadingTest, RecordsReadInPlaceAsFromTheirValues) {
  models::Play play;
  play.guid = "p-1";
  play.football_event_guid = "ev-1";
  play.play_number = 3;
  play.squad_id = 101;
  play.title = "Sweep";
  play.revision = 12.5;
  play.client_created_at = models::Time::FromUnixMillis(1693555201000);
  play.deleted = true;
  play.images.emplace();
  play.images->push_back(models::Play_Image{});
  play.images->back().guid = "i-1";
  play.images->back().camera_id = 2;
  play.videos.emplace();
  play.videos->emplace_back().guid = "v-1";
  play.videos->back().renditions_attributes.emplace_back().guid = "r-1";
  const Document full = models::ToDocument(play);
  Document reversed;
  // The fields are appended back to front, so a reader that relied on key order would read this
  // case differently.
  for (auto it = full.fields().rbegin(); it != full.fields().rend(); ++it) {
    reversed.Append(it->first, it->second);
  }
  Document with_id = full;
  // An _id and an unknown key have to be skipped by both readers.
  with_id.Set("_id", ObjectId{});
  with_id.Set("unknown_key", Array{1, 2});
  struct Case {
    const char* name;
    Document stored;
  };
  const Case kCases[] = {
      {"as written", full},
      {"keys in reverse", reversed},
      {"extra keys", with_id},
      {"empty", Document{}},
      {"values of other types",
       Document{{"guid", int32_t{5}},
                {"play_number", "7"},
                {"squad_id", 4.9},
                {"series", int64_t{1} << 40},
                {"title", nullptr},
                {"revision", int32_t{3}},
                {"deleted", int32_t{1}},
                {"client_created_at", "2023-09-01T08:00:01Z"},
                {"images", Array{1, Document{{"guid", "i-2"}, {"camera_id", 2.0}}, nullptr}},
                {"videos", "none"}}},
      {"nulls", Document{{"images", nullptr}, {"squad_id", nullptr}, {"guid", nullptr}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BothReadings<models::Play> read(c.stored);
    EXPECT_EQ(models::ToDocument(read.in_place), models::ToDocument(read.from_values));
  }
  BothReadings<models::Play> as_written(full);
  // Reading the unaltered document in place reproduces it exactly.
  EXPECT_EQ(models::ToDocument(as_written.in_place), full);

  models::FootballEvent event;
  event.guid = "e-1";
  event.name = "Home vs Away";
  // trades is an optional list: emplace creates it, then one trade is added.
  event.trades.emplace().emplace_back().guid = "t-1";
  BothReadings<models::FootballEvent> event_read(models::ToDocument(event));
  EXPECT_EQ(models::ToDocument(event_read.in_place), models::ToDocument(event));
}

// A copied session reads and inserts on its own. An empty match is ok with nullopt. FindFirst with
// an empty selector yields the first inserted document. A server-rejected operator such as $bogus
// returns a failure without logging it.
TEST_F(StoredFormTest, ConnectionCopyReadsAndInserts) {
  auto conn = CopySession();
  ASSERT_TRUE(conn.ok());
  auto none = conn->FindFirst("mgo_migrations", J(R"({"name": "m1"})"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(conn->Insert("mgo_migrations", J(R"({"order": 1, "name": "m1"})")).ok());
  ASSERT_TRUE(conn->Insert("mgo_migrations", J(R"({"order": 2, "name": "m2"})")).ok());
  auto first = conn->FindFirst("mgo_migrations", {});
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(*(*first)->Find("name"), Value("m1"));
  auto all = conn->FindAll("mgo_migrations", J(R"({"order": {"$gte": 1}})"));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  EXPECT_FALSE(conn->FindAll("mgo_migrations", J(R"({"order": {"$bogus": 1}})")).ok());
  EXPECT_TRUE(TakeLog().empty());
}

}  // namespace
}  // namespace db
