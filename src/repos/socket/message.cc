/*
 * Encodes push messages into JSON frames: one writer helper emits a single message object, used
 * once for a single frame and once per element inside the bulk frame's array.
 */
#include "repos/socket/message.h"

#include "models/json_writer.h"

namespace repos::socket {
namespace {

bool WriteMessage(models::JsonWriter& w, const SocketMessage& message) {
  // Checked before anything is written; on refusal the caller abandons the whole frame, so one bad
  // message also drops a bulk frame.
  if (!message.info.encodable()) return false;
  w.BeginObject();
  w.Key("event");
  w.String(message.event);
  w.Key("data");
  w.BeginObject();
  w.Key("Info");
  if (message.info.none()) {
    w.Null();
  } else {
    // The Info text goes in as it is, with no escaping or validation.
    w.Raw(message.info.json());
  }
  w.Key("Message");
  w.String(message.message);
  w.Key("Partial");
  w.Bool(message.partial);
  w.Key("Error");
  w.Bool(message.error);
  w.EndObject();
  w.EndObject();
  return true;
}

}  // namespace

std::optional<std::string> EncodeSocketMessage(const SocketMessage& message) {
  models::JsonWriter w;
  if (!WriteMessage(w, message)) return std::nullopt;
  return w.Take();
}

std::optional<std::string> EncodeBulkSocketMessage(const std::vector<SocketMessage>& messages) {
  if (messages.empty()) return std::nullopt;
  models::JsonWriter w;
  w.BeginObject();
  w.Key("event");
  w.String(messages.front().event);
  w.Key("data");
  w.BeginArray();
  for (const SocketMessage& m : messages) {
    if (!WriteMessage(w, m)) return std::nullopt;
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace repos::socket
