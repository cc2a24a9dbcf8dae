// The one process-wide, levelled, structured logger. Lines go to standard
// error; the formatter (plain key=value layout by default) is swappable.
// Messages given as several values are joined as the service's log lines
// expect: a blank between two neighbouring values only when neither of them
// is a text (a Status counts as a non-text value, written as its message).
// All functions are safe for concurrent use; whole lines never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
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
using Value = std::variant<std::string, ErrorText, int64_t, uint64_t, double, bool,
                           std::chrono::nanoseconds>;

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
  virtual apperrors::Result<std::string> Format(Entry& entry) = 0;
};

// The plain key=value layout: time, level, msg, then the sorted fields.
std::unique_ptr<Formatter> NewPlainFormatter();
// Writes one value as the plain layout does (bare or quoted).
std::string FormatValue(const Value& value);

// Configuration of the process-wide logger (start-up only changes it once).
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
void SetFormatter(std::unique_ptr<Formatter> formatter);
// Test seam: where lines go (standard error by default; null restores it).
void SetOutputForTesting(std::ostream* out);

// Writes an entry at its level. A fatal entry ends the process with status
// 1 after it is written; a panic entry throws std::runtime_error with the
// message after it is written.
void Write(Entry entry);

namespace internal {
struct Piece {
  std::string text;
  bool is_text;
};
template <class T>
Piece MakePiece(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::string(std::string_view(v)), true};
  } else if constexpr (std::is_same_v<T, apperrors::Status>) {
    return {v.message(), false};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {v ? "true" : "false", false};
  } else if constexpr (std::is_same_v<T, char>) {
    return {std::string(1, v), false};
  } else {
    std::ostringstream os;
    os << v;
    return {os.str(), false};
  }
}
std::string Join(const std::vector<Piece>& pieces);
}  // namespace internal

// Joins values into one message by the rule above.
template <class... Args>
std::string Sprint(const Args&... args) {
  return internal::Join({internal::MakePiece(args)...});
}

using Fields = std::map<std::string, Value>;

// A line with structured fields: logging::WithFields({{"key", v}}).Error(...).
class FieldLogger {
 public:
  explicit FieldLogger(Fields fields) : fields_(std::move(fields)) {}
  template <class... A> void Debug(const A&... a) const { Log(Level::kDebug, Sprint(a...)); }
  template <class... A> void Info(const A&... a) const { Log(Level::kInfo, Sprint(a...)); }
  template <class... A> void Warn(const A&... a) const { Log(Level::kWarning, Sprint(a...)); }
  template <class... A> void Error(const A&... a) const { Log(Level::kError, Sprint(a...)); }
  template <class... A> void Fatal(const A&... a) const { Log(Level::kFatal, Sprint(a...)); }
  template <class... A> void Panic(const A&... a) const { Log(Level::kPanic, Sprint(a...)); }
  void Log(Level level, std::string message) const;

 private:
  Fields fields_;
};

inline FieldLogger WithFields(Fields fields) { return FieldLogger(std::move(fields)); }

template <class... A> void Debug(const A&... a) { FieldLogger({}).Debug(a...); }
template <class... A> void Info(const A&... a) { FieldLogger({}).Info(a...); }
template <class... A> void Warn(const A&... a) { FieldLogger({}).Warn(a...); }
template <class... A> void Error(const A&... a) { FieldLogger({}).Error(a...); }
template <class... A> void Fatal(const A&... a) { FieldLogger({}).Fatal(a...); }
template <class... A> void Panic(const A&... a) { FieldLogger({}).Panic(a...); }

// Field value helpers.
inline Value V(std::string s) { return s; }
inline Value V(const char* s) { return std::string(s); }
inline Value V(const apperrors::Status& s) { return ErrorText{s.message()}; }

}  // namespace logging
