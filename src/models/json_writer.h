// A small streaming JSON text writer with the service's number, text and
// time forms, used by the record encoder (json_form.h) and by code that
// builds other JSON bodies around encoded records.
// A writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/time.h"

namespace models {

// The shortest text that reads back as the same double: whole numbers
// without a fraction and, below 1e21 (and from 1e-6), without an exponent
// (42, 12.5, 1234567, 0.000001); otherwise exponent form with its sign and
// at least one digit (1e+21, 1e-7). -0 is "-0". NaN and infinities have no
// JSON form and are written as null.
std::string FormatJsonDouble(double v);
// The same at single precision (the shortest text that reads back as the
// same float).
std::string FormatJsonFloat(float v);

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The next value belongs to this key (inside an object).
  void Key(std::string_view key);

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Float(float v);
  // Escapes as a browser-safe JSON text: ", \ and control characters, also
  // <, >, &, U+2028 and U+2029 as \u escapes; each byte that is not part of
  // valid UTF-8 becomes U+FFFD.
  void String(std::string_view v);
  void Time(const models::Time& t);  // RFC 3339 text
  // Writes already-encoded JSON text as one value, unchecked.
  void Raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open object or array: whether it has a member yet.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

}  // namespace models
