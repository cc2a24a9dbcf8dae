// The handler kit: request conventions, JSON answers and the checks, on
// recorded answers; the session check against the real database, directly
// and through a sessions repository that fails chosen calls.
#include "routes/kit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/testing/session_fixture.h"
#include "models/devices.h"
#include "models/fields.h"
#include "net/testing/recording_writer.h"
#include "repos/db/testing/fail_on_nth_call.h"

namespace routes {
namespace {

using net::testing::MakeRequest;
using net::testing::RecordingWriter;
using ::testing::HasSubstr;

// Each case sets one X-Request-Options value, or none. requestingResponse must then be true only
// when "respond" is a whole ";"-separated item, exact in case and with no blanks around it. For
// example, "other;respond" and ";respond" pass, while "other; respond", "respond " and "responds"
// fail.
TEST(RequestingResponseTest, OnlyTheExactItemOfTheFirstValue) {
  const struct {
    std::optional<std::string> header;
    bool want;
  } kCases[] = {
      {std::nullopt, false},   {"", false},
      {"respond", true},       {"other;respond", true},
      {"respond;other", true}, {";respond", true},
      {"respond ", false},     {" respond", false},
      {"Respond", false},      {"other; respond", false},
      {"responds", false},     {"other", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.header.value_or("(absent)"));
    net::Request r = MakeRequest("PUT", "/plays/p-1");
    if (c.header) r.headers.Set("X-Request-Options", *c.header);
    // An empty header and an absent one both give false, so the check cannot rest on the header
    // merely being present.
    EXPECT_EQ(c.want, requestingResponse(r));
  }
  // Add keeps two separate values under one name. The false result shows that only the first
  // value, "other", is examined, so a "respond" in a later value is ignored.
  net::Request second = MakeRequest("PUT", "/plays/p-1");
  second.headers.Add("X-Request-Options", "other");
  second.headers.Add("X-Request-Options", "respond");
  EXPECT_FALSE(requestingResponse(second)) << "only the first value counts";
}

// A record with plain JSON keys "name" and "count", used to see what DecodeBody fills, keeps or
// refuses.
struct Entry {
  std::string name;
  int64_t count = 0;

  LV_VISIT_FIELDS(Entry, s, v) {
    v(models::FieldInfo{"Name", "name", "-"}, s.name);
    v(models::FieldInfo{"Count", "count", "-"}, s.count);
  }
};

// Both fields have "-" where Entry has a key and carry a dotted path instead. The MapRequestJSON
// test fills them from {"user":{...}}.
struct SignInForm {
  std::string email;
  std::string password;

