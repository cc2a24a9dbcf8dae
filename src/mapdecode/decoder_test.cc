/*
 * Tests the map decoder through Decode: weak scalar conversions and their failure texts, wrapping
 * of numbers that do not fit, key matching by letter case, aggregated failure messages, container
 * and optional targets, squashed and private fields, metadata and both kinds of hook. Most tests
 * go through DecodeInto, which copies an Options value into a fresh DecoderConfig, makes a decoder
 * with NewDecoder and decodes once. DecodeOne wraps a JSON fragment as the value of key "v" and
 * decodes it into a One<T> record, so each failure names 'v'. A failure under a record field comes
 * back with the one-error heading kOne, while a failure of the top value alone has no heading.
 */
#include "mapdecode/decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mapdecode/internal/convert.h"
#include "mapdecode/json_to_struct.h"
#include "mapdecode/testing/test_records.h"
#include "mapdecode/value.h"

namespace mapdecode {
namespace {

using testing::Everything;
using testing::Inner;
using testing::TestTime;
using testing::WithEmbedded;

// A parse failure is reported as a test failure, and the test goes on with a default Value instead
// of stopping.
Value Json(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.status().message();
  return v.ok() ? *v : Value();
}

// tag_name defaults to "json" so the test records match by their json tags; passing an empty name
// makes NewDecoder use kDefaultTagName instead.
struct Options {
  bool weak = false;
  bool error_unused = false;
  std::string tag_name = "json";
  Metadata* metadata = nullptr;
  CustomDecodeHookFunc custom_hook = nullptr;
  DecodeHookFunc hook = nullptr;
};

template <class T>
apperrors::Status DecodeInto(const Value& raw, T* out, const Options& o = {}) {
  DecoderConfig config;
  config.weakly_typed_input = o.weak;
  config.error_unused = o.error_unused;
  config.tag_name = o.tag_name;
  config.metadata = o.metadata;
  config.custom_decode_hook = o.custom_hook;
  config.decode_hook = o.hook;
  config.result = Target::Of(out);
  auto d = NewDecoder(&config);
  // A NewDecoder failure comes back as the status, so tests can compare its message like any
  // decode failure.
  if (!d.ok()) return d.status();
  return d->Decode(raw);
}

// One value under key "v" of an object, into a record holding one field of T
// (so that names read "v").
template <class T>
struct One {
  T v{};
  template <class V>
  void VisitFields(V&& visit) {
    visit(models::FieldInfo{"V", "v", "v"}, v);
  }
};

// Decodes {"v": <json>} into One<T> starting from `initial`.
template <class T>
std::pair<T, std::string> DecodeOne(std::string_view json, bool weak, T initial = T{}) {
  // The aggregate initialiser puts initial into v, so a test can see whether a failing or null
  // source leaves the earlier value, e.g. 99 stays 99.
  One<T> rec{initial};
  apperrors::Status s = DecodeInto(Json("{\"v\":" + std::string(json) + "}"), &rec, {.weak = weak});
  // The message is empty on success, which is why the callers compare against "" for cases that
  // must pass.
  return {rec.v, s.message()};
}

constexpr std::string_view kOne = "1 error(s) decoding:\n\n* ";

// Numbers truncate toward zero even without weak conversions (2.9 gives 2, -2.9 gives -2). Weak
// strings take base prefixes: "0x1F" gives 31 and "010" is octal 8, so "08" fails. A failing case
// leaves the initial 99, and null leaves it without any failure.
TEST(WeakConversions, IntegerTargets) {
  struct Case {
    std::string_view json;
    bool weak;
    int64_t want;
    std::string want_error;  // after the aggregate heading
  };
  const Case cases[] = {
      {"2.9", false, 2, ""},
      {"-2.9", false, -2, ""},
      {"\"5\"", false, 99, "'v' expected type 'int64', got unconvertible type 'string'"},
      {"\"5\"", true, 5, ""},
      {"\"0x1F\"", true, 31, ""},
      {"\"010\"", true, 8, ""},
      {"\"-12\"", true, -12, ""},
      {"\"+12\"", true, 12, ""},
      {"\"\"", true, 99, "cannot parse 'v' as int: parsing \"\": invalid syntax"},
      {"\"12x\"", true, 99, "cannot parse 'v' as int: parsing \"12x\": invalid syntax"},
      {"\"08\"", true, 99, "cannot parse 'v' as int: parsing \"08\": invalid syntax"},
      {"\"9223372036854775808\"", true, 99,
       "cannot parse 'v' as int: parsing \"9223372036854775808\": value out of range"},
      {"\"-9223372036854775808\"", true, std::numeric_limits<int64_t>::min(), ""},
      {"true", false, 99, "'v' expected type 'int64', got unconvertible type 'bool'"},
      {"true", true, 1, ""},
      {"false", true, 0, ""},
      {"[1]", true, 99, "'v' expected type 'int64', got unconvertible type '[]interface {}'"},
      {"{}", false, 99,
       "'v' expected type 'int64', got unconvertible type 'map[string]interface {}'"},
      {"null", false, 99, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json) + (c.weak ? " weak" : ""));
    auto [got, error] = DecodeOne<int64_t>(c.json, c.weak, 99);
    EXPECT_EQ(c.want, got);
    // An empty want_error means the decode must succeed; otherwise the text follows the one-error
    // heading.
    EXPECT_EQ(c.want_error.empty() ? "" : std::string(kOne) + c.want_error, error);
  }
}

// Text is parsed at the field's own width, so "128" is out of range for int8 although it fits
// int64. A sign on an unsigned target is a syntax failure, not a range failure.
TEST(WeakConversions, NarrowWidthsAreParsedAtTheirWidth) {
  EXPECT_EQ(127, DecodeOne<int8_t>("\"127\"", true).first);
  EXPECT_EQ(std::string(kOne) + "cannot parse 'v' as int: parsing \"128\": value out of range",
            DecodeOne<int8_t>("\"128\"", true).second);
  EXPECT_EQ(255, DecodeOne<uint8_t>("\"0xff\"", true).first);
  EXPECT_EQ(std::string(kOne) + "cannot parse 'v' as uint: parsing \"256\": value out of range",
            DecodeOne<uint8_t>("\"256\"", true).second);
  EXPECT_EQ(std::string(kOne) + "cannot parse 'v' as uint: parsing \"-1\": invalid syntax",
            DecodeOne<uint16_t>("\"-1\"", true).second);
  EXPECT_EQ(std::string(kOne) + "cannot parse 'v' as float: parsing \"1e39\": value out of range",
            DecodeOne<float>("\"1e39\"", true).second);
  EXPECT_FLOAT_EQ(1.5f, DecodeOne<float>("\"1.5\"", true).first);
  EXPECT_DOUBLE_EQ(-0.25, DecodeOne<double>("\"-0x1p-2\"", true).first);
  EXPECT_EQ(std::string(kOne) + "cannot parse 'v' as float: parsing \"abc\": invalid syntax",
            DecodeOne<double>("\"abc\"", true).second);
}

// Numbers that do not fit their field give no failure: they keep the low
// bits of their integer part, as narrowing an integer does.
TEST(WeakConversions, NumbersOutOfRangeWrapWithoutFailure) {
  // 300 keeps its low eight bits: 300 - 256 = 44; likewise 200 - 256 = -56, and -1 as uint8 is
  // 255.
  EXPECT_EQ(int8_t{44}, DecodeOne<int8_t>("300", false).first);
  EXPECT_EQ(int8_t{-56}, DecodeOne<int8_t>("200", false).first);
  EXPECT_EQ(uint8_t{255}, DecodeOne<uint8_t>("-1", false).first);
  // -1.7 first truncates to -1, which then wraps to 65535.
  EXPECT_EQ(uint16_t{65535}, DecodeOne<uint16_t>("-1.7", false).first);
  EXPECT_EQ(std::numeric_limits<uint64_t>::max(), DecodeOne<uint64_t>("-1", false).first);
  // 1e19 is above 2^63: as unsigned it is exact, as signed it wraps.
  EXPECT_EQ(uint64_t{10000000000000000000u}, DecodeOne<uint64_t>("1e19", false).first);
  EXPECT_EQ(static_cast<int64_t>(uint64_t{10000000000000000000u}),
            DecodeOne<int64_t>("1e19", false).first);
  // 1e300 is an exact multiple of 2^64, so its low 64 bits are all zero; the int32 case shows that
  // this wrap raises no failure either.
  EXPECT_EQ(0, DecodeOne<int64_t>("1e300", false).first);  // a multiple of 2^64
  EXPECT_EQ("", DecodeOne<int32_t>("1e300", false).second);
  // A float target does not wrap: a double beyond float range becomes infinity.
  EXPECT_TRUE(std::isinf(DecodeOne<float>("1e300", false).first));
  // A double just above the largest float still narrows to that largest float, not to infinity.
  EXPECT_EQ(std::numeric_limits<float>::max(), internal::NarrowToFloat(3.4028235e38));
  // NaN has no integer part and wraps to 0.
  EXPECT_EQ(0u, internal::WrapToUint64(std::nan("")));
  // 2^64 + 4096 is exact as a double and wraps to 4096; 4096 - 4091 = 5.
  EXPECT_EQ(5u, internal::WrapToUint64(18446744073709551616.0 + 4096.0) - 4091u);
  // Integers beyond 2^53 pass through double precision.
  EXPECT_EQ(int64_t{9007199254740992}, DecodeOne<int64_t>("9007199254740993", false).first);
}

// With weak conversions any nonzero number is true and 0.0 false, the empty string is false, and
// forms such as "T" and "False" parse. "yes" fails and leaves the initial true.
TEST(WeakConversions, BoolTargets) {
  struct Case {
    std::string_view json;
    bool weak;
    bool initial;
    bool want;
    std::string want_error;
  };
  const Case cases[] = {
      {"true", false, false, true, ""},
      {"1", false, false, false, "'v' expected type 'bool', got unconvertible type 'float64'"},
      {"1", true, false, true, ""},
      {"0.0", true, true, false, ""},
      {"\"\"", true, true, false, ""},
      {"\"T\"", true, false, true, ""},
      {"\"False\"", true, true, false, ""},
      {"\"yes\"", true, true, true, "cannot parse 'v' as bool: parsing \"yes\": invalid syntax"},
      {"\"true\"", false, false, false,
       "'v' expected type 'bool', got unconvertible type 'string'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json) + (c.weak ? " weak" : ""));
    auto [got, error] = DecodeOne<bool>(c.json, c.weak, c.initial);
    EXPECT_EQ(c.want, got);
    EXPECT_EQ(c.want_error.empty() ? "" : std::string(kOne) + c.want_error, error);
  }
}

// Weak numbers become their shortest text, with 1e21 written out in full and no exponent; bools
// become "1" and "0". Each failing case leaves "old".
TEST(WeakConversions, StringTargets) {
  struct Case {
    std::string_view json;
    bool weak;
    std::string want;
    std::string want_error;
  };
  const Case cases[] = {
      {"\"x\"", false, "x", ""},
      {"1.5", true, "1.5", ""},
      {"1e21", true, "1000000000000000000000", ""},
      {"0.1", true, "0.1", ""},
      {"-3", true, "-3", ""},
      {"true", true, "1", ""},
      {"false", true, "0", ""},
      {"1.5", false, "old", "'v' expected type 'string', got unconvertible type 'float64'"},
      {"true", false, "old", "'v' expected type 'string', got unconvertible type 'bool'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json) + (c.weak ? " weak" : ""));
    auto [got, error] = DecodeOne<std::string>(c.json, c.weak, "old");
    EXPECT_EQ(c.want, got);
    EXPECT_EQ(c.want_error.empty() ? "" : std::string(kOne) + c.want_error, error);
  }
  // Typed integer sources, as hooks may hand in.
  std::string s;
  // Integer Value sources are written exactly, including the largest uint64, which a double could
  // not hold.
  ASSERT_TRUE(DecodeInto(Value(int64_t{-7}), &s, {.weak = true}).ok());
  EXPECT_EQ("-7", s);
  ASSERT_TRUE(DecodeInto(Value(uint64_t{18446744073709551615u}), &s, {.weak = true}).ok());
  EXPECT_EQ("18446744073709551615", s);
}

// A float target takes int64 and uint64 sources even without weak conversions; 2^63 converts
// exactly.
TEST(WeakConversions, FloatTargetsTakeEveryNumberKind) {
  EXPECT_DOUBLE_EQ(2.5, DecodeOne<double>("2.5", false).first);
  double d = 0;
  ASSERT_TRUE(DecodeInto(Value(int64_t{-3}), &d).ok());
  EXPECT_EQ(-3.0, d);
  ASSERT_TRUE(DecodeInto(Value(uint64_t{1} << 63), &d).ok());
  EXPECT_EQ(9223372036854775808.0, d);
  EXPECT_EQ(std::string(kOne) + "'v' expected type 'float64', got unconvertible type 'string'",
            DecodeOne<double>("\"2\"", false).second);
  // Unsigned sources into signed fields keep their 64-bit pattern.
  int64_t i = 0;
  // The largest uint64 keeps its bit pattern in an int64 field, which reads as -1, with no
  // failure.
  ASSERT_TRUE(DecodeInto(Value(uint64_t{18446744073709551615u}), &i).ok());
  EXPECT_EQ(-1, i);
}

// "ID" and "NAME" differ from their tags only in letter case and still match.
TEST(CaseRules, FieldsMatchExactlyElseIgnoringCase) {
  Everything e;
  ASSERT_TRUE(DecodeInto(Json(R"({"user_id": 3, "ID": 4, "NAME": "n"})"), &e).ok());
  EXPECT_EQ(3, e.user_id);  // no JSON tag: its own name "User_id", ignoring case
  EXPECT_EQ(4, e.id);
  EXPECT_EQ("n", e.name);

  Everything exact;
  // An exact match wins whatever the key order: "User_id" equals the field's own name and beats
  // "user_id", and "id" equals the tag and beats "Id".
  ASSERT_TRUE(DecodeInto(Json(R"({"user_id": 3, "User_id": 5, "Id": 1, "id": 2})"), &exact).ok());
  EXPECT_EQ(5, exact.user_id);
  EXPECT_EQ(2, exact.id);

  // KELVIN SIGN and LONG S fold to ASCII letters; other look-alikes do not.
  Everything folded;
  ASSERT_TRUE(
      DecodeInto(Json("{\"\xE2\x84\xAAind\": 1, \"\xC5\xBFmall\": 9, \"n\xC3\xA1me\": \"x\"}"),
                 &folded)
          .ok());
  // Only the key holding 9 folds onto a field; the "name" look-alike key matches nothing, so name
  // stays empty.
  EXPECT_EQ(9, folded.small);
  EXPECT_EQ("", folded.name);
  EXPECT_TRUE(internal::EqualFold("\xE2\x84\xAA", "k"));
  // A byte that is not valid text folds to nothing and matches no letter; strings of different
  // letter counts never match.
  EXPECT_FALSE(internal::EqualFold("\xFF", "k"));
  EXPECT_FALSE(internal::EqualFold("ab", "abc"));
}

// Under the default tag key these fields carry no tag, so "optid" matches the own name "OptId"
// ignoring case, and "opt_id" matches nothing.
TEST(CaseRules, DefaultTagKeyMatchesFieldNames) {
  Everything e;
  // Without the "json" tag key, "OptId" is the field's own name.
  ASSERT_TRUE(
      DecodeInto(Json(R"({"optid": 4, "opt_id": 5, "Name": "n"})"), &e, {.tag_name = ""}).ok());
  ASSERT_TRUE(e.opt_id.has_value());
  EXPECT_EQ(4, *e.opt_id);
  EXPECT_EQ("n", e.name);
}

// Every field is attempted and every failure listed with its dotted or indexed path. A failing
// scalar keeps its earlier value (id stays 1, flag stays true), but a failing list element is left
// at zero, so numbers becomes 1, 0, 3.
TEST(ErrorTexts, AggregateListsEveryFailureOnce) {
  Everything e;
  e.id = 1;
  e.flag = true;
  apperrors::Status s = DecodeInto(
      Json(
          R"({"id": "x", "flag": 3, "name": "kept", "numbers": [1, "a", 3], "inner": {"id": "q"}})"),
      &e);
  EXPECT_EQ(
      "4 error(s) decoding:\n\n"
      "* 'id' expected type 'int64', got unconvertible type 'string'\n"
      "* 'flag' expected type 'bool', got unconvertible type 'float64'\n"
      "* 'numbers[1]' expected type 'int64', got unconvertible type 'string'\n"
      "* 'inner.id' expected type 'int64', got unconvertible type 'string'",
      s.message());
  EXPECT_EQ(1, e.id);
  EXPECT_TRUE(e.flag);
  EXPECT_EQ("kept", e.name);
  EXPECT_EQ((std::vector<int64_t>{1, 0, 3}), e.numbers);
}

// The whole failing element is zeroed, so v[0] loses the name "a" that did decode; the later
// element decodes normally.
TEST(ErrorTexts, AFailingRecordElementIsLeftAtItsZeroValue) {
  One<std::vector<Inner>> rec;
  EXPECT_EQ(
      std::string(kOne) + "'v[0].id' expected type 'int64', got unconvertible type 'bool'",
      DecodeInto(Json(R"({"v": [{"name": "a", "id": true}, {"name": "b"}]})"), &rec).message());
  EXPECT_EQ((std::vector<Inner>{{0, ""}, {0, "b"}}), rec.v);
}

// The old four-element list is replaced by a new three-element one although one element failed.
TEST(ErrorTexts, ListElementsFailByIndexAndTheListIsStillReplaced) {
  One<std::vector<int64_t>> rec{{7, 7, 7, 7}};
  apperrors::Status s = DecodeInto(Json(R"({"v": ["1", "x", "3"]})"), &rec, {.weak = true});
  EXPECT_EQ(std::string(kOne) + "cannot parse 'v[1]' as int: parsing \"x\": invalid syntax",
            s.message());
  EXPECT_EQ((std::vector<int64_t>{1, 0, 3}), rec.v);
}

// created_at fails here because, without the time hook, a time point is handled as a record and
// needs a map. Optional record and optional integer fields fail with a "(conversion)" text naming
// the pointer type.
TEST(ErrorTexts, ShapesThatDoNotFit) {
  struct Case {
    std::string_view json;
    bool weak;
    std::string want_error;
  };
  // The list field of Everything under each source.
  const Case cases[] = {
      {R"({"numbers": 5})", false, "'numbers': source data must be an array or slice, got float64"},
      {R"({"numbers": {"a": 1}})", true,
       "'numbers': source data must be an array or slice, got map"},
      {R"({"inner": "x"})", false, "'inner' expected a map, got 'string'"},
      {R"({"created_at": "2016-11-30T10:00:00Z"})", false,
       "'created_at' expected a map, got 'string'"},
      {R"({"counts": [1]})", true, "'counts' expected a map, got 'slice'"},
      {R"({"counts": {"a": "x"}})", false,
       "'counts[a]' expected type 'int64', got unconvertible type 'string'"},
      {R"({"opt_inner": {"id": 1}})", false,
       "'opt_inner' expected type '*Inner', got 'map[string]interface {}' "
       "(conversion)"},
      {R"({"opt_id": "5"})", false, "'opt_id' expected type '*int64', got 'string' (conversion)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Everything e;
    EXPECT_EQ(std::string(kOne) + c.want_error,
              DecodeInto(Json(c.json), &e, {.weak = c.weak}).message());
  }
}

// With weak conversions an empty object into a list, or an empty list into a map, gives an empty
// container that replaces the old contents.
TEST(ErrorTexts, EmptyContainersWithWeakConversions) {
  Everything e;
  e.numbers = {1};
  e.counts = {{"a", 1}};
  ASSERT_TRUE(DecodeInto(Json(R"({"numbers": {}, "counts": []})"), &e, {.weak = true}).ok());
  EXPECT_TRUE(e.numbers.empty());
  EXPECT_TRUE(e.counts.empty());
}

// The unmatched keys are reported sorted ("b", "a" become "a, b") under the record's name, which
// is '' at the top; the matched id is still set.
TEST(ErrorTexts, UnusedKeysAreSortedUnderTheRecordName) {
  Inner in;
  EXPECT_EQ(
      std::string(kOne) + "'' has invalid keys: a, b",
      DecodeInto(Json(R"({"b": 1, "id": 2, "a": 3})"), &in, {.error_unused = true}).message());
  EXPECT_EQ(2, in.id);

  Everything e;
  EXPECT_EQ(std::string(kOne) + "'inner' has invalid keys: zz",
            DecodeInto(Json(R"({"inner": {"zz": 1}})"), &e, {.error_unused = true}).message());
}

// Neither a fixed-size array nor a complex number is decoded, and kSquash sits on a field that is
// not a record.
struct Odd {
  std::array<int, 2> pair{};
  std::complex<double> c;
  int64_t id = 0;
  template <class V>
  void VisitFields(V&& v) {
    v(models::FieldInfo{"Pair", "pair", "pair"}, pair);
    v(models::FieldInfo{"C", "c", "c"}, c);
    v(models::FieldInfo{"Id", "id", "id", "", kSquash}, id);
  }
};

// The squash failure comes first, uses the field's own name without quotes, and appears although
// no key names Id.
TEST(ErrorTexts, UnsupportedTargets) {
  Odd odd;
  EXPECT_EQ(
      "3 error(s) decoding:\n\n* Id: unsupported type: int64\n* pair: unsupported type: array\n"
      "* c: unsupported type: complex128",
      DecodeInto(Json(R"({"pair": [1, 2], "c": 1})"), &odd).message());
}

// A failure of the top value alone is returned as its bare message; an aggregate appends each of
// its own messages, flattened in order.
TEST(ErrorTexts, SingleFailuresAreNotAggregated) {
  int64_t i = 0;
  EXPECT_EQ("'' expected type 'int64', got unconvertible type 'string'",
            DecodeInto(Json("\"x\""), &i).message());
  Inner in;
  EXPECT_EQ("'' expected a map, got 'slice'", DecodeInto(Json("[]"), &in).message());
  EXPECT_EQ("2 error(s) decoding:\n\n* a\n* b", (Error{{"a", "b"}}.Text()));
  std::vector<std::string> all{"x"};
  AppendErrors(all, Error{{"a", "b"}});
  AppendErrors(all, "c");
  EXPECT_EQ((std::vector<std::string>{"x", "a", "b", "c"}), all);
}

TEST(NewDecoder, RefusesResultsThatAreNoPointers) {
  // Target() refers to nothing and is refused as "a pointer"; a Target made from a null pointer
  // gets the "addressable" text.
  DecoderConfig empty;
  EXPECT_EQ("result must be a pointer", NewDecoder(&empty).status().message());
  DecoderConfig null;
  null.result = Target::Of(static_cast<Inner*>(nullptr));
  EXPECT_EQ("result must be addressable (a pointer)", NewDecoder(&null).status().message());

  // The decoder refers to the configuration itself.
  Inner in;
  DecoderConfig config;
  config.result = Target::Of(&in);
  // The decoder keeps a pointer to config, so error_unused set after NewDecoder still makes the
  // unknown key "x" fail.
  auto d = NewDecoder(&config);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(kDefaultTagName, config.tag_name);
  config.error_unused = true;
  EXPECT_FALSE(d->Decode(Json(R"({"x": 1})")).ok());
}

// Optional scalars are filled by conversion, so 2.9 becomes 2 and 3 becomes a double. The decode
// fails overall because optional records and time points only get a zero value.
TEST(References, AreFilledByConversionOnly) {
  Everything e;
  ASSERT_FALSE(DecodeInto(Json(R"({"opt_id": 2.9, "opt_name": "n", "opt_flag": true,
      "opt_score": 3, "opt_inner": {"id": 5}, "opt_time": "2016-11-30T10:00:00Z"})"),
                          &e)
                   .ok());
  EXPECT_EQ(std::optional<int64_t>(2), e.opt_id);
  EXPECT_EQ(std::optional<std::string>("n"), e.opt_name);
  EXPECT_EQ(std::optional<bool>(true), e.opt_flag);
  EXPECT_EQ(std::optional<double>(3), e.opt_score);
  // Records and time points are never reached: a reference to a zero value.
  EXPECT_EQ(std::optional<Inner>(Inner{}), e.opt_inner);
  EXPECT_EQ(std::optional<TestTime>(TestTime{}), e.opt_time);

  Everything absent;
  // null leaves an optional absent rather than making it hold a zero value.
  ASSERT_TRUE(DecodeInto(Json(R"({"opt_id": null})"), &absent).ok());
  EXPECT_FALSE(absent.opt_id.has_value());
}

// Each container is replaced, not merged: the old item and the "old" count vanish, "ID" matches by
// case, 2.5 truncates to 2, and Value slots keep the source exactly, null included.
TEST(Containers, ListsMapsAndSlotsAreNew) {
  Everything e;
  e.items = {Inner{9, "old"}};
  e.counts = {{"old", 1}};
  e.maybe_items = std::nullopt;
  ASSERT_TRUE(DecodeInto(Json(R"({"items": [{"id": 1, "name": "a"}, {"ID": 2}],
      "maybe_items": [], "counts": {"x": 1, "y": 2.5}, "meta": {"k": [1, "t"]},
      "any": {"n": null}, "words": ["a", "b"]})"),
                         &e)
                  .ok());
  EXPECT_EQ((std::vector<Inner>{{1, "a"}, {2, ""}}), e.items);
  ASSERT_TRUE(e.maybe_items.has_value());
  EXPECT_TRUE(e.maybe_items->empty());
  EXPECT_EQ((std::map<std::string, int64_t>{{"x", 1}, {"y", 2}}), e.counts);
  EXPECT_EQ(Json(R"([1, "t"])"), e.meta.at("k"));
  EXPECT_EQ(Json(R"({"n": null})"), e.any);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), e.words);

