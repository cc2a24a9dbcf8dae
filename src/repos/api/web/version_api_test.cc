/*
 * Tests VersionApi against a local fake peer that serves queued answers. The cases are a full
 * record, records in which one mistyped field decodes to zero while the other fields survive,
 * answers that must fail, and an address whose peer no longer exists.
 */
#include "repos/api/web/version_api.h"

#include <gtest/gtest.h>

#include <string>

#include "api/testing/fake_peer.h"

namespace repos::api::web {
namespace {

using ::api::testing::Answer;
using ::api::testing::FakePeer;

TEST(VersionApiTest, ReadsThePublishedRecord) {
  FakePeer file;
  file.Enqueue(Answer{200, "", {}, R"({"version": 18.0, "build": 3175})"});
  auto v = VersionApi(file.base_url() + "/latest.json").GetLatestVersion();
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(18.0f, v->version);
  EXPECT_EQ(3175, v->build);
  EXPECT_EQ("", v->osx_filename);
  EXPECT_EQ("", v->notes);
  EXPECT_EQ("/latest.json", file.Requests().at(0).target);
}

TEST(VersionApiTest, AFieldThatDoesNotDecodeKeepsItsZeroValue) {
  struct Case {
    const char* body;
    models::LatestVersion want;
  };
  // Each case mistypes one field, and want is brace-initialised in LatestVersion's member order.
  const Case cases[] = {
      {R"({"version": "18.0", "build": 3175, "notes": "n"})", {0, 3175, "", "", "", "n"}},
      {R"({"version": 18.5, "build": "3175", "osxFilename": "o.dmg"})",
       {18.5, 0, "o.dmg", "", "", ""}},
      {R"({"version": 18.5, "build": 3175, "win64Filename": ["w"], "notes": "n"})",
       {18.5, 3175, "", "", "", "n"}},
      {R"({"version": 18.5, "build": 3175, "notes": {"en": "n"}, "win32Filename": "w32"})",
       {18.5, 3175, "", "", "w32", ""}},
  };
  // One peer serves every case, and each case enqueues its answer just before its fetch, so
  // answers pair with fetches in order.
  FakePeer file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    file.Enqueue(Answer{200, "", {}, c.body});
    auto v = VersionApi(file.base_url() + "/latest.json").GetLatestVersion();
    ASSERT_TRUE(v.ok()) << v.status().message();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(VersionApiTest, AnythingButARecordIsAFailure) {
  struct Case {
    const char* name;
    Answer answer;
  };
  // The 500 case carries valid JSON, which shows that a status other than 200 fails even when the
  // body would decode.
  const Case cases[] = {
      {"an error page", Answer{404, "", {}, "<html>Not Found</html>"}},
      {"an error status with JSON", Answer{500, "", {}, R"({"version": 19})"}},
      {"not an object", Answer{200, "", {}, "[1]"}},
      {"null", Answer{200, "", {}, "null"}},
      {"no JSON", Answer{200, "", {}, "<html>"}},
  };
  FakePeer file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file.Enqueue(c.answer);
    EXPECT_FALSE(VersionApi(file.base_url() + "/latest.json").GetLatestVersion().ok());
  }
}

// The peer is destroyed when the inner scope ends, so the failure comes from the fetch and not
// from an answer.
TEST(VersionApiTest, AnUnreachableAddressIsTheFetchsError) {
  std::string address;
  {
    FakePeer gone;
    address = gone.base_url() + "/latest.json";
  }
  EXPECT_FALSE(VersionApi(address).GetLatestVersion().ok());
}

}  // namespace
}  // namespace repos::api::web
