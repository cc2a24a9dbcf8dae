/*
 * Tests dotted-path decoding through DecodePath with the default configuration, the Walk helper
 * with the configuration JSON texts use, DecodeSlicePath and FindData, against the shared form
 * records. The cases cover exact key matching along paths, paths that find nothing, the walk
 * stopping at the first value that does not fit, lists filled element by element, fields without
 * paths, and the failure texts for targets that are neither records nor lists.
 */
#include "mapdecode/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mapdecode/json_to_struct.h"
#include "mapdecode/testing/test_records.h"
#include "mapdecode/value.h"

namespace mapdecode {
namespace {

using testing::EventForm;
using testing::RenditionForm;
using testing::SubForm;
using testing::TestTime;
using testing::UserForm;
using testing::VideoForm;

// A text that fails to parse is recorded as a test failure, and a null Value is returned so that
// the test can go on.
Value Json(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.status().message();
  return v.ok() ? *v : Value();
}

// A walk with the configuration JSON texts are decoded with (time hook, JSON
// tag key), reporting `decoded`.
template <class T>
apperrors::Result<bool> Walk(const Value& m, T* target) {
  DecoderConfig config;
  config.custom_decode_hook = &MapdecodeDecodeTime;
  config.tag_name = "json";
  config.result = Target::Of(target);
  auto d = NewDecoder(&config);
  if (!d.ok()) return d.status();
  // Returns the walk's flag for whether any field was set, or its failure.
  return d->DecodePath(m, target);
}

TEST(DecodePath, KeysAlongAPathMatchExactly) {
  UserForm form;
  ASSERT_TRUE(DecodePath(Json(R"({"user": {"email": "a@b", "password": "pw"}})"), &form).ok());
  EXPECT_EQ("a@b", form.email);
  EXPECT_EQ("pw", form.password);

  UserForm other;
  // "User" and "Password" differ in letter case from the paths, so both fields keep their defaults
  // "e0" and "p0".
  ASSERT_TRUE(DecodePath(Json(R"({"User": {"email": "a@b", "Password": "pw"}})"), &other).ok());
  EXPECT_EQ("e0", other.email);
  EXPECT_EQ("p0", other.password);
}

TEST(DecodePath, PathsThatFindNothingLeaveFieldsAlone) {
  // The bodies hold a list on the path, null at the end, a missing first key, a string midway, a
  // dotted key taken literally, a top-level list and a number.
  for (std::string_view body : {R"({"a": {"b": [{"c": "x"}]}})", R"({"a": [{"b": {"c": "x"}}]})",
                                R"({"a": {"b": {"c": null}}})", R"({"b": {"c": "x"}})",
                                R"({"a": "b.c"})", R"({"a.b.c": "x"})", "[]", "7"}) {
    SCOPED_TRACE(body);
    VideoForm form;
    auto r = Walk(Json(body), &form);
    ASSERT_TRUE(r.ok()) << r.status().message();
    // False means the walk set no field.
    EXPECT_FALSE(*r);
    EXPECT_EQ("d0", form.deep);
  }
  VideoForm form;
  ASSERT_TRUE(Walk(Json(R"({"a": {"b": {"c": "found"}}})"), &form).ok());
  EXPECT_EQ("found", form.deep);
}

// Fields in declaration order: name, GUID, team id, event type id, date.
TEST(DecodePath, TheWalkStopsAtTheFirstValueThatDoesNotFit) {
  EventForm form;
  auto r = Walk(Json(R"({"football_event": {"name": "Game", "guid": "g1", "team_id": "x",
      "event_type_id": 3, "date": "2016-11-30T10:00:00Z"}})"),
                &form);
  // The string "x" fails team_id, and the message names the field as ''. team_id, event_type_id
  // and date keep their defaults 7, 8 and zero, although date's text is valid.
  EXPECT_EQ("'' expected type 'int64', got unconvertible type 'string'", r.status().message());
  EXPECT_EQ("Game", form.name);
  EXPECT_EQ("g1", form.guid);
  EXPECT_EQ(7, form.team_id);
  EXPECT_EQ(8, form.event_type_id);
  EXPECT_EQ(TestTime{}, form.date);

