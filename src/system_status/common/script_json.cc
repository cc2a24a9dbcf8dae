#include "system_status/common/script_json.h"

namespace system_status::common {

apperrors::Status ParseJson(std::string_view text, nlohmann::json* out) {
  try {
    *out = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // The library's text without its "[json.exception...] " tag.
    std::string what = e.what();
    size_t tag_end = what.find("] ");
    if (!what.empty() && what[0] == '[' && tag_end != std::string::npos) {
      what = what.substr(tag_end + 2);
    }
    return apperrors::Status::InvalidArgument(what);
  }
  return apperrors::Status::Ok();
}

apperrors::Status ExpectObject(const nlohmann::json& j, std::string_view record) {
  if (j.is_object() || j.is_null()) return apperrors::Status::Ok();
  return apperrors::Status::InvalidArgument(std::string("json: cannot decode ") + j.type_name() +
                                            " into " + std::string(record));
}

namespace {
apperrors::Status WrongKind(const nlohmann::json& v, const char* key, const char* want) {
  return apperrors::Status::InvalidArgument(std::string("json: cannot decode ") + v.type_name() +
                                            " into field \"" + key + "\" of kind " + want);
}
}  // namespace

apperrors::Status DecodeField(const nlohmann::json& obj, const char* key, std::string& out) {
  if (!obj.is_object()) return apperrors::Status::Ok();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return apperrors::Status::Ok();
  if (!it->is_string()) return WrongKind(*it, key, "text");
  out = it->get<std::string>();
  return apperrors::Status::Ok();
}

apperrors::Status DecodeField(const nlohmann::json& obj, const char* key, bool& out) {
  if (!obj.is_object()) return apperrors::Status::Ok();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return apperrors::Status::Ok();
  if (!it->is_boolean()) return WrongKind(*it, key, "flag");
  out = it->get<bool>();
  return apperrors::Status::Ok();
}

}  // namespace system_status::common
