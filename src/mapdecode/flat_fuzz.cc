// Fuzzes the strict reader JSONToFlatStruct: JSON text into test records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logging/log.h"
#include "mapdecode/json_to_struct.h"
#include "mapdecode/testing/test_records.h"

// Only fatal messages are logged, so rejected inputs do not fill the fuzzer's output with log
// lines.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::SetLevel(logging::Level::kFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mapdecode::testing;  // NOLINT
  // The view reads the fuzzer's bytes in place and is valid only for this call.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  PatchResponse patch;
  // The same text is read into three record types; failures are expected and dropped, since only
  // crashes and sanitizer reports count here.
  mapdecode::JSONToFlatStruct(text, &patch).IgnoreError();
  Everything everything;
  mapdecode::JSONToFlatStruct(text, &everything).IgnoreError();
  WithEmbedded embedded;
  mapdecode::JSONToFlatStruct(text, &embedded).IgnoreError();
  return 0;
}
