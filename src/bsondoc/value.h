// A database document as plain C++ values: the records' stored form is
// built and read in these types, and only the store turns them into BSON
// bytes. Documents keep their keys in insertion order.
// Values are ordinary copyable data: not synchronised.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bsondoc {

class Value;

// UTC milliseconds since the Unix epoch, as BSON stores dates.
struct DateTime {
  int64_t ms = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct ObjectId {
  std::array<uint8_t, 12> bytes{};
  std::string Hex() const;
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
};

struct Binary {
  uint8_t subtype = 0;
  std::string data;
  friend bool operator==(const Binary&, const Binary&) = default;
};

// An ordered list of (key, value) fields.
class Document {
 public:
  using Field = std::pair<std::string, Value>;
  Document() = default;
  Document(std::initializer_list<Field> fields);

  // Appends without looking for an earlier field of the same key.
  Document& Append(std::string key, Value value);
  // Replaces the first field of `key`, or appends it.
  Document& Set(std::string key, Value value);
  // The first field of `key`, or null.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Erase(std::string_view key);

  size_t size() const;
  bool empty() const;
  std::vector<Field>::const_iterator begin() const;
  std::vector<Field>::const_iterator end() const;
  const std::vector<Field>& fields() const;

  friend bool operator==(const Document& a, const Document& b);

 private:
  std::vector<Field> fields_;
};

class Array {
 public:
  Array() = default;
  Array(std::initializer_list<Value> items);
  Array& Append(Value value);
  size_t size() const;
  bool empty() const;
  const Value& operator[](size_t i) const;
  std::vector<Value>::const_iterator begin() const;
  std::vector<Value>::const_iterator end() const;
  const std::vector<Value>& items() const;

  friend bool operator==(const Array& a, const Array& b);

 private:
  std::vector<Value> items_;
};

class Value {
 public:
  enum class Type {
    kNull,
    kBool,
    kInt32,
    kInt64,
    kDouble,
    kString,
    kDateTime,
    kDocument,
    kArray,
    kObjectId,
    kBinary
  };

  Value() = default;                                 // null
  Value(std::nullptr_t) {}                           // NOLINT
  Value(bool b) : v_(b) {}                           // NOLINT
  Value(int32_t i) : v_(i) {}                        // NOLINT
  Value(int64_t i) : v_(i) {}                        // NOLINT
  Value(double d) : v_(d) {}                         // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(DateTime t) : v_(t) {}                       // NOLINT
  Value(Document d) : v_(std::move(d)) {}            // NOLINT
  Value(Array a) : v_(std::move(a)) {}               // NOLINT
  Value(ObjectId o) : v_(o) {}                       // NOLINT
  Value(Binary b) : v_(std::move(b)) {}              // NOLINT

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }

  // Each returns null when the value is of another type.
  const bool* bool_if() const { return std::get_if<bool>(&v_); }
  const int32_t* int32_if() const { return std::get_if<int32_t>(&v_); }
  const int64_t* int64_if() const { return std::get_if<int64_t>(&v_); }
  const double* double_if() const { return std::get_if<double>(&v_); }
  const std::string* string_if() const { return std::get_if<std::string>(&v_); }
  const DateTime* datetime_if() const { return std::get_if<DateTime>(&v_); }
  const Document* document_if() const { return std::get_if<Document>(&v_); }
  Document* document_if() { return std::get_if<Document>(&v_); }
  const Array* array_if() const { return std::get_if<Array>(&v_); }
  const ObjectId* objectid_if() const { return std::get_if<ObjectId>(&v_); }
  const Binary* binary_if() const { return std::get_if<Binary>(&v_); }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, DateTime, Document,
               Array, ObjectId, Binary>
      v_;
};

// Bodies that need Value complete (clang instantiates eagerly).
inline size_t Document::size() const { return fields_.size(); }
inline bool Document::empty() const { return fields_.empty(); }
inline std::vector<Document::Field>::const_iterator Document::begin() const {
  return fields_.begin();
}
inline std::vector<Document::Field>::const_iterator Document::end() const { return fields_.end(); }
inline const std::vector<Document::Field>& Document::fields() const { return fields_; }
inline size_t Array::size() const { return items_.size(); }
inline bool Array::empty() const { return items_.empty(); }
inline const Value& Array::operator[](size_t i) const { return items_[i]; }
inline std::vector<Value>::const_iterator Array::begin() const { return items_.begin(); }
inline std::vector<Value>::const_iterator Array::end() const { return items_.end(); }
inline const std::vector<Value>& Array::items() const { return items_; }

}  // namespace bsondoc