  // The same body by JSONToStruct: the failure is not reported.
  EventForm quiet;
  // With use_jpath true, JSONToStruct drops the walk's failure and reports ok.
  EXPECT_TRUE(
      JSONToStruct(R"({"football_event": {"name": "Game", "team_id": "x"}})", &quiet, true).ok());
  EXPECT_EQ("Game", quiet.name);

  EventForm good;
  ASSERT_TRUE(Walk(Json(R"({"football_event": {"team_id": 5, "event_type_id": 6,
      "date": "2016-11-30T10:00:00-05:30"}})"),
                   &good)
                  .ok());
  EXPECT_EQ(5, good.team_id);
  EXPECT_EQ(6, good.event_type_id);
  // The -05:30 offset is kept as -(5 * 60 + 30) = -330 minutes.
  EXPECT_EQ((TestTime{2016, 11, 30, 10, 0, 0, 0, -330}), good.date);
}

TEST(DecodePath, ListsOfObjectsAreFilledElementByElement) {
  VideoForm form;
  // The three earlier renditions are replaced by the two in the body, not merged with them.
  form.renditions = {RenditionForm{}, RenditionForm{}, RenditionForm{}};
  auto r = Walk(Json(R"({"football_play_video": {"guid": "v", "renditions_attributes": [
      {"guid": "r1", "bitrate": 800, "width": 640, "file_path": "/a.mp4", "size": 10},
      {"guid": "r2", "bitrate": "fast", "width": 320}],
      "refs": [{"guid": "p1"}]}})"),
                &form);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ("v", form.guid);
  ASSERT_EQ(2u, form.renditions.size());
  EXPECT_EQ("r1", form.renditions[0].guid);
  EXPECT_EQ(800, form.renditions[0].bitrate);
  EXPECT_EQ("/a.mp4", form.renditions[0].file_path);
  EXPECT_EQ(10, form.renditions[0].size);
  // A failure inside an element stops that element only.
  EXPECT_EQ("r2", form.renditions[1].guid);
  // "fast" fails bitrate, so bitrate stays 0 and the later width is never read, although guid,
  // read earlier, is set.
  EXPECT_EQ(0, form.renditions[1].bitrate);
  EXPECT_EQ(0, form.renditions[1].width);
  ASSERT_EQ(1u, form.rendition_refs.size());
  ASSERT_TRUE(form.rendition_refs[0].has_value());
  EXPECT_EQ("p1", form.rendition_refs[0]->guid);
}

TEST(DecodePath, ListsThatAreNotAllObjectsGoToTheDecoder) {
  struct Case {
    std::string_view body;
    std::string want_error;
    size_t want_size;
  };
  const Case cases[] = {
      {R"({"football_play_video": {"renditions_attributes": []}})", "", 0},
      {R"({"football_play_video": {"renditions_attributes": "x"}})",
       "'': source data must be an array or slice, got string", 1},
      {R"({"football_play_video": {"renditions_attributes": [{"guid": "a"}, "x"]}})",
       "1 error(s) decoding:\n\n* '[1]' expected a map, got 'string'", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    VideoForm form;
    form.renditions = {RenditionForm{}};
    form.deep = "d1";
    // The member inserted after the opening brace puts a value on deep's path "a.b.c" into every
    // body.
    auto r = Walk(Json(std::string(c.body).insert(1, R"("a": {"b": {"c": "late"}}, )")), &form);
    EXPECT_EQ(c.want_error, r.status().message());
    EXPECT_EQ(c.want_size, form.renditions.size());
    // The field after the list is reached only when the list fitted.
    EXPECT_EQ(c.want_error.empty() ? "late" : "d1", form.deep);
  }
}

TEST(DecodePath, TimesInsideListElementsAreNotDecodedFromText) {
  std::vector<RenditionForm> list;
  ASSERT_TRUE(DecodeSlicePath(*Json(R"([{"guid": "a", "created_at": "2016-11-30T10:00:00Z",
      "size": 4}])")
                                   .list_if(),
                              &list)
                  .ok());
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("a", list[0].guid);
  // With the default configuration there is no time hook, so the RFC 3339 text cannot fill
  // created_at.
  EXPECT_EQ(TestTime{}, list[0].created_at);
  EXPECT_EQ(0, list[0].size);  // after the failing time field
}

