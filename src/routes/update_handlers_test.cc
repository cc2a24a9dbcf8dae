// The LAN update routes over real HTTP, their bodies streamed to files by
// the server as in the service, against the real database, mode, profile
// and update folders.
#include "routes/update_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logging/log.h"
#include "net/testing/test_client.h"
#include "repos/db/local_storage_db.h"
#include "repos/db/testing/fail_on_nth_call.h"
#include "routes/answers.h"
#include "routes/router.h"
#include "routes/testing/served_router.h"
#include "routes/testing/signed_in_fixture.h"
#include "setup/environment/environment.h"

namespace routes {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Send;
using testing::ServedRouter;

// Mode selection body that SetUp sends so the host runs as a LAN server.
constexpr char kLanServerText[] = R"({"modes":{"selected":"lanserver"}})";
// Used in both the form bodies and their Content-Type header; the "another boundary" case depends
// on a header boundary that differs from this one.
constexpr char kBoundary[] = "------------------------lv7a1b2c3d4e5f";
// The exact 201 body, including its trailing line feed.
constexpr char kSavedLine[] = "{\"success\":\"The file saved successfully.\"}\n";
// The team header accepted by the routes in these tests; "TeamId: 13" and no header are refused.
const std::string kTeamHeader = "TeamId: 12";

// The two POST routes are added with AddUpload, and in these tests their bodies show up as files
// in the spool folder before the handler runs. GET and DELETE exist only on /lan/vyn_update. Each
// handler is bound to `ctx`, so a test can pass its own storage.
std::unique_ptr<Router> UpdateRoutes(const RouteContext& ctx = {}) {
  auto router = std::make_unique<Router>();
  router->AddUpload({"POST"}, "/lan/vyn_update", Bind(ctx, OfflineVYNUpdatePost));
  router->Add({"GET"}, "/lan/vyn_update", Bind(ctx, OfflineVYNAPKGet));
  router->Add({"DELETE"}, "/lan/vyn_update", Bind(ctx, OfflineVYNDelete));
  router->AddUpload({"POST"}, "/lan/app_update", Bind(ctx, OfflineAppUpdatePost));
  return router;
}

// One plain form value: its field name and text.
struct Field {
  std::string name, value;
};

// A form as curl sends it: the values, then the file part "file" when
// `file` is set.
std::string Form(const std::vector<Field>& values, const std::optional<std::string>& file,
                 const std::string& filename = "lorvanta_headless") {
  // Each part starts with "--", the boundary and CRLF; the file part adds the given filename and
  // an octet-stream type.
  std::string body;
  for (const Field& f : values) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + f.name +
            "\"\r\n\r\n" + f.value + "\r\n";
  }
  if (file) {
    body += std::string("--") + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + *file + "\r\n";
  }
  // The closing delimiter ends in "--"; cutting it off leaves a form that is not whole.
  return body + "--" + kBoundary + "--\r\n";
}

// The team header comes first by default. Passing {} or another team header tests the client
// check, while the multipart Content-Type is always appended.
std::vector<std::string> FormHeaders(std::vector<std::string> more = {kTeamHeader}) {
  more.push_back(std::string("Content-Type: multipart/form-data; boundary=") + kBoundary);
  return more;
}

std::string ReadAll(const std::string& path) {
  // A file that is absent yields an empty string, since the failed stream gives an empty iterator
  // range.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Program(size_t size, char seed) {
  std::string bytes(size, '\0');
  // Bytes that vary with position, so a stored copy that drops, repeats or reorders data no longer
  // compares equal; `seed` makes the programs of different tests differ.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 13 % 241);
  return bytes;
}

class UpdateRoutesTest : public testing::SignedInTest {
 protected:
  // Each test gets a fresh temporary root whose update and package folders the environment
  // variables point at, a captured log, and a server that spools upload bodies under root_/spool.
  void SetUp() override {
    SignedInTest::SetUp();
    // The test body is not run after a fatal failure in SetUp, so the rest of the setup is
    // skipped.
    if (HasFatalFailure()) return;
    SelectMode(kLanServerText);
    char name[] = "/tmp/lv-update-routes-XXXXXX";
    // mkdtemp replaces the X's in `name` in place and returns it; root_ copies that text.
    root_ = ::mkdtemp(name);
    for (const char* folder : {"/update", "/vyn", "/spool"}) fs::create_directories(root_ + folder);
    ::setenv(setup::environment::kUpdatePath, (root_ + "/update").c_str(), 1);
    ::setenv(setup::environment::kVynApkPath, (root_ + "/vyn").c_str(), 1);
    logging::SetOutputForTesting(&log_);
    net::ServerOptions options;
    options.spool_dir = root_ + "/spool";
    // The server is built last, after the environment and the log output it uses are set.
    lan_.emplace(UpdateRoutes(), options);
  }
  void TearDown() override {
    // The server stops first, so no request is still writing to the log or to the folders removed
    // below.
    lan_.reset();
    logging::SetOutputForTesting(nullptr);
    ::unsetenv(setup::environment::kUpdatePath);
    ::unsetenv(setup::environment::kVynApkPath);
    fs::remove_all(root_);
    SignedInTest::TearDown();
  }

