/*
 * Drives the settings_text functions through tables of inputs, comparing exact outputs, and checks
 * that kDefaultClientSettings is one compact JSON object with a fixed key order and consistent
 * defaults. Each table row runs under SCOPED_TRACE, so a failure names its input.
 */
#include "current_user/settings_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "current_user/default_client_settings.h"

namespace current_user::settings_text {
namespace {

// The host name "Field <PC>" also checks that replaced values get the same escaping as the rest of
// the text.
TEST(ReplaceLanHostTest, ReplacesOnlyPresentKeysAndReencodes) {
  const LanHostValues host{"10.0.0.2", 3000, "g-1", "Field <PC>"};
  struct Case {
    const char* input;
    const char* want;
  };
  // In the number row, 1000000 becomes 1e+06 at exponent 6 and 12345678 becomes 1.2345678e+07,
  // while 0.0001 stays and 0.00001 becomes 1e-05; -0.0 keeps its sign as -0.
  const Case cases[] = {
      // The four keys replaced, the others kept, keys sorted, compact.
      {R"({ "serverIp": "1.1.1.1", "z": 1, "serverPort": "1", "hostGuid": "a",
            "hostName": "b", "a": true })",
       R"({"a":true,"hostGuid":"g-1","hostName":"Field \u003cPC\u003e","serverIp":"10.0.0.2","serverPort":"3000","z":1})"},
      // A key the text lacks is not added; one of another type is replaced.
      {R"({"serverIp":"x","serverPort":17})", R"({"serverIp":"10.0.0.2","serverPort":"3000"})"},
      // Numbers as doubles in their shortest form.
      {R"({"n":[1000000,123456,0.0001,0.00001,1.5,-2.5,12345678,1e21,0,-0.0]})",
       R"({"n":[1e+06,123456,0.0001,1e-05,1.5,-2.5,1.2345678e+07,1e+21,0,-0]})"},
      // Texts: <, > and & as \u escapes; the usual escapes kept.
      {R"({"t":"<a&b>","q":"\"\\\n\t","u":"é"})",
       R"({"q":"\"\\\n\t","t":"\u003ca\u0026b\u003e","u":"é"})"},
      // Nested objects are sorted too; null, lists and flags kept.
      {R"({"b":{"y":1,"x":{"d":false,"c":[]}},"a":null})",
       R"({"a":null,"b":{"x":{"c":[],"d":false},"y":1}})"},
      {"{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = ReplaceLanHost(c.input, host);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.want);
  }
}

// An array, a bare word, an empty text, a JSON text value and a truncated object must all fail.
TEST(ReplaceLanHostTest, RefusesWhatIsNotAnObject) {
  for (const char* input : {"[1]", "nope", "", "\"text\"", "{\"a\":"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(ReplaceLanHost(input, {}).ok());
  }
}

TEST(SettingsTextTest, ReadsKeysTolerantly) {
  EXPECT_EQ(SelectedMode(R"({"modes":{"selected":"lanclient"}})"), "lanclient");
  EXPECT_EQ(SelectedMode(R"({"modes":{"selected":"LanServer"}})"), "LanServer");
  EXPECT_EQ(SelectedMode(R"({"modes":{"selected":1}})"), "");
  EXPECT_EQ(SelectedMode("not json"), "");
  EXPECT_EQ(Flag(R"({"advancedCapture":true})", "advancedCapture"), true);
  EXPECT_EQ(Flag(R"({"advancedCapture":"true"})", "advancedCapture"), std::nullopt);
  EXPECT_EQ(Text(R"({"serverIp":null})", "serverIp"), std::nullopt);

  struct AngleCase {
    const char* text;
    int64_t want;
  };
  // Cases cover truncation (17.9 to 17, -2.5 to -2), a numeric text that is not a number, a
  // missing key, a value beyond int64_t and a text that is not an object.
  const AngleCase angles[] = {
      {R"({"angle":{"selected":17}})", 17},
      {R"({"angle":{"selected":17.9}})", 17},
      {R"({"angle":{"selected":-2.5}})", -2},
      {R"({"angle":{"selected":"17"}})", 0},
      {R"({"angle":{}})", 0},
      {R"({"angle":{"selected":1e300}})", 0},
      {"[]", 0},
  };
  for (const AngleCase& c : angles) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SelectedAngle(c.text), c.want);
  }

  struct PortCase {
    const char* text;
    int64_t want;
  };
  // "-5" is accepted as negative and "+7" as 7, while a leading space, "+-1" and a twenty-digit
  // overflow all give 0.
  const PortCase ports[] = {{"3000", 3000}, {"", 0},   {"30a0", 0}, {"-5", -5},
                            {"+7", 7},      {" 1", 0}, {"+-1", 0},  {"99999999999999999999", 0}};
  for (const PortCase& c : ports) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePort(c.text), c.want);
  }
}

// The size pins the exact text so any change to the defaults shows here.
TEST(DefaultClientSettingsTest, IsOneCompactObjectWithTheKeysInOrder) {
  const std::string text(kDefaultClientSettings);
  EXPECT_EQ(text.size(), 1924u);
  // ordered_json keeps keys in the order read, so dump() matching the text proves both compactness
  // and the key order.
  auto j = nlohmann::ordered_json::parse(text);
  // Dumping the parsed text gives it back: compact, keys in this order.
  EXPECT_EQ(j.dump(), text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "autoRecordLengths", "colorSchemes", "modes", "qualities", "storages",
                      "hostGuid", "hostName", "findHostAutomatically", "serverIp", "serverPort",
                      "sharedCapture", "advancedCapture", "autoRecord", "angle"}));
  EXPECT_EQ(j["hostGuid"], "");
  EXPECT_EQ(j["hostName"], "");
  EXPECT_EQ(j["findHostAutomatically"], true);
  EXPECT_EQ(j["serverIp"], "");
  EXPECT_EQ(j["serverPort"], "3000");
  EXPECT_EQ(j["sharedCapture"], true);
  EXPECT_EQ(j["advancedCapture"], false);
  EXPECT_EQ(j["autoRecord"], false);
  EXPECT_EQ(j["angle"].dump(), R"({"selected":17})");
  EXPECT_EQ(j["modes"]["options"].dump(),
            R"([{"label":"Cloud","value":"cloud"},{"label":"Host","value":"lanserver"},)"
            R"({"label":"Client","value":"lanclient"}])");
  EXPECT_EQ(j["modes"]["default"], "cloud");
  EXPECT_EQ(j["modes"]["selected"], "lanserver");
  EXPECT_EQ(j["modes"]["defaultOption"].dump(), R"({"label":"Cloud","value":"cloud"})");
  // Each of the five choice settings holds options, default, selected and defaultOption in that
  // order, and defaultOption's value must equal default.
  for (const char* setting :
       {"autoRecordLengths", "colorSchemes", "modes", "qualities", "storages"}) {
    SCOPED_TRACE(setting);
    std::vector<std::string> parts;
    for (const auto& [key, value] : j[setting].items()) parts.push_back(key);
    EXPECT_EQ(parts, (std::vector<std::string>{"options", "default", "selected", "defaultOption"}));
    EXPECT_EQ(j[setting]["defaultOption"]["value"], j[setting]["default"]);
  }
}

}  // namespace
}  // namespace current_user::settings_text