struct OnlySub {
  SubForm sub;
  template <class V>
  void VisitFields(V&& v) {
    v(models::FieldInfo{"Sub", "sub", "sub"}, sub);
  }
};

TEST(DecodePath, FieldsWithoutPaths) {
  VideoForm form;
  // The empty key fills plain, "Code" does not match sub's "code" key exactly, and untouched_ref
  // is left alone.
  auto r = Walk(Json(R"({"": "plain", "sub": {"Code": "case matters"},
      "untouched_ref": 5})"),
                &form);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ("plain", form.plain);
  EXPECT_EQ("", form.sub.code);
  // The optional record gets nothing here because its walk set no field.
  EXPECT_FALSE(form.maybe_sub.has_value());  // its walk found nothing
  EXPECT_FALSE(form.untouched_ref.has_value());

  // Record fields are walked from the same object; an empty reference to a
  // record keeps the record its walk filled.
  VideoForm sub;
  r = Walk(Json(R"({"sub": {"code": "c"}})"), &sub);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);  // only through maybe_sub: the record field's walk counts for nothing
  EXPECT_EQ("c", sub.sub.code);
  ASSERT_TRUE(sub.maybe_sub.has_value());
  EXPECT_EQ("c", sub.maybe_sub->code);

  OnlySub only;
  r = Walk(Json(R"({"sub": {"code": "c"}})"), &only);
  ASSERT_TRUE(r.ok());
  // OnlySub's one field is a record, and its walk does not count, so the flag is false even though
  // sub.code is set.
  EXPECT_FALSE(*r);
  EXPECT_EQ("c", only.sub.code);
}

TEST(DecodePath, IncompatibleTargets) {
  int64_t i = 0;
  // A non-record target and a null record pointer give the same message.
  EXPECT_EQ("Incompatible Type : ptr : Looking For Struct", DecodePath(Json("{}"), &i).message());
  EXPECT_EQ("Incompatible Type : ptr : Looking For Struct",
            DecodePath(Json("{}"), static_cast<UserForm*>(nullptr)).message());
  Value::List ms;
  EXPECT_EQ("Incompatible Value, Looking For Slice : ptr : int64",
            DecodeSlicePath(ms, &i).message());
  UserForm form;
  // A record is not a list, so its kind is reported as "struct".
  EXPECT_EQ("Incompatible Value, Looking For Slice : ptr : struct",
            DecodeSlicePath(ms, &form).message());
  std::vector<UserForm> list{UserForm{}};
  // An empty ms replaces the list with an empty one.
  EXPECT_TRUE(DecodeSlicePath(ms, &list).ok());
  EXPECT_TRUE(list.empty());
}

TEST(FindData, FollowsObjectsOnly) {
  // FindData follows objects only: a path through a list or through null finds nothing, while the
  // empty key is an ordinary key.
  const Value m = Json(R"({"a": {"b": null, "l": [{"c": 1}]}, "": 2})");
  EXPECT_EQ(nullptr, FindData(m, {"a", "x"}));
  ASSERT_NE(nullptr, FindData(m, {"a", "b"}));
  EXPECT_TRUE(FindData(m, {"a", "b"})->is_null());
  EXPECT_EQ(nullptr, FindData(m, {"a", "l", "c"}));
  EXPECT_EQ(nullptr, FindData(m, {"a", "b", "c"}));
  ASSERT_NE(nullptr, FindData(m, {""}));
  EXPECT_EQ(Value(2.0), *FindData(m, {""}));
}

}  // namespace
}  // namespace mapdecode
