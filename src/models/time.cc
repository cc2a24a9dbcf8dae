/*
 * Implements Time as Unix seconds, nanoseconds in 0..999999999, and a UTC offset that only affects
 * calendar views and text. Every constructor ends in FromUnix, which normalises the nanoseconds
 * with floor division. Calendar conversion counts days from the epoch using 400-year eras of
 * 146097 days. Arithmetic that could overflow saturates at the int64 range. FormatRfc3339 and
 * ParseRfc3339 go through CivilTime, and parsing checks every field before a Time is built.
 */
#include "models/time.h"

#include <time.h>

#include <cstdio>
#include <limits>
#include <ostream>

namespace models {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Overflow can only happen in the direction of b, so b's sign picks which bound to clamp to.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Rounds toward negative infinity, unlike C++ truncation: FloorDiv(-1, 1000) is -1 where -1 / 1000
// is 0. This lets negative instants split into a seconds part and a non-negative remainder.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so the leap day comes last in the shifted year. This is why
  // January and February belong to the year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: March is month 0, so April 1 gives (153*1+2)/5 + 0 = 31.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For example, 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080. Then 4*146097 +
  // 135080 - 719468 = 0, so day 0 is the Unix epoch.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the era's leap days (one per 1460 days, minus one per 36524, plus one at 146096)
  // before dividing by 365, which keeps the year of the era in 0..399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12 because it indexes the table. ParseRfc3339 checks the month before calling
  // this.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at text[pos]; false when any is not a digit.
bool Digits(std::string_view text, size_t pos, size_t n, int64_t* out) {
  // A text too short for n digits fails here instead of being read past its end.
  if (pos + n > text.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

apperrors::Status BadTime(std::string_view text, std::string_view why) {
  return apperrors::Status::InvalidArgument("parsing time \"" + std::string(text) +
                                            "\" as RFC 3339: " + std::string(why));
}

}  // namespace

// For example, FromUnix(0, -1) gives seconds -1 and nanos 999999999. The negative remainder is
// moved into 0..1e9 to match FloorDiv.
Time Time::FromUnix(int64_t seconds, int64_t nanos, int32_t offset_seconds) {
  Time t;
  t.seconds_ = SaturatingAdd(seconds, FloorDiv(nanos, kNanosPerSecond));
  int64_t rem = nanos % kNanosPerSecond;
  if (rem < 0) rem += kNanosPerSecond;
  t.nanos_ = static_cast<int32_t>(rem);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromUnixMillis(int64_t millis) {
  // For example, -1 ms gives FloorDiv -1 s and a remainder of -1 - (-1000) = 999 ms, which is
  // 999000000 ns.
  return FromUnix(FloorDiv(millis, 1000), (millis - FloorDiv(millis, 1000) * 1000) * 1'000'000);
}

Time Time::FromCivil(const CivilTime& c, int32_t offset_seconds) {
  // Month carried into the year first, then everything else as seconds.
  int64_t month0 = c.month - 1;
  // Month 13 gives month0 12, so the year goes up by one and month0 becomes 0, which is January.
  int64_t year = c.year + FloorDiv(month0, 12);
  month0 -= FloorDiv(month0, 12) * 12;
  // The day is added as a plain count, so day 32 of January lands on February 1.
  int64_t days = DaysFromCivil(year, month0 + 1, 1) + (c.day - 1);
  int64_t local =
      days * kSecondsPerDay + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second;
  // Subtracting the offset turns local seconds into UTC. For example, 23:30 at -02:00 becomes
  // 01:30 UTC on the next day. FromUnix also carries any out-of-range nanoseconds.
  return FromUnix(SaturatingAdd(local, -int64_t{offset_seconds}), c.nanos, offset_seconds);
}

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp, int32_t offset_seconds) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns, offset_seconds);
}

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm local{};
  int32_t offset = 0;
  // tm_gmtoff gives the local offset at this instant. If localtime_r fails, the offset stays UTC.
  if (localtime_r(&secs, &local) != nullptr) offset = static_cast<int32_t>(local.tm_gmtoff);
  return FromUnix(ts.tv_sec, ts.tv_nsec, offset);
}

