/*
 * Pins the exact JSON text of single and bulk frames, and shows that a NaN or infinity anywhere in
 * an Info record, even nested in an optional vector, leaves the Info unencodable and drops both
 * single and bulk frames.
 */
#include "repos/socket/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "models/devices.h"

namespace repos::socket {
namespace {

TEST(SocketMessageTest, FramesHaveTheKeysInOrder) {
  models::Features features{127, "e-1", "Game <1>"};
  struct Case {
    const char* name;
    SocketMessage message;
    std::string want;
  };
  const Case cases[] = {
      {"no info is null, every body key present",
       {"online", Info::None(), "", false, true},
       R"({"event":"online","data":{"Info":null,"Message":"","Partial":false,"Error":true}})"},
      {"a record in its own JSON form",
       {"features", Info::Of(features), "ok", true, false},
       R"({"event":"features","data":{"Info":{"feature_mask":127,"event_guid":"e-1",)"
       R"("event_name":"Game \u003c1\u003e"},"Message":"ok","Partial":true,"Error":false}})"},
      {"encoded JSON as it is",
       {"localIp", Info::Json(R"({"hostName":"h","localIp":"192.168.88.2","localPort":8443})"), "",
        false, false},
       R"({"event":"localIp","data":{"Info":{"hostName":"h","localIp":"192.168.88.2",)"
       R"("localPort":8443},"Message":"","Partial":false,"Error":false}})"},
  };
  for (const Case& c : cases) {
    // Names the failing case in assertion output, since all cases share one loop.
    SCOPED_TRACE(c.name);
    std::optional<std::string> frame = EncodeSocketMessage(c.message);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(c.want, *frame);
  }
}

// A described record whose fields reach a plain double and an optional vector of doubles, so the
// non-finite search passes through its record, optional, vector and floating branches.
struct WithNumber {
  double value = 0;
  std::optional<std::vector<double>> values;
  LV_VISIT_FIELDS(WithNumber, s, v) {
    v(models::FieldInfo{"Value", "value", "-"}, s.value);
    v(models::FieldInfo{"Values", "values", "-"}, s.values);
  }
};

TEST(SocketMessageTest, NumbersJsonCannotCarryMakeTheMessageUnencodable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(Info::Of(WithNumber{1.5, std::vector<double>{2}}).encodable());
  EXPECT_FALSE(Info::Of(WithNumber{nan, std::nullopt}).encodable());
  // Here the infinity sits inside the present vector, found after the finite 1.
  EXPECT_FALSE(Info::Of(WithNumber{0, std::vector<double>{1, -inf}}).encodable());

  SocketMessage bad{"progress", Info::Of(WithNumber{nan, std::nullopt}), "", false, false};
  SocketMessage good{"progress", Info::None(), "", false, false};
  EXPECT_FALSE(EncodeSocketMessage(bad).has_value());
  // One bad message spoils the whole bulk frame, as it cannot be sent in part.
  EXPECT_FALSE(EncodeBulkSocketMessage({good, bad}).has_value());
}

TEST(SocketMessageTest, BulkFrameCarriesWholeMessagesUnderTheFirstEvent) {
  std::vector<SocketMessage> messages = {
      {"progress", Info::Json("1"), "a", false, false},
      {"other", Info::None(), "b", true, true},
  };
  // The outer event is the first message's, while each element keeps its own event and flags.
  EXPECT_EQ(R"({"event":"progress","data":[)"
            R"({"event":"progress","data":{"Info":1,"Message":"a","Partial":false,"Error":false}},)"
            R"({"event":"other","data":{"Info":null,"Message":"b","Partial":true,"Error":true}}]})",
            EncodeBulkSocketMessage(messages).value_or("none"));
  // An empty list gives nullopt, not an empty array.
  EXPECT_FALSE(EncodeBulkSocketMessage({}).has_value());
}

}  // namespace
}  // namespace repos::socket
