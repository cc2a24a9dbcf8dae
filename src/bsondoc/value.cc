/*
 * Gives the plain document types their out-of-line behaviour: object ids rendered as hex, and key
 * lookup, replacement and removal done by a front-to-back scan of a Document's ordered fields. Set
 * and Erase act on the first field that scan meets, so when a key is held twice only the earliest
 * one changes.
 */
#include "bsondoc/value.h"

namespace bsondoc {

std::string ObjectId::Hex() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    // High nibble first, two lowercase digits per byte: 0xa5 gives "a5", so the 12 bytes give 24
    // characters.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Document::Document(std::initializer_list<Field> fields) : fields_(fields) {}

Document& Document::Append(std::string key, Value value) {
  fields_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Document& Document::Set(std::string key, Value value) {
  if (Value* v = Find(key)) {
    *v = std::move(value);
    return *this;
  }
  return Append(std::move(key), std::move(value));
}

const Value* Document::Find(std::string_view key) const {
  for (const auto& [k, v] : fields_) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Document::Find(std::string_view key) {
  for (auto& [k, v] : fields_) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool Document::Erase(std::string_view key) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (it->first == key) {
      fields_.erase(it);
      return true;
    }
  }
  return false;
}

bool operator==(const Document& a, const Document& b) { return a.fields_ == b.fields_; }

Array::Array(std::initializer_list<Value> items) : items_(items) {}

Array& Array::Append(Value value) {
  items_.push_back(std::move(value));
  return *this;
}

bool operator==(const Array& a, const Array& b) { return a.items_ == b.items_; }

}  // namespace bsondoc