  // Stdout is captured around the request because refusals also print their answer text there; the
  // tests compare printed_ with the body.
  Answer Post(const std::string& path, const std::string& body,
              const std::vector<std::string>& headers) {
    ::testing::internal::CaptureStdout();
    Answer answer = Send(lan_->port(), "POST", path, body, headers);
    printed_ = ::testing::internal::GetCapturedStdout();
    return answer;
  }

  // Returns names only, sorted for stable comparisons. directory_iterator throws when the folder
  // is absent, so this is not called after a test removes one.
  std::vector<std::string> Entries(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ + folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string Held(const std::string& key) {
    auto entry = repos::db::DefaultLocalStorageDb().GetLocalStorage(key);
    return entry.ok() ? entry->value : "<none>";
  }

  std::string root_;
  std::string printed_;
  std::ostringstream log_;
  std::optional<ServedRouter> lan_;
};

TEST_F(UpdateRoutesTest, EveryRouteChecksTheTeamFirst) {
  // The form is otherwise acceptable, so a 401 can come only from the team check.
  const std::string form =
      Form({{"new_version", "99"}, {"new_build", "1"}, {"arch", "amd64"}}, "program");
  for (const std::vector<std::string>& team :
       {std::vector<std::string>{}, std::vector<std::string>{"TeamId: 13"}}) {
    for (const char* method : {"POST", "GET", "DELETE"}) {
      for (const char* path : {"/lan/vyn_update", "/lan/app_update"}) {
        // /lan/app_update has only a POST route.
        if (std::string(method) != "POST" && std::string(path) == "/lan/app_update") continue;
        SCOPED_TRACE(std::string(method) + " " + path);
        // Cleared per request, so the GET log check sees only that request's lines.
        log_.str("");
        Answer answer = std::string(method) == "POST" ? Post(path, form, FormHeaders(team))
                                                      : Send(lan_->port(), method, path, "", team);
        EXPECT_EQ(401, answer.status);
        EXPECT_EQ(std::string(kDefaultUnauthorizedText) + "\n", answer.body);
        if (std::string(method) == "GET") {
          EXPECT_THAT(log_.str(), HasSubstr("level=error msg=\"NOT AUTHORIZED\""));
        }
      }
    }
  }
  // No refused upload stored a file.
  EXPECT_THAT(Entries("/update"), IsEmpty());
  EXPECT_THAT(Entries("/vyn"), IsEmpty());
}

// The running program is version 18.0, build 3175.
TEST_F(UpdateRoutesTest, AProgramIsTakenOnlyWhenNewerAndForThisArchitecture) {
  // Against 18.0 build 3175: "18" with 3176 compares only 18 and wins on the build; "18.0.5" with
  // 3175 ties on the shared parts and builds and is refused; "+3176" parses as a build; "1.5", ""
  // and "x1" are not builds; a bad build is refused even with a wrong arch.
  const struct {
    std::string version, build, arch;
    long want_status;
    std::string want_body, want_log;
  } kCases[] = {
      {"18.0", "3175", "amd64", 400, "Version is not newer",
       "OfflineAppUpdatePost:Version not newer."},
      {"18.0", "3176", "amd64", 201, "", ""},
      {"18.1", "1", "amd64", 201, "", ""},
      {"19", "0", "amd64", 201, "", ""},
      {"18", "3176", "amd64", 201, "", ""},
      {"18.0", "+3176", "amd64", 201, "", ""},
      {"18.0.5", "3175", "amd64", 400, "Version is not newer",
       "OfflineAppUpdatePost:Version not newer."},
      {"17.9", "9999", "amd64", 400, "Version is not newer",
       "OfflineAppUpdatePost:Version not newer."},
      {"19", "0", "arm64", 400, "Wrong architecture", "OfflineAppUpdatePost:Wrong architecture"},
      {"19", "0", "", 400, "Wrong architecture", "OfflineAppUpdatePost:Wrong architecture"},
      {"19", "x1", "arm64", 400, "New Build was not parsed correctly",
       "OfflineAppUpdatePost:build parsed incorrectly"},
      {"19", "", "amd64", 400, "New Build was not parsed correctly",
       "OfflineAppUpdatePost:build parsed incorrectly"},
      {"19", "1.5", "amd64", 400, "New Build was not parsed correctly",
       "OfflineAppUpdatePost:build parsed incorrectly"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version + " build " + c.build + " " + c.arch);
    // The program stored by the previous round is removed, so a refusal can be checked by an empty
    // update folder.
    fs::remove(root_ + "/update/lorvanta_headless");
    log_.str("");
    const std::string program = "program " + c.version + " " + c.build;
    Answer answer =
        Post("/lan/app_update",
             Form({{"new_version", c.version}, {"new_build", c.build}, {"arch", c.arch}}, program),
             FormHeaders());
    EXPECT_EQ(c.want_status, answer.status);
    if (c.want_status == 201) {
      EXPECT_EQ(kSavedLine, answer.body);
      EXPECT_EQ(program, ReadAll(root_ + "/update/lorvanta_headless"));
    } else {
      EXPECT_EQ(c.want_body + "\n", answer.body);
      // The refusal text appears on stdout as well as in the body.
      EXPECT_EQ(c.want_body + "\n", printed_) << "printed first";
      EXPECT_THAT(log_.str(), HasSubstr("level=error msg=\"" + c.want_log + "\""));
      EXPECT_THAT(Entries("/update"), IsEmpty());
    }
  }
}

TEST_F(UpdateRoutesTest, AProgramIsStoredWholeUnderTheWatchedNameWhateverItWasSentAs) {
  // Just over 5 MiB, so the stored copy must match byte for byte across a large streamed part.
  const std::string program = Program(5 * 1024 * 1024 + 3, 'p');
  // Values in the query count as those of the body do.
  Answer answer = Post("/lan/app_update?new_version=18.1&new_build=1&arch=amd64",
                       Form({}, program, "../../bin/other name"), FormHeaders());
  EXPECT_EQ(201, answer.status) << answer.body;
  EXPECT_EQ(std::vector<std::string>{"lorvanta_headless"}, Entries("/update"));
  EXPECT_TRUE(ReadAll(root_ + "/update/lorvanta_headless") == program);
  // After the answer, the spool folder is empty again.
  EXPECT_THAT(Entries("/spool"), IsEmpty()) << "the spooled body and form file are gone";
}

TEST_F(UpdateRoutesTest, AnUploadWithoutAWholeFilePartStoresNothing) {
  // The query supplies a version, build and arch that pass every earlier check on both routes, so
  // each case fails only at the file part.
  const std::string query = "?new_version=18.1&new_build=1&arch=amd64";
  const std::string whole = Form({}, "program");
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
  } kCases[] = {
      {"no file part", Form({{"note", "x"}}, std::nullopt), FormHeaders()},
      {"another field name",
       "--" + std::string(kBoundary) +
           "\r\nContent-Disposition: form-data; name=\"binary\"; "
           "filename=\"x\"\r\n\r\nprogram\r\n--" +
           kBoundary + "--\r\n",
       FormHeaders()},
      {"not a form", "program", {kTeamHeader, "Content-Type: application/octet-stream"}},
      {"no content type", "program", {kTeamHeader}},
      {"cut before its closing boundary", whole.substr(0, whole.size() - 10), FormHeaders()},
      {"another boundary", whole, {kTeamHeader, "Content-Type: multipart/form-data; boundary=zz"}},
  };
  for (const std::string path : {"/lan/app_update", "/lan/vyn_update"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(path + ": " + c.name);
      log_.str("");
      Answer answer = Post(path + query, c.body, c.headers);
      EXPECT_EQ(400, answer.status);
      EXPECT_EQ(std::string(kExpectingFileText) + "\n", answer.body);
      EXPECT_THAT(log_.str(),
                  HasSubstr(std::string(path == "/lan/app_update" ? "OfflineAppUpdatePost:"
                                                                  : "OfflineVYNUpdatePost error:") +
                            std::string(kExpectingFileText)));
      EXPECT_THAT(Entries("/update"), IsEmpty());
      EXPECT_THAT(Entries("/vyn"), IsEmpty());
    }
  }
  // No refused package upload wrote the held version.
  EXPECT_EQ("<none>", Held("vyn.version"));
}

