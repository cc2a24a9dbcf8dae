// The desktop key/value storage routes over real HTTP against the real
// database, directly and through a store that fails chosen calls.
#include "routes/storage_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/testing/session_fixture.h"
#include "db/typed.h"
#include "logging/log.h"
#include "logging/testing/captured_log.h"
#include "models/bson_form.h"
#include "models/settings.h"
#include "repos/db/local_storage_db.h"
#include "repos/db/testing/fail_on_nth_call.h"
#include "routes/router.h"
#include "routes/testing/served_router.h"

namespace routes {
namespace {

using testing::Answer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Send;
using testing::ServedRouter;

// The not-found text as answered: the sentence plus a line feed.
constexpr char kNotFoundLine[] = "The record you were searching for was not found.\n";

// The routes of this module, in the desktop router's order.
std::unique_ptr<Router> StorageRoutes(const RouteContext& ctx = {}) {
  // Registered in the desktop router's order, so matching behaves as in the served program.
  auto router = std::make_unique<Router>();
  router->Add({"POST"}, "/new_storage", Bind(ctx, NewStoragePost));
  router->Add({"POST"}, "/storage", Bind(ctx, StorageLookupPost));
  router->Add({"DELETE"}, "/storage/{key}", Bind(ctx, StorageDeleteByKey));
  router->Add({"DELETE"}, "/storage", Bind(ctx, StorageDelete));
  return router;
}

// The pieces are pasted in without escaping, so names and values must contain no quotes or
// backslashes.
std::string Body(const std::string& name, const std::string& value) {
  return R"({"storage":{"name":")" + name + R"(","value":")" + value + R"("}})";
}
std::string Lookup(const std::string& name) { return R"({"storage":{"name":")" + name + R"("}})"; }
std::string Entry(const std::string& name, const std::string& value) {
  // Stored and found entries are answered as the request shape plus a line feed.
  return Body(name, value) + "\n";
}

class StorageRoutesTest : public ::db::testing::SessionTest {
 protected:
  // Reads the table directly, bypassing the routes, to check what the requests left behind.
  std::vector<models::LocalStorage> Stored() {
    std::vector<models::LocalStorage> entries;
    EXPECT_TRUE(::db::Find(repos::db::kLocalStorageTable, {}, &entries).ok());
    return entries;
  }

