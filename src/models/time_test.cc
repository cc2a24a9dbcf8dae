/*
 * Tests Time: the default zero time and its millisecond form, round trips between RFC 3339 text
 * and seconds, nanos and offset, texts that must be refused, milliseconds rounding toward the past
 * and saturating at the int64 extremes, offsets that change only the calendar view, Sub, and Now
 * against the system clock.
 */
#include "models/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace models {
namespace {

TEST(TimeTest, ZeroTimeIsTheDefault) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRfc3339(zero), "0001-01-01T00:00:00Z");
  // This is -62135596800 seconds times 1000.
  EXPECT_EQ(zero.UnixMillis(), -62135596800000);
  EXPECT_EQ(Time::FromUnixMillis(-62135596800000), zero);
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  // The zero instant seen in another offset is still the zero time.
  EXPECT_TRUE(zero.InOffset(3600).IsZero());
}

TEST(TimeTest, ParseAndFormatKeepFractionAndOffset) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: the same text
    int64_t unix_seconds;
    int32_t nanos;
    int32_t offset;
  };
  // The expected seconds subtract the offset from the UTC reading: 10:00 at +01:00 is 1480500000 -
  // 3600, -05:30 adds 19800, and +23:59 subtracts 86340.
  const Case kCases[] = {
      {"2016-11-30T10:00:00Z", nullptr, 1480500000, 0, 0},
      {"2016-11-30T10:00:00.5+01:00", nullptr, 1480496400, 500000000, 3600},
      {"2016-11-30T10:00:00.500+01:00", "2016-11-30T10:00:00.5+01:00", 1480496400, 500000000, 3600},
      {"2016-11-30T10:00:00.123456789-05:30", nullptr, 1480519800, 123456789, -19800},
      {"2016-11-30T10:00:00.000000001Z", nullptr, 1480500000, 1, 0},
      {"2016-11-30T10:00:00+00:00", "2016-11-30T10:00:00Z", 1480500000, 0, 0},
      {"2016-11-30T10:00:00-00:00", "2016-11-30T10:00:00Z", 1480500000, 0, 0},
      {"1969-12-31T23:59:59.999Z", nullptr, -1, 999000000, 0},
      {"0001-01-01T00:00:00Z", nullptr, Time::kZeroUnixSeconds, 0, 0},
      {"2024-02-29T23:59:59+23:59", nullptr, 1709251199 - 86340, 0, 86340},
      {"9999-12-31T23:59:59.999999999Z", nullptr, 253402300799, 999999999, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRfc3339(c.text);
    ASSERT_TRUE(t.ok()) << t.status().message();
    EXPECT_EQ(t->UnixSeconds(), c.unix_seconds);
    EXPECT_EQ(t->Nanos(), c.nanos);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
    EXPECT_EQ(FormatRfc3339(*t), c.formatted ? c.formatted : c.text);
  }
}

TEST(TimeTest, ParseRefusesWhatIsNotRfc3339) {
  // Each text fails a different check. The last two fail the four-digit year because neither '+'
  // nor the full-width digit's first byte is an ASCII digit.
  const char* kBad[] = {
      "",
      "2016-11-30",
      "2016-11-30T10:00:00",              // no zone
      "2016-11-30 10:00:00Z",             // blank for T
      "2016-11-30t10:00:00Z",             // lower-case t
      "2016-11-30T10:00:00z",             // lower-case z
      "2016-11-30T10:00Z",                // no seconds
      "2016-11-30T10:00:00.Z",            // empty fraction
      "2016-11-30T10:00:00.1234567890Z",  // ten digits
      "2016-13-01T10:00:00Z",
      "2016-00-01T10:00:00Z",
      "2015-02-29T10:00:00Z",
      "2016-04-31T10:00:00Z",
      "2016-11-30T24:00:00Z",
      "2016-11-30T10:60:00Z",
      "2016-11-30T10:00:60Z",
      "2016-11-30T10:00:00+24:00",
      "2016-11-30T10:00:00+01:60",
      "2016-11-30T10:00:00+0100",
      "2016-11-30T10:00:00+01:00x",
      "2016-11-30T10:00:00Zx",
      "+016-11-30T10:00:00Z",
      "２016-11-30T10:00:00Z",
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    auto t = ParseRfc3339(text);
    EXPECT_FALSE(t.ok());
    EXPECT_EQ(t.status().code(), apperrors::Code::kInvalidArgument);
  }
}

