/*
 * Names the decoder's kinds, maps source value types to kinds, and builds a Decoder that writes a
 * source value into the configured result through that target's ops table. NewDecoder checks the
 * result and fills in the default tag name; Decode then starts at the top with an empty path.
 * Error joins messages from every level into one text, and FindData walks nested objects by key.
 */
#include "mapdecode/decoder.h"

#include <string>

#include "mapdecode/internal/decode_impl.h"
#include "mapdecode/path.h"

namespace mapdecode {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kInvalid:
      return "invalid";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return "float";
    case Kind::kString:
      return "string";
    case Kind::kMap:
      return "map";
    case Kind::kSlice:
      return "slice";
    case Kind::kArray:
      return "array";
    case Kind::kStruct:
      return "struct";
    case Kind::kPtr:
      return "ptr";
    case Kind::kInterface:
      return "interface";
    case Kind::kOther:
      return "unsupported";
  }
  return "invalid";
}

// A list is a slice and an object a map; null maps to kInvalid, the kind an empty Target reports
// too.
Kind KindOf(const Value& value) {
  switch (value.type()) {
    case Value::Type::kNull:
      return Kind::kInvalid;
    case Value::Type::kBool:
      return Kind::kBool;
    case Value::Type::kInt:
      return Kind::kInt;
    case Value::Type::kUint:
      return Kind::kUint;
    case Value::Type::kDouble:
      return Kind::kFloat;
    case Value::Type::kString:
      return Kind::kString;
    case Value::Type::kList:
      return Kind::kSlice;
    case Value::Type::kObject:
      return Kind::kMap;
  }
  return Kind::kInvalid;
}

Kind Target::kind() const { return empty() ? Kind::kInvalid : ops_->kind; }
std::string Target::TypeName() const { return empty() ? "invalid" : ops_->type_name(); }
// Only for a non-empty target: unlike its neighbours it reads ops_ without checking empty().
const std::type_info& Target::type() const { return *ops_->type; }
// Only a bound, non-null target whose ops supply set_time is a time; for any other, SetTime
// returns false and SetZeroTime does nothing.
bool Target::is_time() const { return !empty() && !is_null() && ops_->set_time != nullptr; }
bool Target::SetTime(std::string_view text) const {
  return is_time() && ops_->set_time(ptr_, text);
}
void Target::SetZeroTime() const {
  if (is_time()) ops_->zero_time(ptr_);
}

std::string Error::Text() const {
  // Two errors "a" and "b" give "2 error(s) decoding:\n\n* a\n* b", with no trailing newline.
  std::string out = std::to_string(errors.size()) + " error(s) decoding:\n\n";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += '\n';
    out += "* ";
    out += errors[i];
  }
  return out;
}

void AppendErrors(std::vector<std::string>& errors, const Error& err) {
  errors.insert(errors.end(), err.errors.begin(), err.errors.end());
}
void AppendErrors(std::vector<std::string>& errors, std::string_view message) {
  errors.emplace_back(message);
}

apperrors::Result<Decoder> NewDecoder(DecoderConfig* config) {
  if (config->result.empty()) return apperrors::Status::InvalidArgument("result must be a pointer");
  if (config->result.is_null()) {
    return apperrors::Status::InvalidArgument("result must be addressable (a pointer)");
  }
  // The default is written into the caller's config itself, which keeps it afterwards.
  if (config->tag_name.empty()) config->tag_name = std::string(kDefaultTagName);
  return Decoder(config);
}

apperrors::Status Decoder::Decode(const Value& raw) const {
  const Target& result = config_->result;
  // Checked again because each call reads the result from config_ anew.
  if (result.empty() || result.is_null()) {
    return apperrors::Status::InvalidArgument("result must be addressable (a pointer)");
  }
  return result.ops_->decode(*this, "", raw, result.ptr_).ToStatus();
}

const Value* FindData(const Value& m, const std::vector<std::string_view>& keys) {
  return internal::FindDataIn(m, keys);
}

namespace internal {

const Value* FindDataIn(const Value& m, const std::vector<std::string_view>& keys) {
  const Value* current = &m;
  for (std::string_view key : keys) {
    const Value::Object* obj = current->object_if();
    if (obj == nullptr) return nullptr;  // lists and scalars are never entered
    auto it = obj->find(key);
    if (it == obj->end()) return nullptr;
    current = &it->second;
  }
  // Keys {"a","b"} on {"a":{"b":1}} reach the 1; no keys give nullptr rather than m itself.
  return keys.empty() ? nullptr : current;
}

}  // namespace internal
}  // namespace mapdecode
