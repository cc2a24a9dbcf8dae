// Fuzzes the map decoder: JSON text (after one byte of options) decoded into
// records of every shape, with weak conversions, unused-key failures,
// metadata, the time hook and a replacing hook switched by the option byte.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "logging/log.h"
#include "mapdecode/decoder.h"
#include "mapdecode/json_to_struct.h"
#include "mapdecode/testing/test_records.h"
#include "mapdecode/value.h"

namespace {

using namespace mapdecode;           // NOLINT
using namespace mapdecode::testing;  // NOLINT

template <class T>
void DecodeAs(const Value& raw, uint8_t options) {
  Metadata metadata;
  DecoderConfig config;
  config.weakly_typed_input = options & 1;
  config.error_unused = options & 2;
  if (options & 4) config.metadata = &metadata;
  if (options & 8) config.tag_name = "json";
  if (options & 16) config.custom_decode_hook = &MapdecodeDecodeTime;
  if (options & 32) {
    // Hands texts on as their length, and gives up on lists of one.
    config.decode_hook = [](Kind, Kind, const Value& data) -> apperrors::Result<HookResult> {
      if (auto* s = data.string_if()) return HookResult::Replace(Value(double(s->size())));
      if (auto* l = data.list_if(); l && l->size() == 1) {
        return apperrors::Status::InvalidArgument("lists of one");
      }
      return HookResult::Keep();
    };
  }
  T target{};
  config.result = Target::Of(&target);
  auto decoder = NewDecoder(&config);
  if (!decoder.ok()) __builtin_trap();
  decoder->Decode(raw).IgnoreError();
  decoder->DecodePath(raw, &target).IgnoreError();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::SetLevel(logging::Level::kFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  auto raw = ParseJson(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!raw.ok()) return 0;
  switch ((options >> 6) & 3) {
    case 0:
      DecodeAs<Everything>(*raw, options);
      break;
    case 1:
      DecodeAs<WithEmbedded>(*raw, options);
      break;
    case 2:
      DecodeAs<std::map<std::string, Everything>>(*raw, options);
      break;
    default:
      DecodeAs<std::vector<int8_t>>(*raw, options);
      DecodeAs<std::optional<std::vector<Inner>>>(*raw, options);
      DecodeAs<Value>(*raw, options);
      DecodeAs<std::map<int16_t, std::optional<float>>>(*raw, options);
      break;
  }
  return 0;
}