int64_t Time::UnixMillis() const {
  int64_t ms;
  // The multiply is checked and saturates by the sign of the seconds. nanos_ is never negative, so
  // the division rounds toward the past: (-1 s, 999999999 ns) gives -1000 + 999 = -1.
  if (__builtin_mul_overflow(seconds_, int64_t{1000}, &ms)) {
    return seconds_ > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return SaturatingAdd(ms, nanos_ / 1'000'000);
}

std::chrono::system_clock::time_point Time::ToSystemClock() const {
  // Measured from the epoch in nanoseconds with Sub's saturation, then cast to the clock's own
  // duration.
  std::chrono::nanoseconds since_epoch = Sub(Time::FromUnix(0, 0));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

Time Time::InOffset(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

CivilTime Time::Civil() const {
  int64_t local = SaturatingAdd(seconds_, offset_);
  // Floor division keeps secs_of_day in 0..86399 even for instants before 1970.
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t secs_of_day = local - days * kSecondsPerDay;
  CivilTime c;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secs_of_day / 3600);
  c.minute = static_cast<int>(secs_of_day / 60 % 60);
  c.second = static_cast<int>(secs_of_day % 60);
  c.nanos = nanos_;
  return c;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  // A 128-bit integer holds the full difference, because seconds times 1e9 can go beyond int64
  // before it is clamped.
  __int128 d = (static_cast<__int128>(seconds_) - other.seconds_) * kNanosPerSecond +
               (nanos_ - other.nanos_);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (d > kMax) return std::chrono::nanoseconds(kMax);
  if (d < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string FormatRfc3339(const Time& t) {
  CivilTime c = t.Civil();
  char buf[96];
  int n;
  if (c.year >= 0 && c.year <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
  } else if (c.year < 0) {
    // The magnitude is taken in unsigned arithmetic, so even the smallest int64 year negates
    // without overflow.
    n = std::snprintf(buf, sizeof buf, "-%04llu", 0ull - static_cast<unsigned long long>(c.year));
  } else {
    n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(c.year));
  }
  std::string out(buf, n);
  n = std::snprintf(buf, sizeof buf, "-%02d-%02dT%02d:%02d:%02d", c.month, c.day, c.hour, c.minute,
                    c.second);
  out.append(buf, n);
  if (c.nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09d", c.nanos);
    while (n > 1 && buf[n - 1] == '0') --n;
    out.append(buf, n);
  }
  int32_t offset = t.OffsetSeconds();
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    int64_t abs = offset < 0 ? -int64_t{offset} : offset;
    // Only hours and minutes of the offset are written. Any leftover seconds do not appear in the
    // text.
    n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(abs / 3600),
                      static_cast<long long>(abs / 60 % 60));
    out.append(buf, n);
  }
  return out;
}

apperrors::Result<Time> ParseRfc3339(std::string_view text) {
  // YYYY-MM-DDThh:mm:ss is 19 characters, then [.f{1,9}] and Z or ±hh:mm.
  int64_t year, month, day, hour, minute, second;
  // Digits on the year is checked first and bounds itself. The size check then makes every fixed
  // index up to 19 valid, including text[pos] below.
  if (!Digits(text, 0, 4, &year) || text.size() < 20 || text[4] != '-' ||
      !Digits(text, 5, 2, &month) || text[7] != '-' || !Digits(text, 8, 2, &day) ||
      text[10] != 'T' || !Digits(text, 11, 2, &hour) || text[13] != ':' ||
      !Digits(text, 14, 2, &minute) || text[16] != ':' || !Digits(text, 17, 2, &second)) {
    return BadTime(text, "not of the form YYYY-MM-DDThh:mm:ss");
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return BadTime(text, "fraction of a second must have 1 to 9 digits");
    // The loop above has already checked that these characters are digits, so the result is not
    // tested.
    Digits(text, start, n, &nanos);
    // Scales to nanoseconds: ".5" reads 5, and eight multiplications by 10 give 500000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  std::string_view zone = text.substr(std::min(pos, text.size()));
  // The rest of the text must be exactly "Z" or exactly six characters of ±hh:mm, so any trailing
  // characters fail.
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int64_t oh, om;
    if (!Digits(zone, 1, 2, &oh) || !Digits(zone, 4, 2, &om) || oh > 23 || om > 59) {
      return BadTime(text, "bad zone offset");
    }
    // "-00:00" gives offset 0, the same as "Z", so it formats back as "Z".
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return BadTime(text, "missing or bad zone offset");
  }
  // The month is checked before DaysInMonth, because that function indexes its table with the
  // month.
  if (month < 1 || month > 12) return BadTime(text, "month out of range");
  // Leap years follow the Gregorian rule: 2016-02-29 passes and 2015-02-29 fails.
  if (day < 1 || day > DaysInMonth(year, static_cast<int>(month))) {
    return BadTime(text, "day out of range");
  }
  if (hour > 23 || minute > 59 || second > 59) return BadTime(text, "time of day out of range");
  CivilTime c;
  c.year = year;
  c.month = static_cast<int>(month);
  c.day = static_cast<int>(day);
  c.hour = static_cast<int>(hour);
  c.minute = static_cast<int>(minute);
  c.second = static_cast<int>(second);
  c.nanos = static_cast<int>(nanos);
  return Time::FromCivil(c, static_cast<int32_t>(offset));
}

std::ostream& operator<<(std::ostream& os, const Time& t) { return os << FormatRfc3339(t); }

}  // namespace models
