/*
 * Turns a script's JSON text into record fields for the probes. ParseJson reads the whole text,
 * ExpectObject checks the top value's kind, and each DecodeField overload fills one field from the
 * member that Member finds. Parse errors become InvalidArgument with text from
 * mapdecode::JsonReaderErrorText. Kind mismatches become InvalidArgument naming the JSON type and
 * the field. Nothing is kept between calls.
 */
#include "system_status/common/script_json.h"

#include "mapdecode/keys.h"
#include "mapdecode/value.h"

namespace system_status::common {

apperrors::Status ParseJson(std::string_view text, nlohmann::json* out) {
  try {
    *out = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return apperrors::Status::InvalidArgument(mapdecode::JsonReaderErrorText(e.what()));
  }
  return apperrors::Status::Ok();
}

apperrors::Status ExpectObject(const nlohmann::json& j, std::string_view record) {
  // Null passes, so a script that prints null leaves the record at its defaults. DecodeField
  // ignores non-objects.
  if (j.is_object() || j.is_null()) return apperrors::Status::Ok();
  return apperrors::Status::InvalidArgument(std::string("json: cannot decode ") + j.type_name() +
                                            " into " + std::string(record));
}

namespace {

// The member under exactly `key`, else the first whose key equals it
// ignoring letter case, as every JSON-to-record read takes it; null when
// there is none.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  // An exact key wins even if a case-folded match comes earlier. Otherwise, the object's iteration
  // order decides which folded key is taken.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (const auto& [name, value] : obj.items()) {
    if (mapdecode::EqualFold(name, key)) return &value;
  }
  return nullptr;
}

apperrors::Status WrongKind(const nlohmann::json& v, const char* key, const char* want) {
  return apperrors::Status::InvalidArgument(std::string("json: cannot decode ") + v.type_name() +
                                            " into field \"" + key + "\" of kind " + want);
}
}  // namespace

apperrors::Status DecodeField(const nlohmann::json& obj, const char* key, std::string& out) {
  // A non-object, such as a null that passed ExpectObject, leaves out untouched.
  if (!obj.is_object()) return apperrors::Status::Ok();
  const nlohmann::json* member = Member(obj, key);
  if (member == nullptr || member->is_null()) return apperrors::Status::Ok();
  // For example, {"os":1} gives: json: cannot decode number into field "os" of kind text.
  if (!member->is_string()) return WrongKind(*member, key, "text");
  out = member->get<std::string>();
  return apperrors::Status::Ok();
}

apperrors::Status DecodeField(const nlohmann::json& obj, const char* key, bool& out) {
  if (!obj.is_object()) return apperrors::Status::Ok();
  const nlohmann::json* member = Member(obj, key);
  if (member == nullptr || member->is_null()) return apperrors::Status::Ok();
  if (!member->is_boolean()) return WrongKind(*member, key, "flag");
  out = member->get<bool>();
  return apperrors::Status::Ok();
}

}  // namespace system_status::common
