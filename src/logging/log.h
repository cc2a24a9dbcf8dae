// The one process-wide, levelled, structured logger. Lines go to standard
// error; the formatter (plain key=value layout by default) is swappable.
// Messages given as several values are joined as the service's log lines
// expect: a blank between two neighbouring values only when neither of them
// is a text (a Status counts as a non-text value, written as its message).
// Each level has three call forms: values (Error(a, b)), a format
// (Errorf("x %v", a)) and fields (WithFields({...}).Error(a)); the print forms
// (Print, Printf, Println) write at info level.
// A fatal line ends the process with status 1 once written (no tear-down);
// a panic line throws std::runtime_error once written.
// All functions are safe for concurrent use; whole lines never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "apperrors/status.h"

namespace logging {

enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5 };
std::string_view LevelName(Level level);  // "panic", "fatal", ... "debug"

// A field value: text, error text, integer, float, flag or duration.
struct ErrorText {
  std::string text;
};
using Value =
    std::variant<std::string, ErrorText, int64_t, uint64_t, double, bool, std::chrono::nanoseconds>;

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::map<std::string, Value> fields;  // sorted by key bytes
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Returns the bytes of one line (with its line feed). May add fields.
  // Called with the logger's lock held, one entry at a time.
  virtual apperrors::Result<std::string> Format(Entry& entry) = 0;
};

// The plain key=value layout: time, level, msg, then the sorted fields.
std::unique_ptr<Formatter> NewPlainFormatter();
// Writes one value as the plain layout does (bare or quoted).
std::string FormatValue(const Value& value);
// Default text forms of numbers and durations, as in 1.5, 1e+06, 2m3s.
std::string FormatFloat(double value);
std::string FormatDuration(std::chrono::nanoseconds d);

// Configuration of the process-wide logger (start-up only changes it once).
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
void SetFormatter(std::unique_ptr<Formatter> formatter);
// Sets the level and the formatter together, under the logger's lock.
void Configure(Level level, std::unique_ptr<Formatter> formatter);
// Test seam: where lines go (standard error by default; null restores it).
void SetOutputForTesting(std::ostream* out);

// Writes an entry at its level. A fatal entry ends the process with status
// 1 after it is written; a panic entry throws std::runtime_error with the
// message after it is written. Both do so even when their line is dropped.
void Write(Entry entry);

// The most of a body, a stored document or an error text that a log line
// carries: a text longer than kLoggedTextLimit bytes is cut to its first
// kilobyte (at a character boundary, so never in the middle of a UTF-8
// sequence) and followed by its full length, as in `{"a":"xx... (5210
// bytes)`; a shorter text comes back whole. Error values are cut so
// wherever they are logged, since their text may be a peer's answer body.
inline constexpr size_t kLoggedTextLimit = 1024;
std::string Excerpt(std::string_view text);

namespace internal {
struct Piece {
  std::string text;
  bool is_text;
};
template <class T>
Piece MakePiece(const T& v) {
  if constexpr (std::is_pointer_v<T> &&
                std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
    return {v == nullptr ? std::string("<nil>") : std::string(v), true};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::string(std::string_view(v)), true};
  } else if constexpr (std::is_same_v<T, apperrors::Status>) {
    return {Excerpt(v.message()), false};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {v ? "true" : "false", false};
  } else if constexpr (std::is_same_v<T, char>) {
    return {std::string(1, v), false};
  } else if constexpr (std::is_integral_v<T>) {
    return {std::to_string(v), false};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {FormatFloat(static_cast<double>(v)), false};
  } else if constexpr (requires {
                         typename T::rep;
                         typename T::period;
                       }) {
    return {FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v)), false};
  } else {
    std::ostringstream os;
    os << v;
    return {os.str(), false};
  }
}
std::string Join(const std::vector<Piece>& pieces);
std::string JoinWithBlanks(const std::vector<Piece>& pieces);

// One argument of a formatted message.
struct FmtArg {
  enum Kind { kText, kSigned, kUnsigned, kFloat, kBool, kOther };
  Kind kind = kOther;
  std::string text;  // the default text form (%v)
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};
template <class T>
FmtArg MakeFmtArg(const T& v) {
  FmtArg a;
  Piece p = MakePiece(v);
  a.text = std::move(p.text);
  if constexpr (std::is_same_v<T, bool>) {
    a.kind = FmtArg::kBool;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    if constexpr (std::is_signed_v<T>) {
      a.kind = FmtArg::kSigned;
      a.i = v;
    } else {
      a.kind = FmtArg::kUnsigned;
      a.u = v;
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = FmtArg::kFloat;
    a.d = static_cast<double>(v);
  } else if (p.is_text) {
    a.kind = FmtArg::kText;
  }
  return a;
}
// A printf-like formatter in the manner of the service's log formats: %v
// and %s (default text), %d, %x, %f/%.Nf, %t, %q (quoted), %% and widths.
std::string Format(std::string_view format, const std::vector<FmtArg>& args);
}  // namespace internal