TEST_F(UpdateRoutesTest, AFileThatCannotBeStoredIsAnswered422) {
  // With the target folders gone, both save functions fail and both routes answer 422.
  fs::remove_all(root_ + "/update");
  fs::remove_all(root_ + "/vyn");
  for (const char* path : {"/lan/app_update", "/lan/vyn_update"}) {
    SCOPED_TRACE(path);
    Answer answer =
        Post(path, Form({{"new_version", "99"}, {"new_build", "1"}, {"arch", "amd64"}}, "bytes"),
             FormHeaders());
    EXPECT_EQ(422, answer.status);
    EXPECT_EQ("The update file could not be saved on the host.\n", answer.body);
  }
  EXPECT_THAT(log_.str(), HasSubstr("msg=\"Could not create file open "));
  EXPECT_THAT(
      log_.str(),
      HasSubstr("msg=\"OfflineAppUpdatePost:The update file could not be saved on the host."));
  EXPECT_THAT(log_.str(), HasSubstr("msg=\"OfflineVYNUpdatePost error:The update file could not be "
                                    "saved on the host."));
  EXPECT_EQ("<none>", Held("vyn.version")) << "a package not stored is not held";
}

// With no package held, the first one is compared with version 1.0, build 1.
TEST_F(UpdateRoutesTest, APackageIsTakenOnlyWhenNewerThanTheHeldOne) {
  // With nothing held, the comparison is against 1.0 build 1. Empty entries act as nothing held.
  // Held "7.9" reads as 7. Held "seven" counts 0, so build 1 wins and build 0 ties. Held "+7"
  // reads as 7 and ties with 7.
  const struct {
    const char* name;
    std::optional<std::string> held_version, held_build;  // none: no entry
    std::string version, build;
    bool want_taken;
  } kCases[] = {
      {"nothing held, build 1", std::nullopt, std::nullopt, "1.0", "1", false},
      {"nothing held, build 2", std::nullopt, std::nullopt, "1.0", "2", true},
      {"nothing held, version 1.1", std::nullopt, std::nullopt, "1.1", "0", true},
      {"empty entries", "", "", "1.0", "1", false},
      {"held 2.4 build 7", "2.4", "7", "2.4", "7", false},
      {"held 2.4 build 7, build 8", "2.4", "7", "2.4", "8", true},
      {"held build 7.9 cut to 7", "2.4", "7.9", "2.4", "8", true},
      {"held build 7.9 cut to 7, build 7", "2.4", "7.9", "2.4", "7", false},
      {"held build not a number counts 0", "2.4", "seven", "2.4", "1", true},
      {"held build not a number, build 0", "2.4", "seven", "2.4", "0", false},
      {"held build with a sign", "2.4", "+7", "2.4", "7", false},
  };
  repos::db::LocalStorageDb storage;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, value] :
         {std::pair{"vyn.version", c.held_version}, std::pair{"vyn.build", c.held_build}}) {
      // Each case starts from exactly its own entries: both are removed, then set only when given.
      storage.DeleteLocalStorage(key).IgnoreError();
      if (value) ASSERT_TRUE(storage.SetLocalStorage(key, *value).ok());
    }
    // The package from the previous case is removed, so a refusal shows as an empty folder.
    fs::remove(root_ + "/vyn/lorvanta_vyn.apk");
    log_.str("");
    const std::string package = std::string("package ") + c.name;
    Answer answer = Post("/lan/vyn_update",
                         Form({{"new_version", c.version}, {"new_build", c.build}}, package,
                              "camera-app-release.apk"),
                         FormHeaders());
    const std::string log = log_.str();
    // An absent or empty held version is logged as empty text.
    EXPECT_THAT(log, HasSubstr("msg=\"newVersionNumber:" + c.version +
                               " localVYNVersion:" + c.held_version.value_or("")));
    // The held build is logged as the parsed number, whose printed form is not matched here.
    EXPECT_THAT(log, HasSubstr("msg=\"newBuildNumber:" + c.build + " localVYNBuild:"));
    if (c.want_taken) {
      EXPECT_EQ(201, answer.status) << answer.body;
      EXPECT_EQ(kSavedLine, answer.body);
      EXPECT_EQ(package, ReadAll(root_ + "/vyn/lorvanta_vyn.apk"));
      // After a taken upload, the held entries are the sent texts.
      EXPECT_EQ(c.version, Held("vyn.version"));
      EXPECT_EQ(c.build, Held("vyn.build"));
    } else {
      EXPECT_EQ(400, answer.status);
      EXPECT_EQ("Version is not newer\n", answer.body);
      EXPECT_THAT(log, HasSubstr("msg=\"OfflineVYNUpdatePost error:Version is not newer\""));
      EXPECT_THAT(Entries("/vyn"), IsEmpty());
      // A refusal leaves the held version as it was.
      EXPECT_EQ(c.held_version.value_or("<none>"), Held("vyn.version"));
    }
  }
}

