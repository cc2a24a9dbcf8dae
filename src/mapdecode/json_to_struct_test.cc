/*
 * Tests the JSON-to-record entry points against the shared test records, checking both the filled
 * fields and what the process-wide logger receives. JSONToStruct is checked for which texts fail,
 * for leaving unfit fields as the decoders leave them, for time fields and for a null record.
 * JSONToFlatStruct is checked for strict, exact-integer reading, for failure messages that name
 * the field path and type, and for log lines that carry the body's length but none of its text.
 * Nesting depth and ParseJson's number and depth rules come last.
 */
#include "mapdecode/json_to_struct.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "logging/log.h"
#include "mapdecode/internal/json_reader.h"
#include "mapdecode/testing/test_records.h"
#include "mapdecode/value.h"

namespace mapdecode {
namespace {

using testing::Everything;
using testing::Inner;
using testing::PatchRecord;
using testing::PatchResponse;
using testing::TestTime;

// Captures the process-wide logger's lines for one test.
class JsonToStructTest : public ::testing::Test {
 protected:
  // Every log line of the test goes to log_ until TearDown restores the default output.
  void SetUp() override { logging::SetOutputForTesting(&log_); }
  void TearDown() override { logging::SetOutputForTesting(nullptr); }
  int LogLines() const {
    const std::string s = log_.str();
    // Each logged line ends in a newline, so counting '\n' counts lines.
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
  std::ostringstream log_;
};

TEST_F(JsonToStructTest, OnlyTextThatIsNeitherAnObjectNorNullFails) {
  // The texts cover a list, an empty text, a bare string, number and bool, a truncated object,
  // trailing text and a number too large for a double, which ParseJson refuses (see the ParseJson
  // test).
  for (std::string_view text : {"[1,2]", "", "\"x\"", "5", "true", "{", "{} x", "{\"a\":1e400}"}) {
    SCOPED_TRACE(text);
    // The buffer is cleared so that each text must log exactly one line of its own.
    log_.str("");
    Everything e;
    e.id = 3;
    apperrors::Status s = JSONToStruct(text, &e, false);
    EXPECT_FALSE(s.ok());
    // A failed parse must leave the record untouched.
    EXPECT_EQ(3, e.id);
    EXPECT_EQ(1, LogLines());
    // Only the first 10 characters of the status are matched: enough to tie the log line to this
    // failure.
    EXPECT_NE(std::string::npos,
              log_.str().find("level=error msg=\"utils.JsonToStruct Unmarshal failed " +
                              s.message().substr(0, 10)))
        << log_.str();
  }
  Everything e;
  // The path mode reads the text the same way, so it fails with the same kind message.
  EXPECT_EQ("cannot unmarshal array into an object", JSONToStruct("[1,2]", &e, true).message());

  // Null and an empty object succeed in both modes without filling anything.
  for (std::string_view text : {"null", "{}", " {} "}) {
    SCOPED_TRACE(text);
    Everything untouched;
    untouched.id = 3;
    EXPECT_TRUE(JSONToStruct(text, &untouched, false).ok());
    EXPECT_TRUE(JSONToStruct(text, &untouched, true).ok());
    EXPECT_EQ(3, untouched.id);
  }
}

// A record by key where most members do not fit their fields; the call must still succeed
// silently.
TEST_F(JsonToStructTest, ValuesThatDoNotFitAreLeftAsTheDecoderLeavesThem) {
  Everything e;
  e.id = 9;
  e.name = "old";
  e.flag = true;
  e.numbers = {5};
  ASSERT_TRUE(JSONToStruct(R"({"id": "5", "name": 7, "flag": "false", "numbers": [1, "2", 3],
      "opt_inner": {"id": 1}, "opt_time": "2016-11-30T10:00:00Z", "small": 300, "score": 2,
      "Created_At": "2016-11-30T10:00:00.5+01:00", "items": [{"id": 4.9}], "unknown": 1})",
                           &e, false)
                  .ok());
  // No weak conversions: the string "5", the number 7 and the string "false" leave id, name and
  // flag as they were.
  EXPECT_EQ(9, e.id);
  EXPECT_EQ("old", e.name);
  EXPECT_TRUE(e.flag);
  // The list is replaced and its string element becomes 0 while its neighbours are kept.
  EXPECT_EQ((std::vector<int64_t>{1, 0, 3}), e.numbers);
  // Both optionals end up holding default values rather than the body's data.
  EXPECT_EQ(std::optional<Inner>(Inner{}), e.opt_inner);
  EXPECT_EQ(std::optional<TestTime>(TestTime{}), e.opt_time);
  // 300 does not fit int8_t and wraps: 300 - 256 = 44.
  EXPECT_EQ(int8_t{44}, e.small);
  EXPECT_EQ(2.0, e.score);
  // "Created_At" reaches created_at by the case-insensitive key match; the +01:00 offset is kept
  // as 60 minutes.
  EXPECT_EQ((TestTime{2016, 11, 30, 10, 0, 0, 500000000, 60}), e.created_at);
  // 4.9 fills the int64 id as 4: the fraction is dropped.
  EXPECT_EQ((std::vector<Inner>{{4, ""}}), e.items);
  // Unfit values and the unknown key are never logged.
  EXPECT_EQ(0, LogLines());
}

TEST_F(JsonToStructTest, TimeFields) {
  struct Case {
    std::string_view value;
    TestTime want;
  };
  TestTime before;
  before.year = 1999;
  // Date-only text and a bare number give the zero time, an object gives the zero time by the
  // hook, and null keeps the earlier value.
  const Case cases[] = {
      {"\"2016-11-30T10:00:00.5+01:00\"", {2016, 11, 30, 10, 0, 0, 500000000, 60}},
      {"\"2016-11-30T10:00:00Z\"", {2016, 11, 30, 10, 0, 0, 0, 0}},
      {"\"2016-11-30\"", TestTime{}},
      {"20161130", TestTime{}},
      {"{}", TestTime{}},
      {"null", before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Everything e;
    e.created_at = before;
    ASSERT_TRUE(JSONToStruct("{\"created_at\": " + std::string(c.value) + "}", &e, false).ok());
    EXPECT_EQ(c.want, e.created_at);
  }
}

TEST_F(JsonToStructTest, ARecordThatCannotBeFilledByKeyIsLogged) {
  Everything* none = nullptr;
  // By key, a null record fails when the decoder is created and is logged as a decoder failure.
  EXPECT_EQ("result must be addressable (a pointer)", JSONToStruct("{}", none, false).message());
  EXPECT_NE(std::string::npos,
            log_.str().find("msg=\"utils.JsonToStruct create decoder failed result must be "
                            "addressable (a pointer)\""))
      << log_.str();
  // By path, a null record returns ok before any decoder is made.
  EXPECT_TRUE(JSONToStruct("{}", none, true).ok());
  // The early return comes before the tree is looked at, so even a null tree passes.
  EXPECT_TRUE(MapToStruct(Value(), none, true).ok());
}

TEST_F(JsonToStructTest, FlatReadingIsStrict) {
  PatchResponse r;
  r.football_play.quarter = 2;
  r.football_play.items = {Inner{1, "x"}};
  // 12345678901234567 is above 2^53, so a double could not hold it exactly. "GUID" fills guid by
  // the case-insensitive match, and "extra" is ignored.
  ASSERT_TRUE(JSONToFlatStruct(R"({"football_play": {"id": 12345678901234567, "GUID": "g",
      "deleted": false, "revision": 4, "updated_at": "2016-11-30T10:00:00Z", "quarter": null,
      "items": null, "hidden": "no", "-": "no", "extra": [1]}})",
                               &r)
                  .ok());
  const PatchRecord& p = r.football_play;
  EXPECT_EQ(std::optional<int64_t>(12345678901234567), p.id);  // exact, not through a double
  EXPECT_EQ(std::optional<std::string>("g"), p.guid);
  EXPECT_EQ(std::optional<bool>(false), p.deleted);
  // The integer 4 is accepted by the optional double as 4.0.
  EXPECT_EQ(std::optional<double>(4), p.revision);
  EXPECT_EQ(std::optional<TestTime>(TestTime{2016, 11, 30, 10, 0, 0, 0, 0}), p.updated_at);
  // Null empties the optional that held 2.
  EXPECT_FALSE(p.quarter.has_value());
  // Null empties the list that held one element.
  EXPECT_TRUE(p.items.empty());
  // hidden keeps its default "h0" although the body has a "hidden" member, and the "-" member
  // fills nothing.
  EXPECT_EQ("h0", p.hidden);
  EXPECT_EQ(0, LogLines());
}

