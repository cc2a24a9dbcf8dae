// Fuzzes the free path operations on parsed bodies: DecodePath into form
// records and DecodeSlicePath into lists of them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mapdecode/path.h"
#include "mapdecode/testing/test_records.h"
#include "mapdecode/value.h"

// Each input is parsed as JSON, and text the parser refuses is skipped. Each accepted body is
// walked by path into three records, and a list body is also fed to DecodeSlicePath.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mapdecode::testing;  // NOLINT
  auto body = mapdecode::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body.ok()) return 0;
  VideoForm video;
  mapdecode::DecodePath(*body, &video).IgnoreError();
  EventForm event;
  mapdecode::DecodePath(*body, &event).IgnoreError();
  Everything everything;
  mapdecode::DecodePath(*body, &everything).IgnoreError();
  if (const auto* list = body->list_if()) {
    std::vector<RenditionForm> renditions;
    mapdecode::DecodeSlicePath(*list, &renditions).IgnoreError();
    // A list inside an optional, with optional elements, is a second target shape for
    // DecodeSlicePath.
    std::optional<std::vector<std::optional<UserForm>>> users;
    mapdecode::DecodeSlicePath(*list, &users).IgnoreError();
  }
  return 0;
}
