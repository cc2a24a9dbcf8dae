/*
 * Checks the configuration builders and accessors. The first two tests call
 * internal::MakeEnvSpecific and MakeApi with their own lookups. They never touch the process
 * environment or the cached records. FixedValues and the port test go through the real accessors
 * and the process-wide atomics.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace config {
namespace {

TEST(ConfigTest, AddressesHaveTheirFormsByDefault) {
  // A lookup that reports every variable unset, so each address takes its compiled-in default.
  auto none = [](const char*) -> const char* { return nullptr; };
  ConfigEnvSpecific env = internal::MakeEnvSpecific(none);
  ConfigApi api = internal::MakeApi(none);
  struct Case {
    std::string value, prefix, suffix;
  };
  const Case cases[] = {
      {env.APIUrl, "https://", "/"},
      {env.WebsiteUrl, "https://", "/"},
      {env.ImageCDN, "http://", "/"},
      {env.VideoCDN, "http://", "/"},
      {env.LatestVersion, "https://", "prod/latestVersion.txt"},
      {api.Reachable, "http://", "/reachability.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // rfind from position 0 can only match at the start, so 0 means the value begins with the
    // prefix; otherwise it returns npos.
    EXPECT_EQ(0u, c.value.rfind(c.prefix, 0));
    // Fatal guard: a suffix longer than the value would make the unsigned subtraction below wrap,
    // and substr would throw.
    ASSERT_GE(c.value.size(), c.suffix.size());
    EXPECT_EQ(c.suffix, c.value.substr(c.value.size() - c.suffix.size()));
  }
}

// Global because Lookup is a plain function pointer and cannot capture; FakeLookup dereferences
// it, so it must point at a live map while the builders run.
std::map<std::string, std::string>* overrides = nullptr;

const char* FakeLookup(const char* name) {
  auto it = overrides->find(name);
  return it == overrides->end() ? nullptr : it->second.c_str();
}

TEST(ConfigTest, DeploymentOverridesEachAddressAndNothingElse) {
  std::map<std::string, std::string> vars = {
      {kApiUrlVar, "http://127.0.0.1:1/"},
      {kWebsiteUrlVar, "http://127.0.0.1:2/"},
      {kImageCdnVar, "http://127.0.0.1:3/"},
      {kVideoCdnVar, "http://127.0.0.1:4/"},
      {kLatestVersionUrlVar, "http://127.0.0.1:5/prod/latestVersion.txt"},
      {kReachableUrlVar, "http://127.0.0.1:6/reachability.html"},
  };
  overrides = &vars;
  ConfigEnvSpecific env = internal::MakeEnvSpecific(&FakeLookup);
  ConfigApi api = internal::MakeApi(&FakeLookup);
  // Reset so that nothing reaches vars through FakeLookup after this test's map is gone.
  overrides = nullptr;
  EXPECT_EQ(vars[kApiUrlVar], env.APIUrl);
  EXPECT_EQ(vars[kWebsiteUrlVar], env.WebsiteUrl);
  EXPECT_EQ(vars[kImageCdnVar], env.ImageCDN);
  EXPECT_EQ(vars[kVideoCdnVar], env.VideoCDN);
  EXPECT_EQ(vars[kLatestVersionUrlVar], env.LatestVersion);
  EXPECT_EQ(vars[kReachableUrlVar], api.Reachable);
  // The fixed fields keep their compiled values whatever the lookup returns.
  EXPECT_EQ("lorvanta", env.DBName);
  EXPECT_EQ("lib/encoder/ffmpeg", env.Encoder);
  EXPECT_EQ(1, env.TickInterval);
  EXPECT_EQ("api", api.Prefix);
}

TEST(ConfigTest, FixedValues) {
  EXPECT_EQ("18.0", Common().Version);
  EXPECT_EQ(3175, Common().Build);
  EXPECT_EQ("localhost", Database().Host);
  EXPECT_EQ(27017, Database().Port);
  EXPECT_EQ("INFO", Logging().Level);
  EXPECT_FALSE(Logging().StackTrace);
  EXPECT_FALSE(Logging().Web);
  EXPECT_EQ("media", Path().Video);
  EXPECT_EQ("vyn", Path().VYNAPK);
  EXPECT_EQ("version.skip", Update().SkipVersionKey);
  EXPECT_EQ(3, Download().RetryDelay);
  EXPECT_EQ(2, Download().MaxRetryCount);
  EXPECT_EQ(3000, Upload().MaxRetryCountClientMode);
  EXPECT_EQ(5, Video().RetryDelay);
  EXPECT_EQ("v1/teams/{team_id}/view_only_users", Api().ViewOnlyUser);
  EXPECT_EQ(127, CONFIG_FEATURES);
  EXPECT_EQ(13060, desktopServerPorts.front());
  EXPECT_EQ(1310, lanServerPorts.back());
}

TEST(ConfigTest, ChosenPortsStartAtZeroAndKeepWhatStartUpSets) {
  // Holds only while no earlier test in this binary has set the ports, since the atomics keep
  // their values for the whole process.
  EXPECT_EQ(0, GetDesktopServerPort());
  EXPECT_EQ(0, GetLanServerPort());
  SetDesktopServerPort(13070);
  SetLanServerPort(1306);
  EXPECT_EQ(13070, GetDesktopServerPort());
  EXPECT_EQ(1306, GetLanServerPort());
}

}  // namespace
}  // namespace config