  LV_VISIT_FIELDS(SignInForm, s, v) {
    v(models::FieldInfo{"Email", "-", "-", "user.email"}, s.email);
    v(models::FieldInfo{"Password", "-", "-", "user.password"}, s.password);
  }
};

// A request whose body the server spooled to a file.
class SpooledBody {
 public:
  // The process id in the file name keeps test processes that share TempDir from writing each
  // other's body. The ofstream temporary is flushed and closed before the constructor returns, so
  // the file is complete when a test reads it.
  explicit SpooledBody(const std::string& content)
      : path_(::testing::TempDir() + "kit_test_body_" + std::to_string(::getpid())) {
    std::ofstream(path_, std::ios::binary) << content;
  }
  // The result of std::remove is not checked, so a file already gone does not fail the test.
  ~SpooledBody() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Gives a POST request with an in-memory body; the file-body tests call it with "" and then set
// body_file.
net::Request WithBody(std::string body) {
  net::Request r = MakeRequest("POST", "/new_storage");
  r.body = std::move(body);
  return r;
}

// The table shows the decoder's rules. "null" and a missing key leave fields at their defaults. An
// empty body, non-JSON text, a string where a number is expected, and a top-level array all fail
// with kInvalidArgument and a non-empty message.
TEST(DecodeBodyTest, TheWholeRecordOrTheReadersError) {
  const struct {
    const char* name;
    std::string body;
    bool want_ok;
    std::string want_name;
    int64_t want_count;
  } kCases[] = {
      {"whole", R"({"name":"a","count":3})", true, "a", 3},
      {"a key missing", R"({"count":3})", true, "", 3},
      {"null", "null", true, "", 0},
      {"empty", "", false, "", 0},
      {"not JSON", "name=a", false, "", 0},
      {"a text for a number", R"({"name":"a","count":"3"})", false, "", 0},
      {"an array", R"([{"name":"a"}])", false, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeBody<Entry>(WithBody(c.body));
    // ASSERT stops the case before decoded is dereferenced when ok() differs from the expectation;
    // the streamed message is the decoder's own text.
    ASSERT_EQ(c.want_ok, decoded.ok()) << decoded.status().message();
    if (!c.want_ok) {
      EXPECT_EQ(apperrors::Code::kInvalidArgument, decoded.status().code());
      EXPECT_FALSE(decoded.status().message().empty());
      continue;
    }
    EXPECT_EQ(c.want_name, decoded->name);
    EXPECT_EQ(c.want_count, decoded->count);
  }

  // The in-memory body is empty, so the name can only come from the spooled file; this shows that
  // DecodeBody reads body_file when it is set.
  SpooledBody spooled(R"({"name":"from a file","count":1})");
  net::Request from_file = WithBody("");
  from_file.body_file = spooled.path();
  auto decoded = DecodeBody<Entry>(from_file);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  EXPECT_EQ("from a file", decoded->name);

  // A body file that cannot be opened is an Internal status naming the path, not an
  // InvalidArgument like the parse failures above.
  net::Request gone = WithBody("");
  gone.body_file = ::testing::TempDir() + "no_such_body";
  EXPECT_EQ(apperrors::Status::Internal("cannot read the request body from " + gone.body_file),
            DecodeBody<Entry>(gone).status());
}

// MapRequestJSON fills fields by dotted path and passes over a value of the wrong type. A
// malformed document is an error with the reader's own text, and an unreadable body is
// InvalidArgument "Bad request".
TEST(MapRequestJSONTest, DecodesByPathAndReportsOnlyReadAndParseFailures) {
  SignInForm form;
  ASSERT_TRUE(
      MapRequestJSON(WithBody(R"({"user":{"email":"coach@example.com","password":"pw"}})"), &form)
          .ok());
  EXPECT_EQ("coach@example.com", form.email);
  EXPECT_EQ("pw", form.password);

  SignInForm unfit;
  EXPECT_TRUE(MapRequestJSON(WithBody(R"({"user":{"email":5}})"), &unfit).ok())
      << "a field that does not fit is not reported";

  SignInForm not_json;
  apperrors::Status parse = MapRequestJSON(WithBody("{\"user\":"), &not_json);
  EXPECT_FALSE(parse.ok());
  // The parse error must not be the fixed bad-request text, so a caller can tell a parse failure
  // from a read failure by its message.
  EXPECT_NE(kBadRequestText, parse.message()) << "the reader's own text";

  net::Request gone = WithBody("");
  gone.body_file = ::testing::TempDir() + "no_such_body";
  // Here a body file that cannot be read is InvalidArgument, while DecodeBody answers the same
  // request with Internal.
  EXPECT_EQ(apperrors::Status::InvalidArgument("Bad request"), MapRequestJSON(gone, &form));
}

// Each case writes through one answer helper into a RecordingWriter. Line answers end in "\n" and
// whole answers do not. An absent optional under Wrap is null, an empty vector is [], and a
// JsonWriter built by hand passes through unchanged.
TEST(JsonAnswersTest, StatusThenTheBodyInEitherForm) {
  const models::LocalStorage entry{"signin.lastUsedUsername", "coach@example.com"};
  const std::optional<models::Devices> no_devices;
  const struct {
    const char* name;
    std::function<void(net::ResponseWriter&)> answer;
    int want_status;
    std::string want_body;
  } kCases[] = {
      {"wrapped record, streamed",
       [&](auto& w) { WriteJsonLineAnswer(w, 201, Wrap("storage", entry)); }, 201,
       R"({"storage":{"name":"signin.lastUsedUsername","value":"coach@example.com"}})"
       "\n"},
      {"wrapped flag, whole", [](auto& w) { WriteJsonAnswer(w, 200, Wrap("networkStatus", true)); },
       200, R"({"networkStatus":true})"},
      {"an absent list is null",
       [&](auto& w) { WriteJsonLineAnswer(w, 200, Wrap("devices", no_devices)); }, 200,
       "{\"devices\":null}\n"},
      {"an empty list",
       [](auto& w) { WriteJsonAnswer(w, 200, std::vector<models::LocalStorage>{}); }, 200, "[]"},
      {"built by hand",
       [](auto& w) {
         models::JsonWriter json;
         json.BeginObject();
         json.Key("hostName");
         json.String("coach-pc");
         json.EndObject();
         WriteJsonAnswer(w, 202, json);
       },
       202, R"({"hostName":"coach-pc"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    c.answer(w);
    EXPECT_EQ(c.want_status, w.status());
    EXPECT_EQ(c.want_body, w.body);
    // No helper sets Content-Type, so any content type must be set outside these helpers.
    EXPECT_EQ("", w.sent_headers().Get("Content-Type")) << "left to the chain";
  }
}

// With no TeamId header, CheckLanClient returns false. It prints authenticateClient's line and
// then the refusal text, and answers 401 with that same refusal text.
TEST(CheckLanClientTest, AMissingTeamIdIsTheDefault401) {
  RecordingWriter w;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(CheckLanClient(w, MakeRequest("GET", "/lan/devices")));
  EXPECT_EQ("No team id passed\nYou are not authorized to access this resource.\n",
            ::testing::internal::GetCapturedStdout());
  EXPECT_EQ(401, w.status());
  EXPECT_EQ("You are not authorized to access this resource.\n", w.body);
}

class CheckSessionTest : public ::db::testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // A failed database setup in the base fixture ends SetUp here, so the Upsert never runs
    // against a database that is not ready.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(::db::Upsert(repos::db::kSessionsCollection, std::nullopt,
                             ::db::Document{{"email", "coach@example.com"}, {"token", "t-1"}})
                    .ok());
  }

