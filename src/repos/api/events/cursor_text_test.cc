/*
 * Table-checks both cursor texts across zero, positive and negative offsets, and across whole and
 * half revisions.
 */
#include "repos/api/events/cursor_text.h"

#include <gtest/gtest.h>

namespace repos::api::events {
namespace {

TEST(CursorTextTest, TimesKeepTheirOffsetAndDropTheFraction) {
  struct Case {
    models::Time time;
    const char* want;
  };
  // The 0.999 s fraction is dropped rather than rounded up; +02:00 reads two hours later with its
  // plus escaped, and -05:00 reads five hours earlier.
  const Case cases[] = {
      {models::Time::FromUnix(1504120931, 999'000'000), "2017-08-30T19:22:11Z"},
      {models::Time::FromUnix(1504120931, 0, 7200), "2017-08-30T21:22:11%2B02:00"},
      {models::Time::FromUnix(1504120931, 0, -18000), "2017-08-30T14:22:11-05:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, TimeCursorText(c.time));
  }
}

TEST(CursorTextTest, RevisionsAreRoundedWholeNumbers) {
  EXPECT_EQ("12345", RevisionCursorText(12345));
  EXPECT_EQ("12346", RevisionCursorText(12345.5));
  EXPECT_EQ("0", RevisionCursorText(0));
}

}  // namespace
}  // namespace repos::api::events
