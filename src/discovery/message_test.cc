/*
 * Checks the exact encoded bytes of a full and an empty message, and how parsing handles good,
 * partial, mistyped and malformed datagrams.
 */
#include "discovery/message.h"

#include <gtest/gtest.h>

#include <string>

namespace discovery {
namespace {

TEST(DiscoveryMessageTest, EncodesAllKeysInOrderWithoutBlanks) {
  EXPECT_EQ(EncodeDiscoveryMessage({"192.168.88.20", 1306, "field-pc", "guid-1", 12}),
            R"({"ip_address":"192.168.88.20","port":1306,"host_name":"field-pc",)"
            R"("host_guid":"guid-1","team_id":12})");
  EXPECT_EQ(EncodeDiscoveryMessage({}),
            R"({"ip_address":"","port":0,"host_name":"","host_guid":"","team_id":0})");
}

TEST(DiscoveryMessageTest, Parses) {
  struct Case {
    std::string bytes;
    bool ok;
    DiscoveryMessage want;
  };
  // A 1100-character name makes the encoding longer than 1024 bytes. Cutting it at 1024 leaves an
  // unterminated string, which must fail to parse.
  const std::string long_name(1100, 'x');
  const std::string too_long =
      EncodeDiscoveryMessage({"192.168.88.20", 1306, long_name, "g", 0}).substr(0, 1024);
  // The second case shows an unknown key being ignored and a null port staying at 0.
  const Case cases[] = {
      {R"({"ip_address":"192.168.88.20","port":1306,"host_name":"pc","host_guid":"g","team_id":12})",
       true,
       {"192.168.88.20", 1306, "pc", "g", 12}},
      {R"({"host_guid":"g","extra":[1,2],"port":null})", true, {"", 0, "", "g", 0}},
      {R"({"port":"1306","host_guid":"g"})", false, {}},
      {R"({"port":1306.5})", false, {}},
      {R"({"team_id":"12"})", false, {}},
      {R"({"host_name":5})", false, {}},
      {R"([1,2])", false, {}},
      {"not json", false, {}},
      {"", false, {}},
      {too_long, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 80));
    auto got = ParseUdpMessage(c.bytes);
    // Only the successful cases compare fields, because a failed result holds no message.
    ASSERT_EQ(got.ok(), c.ok) << got.status().message();
    if (c.ok) {
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

}  // namespace
}  // namespace discovery
