/*
 * Decodes a push-channel frame with nlohmann JSON into a packet. Parse errors, a document that is
 * not an object, and a value of the wrong kind under "event" or one of the "data" keys become
 * InvalidArgument statuses. Each such message names the key and the JSON type found. Missing or
 * null keys leave their fields untouched, and any other keys are ignored.
 */
#include "listeners/frame_decoder.h"

#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "mapdecode/value.h"

namespace listeners {
namespace {

using Json = nlohmann::json;

apperrors::Status WrongKind(std::string_view key, const Json& value, std::string_view want) {
  return apperrors::Status::InvalidArgument("cannot decode \"" + std::string(key) + "\": " +
                                            value.type_name() + " is not " + std::string(want));
}

apperrors::Status ReadText(const Json& object, std::string_view key, std::string* out) {
  auto it = object.find(key);
  // Missing and null are treated alike: *out keeps what it held.
  if (it == object.end() || it->is_null()) return apperrors::Status::Ok();
  if (!it->is_string()) return WrongKind(key, *it, "a text");
  *out = it->get<std::string>();
  return apperrors::Status::Ok();
}

apperrors::Status ReadInteger(const Json& object, std::string_view key, int64_t* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return apperrors::Status::Ok();
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();  // unsigned beyond int64 wraps: such a frame number is nonsense
    return apperrors::Status::Ok();
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // A float is accepted only when it is whole and inside int64's range: 3.0 gives 3, while 1.5
    // is refused. 9.2e18 lies just under int64's maximum of about 9.22e18.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      *out = static_cast<int64_t>(d);
      return apperrors::Status::Ok();
    }
  }
  return WrongKind(key, *it, "an integer");
}

}  // namespace

apperrors::Result<models::WebSocketPacket> DecodeWebSocketPacket(std::string_view frame) {
  Json doc;
  try {
    doc = Json::parse(frame);
  } catch (const std::exception& e) {
    // The parser's exception text becomes the status message, so a failure always carries a
    // reason.
    return apperrors::Status::InvalidArgument(mapdecode::JsonReaderErrorText(e.what()));
  }
  models::WebSocketPacket packet;
  // A JSON null document decodes to an empty packet.
  if (doc.is_null()) return packet;
  if (!doc.is_object()) {
    return apperrors::Status::InvalidArgument(std::string("cannot decode ") + doc.type_name() +
                                              " as a push-channel frame");
  }
  RETURN_IF_ERROR(ReadText(doc, "event", &packet.event));
  auto data = doc.find("data");
  if (data != doc.end() && !data->is_null()) {
    if (!data->is_object()) return WrongKind("data", *data, "an object");
    RETURN_IF_ERROR(ReadText(*data, "uuid", &packet.data.uuid));
    RETURN_IF_ERROR(ReadInteger(*data, "frame", &packet.data.frame));
    RETURN_IF_ERROR(ReadText(*data, "image", &packet.data.image));
  }
  return packet;
}

}  // namespace listeners