  // A list that is never given stays never filled; a wrong shape leaves it.
  Everything none;
  // A source of the wrong shape fails and leaves the optional list absent.
  ASSERT_FALSE(DecodeInto(Json(R"({"maybe_items": 3})"), &none).ok());
  EXPECT_FALSE(none.maybe_items.has_value());
}

// The squashed base's fields match top-level keys. "secret" names a private field, so it counts as
// used and error_unused does not fail, while the field keeps "kept".
TEST(Embedding, SquashedFieldsCountAsTheOuterRecordsAndPrivateFieldsAreNotWritten) {
  WithEmbedded w;
  ASSERT_TRUE(DecodeInto(Json(R"({"guid": "g", "Revision": 3, "secret": "no", "title": "t",
      "Inner": {"id": 4}})"),
                         &w, {.error_unused = true})
                  .ok());
  EXPECT_EQ("g", w.base.guid);
  EXPECT_EQ(3, w.base.revision);
  EXPECT_EQ("kept", w.secret);
  EXPECT_EQ("t", w.title);
  EXPECT_EQ(4, w.inner.id);
}

// Each name is recorded after its children, so items[0].id comes before items[0] and items. Unused
// keys carry their full path, such as items[0].x.
TEST(Metadata, CollectsNamesChildrenFirstAndUnusedKeys) {
  Metadata md;
  Everything e;
  ASSERT_TRUE(DecodeInto(Json(R"({"id": 1, "items": [{"id": 2, "x": 0}], "q": true})"), &e,
                         {.metadata = &md})
                  .ok());
  EXPECT_EQ((std::vector<std::string>{"id", "items[0].id", "items[0]", "items"}), md.keys);
  EXPECT_EQ((std::vector<std::string>{"items[0].x", "q"}), md.unused);
}

