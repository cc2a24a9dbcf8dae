/*
 * Reads single values out of a client settings text and rewrites its LAN host keys, all through
 * nlohmann::json parsed without exceptions. The readers go through Object, which turns unparsable
 * or non-object text into an empty object, so every lookup then simply misses and the caller gets
 * its default. ReplaceLanHost parses on its own because it must refuse what is not an object, and
 * it re-encodes the result through Write into a models::JsonWriter.
 */
#include "current_user/settings_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "models/json_writer.h"

namespace current_user::settings_text {
namespace {

using nlohmann::json;

// A failed parse gives a discarded value, which is not an object, so bad text, lists and scalars
// all become {}.
json Object(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return json::object();
  return j;
}

// Recursive encoder; nlohmann::json keeps object keys in a std::map, which is what sorts the
// output keys. Any other type, such as a discarded value, is written as null.
void Write(models::JsonWriter& w, const json& j) {
  switch (j.type()) {
    case json::value_t::object:
      w.BeginObject();
      for (const auto& [key, value] : j.items()) {  // std::map: sorted by bytes
        w.Key(key);
        Write(w, value);
      }
      w.EndObject();
      break;
    case json::value_t::array:
      w.BeginArray();
      for (const json& e : j) Write(w, e);
      w.EndArray();
      break;
    case json::value_t::string:
      w.String(j.get_ref<const std::string&>());
      break;
    case json::value_t::boolean:
      w.Bool(j.get<bool>());
      break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Every number is a double, as the text's other readers take it.
      w.Raw(logging::FormatFloat(j.get<double>()));
      break;
    default:
      w.Null();
      break;
  }
}

}  // namespace

std::string SelectedMode(std::string_view text) {
  json j = Object(text);
  auto modes = j.find("modes");
  if (modes == j.end() || !modes->is_object()) return "";
  auto selected = modes->find("selected");
  if (selected == modes->end() || !selected->is_string()) return "";
  return selected->get<std::string>();
}

std::optional<bool> Flag(std::string_view text, std::string_view key) {
  json j = Object(text);
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> Text(std::string_view text, std::string_view key) {
  json j = Object(text);
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Cuts toward zero, so -2.5 gives -2; the ±9.2e18 bound keeps the cast inside int64_t, so 1e300
// gives 0.
int64_t SelectedAngle(std::string_view text) {
  json j = Object(text);
  auto angle = j.find("angle");
  if (angle == j.end() || !angle->is_object()) return 0;
  auto selected = angle->find("selected");
  if (selected == angle->end() || !selected->is_number()) return 0;
  const double d = std::trunc(selected->get<double>());
  if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return 0;
  return static_cast<int64_t>(d);
}

// std::from_chars accepts a leading '-' but not '+', so one '+' is stripped first; "+-1" and "++1"
// are refused so they cannot read as -1 or pass.
int64_t ParsePort(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return 0;
  }
  if (text.empty() || text.front() == '+') return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed ("30a0" gives 0), and an overflowing number reports an error,
  // which also gives 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

apperrors::Result<std::string> ReplaceLanHost(std::string_view text, const LanHostValues& values) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // The literal text null is passed through as "null" instead of being refused.
  if (j.is_null() && !j.is_discarded()) return std::string("null");
  if (!j.is_object()) {
    return apperrors::Status::InvalidArgument("The client settings are not a JSON object.");
  }
  // Only keys already present are overwritten, whatever their current type; serverPort becomes a
  // decimal text, so 3000 is written as "3000".
  auto replace = [&j](const char* key, json value) {
    auto it = j.find(key);
    if (it != j.end()) *it = std::move(value);
  };
  replace("serverIp", values.server_ip);
  replace("serverPort", std::to_string(values.server_port));
  replace("hostGuid", values.host_guid);
  replace("hostName", values.host_name);
  models::JsonWriter w;
  Write(w, j);
  return w.Take();
}

}  // namespace current_user::settings_text