TEST_F(UpdateRoutesTest, HeldVersionReadsThatFailAreLoggedAndCountAsNoneHeld) {
  repos::db::LocalStorageDb storage;
  ASSERT_TRUE(storage.SetLocalStorage("vyn.version", "5.0").ok());
  ASSERT_TRUE(storage.SetLocalStorage("vyn.build", "9").ok());
  // Both reads fail; the writes after the store succeed.
  repos::testing::FailOnNthCall<repos::db::LocalStorageRepository> failing(
      storage, {.nth = 1, .times = 2, .error = apperrors::Status::Unavailable("store down")});
  // The handler reads and writes through `failing`, while Held reads the database directly, so the
  // checks at the end see the writes that passed through.
  RouteContext ctx{.local_storage = failing};
  // A separate server bound to this context, without the fixture's spool folder option.
  ServedRouter lan(UpdateRoutes(ctx));
  ::testing::internal::CaptureStdout();
  Answer answer =
      Send(lan.port(), "POST", "/lan/vyn_update",
           Form({{"new_version", "1.0"}, {"new_build", "2"}}, "package"), FormHeaders());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(201, answer.status) << answer.body;
  const std::string log = log_.str();
  EXPECT_THAT(log, HasSubstr("msg=\"localVYNVersionStorage error:store down\""));
  EXPECT_THAT(log, HasSubstr("msg=\"localVYNVersionStorageString errorstore down\""));
  EXPECT_THAT(log, HasSubstr("msg=\"localVYNBuildStorage error:store down\""));
  // The empty build text left by the failed read is also logged as a parse failure.
  EXPECT_THAT(log, HasSubstr("msg=\"localVYNBuildStorage error:parsing \\\"\\\": not a number\""));
  // With both reads failed, 1.0 build 2 beat the default 1.0 build 1 and was stored.
  EXPECT_EQ("1.0", Held("vyn.version"));
  EXPECT_EQ("2", Held("vyn.build"));
}

