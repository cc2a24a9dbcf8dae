#include "db/bson_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/connection.h"
#include "db/log_text.h"
#include "db/testing/session_fixture.h"
#include "db/typed.h"

namespace db {
namespace {

using bsondoc::Array;
using bsondoc::Binary;
using bsondoc::DateTime;
using bsondoc::ObjectId;
using bsondoc::Value;
using testing::J;

Document EveryType() {
  ObjectId oid;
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
  internal::OwnedBson b(doc);
  ASSERT_TRUE(b.status().ok());
  auto back = internal::ReadDocument(b.get());
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, doc);
  // The types are kept, not only the numbers.
  EXPECT_EQ(back->Find("i64small")->type(), Value::Type::kInt64);
  EXPECT_EQ(back->Find("dwhole")->type(), Value::Type::kDouble);
}

TEST(BsonCodecTest, RefusesKeysWithNul) {
  Document doc{{std::string("a\0b", 3), 1}};
  internal::OwnedBson b(doc);
  EXPECT_EQ(b.status().code(), apperrors::Code::kInvalidArgument);
  Document nested{{"x", Document{{std::string("\0", 1), 1}}}};
  EXPECT_FALSE(internal::OwnedBson(nested).status().ok());
}

TEST(BsonCodecTest, ReadsWhatItDoesNotWriteOrFails) {
  bson_t b;
  bson_init(&b);
  bson_append_undefined(&b, "u", -1);
  bson_append_symbol(&b, "sym", -1, "abc", -1);
  auto doc = internal::ReadDocument(&b);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc, (Document{{"u", nullptr}, {"sym", "abc"}}));
  bson_append_timestamp(&b, "ts", -1, 1, 2);
  doc = internal::ReadDocument(&b);
  EXPECT_FALSE(doc.ok());
  EXPECT_THAT(doc.status().message(), ::testing::HasSubstr("\"ts\""));
  bson_destroy(&b);
}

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
    SCOPED_TRACE(c.want);
    EXPECT_EQ(internal::LogText(c.doc), c.want);
  }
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
Document EncodeDocument(const Play& p) {
  Array tags;
  for (const auto& t : p.tags) tags.Append(t);
  return Document{{"guid", p.guid}, {"play_number", p.play_number}, {"tags", tags}};
}

class StoredFormTest : public testing::SessionTest {};

TEST_F(StoredFormTest, EveryTypeSurvivesTheServer) {
  // Known server fault: mongo-java-server 1.47 drops the connection on a
  // binary value of subtype 5 (MD5). The store keeps no binary values.
  Document doc = EveryType();
  doc.Erase("bin5");
  ASSERT_TRUE(Upsert("types", std::nullopt, doc).ok());
  Document back;
  ASSERT_TRUE(FindOne("types", {}, &back).ok());
  EXPECT_EQ(back.Find("_id")->type(), Value::Type::kObjectId);
  back.Erase("_id");
  EXPECT_EQ(back, doc);
}

TEST_F(StoredFormTest, TypedFormsDecodeIntoEmptiedRecords) {
  ASSERT_TRUE(Upsert("plays", std::nullopt, Play{"a", 2, {"x"}}).ok());
  ASSERT_TRUE(Upsert("plays", std::nullopt, J(R"({"guid": "b", "play_number": 5})")).ok());
  ASSERT_TRUE(Upsert("plays", std::nullopt, J(R"({"guid": "c", "tags": [1]})")).ok());

  // A key the document lacks comes back empty, not as it was.
  Play p{"stale", 9, {"old"}};
  ASSERT_TRUE(FindOne("plays", J(R"({"guid": "b"})"), &p).ok());
  EXPECT_EQ(p.guid, "b");
  EXPECT_EQ(p.play_number, 5);
  EXPECT_TRUE(p.tags.empty());
  // Not found: untouched.
  Play kept{"kept", 1, {}};
  EXPECT_TRUE(apperrors::IsRecordNotFound(FindOne("plays", J(R"({"guid": "z"})"), &kept)));
  ASSERT_TRUE(Find("plays", J(R"({"guid": "z"})"), &kept).ok());
  ASSERT_TRUE(First("plays", J(R"({"guid": "z"})"), &kept, {"guid"}).ok());
  EXPECT_EQ(kept.guid, "kept");
  // First and FindAndSort in order; a decoding failure is returned.
  ASSERT_TRUE(First("plays", J(R"({"guid": {"$ne": "c"}})"), &p, {"-play_number"}).ok());
  EXPECT_EQ(p.guid, "b");
  std::vector<Play> list{Play{"stale", 0, {}}};
  ASSERT_TRUE(FindAndSort("plays", J(R"({"guid": {"$ne": "c"}})"), &list, {"play_number"}).ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].guid, "a");
  EXPECT_EQ(list[0].tags, std::vector<std::string>{"x"});
  EXPECT_FALSE(Find("plays", {}, &list).ok());
  EXPECT_EQ(list.size(), 2u);
  // Update decodes the changed document; InsertUnique encodes the record.
  ASSERT_TRUE(Update("plays", J(R"({"guid": "a"})"),
                     {J(R"({"$set": {"play_number": 7}})"), false, false, true}, &p)
                  .ok());
  EXPECT_EQ(p.guid, "a");
  EXPECT_EQ(p.play_number, 7);
  EXPECT_TRUE(
      apperrors::IsAlreadyExists(InsertUnique("plays", J(R"({"guid": "a"})"), Play{"a", 1, {}})));
  // Pipe into records.
  std::vector<Play> piped;
  ASSERT_TRUE(Pipe("plays", {J(R"({"$match": {"guid": "b"}})")}, &piped).ok());
  ASSERT_EQ(piped.size(), 1u);
  EXPECT_EQ(piped[0].play_number, 5);
}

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
