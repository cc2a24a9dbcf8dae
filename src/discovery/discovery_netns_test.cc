// Announcer and listener on a simulated coaching network: two network
// namespaces joined by a veth pair, 192.168.88.0/24 inside them only, the
// real discovery port and broadcast address.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "concurrency/channel.h"
#include "current_user/profile.h"
#include "current_user/test_profile.h"
#include "db/test_support.h"
#include "discovery/discovery.h"
#include "main/testing/service_instance.h"

namespace discovery {
namespace {

using std::chrono::milliseconds;

int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

class DiscoveryNetnsTest : public db::testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    current_user::testing::ProfileDocs docs;
    docs.team_id = 12;
    current_user::testing::StoreProfile(docs);
    current_user::ResetProfile();
    // Loaded here, so that the announcer's task (in a namespace without
    // this database) reads nothing.
    ASSERT_EQ(current_user::GetProfile()->team_id, 12);
    ::setenv("ENV_HOSTGUID", "announcer-guid", 1);
  }
  void TearDown() override {
    current_user::ResetProfile();
    SessionTest::TearDown();
  }
};

TEST_F(DiscoveryNetnsTest, BroadcastReachesTheOtherMachine) {
  main_testing::NetNamespace announcer_ns;
  main_testing::NetNamespace listener_ns;
  if (!announcer_ns.ok() || !listener_ns.ok()) {
    GTEST_SKIP() << "network namespaces cannot be made here (no privileges): the discovery "
                    "broadcast between machines is NOT tested";
  }
  const std::string a = "lvd" + std::to_string(getpid() % 100000) + "a";
  const std::string b = "lvd" + std::to_string(getpid() % 100000) + "b";
  ASSERT_EQ(Shell("ip -n " + announcer_ns.name() + " link add " + a + " type veth peer name " + b +
                  " netns " + listener_ns.name()),
            0);
  ASSERT_EQ(Shell("ip -n " + announcer_ns.name() +
                  " addr add 192.168.88.5/24 brd 192.168.88.255 dev " + a),
            0);
  ASSERT_EQ(Shell("ip -n " + listener_ns.name() +
                  " addr add 192.168.88.6/24 brd 192.168.88.255 dev " + b),
            0);
  ASSERT_EQ(Shell("ip -n " + announcer_ns.name() + " link set " + a + " up"), 0);
  ASSERT_EQ(Shell("ip -n " + listener_ns.name() + " link set " + b + " up"), 0);

  concurrency::Channel<DiscoveryMessage> heard(64);
  std::unique_ptr<DiscoveryClient> listener;
  std::unique_ptr<DiscoveryServer> announcer;
  // Threads started from inside a namespace stay in it.
  listener_ns.Run([&] {
    DiscoveryOptions options;
    options.listen_period = milliseconds(50);
    listener = InitializeClient([&](const DiscoveryMessage& m) { heard.TrySend(m); }, options);
    listener->Start();
  });
  announcer_ns.Run([&] {
    DiscoveryOptions options;
    options.announce_period = milliseconds(100);
    announcer = InitializeServer(
        1306, [] { return true; }, options);
  });
  ASSERT_NE(listener, nullptr);
  ASSERT_NE(announcer, nullptr);

  auto message = heard.ReceiveFor(milliseconds(10000));
  ASSERT_TRUE(message.has_value()) << TakeLog();
  EXPECT_EQ(message->ip_address, "192.168.88.5");
  EXPECT_EQ(message->port, 1306);
  EXPECT_EQ(message->host_guid, "announcer-guid");
  EXPECT_EQ(message->team_id, 12);
  EXPECT_EQ(message->host_name, GetHostName());

  announcer->Teardown();
  listener->Teardown();
}

}  // namespace
}  // namespace discovery
