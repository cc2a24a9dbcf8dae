// The status, global-settings and version routes over real HTTP against the
// real database, the real online status and a fake latest-version file.
#include "routes/status_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/testing/fake_peer.h"
#include "config/config.h"
#include "discovery/discovery.h"
#include "repos/api/online_status.h"
#include "repos/db/local_storage_db.h"
#include "routes/answers.h"
#include "routes/routers.h"
#include "routes/session_check.h"
#include "routes/settings_handlers.h"
#include "routes/testing/served_router.h"
#include "routes/testing/signed_in_fixture.h"
#include "routes/version_handlers.h"
#include "utils/lan_address.h"
#include "utils/testing/test_dir.h"

namespace routes {
namespace {

using testing::Answer;
using testing::Get;
using ::testing::HasSubstr;
using testing::ServedRouter;

// Installed as ENV_HOSTGUID; the version routes must echo it as "installationGuid".
constexpr char kHostGuid[] = "4b1f0c2e-host";
// Set as the LAN server port; the local_ip route must report it as "localPort".
constexpr int kLanPort = 1307;
// Internal-error bodies are the fixed text plus a line feed; the underlying cause appears only on
// standard output.
const std::string kInternalErrorLine = std::string(kInternalErrorText) + "\n";

// The published latest-version file, fixed for the program: the configured
// address is read once.
::api::testing::FakePeer* latest_file = nullptr;

// A global environment because the latest-version address is read only once per program, so the
// fake peer must exist and the variables must be set before any test runs.
class LatestFileEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The peer lives for the whole program and is deleted in TearDown.
    latest_file = new ::api::testing::FakePeer();
    ::setenv(config::kLatestVersionUrlVar, (latest_file->base_url() + "/latestVersion.txt").c_str(),
             1);
    ::setenv("ENV_HOSTGUID", kHostGuid, 1);
    config::SetLanServerPort(kLanPort);
  }
  void TearDown() override { delete latest_file; }
};
// Registered during static initialization; gtest takes ownership of the environment.
const auto* const kLatestFileEnvironment =
    ::testing::AddGlobalTestEnvironment(new LatestFileEnvironment);

class StatusRoutesTest : public testing::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // The fake peer is shared by every test, so each test starts from a reset peer before it
    // queues answers or counts requests.
    latest_file->Reset();
  }

  // The answer to GET `path` and what was printed on standard output meanwhile.
  Answer GetPrinting(uint16_t port, const std::string& path, std::string* printed,
                     const std::vector<std::string>& headers = {}) {
    ::testing::internal::CaptureStdout();
    // The capture started above must be collected before another capture begins.
    Answer answer = Get(port, path, headers);
    *printed = ::testing::internal::GetCapturedStdout();
    return answer;
  }

  // The real desktop router: its registration is part of what is shown.
  ServedRouter desktop_{NewDesktopRouter()};
};

TEST_F(StatusRoutesTest, StatusRoutesNeedTheOneStoredSession) {
  const std::string email = std::string("X-User-Email: ") + kEmail;
  const struct {
    const char* name;
    std::vector<std::string> headers;
    std::string_view want;
  } kCases[] = {
      {"no headers", {}, kMissingAuthenticationText},
      {"e-mail alone", {email}, kMissingAuthenticationText},
      {"another token", {email, "X-User-Token: other"}, kInvalidAuthenticationText},
  };
  // Each path is checked with each case: no headers or the e-mail alone give the
  // missing-authentication text, and a wrong token gives the invalid one, always with 401.
  for (const char* path : {"/status/network_status", "/status/local_ip"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      std::string printed;
      Answer answer = GetPrinting(desktop_.port(), path, &printed, c.headers);
      // The refusal text is printed as well as answered.
      EXPECT_THAT(printed, HasSubstr(std::string(c.want) + "\n"));
      EXPECT_EQ(401, answer.status);
      EXPECT_EQ(std::string(c.want) + "\n", answer.body);
    }
  }
}

TEST_F(StatusRoutesTest, NetworkStatusIsTheOnlineFlag) {
  Answer offline = Get(desktop_.port(), "/status/network_status", SessionHeaders());
  EXPECT_EQ(200, offline.status);
  EXPECT_EQ(R"({"networkStatus":false})", offline.body) << "the service starts offline";

  // After SetOnline the same route must report true.
  SetOnline();
  Answer online = Get(desktop_.port(), "/status/network_status", SessionHeaders());
  EXPECT_EQ(200, online.status);
  EXPECT_EQ(R"({"networkStatus":true})", online.body);
}

TEST_F(StatusRoutesTest, LocalIpNamesTheHostTheLanAddressAndTheLanPort) {
  {
    // The scoped override replaces the address lookup only until the end of this block.
    utils::ScopedLocalIpForTesting lan(std::string("192.168.88.7"));
    Answer found = Get(desktop_.port(), "/status/local_ip", SessionHeaders());
    EXPECT_EQ(200, found.status);
    EXPECT_EQ(R"({"hostName":")" + discovery::GetHostName() +
                  R"(","localIp":"192.168.88.7","localPort":1307})",
              found.body);
  }
  {
    // A lookup that fails yields a 500 with the fixed text, and the failure's own text is printed.
    utils::ScopedLocalIpForTesting none_found([] {
      return apperrors::Result<std::string>(
          apperrors::Status::NotFound("No ip with mask 192.168.88.available"));
    });
    std::string printed;
    Answer none = GetPrinting(desktop_.port(), "/status/local_ip", &printed, SessionHeaders());
    EXPECT_EQ(500, none.status);
    EXPECT_EQ(kInternalErrorLine, none.body);
    EXPECT_THAT(printed, HasSubstr("No ip with mask 192.168.88.available\n"));
  }

  // This machine's own interfaces: an answer only with a team LAN address.
  const auto own = utils::GetLocalIp();
  Answer real = Get(desktop_.port(), "/status/local_ip", SessionHeaders());
  EXPECT_EQ(own.ok() ? 200 : 500, real.status) << real.body;
  if (own.ok()) {
    EXPECT_THAT(real.body, HasSubstr(R"("localIp":")" + *own + R"(")"));
  }
}