TEST_F(UpdateRoutesTest, TheStoredPackageIsHandedOutAndDeleteForgetsOnlyItsVersion) {
  const auto get = [this](const std::string& extra_headers) {
    return net::testing::Fetch(
        lan_->port(),
        net::testing::GetRequest("/lan/vyn_update", kTeamHeader + "\r\n" + extra_headers));
  };
  ::testing::internal::CaptureStdout();
  // Before any upload there is no package file, so the GET answers 500 and prints a reason that
  // names the package file.
  std::optional<net::testing::TestResponse> missing = get("");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("lorvanta_vyn.apk"))
      << "the reason is printed";
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(500, missing->status);
  EXPECT_EQ(std::string(kInternalErrorText) + "\n", missing->body);

  const std::string package = Program(300000, 'k');
  ASSERT_EQ(201, Post("/lan/vyn_update",
                      Form({{"new_version", "2.0"}, {"new_build", "10"}}, package, "x.apk"),
                      FormHeaders())
                     .status);
  const std::string path = root_ + "/vyn/lorvanta_vyn.apk";
  std::optional<net::testing::TestResponse> file = get("");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(200, file->status);
  EXPECT_TRUE(file->body == package);
  EXPECT_EQ("attachment; filename=lorvanta_vyn.apk", file->headers.Get("Content-Disposition"));
  // The served path is also reported in a File-Path header.
  EXPECT_EQ(path, file->headers.Get("File-Path"));
  EXPECT_EQ(std::to_string(package.size()), file->headers.Get("Content-Length"));
  EXPECT_EQ("bytes", file->headers.Get("Accept-Ranges"));

  // A byte range gives 206 with just those 10 bytes.
  std::optional<net::testing::TestResponse> part = get("Range: bytes=10-19\r\n");
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(206, part->status);
  EXPECT_EQ(package.substr(10, 10), part->body);
  EXPECT_EQ("10", part->headers.Get("Content-Length"));

  // With a JSON Accept header, the answer names the file's path instead of sending its bytes.
  std::optional<net::testing::TestResponse> json = get("Accept: application/json\r\n");
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(200, json->status);
  EXPECT_EQ("{\"file_path\":\"" + path + "\"}\n", json->body);

  Answer deleted = Send(lan_->port(), "DELETE", "/lan/vyn_update", "", {kTeamHeader});
  EXPECT_EQ(204, deleted.status);
  EXPECT_EQ("", deleted.body);
  EXPECT_EQ("<none>", Held("vyn.version"));
  EXPECT_EQ("<none>", Held("vyn.build"));
  EXPECT_TRUE(fs::exists(path)) << "the package stays";
  // A second delete with nothing held still answers 204.
  EXPECT_EQ(204, Send(lan_->port(), "DELETE", "/lan/vyn_update", "", {kTeamHeader}).status)
      << "nothing held";
  // Compared with 1.0 and build 1 again.
  EXPECT_EQ(201, Post("/lan/vyn_update", Form({{"new_version", "1.0"}, {"new_build", "2"}}, "old"),
                      FormHeaders())
                     .status);
}

