/*
 * Checks that the upload-status records serialise as expected: both records as JSON with their
 * snake_case keys, and the play counts in database form, where each int64 count shows as a
 * $numberLong value in extended JSON.
 */
#include "models/upload_status.h"

#include <gtest/gtest.h>

#include <string>

#include "models/bson_form.h"
#include "models/json_form.h"
#include "models/testing/ext_json.h"

namespace models {
namespace {

using testing::ExtJson;

TEST(UploadStatusRecordsTest, JsonAndDatabaseForms) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case kCases[] = {
      {"current event", ToJson(CurrentEvent{"ev", "Game"}), R"({"guid":"ev","name":"Game"})"},
      {"play counts", ToJson(Play_Counts{"ev", 5, 3, 2}),
       R"({"football_event_guid":"ev","total_plays":5,"synced_plays":3,"unsynced_plays":2})"},
      {"play counts stored", ExtJson(ToDocument(Play_Counts{"ev", 5, 3, 2})),
       R"({"football_event_guid":"ev","total_plays":{"$numberLong":"5"},)"
       R"("synced_plays":{"$numberLong":"3"},"unsynced_plays":{"$numberLong":"2"}})"},
  };
  // SCOPED_TRACE names the case, so a mismatch shows which form failed.
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.got, k.want);
  }
}

}  // namespace
}  // namespace models