// Joins values into one message by the rule above.
template <class... Args>
std::string Sprint(const Args&... args) {
  return internal::Join({internal::MakePiece(args)...});
}
// Joins values with a blank between every two of them.
template <class... Args>
std::string Sprintln(const Args&... args) {
  return internal::JoinWithBlanks({internal::MakePiece(args)...});
}
// The formatted text.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return internal::Format(format, {internal::MakeFmtArg(args)...});
}

using Fields = std::map<std::string, Value>;

// A line with structured fields: logging::WithFields({{"key", v}}).Error(...).
class FieldLogger {
 public:
  explicit FieldLogger(Fields fields) : fields_(std::move(fields)) {}
  template <class... A>
  void Debug(const A&... a) const {
    LogIf(Level::kDebug, [&] { return Sprint(a...); });
  }
  template <class... A>
  void Info(const A&... a) const {
    LogIf(Level::kInfo, [&] { return Sprint(a...); });
  }
  template <class... A>
  void Warn(const A&... a) const {
    LogIf(Level::kWarning, [&] { return Sprint(a...); });
  }
  template <class... A>
  void Error(const A&... a) const {
    LogIf(Level::kError, [&] { return Sprint(a...); });
  }
  template <class... A>
  void Fatal(const A&... a) const {
    Log(Level::kFatal, Sprint(a...));
  }
  template <class... A>
  void Panic(const A&... a) const {
    Log(Level::kPanic, Sprint(a...));
  }

  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    LogIf(Level::kDebug, [&] { return Sprintf(f, a...); });
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    LogIf(Level::kInfo, [&] { return Sprintf(f, a...); });
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const {
    LogIf(Level::kWarning, [&] { return Sprintf(f, a...); });
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    LogIf(Level::kError, [&] { return Sprintf(f, a...); });
  }
  template <class... A>
  void Fatalf(std::string_view f, const A&... a) const {
    Log(Level::kFatal, Sprintf(f, a...));
  }
  template <class... A>
  void Panicf(std::string_view f, const A&... a) const {
    Log(Level::kPanic, Sprintf(f, a...));
  }

  template <class... A>
  void Print(const A&... a) const {
    Info(a...);
  }
  template <class... A>
  void Printf(std::string_view f, const A&... a) const {
    Infof(f, a...);
  }
  template <class... A>
  void Println(const A&... a) const {
    LogIf(Level::kInfo, [&] { return Sprintln(a...); });
  }

  template <class... A>
  void Warning(const A&... a) const {
    Warn(a...);
  }
  template <class... A>
  void Warningf(std::string_view f, const A&... a) const {
    Warnf(f, a...);
  }

  void Log(Level level, std::string message) const;

 private:
  // Builds the message only when the level is written.
  template <class MakeMessage>
  void LogIf(Level level, const MakeMessage& make) const {
    if (Enabled(level)) Log(level, make());
  }
  Fields fields_;
};

inline FieldLogger WithFields(Fields fields) { return FieldLogger(std::move(fields)); }

template <class... A>
void Debug(const A&... a) {
  FieldLogger({}).Debug(a...);
}
template <class... A>
void Info(const A&... a) {
  FieldLogger({}).Info(a...);
}
template <class... A>
void Warn(const A&... a) {
  FieldLogger({}).Warn(a...);
}
template <class... A>
void Error(const A&... a) {
  FieldLogger({}).Error(a...);
}
template <class... A>
void Fatal(const A&... a) {
  FieldLogger({}).Fatal(a...);
}
template <class... A>
void Panic(const A&... a) {
  FieldLogger({}).Panic(a...);
}

template <class... A>
void Debugf(std::string_view f, const A&... a) {
  FieldLogger({}).Debugf(f, a...);
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  FieldLogger({}).Infof(f, a...);
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  FieldLogger({}).Warnf(f, a...);
}
template <class... A>
void Errorf(std::string_view f, const A&... a) {
  FieldLogger({}).Errorf(f, a...);
}
template <class... A>
void Fatalf(std::string_view f, const A&... a) {
  FieldLogger({}).Fatalf(f, a...);
}
template <class... A>
void Panicf(std::string_view f, const A&... a) {
  FieldLogger({}).Panicf(f, a...);
}

template <class... A>
void Print(const A&... a) {
  FieldLogger({}).Print(a...);
}
template <class... A>
void Printf(std::string_view f, const A&... a) {
  FieldLogger({}).Printf(f, a...);
}
template <class... A>
void Println(const A&... a) {
  FieldLogger({}).Println(a...);
}

// Field value helpers.
inline Value V(std::string s) { return s; }
inline Value V(std::string_view s) { return std::string(s); }
inline Value V(const char* s) { return std::string(s == nullptr ? "<nil>" : s); }
inline Value V(const apperrors::Status& s) { return ErrorText{Excerpt(s.message())}; }
inline Value V(bool b) { return b; }
inline Value V(double d) { return d; }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Value V(T i) {
  if constexpr (std::is_signed_v<T>) {
    return static_cast<int64_t>(i);
  } else {
    return static_cast<uint64_t>(i);
  }
}
template <class Rep, class Period>
Value V(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace logging