// flag is finished by the custom hook although its source is "x"; id 2 is replaced by 4.0 and so
// decodes as 4; the string hook failure leaves name empty.
TEST(Hooks, CustomHookRunsFirstAndMayFinishReplaceOrFail) {
  // Doubles every number given to an int64, finishes bools itself and fails
  // for strings.
  auto custom = [](const Target& t, const Value& data) -> apperrors::Result<HookResult> {
    if (bool* b = t.As<bool>()) {
      *b = true;
      return HookResult::Handled();
    }
    if (t.As<int64_t>() != nullptr && data.double_if() != nullptr) {
      return HookResult::Replace(Value(*data.double_if() * 2));
    }
    if (data.string_if() != nullptr && t.kind() == Kind::kString) {
      return apperrors::Status::InvalidArgument("no strings: " + t.TypeName());
    }
    return HookResult::Keep();
  };
  std::vector<std::pair<Kind, Kind>> seen;
  auto hook = [&](Kind from, Kind to, const Value& data) -> apperrors::Result<HookResult> {
    seen.emplace_back(from, to);
    return HookResult::Keep();
  };
  Everything e;
  EXPECT_EQ(std::string(kOne) + "no strings: string",
            DecodeInto(Json(R"({"id": 2, "flag": "x", "name": "n"})"), &e,
                       {.custom_hook = custom, .hook = hook})
                .message());
  EXPECT_EQ(4, e.id);
  EXPECT_TRUE(e.flag);
  EXPECT_EQ("", e.name);
  // The record and the id reach the second hook; the source kind is the one
  // before the custom hook ran.
  EXPECT_EQ(
      (std::vector<std::pair<Kind, Kind>>{{Kind::kMap, Kind::kStruct}, {Kind::kFloat, Kind::kInt}}),
      seen);
}

