#include "models/bson_form.h"

#include <gtest/gtest.h>

#include <limits>

#include "models/json_form.h"
#include "models/plays.h"
#include "models/testing/ext_json.h"

namespace models {
namespace {

using bsondoc::Array;
using bsondoc::DateTime;
using bsondoc::Document;
using bsondoc::Value;
using testing::ExtJson;

struct Inner {
  int64_t n = 0;
  std::string s;
  LV_VISIT_FIELDS(Inner, s, v) {
    v(FieldInfo{"N", "n", "n"}, s.n);
    v(FieldInfo{"S", "s", "s"}, s.s);
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// One field of every member type, and the flags.
struct Sample {
  std::string text;
  bool flag = false;
  int64_t integer = 0;
  int32_t small = 0;
  uint64_t mask = 0;
  double real = 0;
  float single = 0;
  Time when;
  std::optional<int64_t> maybe;
  std::vector<int64_t> list;
  std::optional<std::vector<Inner>> nullable;
  Inner inner;
  Inner embedded;
  std::string never_stored;
  std::string never_in_json;
  std::optional<std::string> db_left_out;

  // A "-" in the third FieldInfo string keeps the field out of the stored form, and a "-" in the
  // second keeps it out of the JSON, as the expected strings show.
  LV_VISIT_FIELDS(Sample, s, v) {
    v(FieldInfo{"Text", "text", "text"}, s.text);
    v(FieldInfo{"Flag", "flag", "flag"}, s.flag);
    v(FieldInfo{"Integer", "integer", "integer"}, s.integer);
    v(FieldInfo{"Small", "small", "small"}, s.small);
    v(FieldInfo{"Mask", "mask", "mask"}, s.mask);
    v(FieldInfo{"Real", "real", "real"}, s.real);
    v(FieldInfo{"Single", "single", "single"}, s.single);
    v(FieldInfo{"When", "when", "when"}, s.when);
    v(FieldInfo{"Maybe", "maybe", "maybe"}, s.maybe);
    v(FieldInfo{"List", "list", "list"}, s.list);
    v(FieldInfo{"Nullable", "nullable", "nullable"}, s.nullable);
    v(FieldInfo{"Inner", "inner", "inner"}, s.inner);
    // kEmbedded splices Inner's "n" and "s" into the parent, in both forms, right after "inner".
    v(FieldInfo{"Embedded", "", "embedded", "", kEmbedded}, s.embedded);
    v(FieldInfo{"NeverStored", "never_stored", "-"}, s.never_stored);
    v(FieldInfo{"NeverInJson", "-", "never_in_json"}, s.never_in_json);
    // kDbOmitEmpty leaves the field out of the stored form only when it is empty.
    v(FieldInfo{"DbLeftOut", "db_left_out", "db_left_out", "", kDbOmitEmpty}, s.db_left_out);
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

// maybe = 0 and db_left_out = "" are engaged optionals holding empty values, and both forms still
// write them.
Sample Full() {
  Sample s;
  s.text = "t";
  s.flag = true;
  s.integer = -5;
  s.small = 6;
  s.mask = 127;
  s.real = 0.5;
  s.single = 1.5f;
  s.when = Time::FromUnixMillis(1500);
  s.maybe = 0;
  s.list = {1, 2};
  s.nullable = std::vector<Inner>{{1, "a"}};
  s.inner = {2, "b"};
  s.embedded = {3, "c"};
  s.never_in_json = "x";
  s.db_left_out = "";
  return s;
}

TEST(BsonFormTest, EncodesEveryMemberType) {
  EXPECT_EQ(ExtJson(ToDocument(Full())),
            R"({"text":"t","flag":true,"integer":{"$numberLong":"-5"},)"
            R"("small":{"$numberLong":"6"},"mask":{"$numberLong":"127"},)"
            R"("real":{"$numberDouble":"0.5"},"single":{"$numberDouble":"1.5"},)"
            R"("when":{"$date":{"$numberLong":"1500"}},"maybe":{"$numberLong":"0"},)"
            R"("list":[{"$numberLong":"1"},{"$numberLong":"2"}],)"
            R"("nullable":[{"n":{"$numberLong":"1"},"s":"a"}],)"
            R"("inner":{"n":{"$numberLong":"2"},"s":"b"},"n":{"$numberLong":"3"},"s":"c",)"
            R"("never_in_json":"x","db_left_out":""})");
  EXPECT_EQ(ToJson(Full()),
            R"({"text":"t","flag":true,"integer":-5,"small":6,"mask":127,"real":0.5,)"
            R"("single":1.5,"when":"1970-01-01T00:00:01.5Z","maybe":0,"list":[1,2],)"
            R"("nullable":[{"n":1,"s":"a"}],"inner":{"n":2,"s":"b"},"n":3,"s":"c",)"
            R"("never_stored":"","db_left_out":""})");
  std::string empty = ExtJson(ToDocument(Sample{}));
  // When empty, maybe is null and both lists are arrays in the stored form. The JSON check below
  // writes the same nullable list as null.
  EXPECT_NE(empty.find(R"("maybe":null,"list":[],"nullable":[],)"), std::string::npos);
  EXPECT_EQ(empty.find("db_left_out"), std::string::npos);
  EXPECT_EQ(
      ToJson(Sample{}).find(R"("maybe":null,"list":[],"nullable":null,)") != std::string::npos,
      true);
}

// never_stored is not in the document, so it can only match want by being emptied first.
TEST(BsonFormTest, RoundTripsAndEmptiesTheDestination) {
  Sample read = Full();
  read.never_stored = "left over";
  FromDocument(ToDocument(Full()), &read);
  Sample want = Full();
  EXPECT_EQ(read, want);

  Sample from_empty = Full();
  // An empty document resets every field, including the nullable list to nullopt.
  FromDocument(Document{}, &from_empty);
  EXPECT_EQ(from_empty, Sample{});
  EXPECT_FALSE(from_empty.nullable.has_value());  // a missing key: never filled
}

// Every key holds the wrong type or an out-of-range value: 2^40 for the int32, -1 for the
// unsigned, infinity for "n". DecodeDocument still fills nothing, and the emptied record stays
// Sample{}.
TEST(BsonFormTest, ToleratesWrongTypesWithoutFailing) {
  Document doc{
      {"text", Value(int32_t{5})},
      {"flag", Value("yes")},
      {"integer", Value("12")},
      {"small", Value(int64_t{1} << 40)},  // out of range
      {"mask", Value(int64_t{-1})},
      {"real", Value(true)},
      {"single", Value(Document{})},
      {"when", Value("2020-01-01T00:00:00Z")},
      {"maybe", Value("x")},
      {"list", Value(Document{})},
      {"nullable", Value(int32_t{1})},
      {"inner", Value(Array{Value(1)})},
      {"n", Value(std::numeric_limits<double>::infinity())},
      {"s", Value(nullptr)},
  };
  Sample read = Full();
  DecodeDocument(doc, &read);
  EXPECT_EQ(read, Sample{});
}

// Truncation goes toward zero: 2.9 becomes 2 and -1.5 becomes -1. A "bad" list element becomes 0
// or an empty Inner. The last "n" equals 2^63 as a double, so it is refused and embedded.n stays
// 0.
TEST(BsonFormTest, ConvertsBetweenNumberTypes) {
  Document doc{
      {"integer", Value(int32_t{-7})},
      {"small", Value(2.9)},
      {"mask", Value(127.0)},
      {"real", Value(int64_t{3})},
      {"single", Value(int32_t{2})},
      {"maybe", Value(-1.5)},
      {"list", Value(Array{Value(int32_t{1}), Value("bad"), Value(3.0)})},
      {"nullable", Value(Array{Value(Document{{"n", Value(int32_t{4})}}), Value("bad")})},
      {"n", Value(9.2233720368547758e18)},  // just past the int64 range
  };
  Sample read;
  FromDocument(doc, &read);
  EXPECT_EQ(read.integer, -7);
  EXPECT_EQ(read.small, 2);
  EXPECT_EQ(read.mask, 127u);
  EXPECT_EQ(read.real, 3.0);
  EXPECT_EQ(read.single, 2.0f);
  EXPECT_EQ(read.maybe, -1);
  EXPECT_EQ(read.list, (std::vector<int64_t>{1, 0, 3}));
  ASSERT_TRUE(read.nullable.has_value());
  EXPECT_EQ(*read.nullable, (std::vector<Inner>{{4, ""}, {}}));
  EXPECT_EQ(read.embedded.n, 0);
}

// A null inner record leaves it at its empty value, just as a missing key does.
TEST(BsonFormTest, NullsAndTimes) {
  Document doc{
      {"when", Value(DateTime{Time::kZeroUnixMillis})},
      {"maybe", Value(nullptr)},
      {"nullable", Value(nullptr)},
      {"inner", Value(nullptr)},
  };
  Sample read = Full();
  FromDocument(doc, &read);
  EXPECT_TRUE(read.when.IsZero());
  EXPECT_FALSE(read.maybe.has_value());
  EXPECT_FALSE(read.nullable.has_value());

  // Times come back in UTC at millisecond precision.
  Sample s;
  // The +01:00 offset is converted to UTC, and digits below the millisecond are dropped.
  s.when = *ParseRfc3339("2016-11-30T10:00:00.123456789+01:00");
  FromDocument(ToDocument(s), &read);
  EXPECT_EQ(FormatRfc3339(read.when), "2016-11-30T09:00:00.123Z");
  // A time before 1970 rounds toward the past and reads back the same.
  s.when = *ParseRfc3339("1969-12-31T23:59:59.9995Z");
  EXPECT_EQ(
      ExtJson(ToDocument(s)).find(R"("when":{"$date":{"$numberLong":"-1"}})") != std::string::npos,
      true);
  FromDocument(ToDocument(s), &read);
  EXPECT_EQ(FormatRfc3339(read.when), "1969-12-31T23:59:59.999Z");
}

// The Document key finder returns the first match for the key, so the later "text" value is never
// read.
TEST(BsonFormTest, DuplicateKeysTakeTheFirst) {
  Document doc;
  doc.Append("text", "first").Append("text", "second");
  Sample read;
  FromDocument(doc, &read);
  EXPECT_EQ(read.text, "first");
}

TEST(BsonFormTest, ImageRenditionsDecodeFromStoredPlay) {
  // A stored play as an older writer may have left it: int32 numbers,
  // missing keys, a null list.
  Document image{{"guid", "img"}, {"camera_id", Value(int32_t{5})}, {"renditions", nullptr}};
  Document doc{{"guid", "p"},
               {"play_number", Value(int32_t{3})},
               {"images", Value(Array{Value(image)})},
               {"videos", nullptr}};
  Play play;
  FromDocument(doc, &play);
  EXPECT_EQ(play.guid, "p");
  EXPECT_EQ(play.play_number, 3);
  ASSERT_TRUE(play.images.has_value());
  ASSERT_EQ(play.images->size(), 1u);
  EXPECT_EQ((*play.images)[0].camera_id, 5);
  // renditions is a plain list, so a null becomes an empty vector. The optional lists, videos and
  // title, become nullopt instead.
  EXPECT_TRUE((*play.images)[0].renditions.empty());
  EXPECT_FALSE(play.videos.has_value());
  EXPECT_FALSE(play.title.has_value());
}

}  // namespace
}  // namespace models
