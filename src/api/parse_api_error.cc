// ParseApiError: a remote party's JSON error body, reduced to a sentence.
// Each piece appended is followed by one blank. A member's key is written
// before its text only when the text starts in lower case, that is when its
// first byte, read as Latin-1, is not a capital letter (0x41-0x5A,
// 0xC0-0xD6, 0xD8-0xDE). An object's members are walked in order: a text
// member adds its text and the walk goes on; a list member (its first text)
// or an object member ends the walk with its own reduction. Any other value
// (null, a number, a flag, an empty list or text, a list not led by a text)
// leaves the whole error unchanged.
#include <nlohmann/json.hpp>

#include "api/api.h"

namespace api {
namespace {

using Json = nlohmann::ordered_json;

bool StartsWithCapital(const std::string& text) {
  const auto b = static_cast<unsigned char>(text[0]);
  return (b >= 0x41 && b <= 0x5A) || (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xDE);
}

// False when the value holds something the reduction cannot read.
bool Reduce(std::string sentence, const Json& parent, std::string* out) {
  if (parent.is_string()) {
    const std::string& text = parent.get_ref<const std::string&>();
    if (text.empty()) return false;
    *out = sentence + text + " ";
    return true;
  }
  if (!parent.is_object()) return false;
  for (const auto& [key, value] : parent.items()) {
    if (value.is_array()) {
      if (value.empty() || !value[0].is_string()) return false;
      const std::string& first = value[0].get_ref<const std::string&>();
      if (first.empty()) return false;
      if (!StartsWithCapital(first)) sentence += key + " ";
      return Reduce(sentence, value[0], out);
    }
    if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      if (text.empty()) return false;
      if (!StartsWithCapital(text)) sentence += key + " ";
      sentence += text + " ";
      continue;
    }
    if (value.is_object()) return Reduce(sentence, value, out);
    return false;
  }
  *out = sentence;
  return true;
}

std::string ReduceText(std::string_view text) {
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::string(text);
  std::string reduced;
  if (!Reduce("", parsed, &reduced)) return std::string(text);
  return reduced;
}

}  // namespace

apperrors::Status ParseApiError(const apperrors::Status& err) {
  return apperrors::Status(err.ok() ? apperrors::Code::kApi : err.code(), ReduceText(err.message()),
                           err.http_status());
}

apperrors::Status ParseApiError(std::string_view text) {
  return apperrors::Status::Api(0, ReduceText(text));
}

}  // namespace api