TEST_F(JsonToStructTest, FlatReadingFailsForValuesOfTheWrongKindAfterFillingTheOthers) {
  struct Case {
    std::string_view body;
    std::string want_error;
  };
  const Case cases[] = {
      {R"({"football_play": {"id": "5", "guid": "g"}})",
       "cannot unmarshal string into field football_play.id of type int64"},
      {R"({"football_play": {"updated_at": "2016-11-30", "guid": "g"}})",
       "parsing time \"2016-11-30\" of field football_play.updated_at: not an RFC 3339 date-time"},
      {R"({"football_play": {"updated_at": 5, "guid": "g"}})",
       "cannot unmarshal number 5 into field football_play.updated_at of type TestTime"},
      {R"({"football_play": {"quarter": 2.5, "guid": "g"}})",
       "cannot unmarshal number 2.5 into field football_play.quarter of type int32"},
      {R"({"football_play": {"quarter": 3000000000, "guid": "g"}})",
       "cannot unmarshal number 3000000000 into field football_play.quarter of type int32"},
      {R"({"football_play": {"items": [{"id": true}], "guid": "g"}})",
       "cannot unmarshal bool into field football_play.items[0].id of type int64"},
      {R"({"football_play": [], "guid": "g"})",
       "cannot unmarshal array into field football_play of type PatchRecord"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    log_.str("");
    PatchResponse r;
    apperrors::Status s = JSONToFlatStruct(c.body, &r);
    EXPECT_EQ(c.want_error, s.message());
    // Only bodies whose guid sits inside football_play are checked: there guid must be set even
    // though another field failed. The last case puts guid outside, so it is skipped.
    if (c.body.find("\"guid\": \"g\"}}") != std::string_view::npos) {
      EXPECT_EQ(std::optional<std::string>("g"), r.football_play.guid);
    }
    // Each failure is logged once, by JSONToFlatStruct itself.
    EXPECT_EQ(1, LogLines());
    EXPECT_NE(std::string::npos, log_.str().find("utils.JsonToStruct Unmarshal failed "));
    // The logged length is the body's size in bytes.
    EXPECT_NE(std::string::npos, log_.str().find(" length=" + std::to_string(c.body.size())))
        << log_.str();
  }
  PatchResponse r;
  // A top-level kind failure says "into value of type" instead of naming a field.
  EXPECT_EQ("cannot unmarshal array into value of type PatchResponse",
            JSONToFlatStruct("[1]", &r).message());
  // Null at the top level fills nothing and succeeds.
  EXPECT_TRUE(JSONToFlatStruct("null", &r).ok());
}

// The shape of a route's request: records private to their file.
struct Entry {
  std::string name;
  LV_VISIT_FIELDS(Entry, s, v) { v(models::FieldInfo{"Name", "name", "-"}, s.name); }
};
struct EntryRoot {
  Entry entry;
  LV_VISIT_FIELDS(EntryRoot, s, v) { v(models::FieldInfo{"Entry", "entry", "-"}, s.entry); }
};
// A record that lists its fields by hand, without the macro.
struct HandListed {
  std::string name;
  template <class V>
  void VisitFields(V&& v) {
    v(models::FieldInfo{"Name", "name", "-"}, name);
  }
  template <class V>
  void VisitFields(V&& v) const {
    v(models::FieldInfo{"Name", "name", "-"}, name);
  }
};
struct HandListedRoot {
  HandListed entry;
  LV_VISIT_FIELDS(HandListedRoot, s, v) { v(models::FieldInfo{"Entry", "entry", "-"}, s.entry); }
};

// Type names in messages appear without namespaces, for macro-listed and hand-listed records
// alike.
TEST_F(JsonToStructTest, FailuresNameRecordsWithoutTheirNamespaces) {
  EntryRoot root;
  EXPECT_EQ("cannot unmarshal string into field entry of type Entry",
            JSONToFlatStruct(R"({"entry": "x"})", &root).message());
  EXPECT_EQ("cannot unmarshal array into value of type EntryRoot",
            JSONToFlatStruct("[]", &root).message());
  HandListedRoot hand;
  EXPECT_EQ("cannot unmarshal number 5 into field entry of type HandListed",
            JSONToFlatStruct(R"({"entry": 5})", &hand).message());
}

// The text may be a client's body holding a password: the failure line
// gives its length and none of its text.
TEST_F(JsonToStructTest, FailureLinesCarryTheBodysLengthAndNoneOfItsText) {
  const std::string secret = "hunter2-Secret";
  // The three bodies are a long one with a value of the wrong kind, one cut off inside a string,
  // and one cut off after a member; each must fail.
  for (const std::string& body :
       {R"({"entry": 5, "pad": ")" + secret + std::string(3000, 'p') + R"("})",
        R"({"entry": {"name": ")" + secret, R"({"entry": {"name": ")" + secret + R"(",)"}) {
    SCOPED_TRACE(body.substr(0, 40));
    log_.str("");
    EntryRoot root;
    EXPECT_FALSE(JSONToFlatStruct(body, &root).ok());
    EXPECT_EQ(1, LogLines());
    // Spaces around the number stop a longer length that merely starts with the same digits from
    // matching.
    EXPECT_NE(std::string::npos, log_.str().find(" length=" + std::to_string(body.size()) + " "))
        << log_.str();
    EXPECT_EQ(std::string::npos, log_.str().find(secret)) << log_.str();
    // No field named data may appear in the line.
    EXPECT_EQ(std::string::npos, log_.str().find("data=")) << log_.str();
  }
}

TEST_F(JsonToStructTest, FlatReadingOfTextThatIsNotJsonFillsNothing) {
  for (std::string_view text : {R"({"football_play": {"guid": "g"}, )",
                                R"({"football_play": {"guid": "g", "revision": 1e400}})"}) {
    SCOPED_TRACE(text);
    log_.str("");
    PatchResponse r;
    apperrors::Status s = JSONToFlatStruct(text, &r);
    EXPECT_FALSE(s.ok());
    // guid precedes the failure point in both texts yet stays unset, so nothing was filled.
    EXPECT_FALSE(r.football_play.guid.has_value());
    EXPECT_EQ(1, LogLines());
    EXPECT_NE(std::string::npos, log_.str().find(" length=" + std::to_string(text.size())))
        << log_.str();
  }
}

// A record that nests itself, filled from the deepest text the reader takes.
struct Node {
  std::vector<Node> children;
  int64_t depth = 0;
  template <class V>
  void VisitFields(V&& v) {
    v(models::FieldInfo{"Children", "children", "children"}, children);
    v(models::FieldInfo{"Depth", "depth", "depth"}, depth);
  }
};

TEST(NestedRecords, DecodeAsDeepAsTheReaderReads) {
  std::string text;
  // kMaxJsonDepth levels of nesting (1000, as the ParseJson test's message shows) give 500 levels
  // here, each an object holding a list.
  const int levels = kMaxJsonDepth / 2;  // an object and a list per level
  for (int i = 0; i < levels; ++i) text += "{\"depth\": " + std::to_string(i) + ", \"children\": [";
  for (int i = 0; i < levels; ++i) text += "]}";
  Node root;
  ASSERT_TRUE(JSONToStruct(text, &root, false).ok());
  const Node* n = &root;
  int seen = 0;
  while (!n->children.empty()) {
    n = &n->children[0];
    ++seen;
  }
  // The root is depth 0, so 500 levels give 499 child steps, and the innermost node's depth is
  // 499.
  EXPECT_EQ(levels - 1, seen);
  EXPECT_EQ(levels - 1, n->depth);
  Node strict;
  // The strict reader accepts the same deepest text.
  ASSERT_TRUE(JSONToFlatStruct(text, &strict).ok());
}

TEST(ParseJson, NumbersAreDoublesAndTheTreeIsBounded) {
  // "a" appears twice in the object.
  auto v =
      ParseJson(R"({"a": [1, -2, 18446744073709551615, 0.5, true, null, "s"], "a": {"b": 1}})");
  ASSERT_TRUE(v.ok());
  // A repeated key keeps its last value.
  EXPECT_EQ(Value(Value::Object{{"b", Value(1.0)}}), v->object_if()->at("a"));
  auto list = ParseJson(R"([1, -2, 18446744073709551615, 0.5, true, null, "s"])");
  ASSERT_TRUE(list.ok());
  // Every number becomes a double in the default mode, including 18446744073709551615, the largest
  // uint64.
  EXPECT_EQ(Value(Value::List{Value(1.0), Value(-2.0), Value(18446744073709551615.0), Value(0.5),
                              Value(true), Value(), Value("s")}),
            *list);
  auto exact = internal::ReadJson("[1, -2, 18446744073709551615]", internal::NumberMode::kExact);
  ASSERT_TRUE(exact.ok());
  // In exact mode a negative integer is kept as int64 and the largest uint64 as uint64.
  EXPECT_EQ(Value(int64_t{-2}), (*exact->list_if())[1]);
  EXPECT_EQ(Value(uint64_t{18446744073709551615u}), (*exact->list_if())[2]);

  // The default mode refuses a number that overflows a double instead of keeping an infinity.
  EXPECT_EQ("number overflow parsing '1e400'", ParseJson("[1e400]").status().message());
  std::string deep(kMaxJsonDepth, '[');
  deep += std::string(kMaxJsonDepth, ']');
  // Exactly kMaxJsonDepth nested lists pass; one more level fails with the message below.
  EXPECT_TRUE(ParseJson(deep).ok());
  EXPECT_EQ("nesting deeper than 1000 levels", ParseJson("[" + deep + "]").status().message());
  // A 0xFF byte inside a string is not valid UTF-8 and is refused.
  EXPECT_FALSE(ParseJson("{\"a\": \"\xFF\"}").ok());
  EXPECT_FALSE(ParseJson("").ok());
  // Two top-level values are refused.
  EXPECT_FALSE(ParseJson("1 2").ok());
}

}  // namespace
}  // namespace mapdecode
