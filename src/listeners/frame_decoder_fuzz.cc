// Frames from desktop clients are outside input: decoding any bytes must
// neither crash nor fail without a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "listeners/frame_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto packet =
      listeners::DecodeWebSocketPacket(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!packet.ok() && packet.status().message().empty()) std::abort();
  return 0;
}
