/*
 * Checks that a download writes its untagged field names as JSON keys and nests the identifier as
 * an object; an empty image guid stays an empty string.
 */
#include "models/downloads.h"

#include <gtest/gtest.h>

#include <string>

#include "models/json_form.h"

namespace models {
namespace {

TEST(DownloadRecordsTest, JsonForms) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The identifier's positional order is event, play, play number, image, rendition, file path.
  Download download{"https://cdn/a.mp4", "/m/a.mp4", {"ev", "pl", 4, "", "vr", "/m/a.mp4"}};
  const Case kCases[] = {
      {"download", ToJson(download),
       R"({"Remote":"https://cdn/a.mp4","Local":"/m/a.mp4","Identifier":{"EventGuid":"ev",)"
       R"("PlayGuid":"pl","PlayNumber":4,"ImageGuid":"","VideoRenditionGuid":"vr",)"
       R"("Filepath":"/m/a.mp4"}})"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.got, k.want);
  }
}

}  // namespace
}  // namespace models