TEST_F(StatusRoutesTest, GlobalSettingsAreTheFileUnread) {
  utils::testing::TestDir dir;
  const std::filesystem::path before = std::filesystem::current_path();
  // The route reads a relative path, so moving the working directory into the empty test dir
  // controls what it finds; the old directory is restored at the end.
  std::filesystem::current_path(dir.path());

  std::string printed;
  Answer missing = GetPrinting(desktop_.port(), "/global_settings", &printed);
  EXPECT_EQ(500, missing.status);
  EXPECT_EQ(kInternalErrorLine, missing.body);
  // The printed failure names the file it could not read.
  EXPECT_THAT(printed, HasSubstr(kGlobalSettingsFile));

  // A folder in the file's place cannot be read either.
  std::filesystem::create_directories(dir.Path(kGlobalSettingsFile));
  EXPECT_EQ(500, Get(desktop_.port(), "/global_settings").status);
  std::filesystem::remove(dir.Path(kGlobalSettingsFile));

  // Not even JSON: the file belongs to the desktop client.
  const std::string content = std::string("{\"theme\": \"dark\",\n\x01 not json", 28);
  std::filesystem::create_directory(dir.Path("config"));
  dir.Write(kGlobalSettingsFile, content);
  Answer served = Get(desktop_.port(), "/global_settings");
  EXPECT_EQ(200, served.status);
  EXPECT_EQ(content, served.body);

  std::filesystem::current_path(before);
}

TEST_F(StatusRoutesTest, VersionOnBothRoutersWithTheStoredTexts) {
  ServedRouter lan{NewLANRouter()};
  // The head is shared by both routers: environment, version and build are fixed, the website
  // comes from configuration and the GUID from ENV_HOSTGUID.
  const std::string head =
      R"({"environment":"Production","version":"18.0","build":3175,"website":")" +
      config::EnvSpecific().WebsiteUrl + R"(","installationGuid":")" + kHostGuid + R"(",)";
  // With nothing stored, the three stored texts come out as empty strings.
  const std::string before_storage =
      head + R"("skipVersion":"","vynVersion":"","vynBuild":"","hostArch":"amd64"})";
  const std::string after_storage =
      head + R"("skipVersion":"18.1","vynVersion":"2.4.0","vynBuild":"311","hostArch":"amd64"})";

  const struct {
    const char* name;
    uint16_t port;
    const char* path;
  } kRoutes[] = {{"desktop", desktop_.port(), "/version"}, {"LAN", lan.port(), "/lan/version"}};
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.name);
    Answer answer = Get(route.port, route.path);
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ(before_storage, answer.body) << "nothing stored yet";
  }

  // The keys "version.skip", "vyn.version" and "vyn.build" feed "skipVersion", "vynVersion" and
  // "vynBuild" on both routes.
  const repos::db::LocalStorageDb storage;
  ASSERT_TRUE(storage.SetLocalStorage("version.skip", "18.1").ok());
  ASSERT_TRUE(storage.SetLocalStorage("vyn.version", "2.4.0").ok());
  ASSERT_TRUE(storage.SetLocalStorage("vyn.build", "311").ok());
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.name);
    Answer answer = Get(route.port, route.path);
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ(after_storage, answer.body);
  }
}

TEST_F(StatusRoutesTest, LatestVersionIsThePublishedRecord) {
  // The next fetch receives this record; fields it lacks come out as empty texts, in a fixed key
  // order.
  latest_file->Enqueue(::api::testing::Answer{
      200, "", {}, R"({"version": 18.5, "build": 3190, "win64Filename": "setup64.exe"})"});
  Answer published = Get(desktop_.port(), "/latest_version");
  EXPECT_EQ(200, published.status);
  EXPECT_EQ(R"({"version":18.5,"build":3190,"osxFilename":"","win64Filename":"setup64.exe",)"
            R"("win32Filename":"","notes":""})",
            published.body);
  // Exactly one fetch is made, at the path taken from the configured address.
  ASSERT_EQ(1u, latest_file->Requests().size());
  EXPECT_EQ("/latestVersion.txt", latest_file->Requests()[0].target);

  const struct {
    const char* name;
    ::api::testing::Answer answer;
  } kFailures[] = {
      {"an error page", {404, "", {}, "<html>Not Found</html>"}},
      {"not a record", {200, "", {}, "[1]"}},
  };
  // A non-200 page and JSON that is not an object both end in a 500 with the fixed text.
  for (const auto& c : kFailures) {
    SCOPED_TRACE(c.name);
    latest_file->Enqueue(c.answer);
    std::string printed;
    Answer failed = GetPrinting(desktop_.port(), "/latest_version", &printed);
    EXPECT_EQ(500, failed.status);
    EXPECT_EQ(kInternalErrorLine, failed.body);
    EXPECT_FALSE(printed.empty()) << "the fetch's error is printed";
  }
}

}  // namespace
}  // namespace routes
