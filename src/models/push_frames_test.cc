/*
 * Checks the JSON text of the push-channel frame records against golden strings, including that a
 * packet whose frame number is zero leaves the "frame" key out while a nonzero frame number is
 * written.
 */
#include "models/push_frames.h"

#include <gtest/gtest.h>

#include <string>

#include "models/json_form.h"

namespace models {
namespace {

TEST(PushFrameRecordsTest, JsonForms) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case kCases[] = {
      {"frame without frame number", ToJson(WebSocketPacket{"e", {"u", 0, "i"}}),
       R"({"event":"e","data":{"uuid":"u","image":"i"}})"},
      {"frame", ToJson(FrameData{"u", 7, "i"}), R"({"uuid":"u","frame":7,"image":"i"})"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.got, k.want);
  }
}

}  // namespace
}  // namespace models
