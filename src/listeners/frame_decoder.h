// Reading the frames desktop clients send on the push channel.
// Pure functions; safe for concurrent use.
#pragma once

#include <string_view>

#include "apperrors/status.h"
#include "models/push_frames.h"

namespace listeners {

// Decodes a frame into a WebSocketPacket by its JSON keys. A JSON null
// fills nothing; a missing key leaves its field empty. Fails, with the
// reason as the message, when the text is not JSON, is neither an object
// nor null, or holds a value of the wrong kind under a known key.
apperrors::Result<models::WebSocketPacket> DecodeWebSocketPacket(std::string_view frame);

}  // namespace listeners
