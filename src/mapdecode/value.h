// The untyped value tree that the decoders read: what a JSON text becomes
// before it fills a record (objects, lists, texts, numbers, truth values and
// null), and the JSON reader that makes it.
// Values are ordinary copyable data: not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apperrors/status.h"

namespace mapdecode {

class Value {
 public:
  using List = std::vector<Value>;
  // Keys are unique; a JSON object that repeats a key keeps its last value.
  using Object = std::map<std::string, Value, std::less<>>;
  enum class Type { kNull, kBool, kInt, kUint, kDouble, kString, kList, kObject };

  Value() = default;                                 // null
  Value(std::nullptr_t) {}                           // NOLINT: implicit by design
  Value(bool b) : v_(b) {}                           // NOLINT
  Value(int i) : v_(int64_t{i}) {}                   // NOLINT
  Value(int64_t i) : v_(i) {}                        // NOLINT
  Value(uint64_t u) : v_(u) {}                       // NOLINT
  Value(double d) : v_(d) {}                         // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(List l) : v_(std::move(l)) {}                // NOLINT
  Value(Object o) : v_(std::move(o)) {}              // NOLINT

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }

  // Each returns null when the value is of another type.
  const bool* bool_if() const { return std::get_if<bool>(&v_); }
  const int64_t* int_if() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* uint_if() const { return std::get_if<uint64_t>(&v_); }
  const double* double_if() const { return std::get_if<double>(&v_); }
  const std::string* string_if() const { return std::get_if<std::string>(&v_); }
  const List* list_if() const { return std::get_if<List>(&v_); }
  List* list_if() { return std::get_if<List>(&v_); }
  const Object* object_if() const { return std::get_if<Object>(&v_); }
  Object* object_if() { return std::get_if<Object>(&v_); }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Object> v_;
};

// Deepest nesting of objects and lists that the reader accepts; deeper text
// is refused, so that no input can exhaust the stack of a decoding thread.
inline constexpr int kMaxJsonDepth = 1000;

// Reads one JSON value (nothing but white space around it). Every number
// becomes a double, as the decoders expect; a number too large for a double
// is a failure, as are text that is not JSON (or not UTF-8) and nesting
// deeper than kMaxJsonDepth. The failure's text is the reader's description.
apperrors::Result<Value> ParseJson(std::string_view text);

// ParseJson for texts whose numbers must reach their target unchanged (a
// change map laid onto a record field by field): integers stay exact int64
// or uint64 values, so that their decimal text is kept; other numbers become
// doubles. A number too large for a double is a failure here too.
apperrors::Result<Value> ParseJsonExact(std::string_view text);

// The JSON library's error message `what` as the service shows it: without
// the library's "[json.exception...] " tag and without the excerpt of the
// text it read ("; last read: '...'"), which may hold anything the text
// held (a password). The position and the description stay, as in "parse
// error at line 1, column 20: syntax error while parsing value - invalid
// string: missing closing quote".
std::string JsonReaderErrorText(std::string_view what);

}  // namespace mapdecode
