/*
 * Formats cursors for remote fetch queries: a time is rebuilt with zero nanoseconds before
 * formatting, then each '+' is escaped by hand.
 */
#include "repos/api/events/cursor_text.h"

#include <cmath>
#include <cstdint>

namespace repos::api::events {

std::string TimeCursorText(const models::Time& t) {
  const models::Time whole = models::Time::FromUnix(t.UnixSeconds(), 0, t.OffsetSeconds());
  std::string text = models::FormatRfc3339(whole);
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '+') {
      out += "%2B";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string RevisionCursorText(double revision) {
  // llround sends halves away from zero, so 12345.5 gives 12346.
  return std::to_string(static_cast<int64_t>(std::llround(revision)));
}

}  // namespace repos::api::events