// A client whose connection breaks midway never reaches the handler: its
// spooled body is removed and no update file appears.
TEST_F(UpdateRoutesTest, AnUploadCutMidwayLeavesNoFile) {
  // 2 MiB of file data, so half of the body is still unsent while the server waits.
  const std::string body = Form({{"new_version", "18.1"}, {"new_build", "1"}, {"arch", "amd64"}},
                                Program(2 * 1024 * 1024, 'c'));
  for (const char* path : {"/lan/app_update", "/lan/vyn_update"}) {
    SCOPED_TRACE(path);
    std::unique_ptr<net::testing::TestConn> conn = net::testing::TestConn::Connect(lan_->port());
    ASSERT_NE(nullptr, conn);
    const std::string head = std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                             kTeamHeader +
                             "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // Only half of the declared Content-Length is sent, so the server keeps waiting for the rest.
    ASSERT_TRUE(conn->Send(head + body.substr(0, body.size() / 2)));
    // The server has spooled part of the body when a file shows in its folder.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for up to 10 seconds for the spool file to appear.
    while (Entries("/spool").empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(Entries("/spool").empty());
    // Closing the connection breaks the upload midway.
    conn.reset();
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The spool file must disappear within 10 seconds.
    while (!Entries("/spool").empty() && std::chrono::steady_clock::now() < gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_THAT(Entries("/spool"), IsEmpty());
  }
  EXPECT_THAT(Entries("/update"), IsEmpty());
  EXPECT_THAT(Entries("/vyn"), IsEmpty());
  // Nothing was held after either cut upload.
  EXPECT_EQ("<none>", Held("vyn.version"));
}

TEST(CompareVersionsAndBuildsTest, ComparesTheSharedPartsThenTheBuilds) {
  // The cases cover equal pairs, ties decided by builds, numeric parts ("18.10" over "18.9"), a
  // non-number part counted 0, empty versions decided by builds, extra parts that are not
  // compared, and a negative part.
  const struct {
    const char* v1;
    const char* v2;
    int64_t b1, b2;
    int want;
  } kCases[] = {
      {"18.0", "18.0", 3175, 3175, 0},
      {"18.0", "18.0", 3176, 3175, 1},
      {"18.0", "18.0", 3174, 3175, -1},
      {"18.1", "18.0", 1, 3175, 1},
      {"19", "18.0", 0, 3175, 1},
      {"18", "18.0", 3176, 3175, 1},
      {"18.0.5", "18.0", 3175, 3175, 0},
      {"17.9", "18.0", 9999, 3175, -1},
      {"18.10", "18.9", 0, 0, 1},
      {"x.1", "0.0", 0, 5, 1},
      {"", "", 2, 1, 1},
      {"1.0", "1.0.0.0", 1, 1, 0},
      {"-1", "0", 9, 0, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.v1) + "/" + std::to_string(c.b1) + " vs " + c.v2 + "/" +
                 std::to_string(c.b2));
    EXPECT_EQ(c.want, compareVersionsAndBuilds(c.v1, c.v2, c.b1, c.b2));
    // Swapping both sides must negate the result, so each case is also checked in reverse order.
    EXPECT_EQ(-c.want, compareVersionsAndBuilds(c.v2, c.v1, c.b2, c.b1));
  }
}

}  // namespace
}  // namespace routes
