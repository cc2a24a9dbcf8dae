/*
 * Checks both forms of the settings records: the JSON text, and the stored database document
 * turned into canonical extended JSON so that it can be compared as a plain string.
 */
#include "models/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "models/bson_form.h"
#include "models/json_form.h"
#include "models/testing/ext_json.h"

namespace models {
namespace {

using testing::ExtJson;

TEST(SettingsRecordsTest, JsonAndDatabaseForms) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // AppSetting's JSON keys are capitalised while its stored keys are lower-case, so its two cases
  // expect different texts. LocalStorage uses lower-case keys in both forms, so its two cases
  // expect the same text.
  const Case kCases[] = {
      {"app setting", ToJson(AppSetting{"hostGuid", "h"}), R"({"Name":"hostGuid","Value":"h"})"},
      {"app setting stored", ExtJson(ToDocument(AppSetting{"hostGuid", "h"})),
       R"({"name":"hostGuid","value":"h"})"},
      {"local storage", ToJson(LocalStorage{"k", "v"}), R"({"name":"k","value":"v"})"},
      {"local storage stored", ExtJson(ToDocument(LocalStorage{"k", "v"})),
       R"({"name":"k","value":"v"})"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.got, k.want);
  }
}

}  // namespace
}  // namespace models
