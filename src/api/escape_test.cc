/*
 * Table test of EscapeSegment. The cases cover a GUID left as it is, reserved characters, an
 * already-encoded "%41" encoded again, the empty string and a two-byte UTF-8 sequence.
 */
#include "api/escape.h"

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(EscapeSegmentTest, EncodesEachRawValueOnceAsOneSegment) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"6f1c2a4e-93b1-11ee-b9d1-0242ac120002", "6f1c2a4e-93b1-11ee-b9d1-0242ac120002"},
      {"2026-12-15T10:00:00+01:00", "2026-12-15T10%3A00%3A00%2B01%3A00"},
      {"a b/c?d#e&f=g", "a%20b%2Fc%3Fd%23e%26f%3Dg"},
      {"%41", "%2541"},
      {"", ""},
      {"~._-", "~._-"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    // Labels any failing expectation with the raw input of its case.
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(c.want, EscapeSegment(c.raw));
  }
}

}  // namespace
}  // namespace api
