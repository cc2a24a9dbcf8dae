// A point in time as the records carry it: an instant with nanosecond
// precision and the UTC offset it was given in (kept for the JSON form),
// plus the RFC 3339 text form. A default-made Time is the zero time,
// 0001-01-01T00:00:00Z, the value of a time that nothing has set.
// Values are plain copyable data; the functions keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "apperrors/status.h"

namespace models {

// Calendar fields of a time in its own offset.
struct CivilTime {
  int64_t year = 1;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  int nanos = 0;   // 0..999'999'999
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch, negated.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;
  // The zero time as UTC milliseconds (its database form).
  static constexpr int64_t kZeroUnixMillis = kZeroUnixSeconds * 1000;

  constexpr Time() = default;  // the zero time, UTC

  // `nanos` may be outside 0..1e9 and is carried into the seconds.
  static Time FromUnix(int64_t seconds, int64_t nanos, int32_t offset_seconds = 0);
  // UTC; the zero time's milliseconds give the zero time.
  static Time FromUnixMillis(int64_t millis);
  // The calendar fields are read in `offset_seconds`; they are normalised
  // as a calendar would (month 13 is January of the next year).
  static Time FromCivil(const CivilTime& civil, int32_t offset_seconds = 0);
  static Time FromSystemClock(std::chrono::system_clock::time_point tp, int32_t offset_seconds = 0);
  // The current time in the machine's local offset.
  static Time Now();

  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }  // 0..999'999'999
  int32_t OffsetSeconds() const { return offset_; }
  // Milliseconds since the Unix epoch, rounded toward the past (saturated at
  // the int64 range).
  int64_t UnixMillis() const;
  std::chrono::system_clock::time_point ToSystemClock() const;  // saturated

  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  // The same instant in another offset.
  Time InUtc() const { return InOffset(0); }
  Time InOffset(int32_t offset_seconds) const;
  CivilTime Civil() const;  // in its own offset

  // Same instant, whatever the offsets.
  bool Equal(const Time& other) const {
    return seconds_ == other.seconds_ && nanos_ == other.nanos_;
  }
  bool Before(const Time& other) const {
    return seconds_ < other.seconds_ || (seconds_ == other.seconds_ && nanos_ < other.nanos_);
  }
  bool After(const Time& other) const { return other.Before(*this); }
  // this - other, saturated at the range of std::chrono::nanoseconds.
  std::chrono::nanoseconds Sub(const Time& other) const;

  // Same instant and same offset.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  int64_t seconds_ = kZeroUnixSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// RFC 3339 with the fraction of a second the time has (nanoseconds, trailing
// zeros dropped, none when whole) and its offset ("Z" for UTC, else +hh:mm):
// 2016-11-30T10:00:00.5+01:00. Years outside 0..9999 are written with as
// many digits as they need (and a sign when negative).
std::string FormatRfc3339(const Time& t);

// Reads an RFC 3339 date-time: YYYY-MM-DD "T" hh:mm:ss, an optional fraction
// of one to nine digits after ".", and "Z" or +hh:mm / -hh:mm. The result
// keeps the text's offset. Any other text, or fields out of range (month 13,
// February 30, hour 24, second 60, offset 24:00), is an InvalidArgument
// failure.
apperrors::Result<Time> ParseRfc3339(std::string_view text);

// Logs and test failures print the RFC 3339 form.
std::ostream& operator<<(std::ostream& os, const Time& t);

}  // namespace models
