// Announcer and listener on a simulated coaching network: two network
// namespaces joined by a veth pair, 192.168.88.0/24 inside them only, the
// real discovery port and broadcast address.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/channel.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/testing/session_fixture.h"
#include "discovery/discovery.h"
#include "discovery/host_manager.h"
#include "main/testing/service_instance.h"
#include "repos/api/online_status.h"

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

// One announcing machine: the helper program in `ns` with its own host GUID.
class Announcer {
 public:
  Announcer(const main_testing::NetNamespace& ns, const std::string& guid) {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string env = "ENV_HOSTGUID=" + guid;
      execlp("ip", "ip", "netns", "exec", ns.name().c_str(), "env", env.c_str(), LV_ANNOUNCE_HELPER,
             "1306", "100", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Announcer() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Polls `done` every 50 ms for at most 10 s.
template <typename F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return done();
}

// Three machines on one switch: two announcing LAN hosts and this process,
// a "lanclient" with find-host-automatically on, whose host table runs
// with its time limits shortened (1.6 s for 16 s, 0.5 s for 5 s).
TEST_F(DiscoveryNetnsTest, LanClientFollowsExpiresAndSwitchesHosts) {
  main_testing::NetNamespace bridge_ns, host1_ns, host2_ns, client_ns;
  if (!bridge_ns.ok() || !host1_ns.ok() || !host2_ns.ok() || !client_ns.ok()) {
    GTEST_SKIP() << "network namespaces cannot be made here (no privileges): the host table on "
                    "a simulated LAN is NOT tested";
  }
  const std::string tag = "lvd" + std::to_string(getpid() % 100000);
  const std::string sw = bridge_ns.name();
  ASSERT_EQ(Shell("ip -n " + sw + " link add " + tag + "br type bridge"), 0);
  ASSERT_EQ(Shell("ip -n " + sw + " link set " + tag + "br up"), 0);
  struct Port {
    const main_testing::NetNamespace* ns;
    std::string address;
    std::string name;
  };
  const Port ports[] = {{&host1_ns, "192.168.88.11", tag + "h1"},
                        {&host2_ns, "192.168.88.12", tag + "h2"},
                        {&client_ns, "192.168.88.20", tag + "c"}};
  for (const Port& p : ports) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(Shell("ip -n " + sw + " link add " + p.name + "s type veth peer name " + p.name +
                    " netns " + p.ns->name()),
              0);
    ASSERT_EQ(Shell("ip -n " + sw + " link set " + p.name + "s master " + tag + "br up"), 0);
    ASSERT_EQ(Shell("ip -n " + p.ns->name() + " addr add " + p.address +
                    "/24 brd 192.168.88.255 dev " + p.name),
              0);
    ASSERT_EQ(Shell("ip -n " + p.ns->name() + " link set " + p.name + " up"), 0);
  }

  ASSERT_TRUE(current_user::ClientSettingsService()
                  .SaveUserSettings(R"({"modes":{"selected":"lanclient"},"serverIp":"",)"
                                    R"("serverPort":"0","hostGuid":"","hostName":"",)"
                                    R"("findHostAutomatically":true})")
                  .ok());
  repos::api::SetOnlinePushSender([](bool) {});
  repos::api::InitOnlineStatusManager();
  repos::api::testing::ResetOnlineStatus();  // offline: nothing answers

  HostManagerOptions table_options;
  table_options.start_listener = false;
  table_options.valid_for = milliseconds(1600);
  table_options.switch_after = milliseconds(500);
  auto table = NewHostManager(table_options);
  // The listener's sockets live in the client's namespace; the table's
  // database work stays on a task of this one.
  concurrency::Channel<DiscoveryMessage> heard(64);
  std::unique_ptr<DiscoveryClient> listener;
  client_ns.Run([&] {
    DiscoveryOptions options;
    options.listen_period = milliseconds(50);
    listener = InitializeClient([&](const DiscoveryMessage& m) { heard.TrySend(m); }, options);
    listener->Start();
  });
  std::thread pump([&] {
    while (auto m = heard.Receive()) table->DidReceiveDiscoveryMessage(*m);
  });
  auto stored = [] { return current_user::ClientSettingsService().GetLanClientSettings(); };
  auto listed = [&](const std::string& guid) {
    for (const HostRecord& r : table->GetAllHosts()) {
      if (r.host_guid == guid) return true;
    }
    return false;
  };

  Announcer host1(host1_ns, "host-1");
  EXPECT_TRUE(Eventually([&] { return stored().host_guid == "host-1"; })) << "automatic choice";
  EXPECT_EQ(stored().server_ip, "192.168.88.11");
  EXPECT_EQ(stored().server_port, 1306);
  EXPECT_TRUE(listed("host-1"));

  // Host 1 moves to another address: the stored host follows.
  // (Removed first: removing a primary address takes a second one of the
  // same subnet with it.)
  ASSERT_EQ(Shell("ip -n " + host1_ns.name() + " addr del 192.168.88.11/24 dev " + tag + "h1"), 0);
  ASSERT_EQ(Shell("ip -n " + host1_ns.name() +
                  " addr add 192.168.88.31/24 brd 192.168.88.255 dev " + tag + "h1"),
            0);
  EXPECT_TRUE(Eventually([&] { return stored().server_ip == "192.168.88.31"; }));

  // Host 1 goes silent: it expires from the table.
  host1.Stop();
  EXPECT_TRUE(Eventually([&] { return !listed("host-1"); }));
  EXPECT_EQ(stored().host_guid, "host-1");  // expiry alone changes no settings

  // Host 2 appears while this machine is offline: switched to after 0.5 s.
  Announcer host2(host2_ns, "host-2");
  EXPECT_TRUE(Eventually([&] { return stored().host_guid == "host-2"; }));
  EXPECT_EQ(stored().server_ip, "192.168.88.12");

  host2.Stop();
  listener->Teardown();
  heard.Close();
  pump.join();
  table->Teardown();
  repos::api::testing::ResetOnlineStatus();
  repos::api::SetOnlinePushSender(nullptr);
  current_user::internal::ResetForTesting();
}

}  // namespace
}  // namespace discovery
