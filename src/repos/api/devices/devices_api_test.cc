/*
 * Checks DevicesApi with a fixed clock against the LAN and cloud fakes: the list request and its
 * date in both modes, then failure texts and the offline refusal.
 */
#include "repos/api/devices/devices_api.h"

#include <gtest/gtest.h>

#include "repos/api/testing/remote_test.h"

namespace repos::api::devices {
namespace {

using ::api::AppMode;
using ::api::testing::Answer;
using repos::api::testing::cloud;

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new repos::api::testing::CloudEnvironment);

class DevicesApiTest : public repos::api::testing::RemoteRepoTest {
 protected:
  // 19:22:11 UTC on 30 August 2017, given in another zone.
  DevicesApi Api() {
    // 1504120931 is 19:22:11 UTC; neither the -5 h offset nor the quarter second may reach the
    // query.
    return DevicesApi([] { return models::Time::FromUnix(1504120931, 250'000'000, -5 * 3600); });
  }
};

TEST_F(DevicesApiTest, AsksTheLanHostWithTheUtcDate) {
  for (AppMode mode : {AppMode::kLanClient, AppMode::kCloud}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Use(mode);
    remote().Script(Answer{200, "", {}, R"({"devices":[
        {"camera_id":3,"name":"Cam","connected_at":"0001-01-01T00:00:00Z"},
        {"camera_id":4,"name":"Desk","connected_at":"2017-08-30T19:20:00Z"}]})"});
    auto devices = Api().GetDevices();
    ASSERT_TRUE(devices.ok()) << devices.status().message();
    ASSERT_EQ(2u, devices->size());
    // A connected_at in year 1 arrives without a value, while a real time is kept.
    EXPECT_FALSE((*devices)[0].connected_at.has_value());
    EXPECT_TRUE((*devices)[1].connected_at.has_value());
    const std::string prefix = mode == AppMode::kLanClient ? "/lan/" : "/api/";
    // Escaping turns each space into '+', each ':' into %3A and the offset's '+' into %2B.
    EXPECT_EQ(prefix + "devices?clientCurrentDate=2017-08-30+19%3A22%3A11+%2B0000",
              remote().Requests().at(0).target);
  }
}

TEST_F(DevicesApiTest, FailuresComeBackAsSentences) {
  Use(AppMode::kLanClient);
  lan_->Script(Answer{401, "", {}, "You are not authorized to access this resource."});
  EXPECT_EQ("You are not authorized to access this resource.",
            Api().GetDevices().status().message());
  SetOnline(false);
  // Offline, the request layer's own refusal text comes back.
  EXPECT_EQ(::api::kOfflineText, Api().GetDevices().status().message());
}

}  // namespace
}  // namespace repos::api::devices
