/*
 * Tests the writer's number and text forms through FormatJsonDouble, FormatJsonFloat and ToJson,
 * and the comma placement of nested writes. Each table row is traced by its expected text, so a
 * failure names its case.
 */
#include "models/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/json_form.h"

namespace models {
namespace {

TEST(JsonNumbersTest, DoublesInShortestForm) {
  struct Case {
    double value;
    const char* want;
  };
  // The rows cover the switch to exponent form at 1e21 and below 1e-6, the signed zero, and
  // shortest round-trip digits (0.1 + 0.2). They also cover 9007199254740993, which as a double
  // rounds to ...992.
  const Case kCases[] = {
      {42, "42"},
      {12.5, "12.5"},
      {1234567, "1234567"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-3.25, "-3.25"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatJsonDouble(c.value), c.want);
  }
}

TEST(JsonNumbersTest, FloatsAtSinglePrecision) {
  struct Case {
    float value;
    const char* want;
  };
  // Single precision needs its own shortest digits: 18.1f read as a double would print its full
  // expansion. 16777217 cannot be held exactly in a float and becomes 16777216.
  const Case kCases[] = {
      {18.0f, "18"},   {18.1f, "18.1"},  // not 18.100000381469727
      {0.1f, "0.1"},   {1e21f, "1e+21"}, {1e20f, "100000000000000000000"},
      {1e-7f, "1e-7"}, {-0.0f, "-0"},    {16777217.0f, "16777216"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatJsonFloat(c.value), c.want);
  }
}

TEST(JsonNumbersTest, IntegersAreExact) {
  // Integers are written through to_chars for int64 and uint64 rather than through doubles, so
  // 2^53+1 and the type extremes stay exact.
  EXPECT_EQ(ToJson(int64_t{9007199254740993}), "9007199254740993");
  EXPECT_EQ(ToJson(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(ToJson(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(ToJson(int64_t{0}), "0");
}

TEST(JsonStringsTest, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The invalid rows show one U+FFFD per rejected byte. 0x7F stays unescaped because only bytes
  // below 0x20 are control-escaped.
  const Case kCases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8f\x88",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8f\x88\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                      // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\x7f", "\"\x7f\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ToJson(c.in), c.want);
  }
}

TEST(JsonWriterTest, NestsWithCommas) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("b");
  // Raw counts as one value for commas, so "c" still gets its comma. The empty {} and [] inside
  // the array show that each container starts with no member.
  w.Raw(R"({"x":1})");
  w.Key("c");
  w.Bool(false);
  w.EndObject();
  EXPECT_EQ(w.text(), R"({"a":[1,{},[],null],"b":{"x":1},"c":false})");
}

}  // namespace
}  // namespace models