  // An empty argument leaves the header out entirely, which is how the "no token" and "no e-mail"
  // cases are built.
  static net::Request WithSession(const std::string& email, const std::string& token) {
    net::Request r = MakeRequest("GET", "/devices");
    if (!email.empty()) r.headers.Set("X-User-Email", email);
    if (!token.empty()) r.headers.Set("X-User-Token", token);
    return r;
  }
};

// want_reads counts the calls that reach the sessions repository. A missing header is refused
// before any read (0). With nth = 0 every call goes through, and with nth = 1 the first call
// fails; that failure is answered as invalid authentication, not as a server error.
TEST_F(CheckSessionTest, AnswersEveryRefusalWith401AndItsText) {
  const struct {
    const char* name;
    std::string email, token;
    repos::testing::FailurePlan plan;
    bool want_ok;
    std::string_view want_text;
    int want_reads;
  } kCases[] = {
      {"the session", "coach@example.com", "t-1", {.nth = 0}, true, "", 1},
      {"no token", "coach@example.com", "", {.nth = 0}, false, kMissingAuthenticationText, 0},
      {"no e-mail", "", "t-1", {.nth = 0}, false, kMissingAuthenticationText, 0},
      {"another token",
       "coach@example.com",
       "t-2",
       {.nth = 0},
       false,
       kInvalidAuthenticationText,
       1},
      {"a failed count",
       "coach@example.com",
       "t-1",
       {.nth = 1},
       false,
       kInvalidAuthenticationText,
       1},
  };
  const repos::db::SessionsDb real;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new wrapper for each case, so sessions.calls() counts only that case's reads.
    repos::testing::FailOnNthCall<repos::db::SessionsRepository> sessions(real, c.plan);
    const RouteContext ctx{.sessions = sessions};
    RecordingWriter w;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(c.want_ok, CheckSession(ctx, w, WithSession(c.email, c.token)));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.want_reads, sessions.calls());
    // On success CheckSession writes nothing and prints nothing, so the handler is still free to
    // answer.
    if (c.want_ok) {
      EXPECT_FALSE(w.committed()) << "the handler answers";
      EXPECT_EQ("", printed);
      continue;
    }
    EXPECT_EQ(401, w.status());
    EXPECT_EQ(std::string(c.want_text) + "\n", w.body);
    // Every refusal prints exactly the text it answers, line feed included.
    EXPECT_EQ(w.body, printed);
  }
}

// A second identical session document means two matches. IsAuthorized refuses that as invalid
// authentication, so a session counts only when it matches exactly once.
TEST_F(CheckSessionTest, TwoStoredCopiesOfTheSessionAreRefused) {
  ASSERT_TRUE(::db::Upsert(repos::db::kSessionsCollection, std::nullopt,
                           ::db::Document{{"email", "coach@example.com"}, {"token", "t-1"}})
                  .ok());
  EXPECT_EQ(apperrors::Status::Unauthenticated(std::string(kInvalidAuthenticationText)),
            IsAuthorized(WithSession("coach@example.com", "t-1")));
}

// Bind passes the given RouteContext to the handler on each call. The handler answers 204 only
// when the local_storage member, which was not given, is the default repository by address, and
// 500 otherwise.
TEST_F(CheckSessionTest, TheHandlerReadsThroughTheBoundContext) {
  const repos::db::SessionsDb real;
  repos::testing::FailOnNthCall<repos::db::SessionsRepository> sessions(real, {.nth = 0});
  net::Handler bound = Bind(RouteContext{.sessions = sessions},
                            [](const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
                              if (!CheckSession(ctx, w, r)) return;
                              const bool default_storage =
                                  &ctx.local_storage == &repos::db::DefaultLocalStorageDb();
                              w.WriteHeader(default_storage ? 204 : 500);
                            });
  RecordingWriter w;
  net::Request r = WithSession("coach@example.com", "t-1");
  bound(w, r);
  EXPECT_EQ(204, w.status()) << "the members not given are the real repositories";
  // One call through the wrapper shows that CheckSession inside the bound handler used the bound
  // sessions member.
  EXPECT_EQ(1, sessions.calls());
}

}  // namespace
}  // namespace routes
