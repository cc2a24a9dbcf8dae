// Records of the frames that desktop clients send on the push channel
// (decoded only, never sent).
// Records are plain values: not synchronised.
#pragma once

#include <cstdint>
#include <string>

#include "models/fields.h"

namespace models {

// Push-channel frames from desktop clients (decoded only).
struct FrameData {
  std::string uuid;
  int64_t frame = 0;
  std::string image;

  LV_VISIT_FIELDS(FrameData, s, v) {
    v(FieldInfo{"Uuid", "uuid", "uuid"}, s.uuid);
    v(FieldInfo{"Frame", "frame", "frame", "", kOmitEmpty}, s.frame);
    v(FieldInfo{"Image", "image", "image"}, s.image);
  }
  friend bool operator==(const FrameData&, const FrameData&) = default;
};

struct WebSocketPacket {
  std::string event;
  FrameData data;

  LV_VISIT_FIELDS(WebSocketPacket, s, v) {
    v(FieldInfo{"Event", "event", "event"}, s.event);
    v(FieldInfo{"Data", "data", "data"}, s.data);
  }
  friend bool operator==(const WebSocketPacket&, const WebSocketPacket&) = default;
};

}  // namespace models
