/*
 * Turns a DiscoveryMessage into the compact JSON text of one datagram, and turns such text back
 * into a message. Encoding writes the five keys into an ordered_json object, so they come out in
 * the order they were inserted, and dumps the object without indentation. Parsing never throws:
 * malformed text becomes an error status. Each known key is then read by ReadText or ReadInteger,
 * which leave the field untouched when the key is absent or null and fail when its value has the
 * wrong type.
 */
#include "discovery/message.h"

#include <nlohmann/json.hpp>

namespace discovery {
namespace {

using Json = nlohmann::ordered_json;

apperrors::Status ReadText(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  // Absent and null are treated the same and both keep the caller's default, so {"host_name":null}
  // parses like a message that has no host_name key.
  if (it == object.end() || it->is_null()) return apperrors::Status::Ok();
  if (!it->is_string()) {
    return apperrors::Status::InvalidArgument(std::string("json: cannot read \"") + key +
                                              "\": not a string");
  }
  out = it->get<std::string>();
  return apperrors::Status::Ok();
}

apperrors::Status ReadInteger(const Json& object, const char* key, int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return apperrors::Status::Ok();
  // The parser stores non-negative integer literals as unsigned. Only values up to INT64_MAX fit
  // here; 9223372036854775808 falls through to the error below.
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    if (value <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(value);
      return apperrors::Status::Ok();
    }
  } else if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return apperrors::Status::Ok();
  }
  // A fraction such as 1306.5 is neither unsigned nor integer, so it reaches this error as well.
  return apperrors::Status::InvalidArgument(std::string("json: cannot read \"") + key +
                                            "\": not an integer");
}

}  // namespace

std::string EncodeDiscoveryMessage(const DiscoveryMessage& message) {
  Json object = Json::object();
  object["ip_address"] = message.ip_address;
  object["port"] = message.port;
  object["host_name"] = message.host_name;
  object["host_guid"] = message.host_guid;
  object["team_id"] = message.team_id;
  // Replacement keeps a host name that is not valid UTF-8 from failing the
  // encoding of the whole datagram.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

apperrors::Result<DiscoveryMessage> ParseUdpMessage(std::string_view bytes) {
  // Exceptions are off, so bad or empty input yields a discarded value instead of throwing. A
  // datagram cut in the middle of a string is one such input.
  Json object = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) {
    return apperrors::Status::InvalidArgument("invalid JSON in discovery message");
  }
  if (!object.is_object()) {
    return apperrors::Status::InvalidArgument("json: discovery message is not an object");
  }
  DiscoveryMessage message;
  RETURN_IF_ERROR(ReadText(object, "ip_address", message.ip_address));
  RETURN_IF_ERROR(ReadInteger(object, "port", message.port));
  RETURN_IF_ERROR(ReadText(object, "host_name", message.host_name));
  RETURN_IF_ERROR(ReadText(object, "host_guid", message.host_guid));
  RETURN_IF_ERROR(ReadInteger(object, "team_id", message.team_id));
  return message;
}

}  // namespace discovery
