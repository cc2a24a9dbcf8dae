// Fuzzes JSONToStruct by key and by path: JSON text (after one byte that
// picks the mode and the record) into test records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logging/log.h"
#include "mapdecode/json_to_struct.h"
#include "mapdecode/testing/test_records.h"

namespace {

template <class T>
void Fill(std::string_view text, bool use_jpath) {
  T target{};
  mapdecode::JSONToStruct(text, &target, use_jpath).IgnoreError();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::SetLevel(logging::Level::kFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace mapdecode::testing;  // NOLINT
  const bool use_jpath = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch ((data[0] >> 1) % 4) {
    case 0:
      Fill<Everything>(text, use_jpath);
      break;
    case 1:
      Fill<EventForm>(text, use_jpath);
      break;
    case 2:
      Fill<VideoForm>(text, use_jpath);
      break;
    default:
      Fill<PatchResponse>(text, use_jpath);
      break;
  }
  return 0;
}
