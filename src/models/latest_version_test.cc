/*
 * Checks the JSON form of a LatestVersion with every field set: keys follow field order and use
 * each FieldInfo's second name.
 */
#include "models/latest_version.h"

#include <gtest/gtest.h>

#include <string>

#include "models/json_form.h"

namespace models {
namespace {

TEST(LatestVersionTest, JsonForms) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The float 18.1f must come back as 18.1, not as the float's longer exact decimal.
  LatestVersion latest{18.1f, 3175, "a.dmg", "b.exe", "c.exe", "notes"};
  const Case kCases[] = {
      {"latest version", ToJson(latest),
       R"({"version":18.1,"build":3175,"osxFilename":"a.dmg","win64Filename":"b.exe",)"
       R"("win32Filename":"c.exe","notes":"notes"})"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.got, k.want);
  }
}

}  // namespace
}  // namespace models