TEST(TimeTest, MillisecondsRoundTowardThePast) {
  // 999999999 ns rounds down to 999 ms, so the total is -1000 + 999 = -1 and not 0.
  EXPECT_EQ(Time::FromUnix(-1, 999999999).UnixMillis(), -1);
  // 999999 ns is under one millisecond and rounds down to 0, leaving 1000.
  EXPECT_EQ(Time::FromUnix(1, 999999).UnixMillis(), 1000);
  EXPECT_EQ(Time::FromUnixMillis(-1), Time::FromUnix(-1, 999000000));
  EXPECT_EQ(Time::FromUnixMillis(1500), Time::FromUnix(1, 500000000));
  // Extreme database values neither crash nor wrap.
  Time far = Time::FromUnixMillis(std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(FormatRfc3339(far).empty());
  Time past = Time::FromUnixMillis(std::numeric_limits<int64_t>::min());
  // A negative year is written with a leading sign.
  EXPECT_EQ(FormatRfc3339(past).front(), '-');
  // Seconds times 1000 overflows here and saturates instead.
  EXPECT_EQ(Time::FromUnix(std::numeric_limits<int64_t>::max(), 0).UnixMillis(),
            std::numeric_limits<int64_t>::max());
}

TEST(TimeTest, OffsetsChangeOnlyTheCalendarView) {
  // 23:30 at -02:00 is 01:30 UTC on the next day.
  Time t = *ParseRfc3339("2016-11-30T23:30:00-02:00");
  Time utc = t.InUtc();
  EXPECT_TRUE(t.Equal(utc));
  // == also compares offsets, while Equal compares only the instant.
  EXPECT_FALSE(t == utc);
  EXPECT_EQ(FormatRfc3339(utc), "2016-12-01T01:30:00Z");
  EXPECT_EQ(t.Civil(), (CivilTime{2016, 11, 30, 23, 30, 0, 0}));
  EXPECT_EQ(Time::FromCivil(CivilTime{2016, 11, 30, 23, 30, 0, 0}, -7200), t);
  // A calendar past its month's end carries over.
  EXPECT_EQ(FormatRfc3339(Time::FromCivil(CivilTime{2016, 13, 32, 0, 0, 0, 0})),
            "2017-02-01T00:00:00Z");
}

TEST(TimeTest, SubSaturates) {
  Time a = Time::FromUnix(10, 500);
  Time b = Time::FromUnix(9, 1000);
  // (10 s + 500 ns) - (9 s + 1000 ns) is 1e9 - 500 = 999999500.
  EXPECT_EQ(a.Sub(b).count(), 999999500);
  EXPECT_EQ(b.Sub(a).count(), -999999500);
  // The zero time lies about 6.2e19 ns before the epoch, beyond the int64 minimum, so the result
  // clamps.
  EXPECT_EQ(Time().Sub(Time::FromUnix(0, 0)).count(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(b.Before(a));
  EXPECT_TRUE(a.After(b));
}

TEST(TimeTest, NowIsRecent) {
  Time now = Time::Now();
  auto sys = std::chrono::system_clock::now();
  // Allows five seconds between the two clock readings.
  EXPECT_LT(std::chrono::abs(now.ToSystemClock() - sys), std::chrono::seconds(5));
  EXPECT_FALSE(now.IsZero());
}

}  // namespace
}  // namespace models