  // A default RouteContext, so the routes use the real local storage.
  ServedRouter desktop_{StorageRoutes()};
};

// The steps run in order against one database, and each depends on what the earlier ones stored.
TEST_F(StorageRoutesTest, StoreLookUpReplaceAndDelete) {
  const struct {
    const char* method;
    const char* path;
    std::string body;
    long want_status;
    std::string want_body;
  } kSteps[] = {
      {"POST", "/new_storage", Body("signin.lastUsedUsername", "coach@example.com"), 201,
       Entry("signin.lastUsedUsername", "coach@example.com")},
      // A lookup answers 201 as well.
      {"POST", "/storage", Lookup("signin.lastUsedUsername"), 201,
       Entry("signin.lastUsedUsername", "coach@example.com")},
      {"POST", "/new_storage", Body("signin.lastUsedUsername", "other@example.com"), 201,
       Entry("signin.lastUsedUsername", "other@example.com")},
      // The lookup reads only the name.
      {"POST", "/storage", Body("signin.lastUsedUsername", "ignored"), 201,
       Entry("signin.lastUsedUsername", "other@example.com")},
      {"POST", "/storage", Lookup("vyn.version"), 404, kNotFoundLine},
      {"DELETE", "/storage/vyn.version", "", 422, kNotFoundLine},
      {"DELETE", "/storage", Lookup("vyn.version"), 422, kNotFoundLine},
      {"POST", "/new_storage", Body("version.skip", "2.4.0"), 201, Entry("version.skip", "2.4.0")},
      {"DELETE", "/storage/version.skip", "", 204, ""},
      {"POST", "/storage", Lookup("version.skip"), 404, kNotFoundLine},
      {"DELETE", "/storage", Lookup("signin.lastUsedUsername"), 204, ""},
      {"DELETE", "/storage", Lookup("signin.lastUsedUsername"), 422, kNotFoundLine},
      // No body, no "storage", no keys: the empty name and the empty value.
      {"POST", "/new_storage", "{}", 201, Entry("", "")},
      {"POST", "/new_storage", R"({"storage":{"value":"v"}})", 201, Entry("", "v")},
      {"POST", "/storage", R"({"storage":null})", 201, Entry("", "v")},
      {"POST", "/new_storage", Body("vyn.build", ""), 201, Entry("vyn.build", "")},
      {"POST", "/storage", Lookup("vyn.build"), 201, Entry("vyn.build", "")},
      // A trailing "/" is neither route: the key must not be empty.
      {"DELETE", "/storage/", "", 404, "404 page not found\n"},
      {"GET", "/storage", "", 404, "404 page not found\n"},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(std::string(step.method) + " " + step.path + " " + step.body);
    ::testing::internal::CaptureStdout();
    Answer answer = Send(desktop_.port(), step.method, step.path, step.body);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(step.want_status, answer.status);
    EXPECT_EQ(step.want_body, answer.body);
    // Only a 422 prints its text to standard output; 201, 204 and 404 print nothing.
    if (step.want_status == 422) {
      EXPECT_EQ(printed, answer.body) << "a 422 prints its text";
    } else {
      EXPECT_THAT(printed, IsEmpty());
    }
  }
  // Worked through: "{}" stores ("", ""), the next POST replaces it with ("", "v"), and
  // "signin.lastUsedUsername" and "version.skip" are deleted, leaving these two.
  EXPECT_THAT(Stored(), ::testing::UnorderedElementsAre(models::LocalStorage{"", "v"},
                                                        models::LocalStorage{"vyn.build", ""}));
}

TEST_F(StorageRoutesTest, BodiesThatAreNotTheStorageShapeAre422AndChangeNothing) {
  ASSERT_TRUE(repos::db::LocalStorageDb().SetLocalStorage("version.skip", "2.4.0").ok());
  const struct {
    const char* name;
    std::string body;
    const char* says;
  } kBodies[] = {
      {"not JSON", "name=version.skip", ""},
      {"cut short", R"({"storage":{"name":"version.skip")", ""},
      {"empty", "", ""},
      {"an array", R"([{"storage":{"name":"version.skip"}}])",
       "cannot unmarshal array into value of type StorageRootResource"},
      {"storage a text", R"({"storage":"version.skip"})",
       "cannot unmarshal string into field storage of type StorageResource"},
      {"a number as name", R"({"storage":{"name":5,"value":"x"}})", "cannot unmarshal"},
      {"an object as value", R"({"storage":{"name":"version.skip","value":{}}})",
       "cannot unmarshal"},
  };
  // Each string is split at its space into a verb and a path.
  for (const char* method : {"POST /new_storage", "POST /storage", "DELETE /storage"}) {
    const std::string m(method);
    const std::string verb = m.substr(0, m.find(' '));
    const std::string path = m.substr(m.find(' ') + 1);
    for (const auto& c : kBodies) {
      SCOPED_TRACE(m + ": " + c.name);
      ::testing::internal::CaptureStdout();
      Answer answer = Send(desktop_.port(), verb, path, c.body);
      const std::string printed = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(422, answer.status);
      ASSERT_FALSE(answer.body.empty());
      EXPECT_EQ('\n', answer.body.back());
      EXPECT_THAT(answer.body, HasSubstr(c.says));
      // Error texts name the types without namespace qualifiers.
      EXPECT_THAT(answer.body, Not(HasSubstr("::")));  // no C++ type names
      EXPECT_THAT(printed, HasSubstr(answer.body));
    }
  }
  // All 21 refused requests (3 routes × 7 bodies) leave the preloaded entry untouched.
  EXPECT_EQ(Stored(), (std::vector<models::LocalStorage>{{"version.skip", "2.4.0"}}));
}

// A body the decoder cannot read may hold anything a client keeps (a
// password): its failure line gives the body's length, never its text.
TEST_F(StorageRoutesTest, ABodyThatCannotBeDecodedIsLoggedByItsLengthOnly) {
  const std::string secret = "hunter2-Secret";
  const struct {
    const char* name;
    std::string body;
  } kBodies[] = {
      {"cut short", R"({"storage":{"name":"signin.password","value":")" + secret},
      {"cut short, long",
       R"({"storage":{"name":"signin.password","value":")" + secret + std::string(3000, 'x')},
      {"a value of the wrong kind", R"({"storage":{"name":5,"value":")" + secret + R"("}})"},
      {"an array", R"([")" + secret + R"("])"},
  };
  for (const auto& c : kBodies) {
    SCOPED_TRACE(c.name);
    logging::testing::CapturedLog log;
    logging::SetOutputForTesting(log.stream());
    ::testing::internal::CaptureStdout();
    const Answer answer = Send(desktop_.port(), "POST", "/new_storage", c.body);
    (void)::testing::internal::GetCapturedStdout();
    logging::SetOutputForTesting(nullptr);
    EXPECT_EQ(422, answer.status);
    const std::string logged = log.Text();
    // The log line has a fixed prefix plus the body's length; for "cut short, long" that length
    // includes the 3000 padding characters.
    EXPECT_THAT(logged, HasSubstr("utils.JsonToStruct Unmarshal failed "));
    EXPECT_THAT(logged, HasSubstr(" length=" + std::to_string(c.body.size())));
    // Neither the value nor the name from the body may appear in the log.
    EXPECT_THAT(logged, Not(HasSubstr(secret)));
    EXPECT_THAT(logged, Not(HasSubstr("signin.password")));
  }
  EXPECT_THAT(Stored(), IsEmpty());
}

TEST_F(StorageRoutesTest, ABodySpooledToAFileIsReadWhole) {
  net::ServerOptions spooling;
  // A 16-byte in-memory limit forces every one of these bodies to be spooled to a file.
  spooling.memory_body_limit = 16;
  ServedRouter desktop(StorageRoutes(), spooling);
  const std::string value(1024, 'x');  // far above the in-memory limit
  Answer stored = Send(desktop.port(), "POST", "/new_storage", Body("big", value));
  EXPECT_EQ(201, stored.status);
  EXPECT_EQ(Entry("big", value), stored.body);
  Answer read = Send(desktop.port(), "POST", "/storage", Lookup("big"));
  EXPECT_EQ(201, read.status);
  EXPECT_EQ(Entry("big", value), read.body);
  EXPECT_EQ(204, Send(desktop.port(), "DELETE", "/storage", Lookup("big")).status);
  EXPECT_THAT(Stored(), IsEmpty());
}

TEST_F(StorageRoutesTest, AStoreFailureIsAnsweredWithItsTextAndEndsOnlyThatRequest) {
  ASSERT_TRUE(repos::db::LocalStorageDb().SetLocalStorage("version.skip", "2.4.0").ok());
  // The failure the wrapped store returns for its chosen call.
  const apperrors::Status down = apperrors::Status::Unavailable("no reachable servers");
  const struct {
    const char* method;
    const char* path;
    std::string body;
    long want_status;
    bool printed;
    long then_status;  // the same request, once the store answers again
  } kCases[] = {
      {"POST", "/new_storage", Body("version.skip", "2.5.0"), 422, true, 201},
      {"POST", "/storage", Lookup("version.skip"), 404, false, 201},
      {"DELETE", "/storage", Lookup("version.skip"), 422, true, 204},
      {"DELETE", "/storage/version.skip", "", 422, true, 204},
  };
  const repos::db::LocalStorageDb real;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Reset in each case, because the retried request may replace or delete the entry.
    ASSERT_TRUE(real.SetLocalStorage("version.skip", "2.4.0").ok());
    // Only the first call fails with `down`; later calls reach the real store.
    repos::testing::FailOnNthCall<repos::db::LocalStorageRepository> storage(
        real, {.nth = 1, .error = down});
    // A fresh router per case, so it is bound to this case's wrapped store.
    ServedRouter desktop(StorageRoutes(RouteContext{.local_storage = storage}));

    ::testing::internal::CaptureStdout();
    Answer failed = Send(desktop.port(), c.method, c.path, c.body);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.want_status, failed.status);
    EXPECT_EQ("no reachable servers\n", failed.body);
    // The lookup's 404 prints nothing, while the 422s print their text.
    EXPECT_EQ(c.printed ? failed.body : "", printed);
    EXPECT_EQ(Stored(), (std::vector<models::LocalStorage>{{"version.skip", "2.4.0"}}))
        << "a refused call changes nothing";

    EXPECT_EQ(c.then_status, Send(desktop.port(), c.method, c.path, c.body).status);
    // Each request is exactly one store call: the refused one and the retry.
    EXPECT_EQ(2, storage.calls());
  }
}

}  // namespace
}  // namespace routes