// The .5 second fraction and the +01:00 offset are both kept. A date without a time fails and sets
// the zero time; a number sets the zero time without failure; null leaves the earlier value
// untouched.
TEST(Hooks, TimeHookServesTimePointsOnly) {
  DecoderConfig config;
  config.custom_decode_hook = &MapdecodeDecodeTime;
  config.tag_name = "json";
  Everything e;
  e.created_at.year = 2000;
  config.result = Target::Of(&e);
  auto d = NewDecoder(&config);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d->Decode(Json(R"({"created_at": "2016-11-30T10:00:00.5+01:00"})")).ok());
  EXPECT_EQ((TestTime{2016, 11, 30, 10, 0, 0, 500000000, 60}), e.created_at);
  EXPECT_EQ(std::string(kOne) + "parsing time \"2016-11-30\": not an RFC 3339 date-time",
            d->Decode(Json(R"({"created_at": "2016-11-30"})")).message());
  EXPECT_EQ(TestTime{}, e.created_at);
  e.created_at.year = 2000;
  ASSERT_TRUE(d->Decode(Json(R"({"created_at": 12})")).ok());
  EXPECT_EQ(TestTime{}, e.created_at);
  e.created_at.year = 2000;
  ASSERT_TRUE(d->Decode(Json(R"({"created_at": null})")).ok());
  EXPECT_EQ(2000, e.created_at.year);
}

}  // namespace
}  // namespace mapdecode
