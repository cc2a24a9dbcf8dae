// Whole instances of the service on a simulated coaching network: each in
// a network namespace of its own with its own database server (the host
// identity is stored there), joined by a veth pair or by a bridge in a
// namespace of its own, 192.168.88.0/24 inside the namespaces only. The
// testing program runs with its discovery time limits shortened
// (LV_TEST_TIMINGS); everything is observed through the instances' own
// HTTP APIs and stored documents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/channel.h"
#include "main/testing/service_instance.h"
#include "net/testing/inbox.h"
#include "net/websocket.h"

namespace {

using namespace std::chrono_literals;
using main_testing::NetNamespace;
using main_testing::ServiceInstance;
using nlohmann::json;

constexpr int64_t kTeam = 12;
constexpr auto kStartTimeout = 60s;
// Announce every 300 ms; a host counts for 2 s; switch after 1 s offline.
constexpr char kTimings[] = "300,2000,1000";
// A bound for every wait on the network: generous on a loaded machine.
constexpr auto kNetworkBound = 30s;
constexpr char kDesktop[] = "http://127.0.0.1:13060";

int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

template <typename F>
bool Eventually(F done, std::chrono::milliseconds bound = kNetworkBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

std::string Long(int64_t v) { return R"({"$numberLong":")" + std::to_string(v) + R"("})"; }

constexpr char kEmail[] = "coach@example.com";
constexpr char kSessionToken[] = "session-token";

// A signed-in profile of team kTeam, with this machine registered as
// camera `camera_id` when it is not 0, and the team's client settings text.
void SeedSignedIn(ServiceInstance& service, const json& settings, int64_t camera_id = 0) {
  std::vector<std::pair<std::string, std::string>> docs = {
      {"sessions", std::string(R"({"email":")") + kEmail + R"(","token":")" + kSessionToken +
                       R"(","apitoken":"api-token","userid":)" + Long(7) + "}"},
      {"team_users", R"({"id":)" + Long(70) + R"(,"user_id":)" + Long(7) + R"(,"team_id":)" +
                         Long(kTeam) + R"(,"role_id":)" + Long(3) + "}"},
      {"roles", R"({"id":)" + Long(3) + R"(,"name":"Coach","permissions":[]})"},
      {"teams", R"({"id":)" + Long(kTeam) +
                    R"(,"guid":"team-guid","organization":"Org","rulesetid":)" + Long(2) + "}"},
      {"users_settings", R"({"team_id":)" + Long(kTeam) + R"(,"settingsasstring":)" +
                             json(settings.dump()).dump() + "}"},
  };
  if (camera_id != 0) {
    docs.push_back(
        {"sessions_cameras", R"({"id":)" + Long(camera_id) + R"(,"team_id":)" + Long(kTeam) + "}"});
  }
  for (const auto& [collection, doc] : docs) {
    auto status = service.InsertDocument(collection, doc);
    ASSERT_TRUE(status.ok()) << collection << ": " << status.message();
  }
}

// One LAN certificate deployed on every machine, as the product ships it:
// the first instance's, copied to the others.
void ShareCertificate(ServiceInstance& from, const std::vector<ServiceInstance*>& to) {
  for (ServiceInstance* service : to) {
    for (const char* file : {"/config/cert.crt", "/config/key.key"}) {
      std::filesystem::copy_file(from.root() + file, service->root() + file,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
}

// The instance's connection history (its desktop API, with the seeded
// session); empty while it does not answer 200 with a JSON array.
json ConnectionHistory(ServiceInstance& service) {
  auto answer = service.Get(
      std::string(kDesktop) + "/connection_history",
      {std::string("X-User-Email: ") + kEmail, std::string("X-User-Token: ") + kSessionToken});
  if (answer.status != 200) return json::array();
  json history = json::parse(answer.body, nullptr, false);
  return history.is_array() ? history : json::array();
}

// Whether a reachability check of the instance got 200 from ip:1306 while
// it counted as online.
bool OnlineAgainst(ServiceInstance& service, const std::string& ip) {
  for (const json& check : ConnectionHistory(service)) {
    if (check.value("ip_address", "") == ip && check.value("port", 0) == 1306 &&
        check.value("status_code", 0) == 200 && check.value("online", false)) {
      return true;
    }
  }
  return false;
}

void SeedEvent(ServiceInstance& service, const std::string& guid) {
  auto status = service.InsertDocument(
      "football_events", R"({"guid":")" + guid + R"(","team_id":)" + Long(kTeam) + "}");
  ASSERT_TRUE(status.ok()) << status.message();
}

json LanServerSettings() { return {{"modes", {{"selected", "lanserver"}}}}; }

json LanClientSettings(const std::string& ip, const std::string& port, bool find_automatically) {
  return {{"modes", {{"selected", "lanclient"}}},
          {"serverIp", ip},
          {"serverPort", port},
          {"hostGuid", ""},
          {"hostName", ""},
          {"findHostAutomatically", find_automatically}};
}

// The team's stored client settings text, read from the instance's
// database; an empty object while it cannot be read.
json StoredSettings(ServiceInstance& service) {
  auto doc = service.FindDocument("users_settings", R"({"team_id":12})");
  if (!doc.ok() || doc->empty()) return json::object();
  json stored = json::parse(*doc, nullptr, false);
  if (!stored.is_object() || !stored["settingsasstring"].is_string()) return json::object();
  json text = json::parse(stored["settingsasstring"].get<std::string>(), nullptr, false);
  return text.is_object() ? text : json::object();
}

std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The hosts the instance lists on "/discover_hosts"; empty while it does
// not answer 200 with a JSON array.
json DiscoveredHosts(ServiceInstance& service) {
  auto answer = service.Get(std::string(kDesktop) + "/discover_hosts");
  if (answer.status != 200) return json::array();
  json hosts = json::parse(answer.body, nullptr, false);
  return hosts.is_array() ? hosts : json::array();
}

// The GUID of the host listed at `ip`; "" when none is.
std::string ListedGuidAt(ServiceInstance& service, const std::string& ip) {
  for (const json& host : DiscoveredHosts(service)) {
    if (Text(host, "ip_address") == ip) return Text(host, "host_guid");
  }
  return "";
}

bool Lists(ServiceInstance& service, const std::string& guid) {
  for (const json& host : DiscoveredHosts(service)) {
    if (Text(host, "host_guid") == guid) return true;
  }
  return false;
}

class LanProgramTest : public ::testing::Test {
 protected:
  // Whether every namespace of the test could be made (they need root).
  bool NamespacesMade(const std::vector<const NetNamespace*>& all) {
    for (const NetNamespace* ns : all) {
      if (!ns->ok()) return false;
    }
    return true;
  }

  void StartInstance(ServiceInstance& service) {
    // No proxy of the test machine stands between the simulated machines.
    ASSERT_TRUE(
        service.Start({{"LV_TEST_TIMINGS", kTimings}, {"no_proxy", "*"}, {"NO_PROXY", "*"}}).ok());
    auto port = service.WaitForPortFile(kStartTimeout);
    ASSERT_TRUE(port.ok()) << port.status().message();
    ASSERT_TRUE(service.WaitForAnswer(std::string(kDesktop) + "/", kStartTimeout))
        << service.Stderr();
  }

  // One end of a veth pair in `ns`, with `address`/24 and the LAN's
  // broadcast address, up.
  void Address(const NetNamespace& ns, const std::string& device, const std::string& address) {
    ASSERT_EQ(Shell("ip -n " + ns.name() + " addr add " + address + "/24 brd 192.168.88.255 dev " +
                    device),
              0);
    ASSERT_EQ(Shell("ip -n " + ns.name() + " link set " + device + " up"), 0);
  }

  // Two machines on one cable: the host at 192.168.88.5, the client at
  // .6, both with the host's LAN certificate.
  void JoinByVeth(ServiceInstance& host, ServiceInstance& client) {
    const std::string a = tag_ + "a", b = tag_ + "b";
    ASSERT_EQ(Shell("ip -n " + host.ns().name() + " link add " + a + " type veth peer name " + b +
                    " netns " + client.ns().name()),
              0);
    Address(host.ns(), a, "192.168.88.5");
    Address(client.ns(), b, "192.168.88.6");
    if (HasFatalFailure()) return;
    ShareCertificate(host, {&client});
  }

  const std::string tag_ = "lvl" + std::to_string(getpid() % 100000);
};

TEST_F(LanProgramTest, LanClientHearsFollowsExpiresAndSwitchesHosts) {
  NetNamespace bridge;
  ServiceInstance client(main_testing::kTestingProgram);
  ServiceInstance host1(main_testing::kTestingProgram);
  ServiceInstance host2(main_testing::kTestingProgram);
  if (!NamespacesMade({&bridge, &client.ns(), &host1.ns(), &host2.ns()})) {
    GTEST_SKIP() << "network namespaces cannot be made here (no privileges): discovery between "
                    "whole instances on a simulated LAN is NOT tested";
  }
  const std::string br = tag_ + "br";
  ASSERT_EQ(Shell("ip -n " + bridge.name() + " link add " + br + " type bridge"), 0);
  ASSERT_EQ(Shell("ip -n " + bridge.name() + " link set " + br + " up"), 0);
  struct Port {
    ServiceInstance* service;
    std::string address;
    std::string device;
  };
  const Port ports[] = {{&host1, "192.168.88.11", tag_ + "h1"},
                        {&host2, "192.168.88.12", tag_ + "h2"},
                        {&client, "192.168.88.20", tag_ + "c"}};
  for (const Port& p : ports) {
    SCOPED_TRACE(p.device);
    ASSERT_EQ(Shell("ip -n " + bridge.name() + " link add " + p.device + "s type veth peer name " +
                    p.device + " netns " + p.service->ns().name()),
              0);
    ASSERT_EQ(Shell("ip -n " + bridge.name() + " link set " + p.device + "s master " + br + " up"),
              0);
    Address(p.service->ns(), p.device, p.address);
    if (HasFatalFailure()) return;
  }

  for (ServiceInstance* service : {&client, &host1, &host2}) {
    auto db = service->StartDatabase();
    ASSERT_TRUE(db.ok()) << db.message();
  }
  // With one deployed certificate and registered cameras, the client's
  // heartbeats reach its host, so it is online while its host answers.
  ShareCertificate(host1, {&host2, &client});
  SeedSignedIn(client, LanClientSettings("", "0", true), 520);
  SeedSignedIn(host1, LanServerSettings(), 511);
  SeedSignedIn(host2, LanServerSettings(), 512);
  if (HasFatalFailure()) return;

  StartInstance(client);
  if (HasFatalFailure()) return;
  auto none = client.Get(std::string(kDesktop) + "/discover_hosts");
  EXPECT_EQ(200, none.status) << none.error;
  EXPECT_EQ("[]", none.body) << "no host announces yet";

  // Host 1's announcement is heard and, with no host stored, chosen.
  StartInstance(host1);
  if (HasFatalFailure()) return;
  std::string host1_guid;
  ASSERT_TRUE(Eventually([&] {
    return !(host1_guid = ListedGuidAt(client, "192.168.88.11")).empty();
  })) << "host 1 never listed\n"
      << client.Stderr() << host1.Stderr();
  for (const json& host : DiscoveredHosts(client)) {
    if (Text(host, "host_guid") != host1_guid) continue;
    EXPECT_EQ("1306", Text(host, "port"));
    EXPECT_EQ(std::to_string(kTeam), Text(host, "team_id"));
    EXPECT_FALSE(Text(host, "host_name").empty());
  }
  EXPECT_TRUE(Eventually([&] {
    json s = StoredSettings(client);
    return Text(s, "hostGuid") == host1_guid && Text(s, "serverIp") == "192.168.88.11";
  })) << "automatic choice: "
      << StoredSettings(client).dump();
  EXPECT_EQ("1306", Text(StoredSettings(client), "serverPort"));
  EXPECT_TRUE(Eventually([&] { return OnlineAgainst(client, "192.168.88.11"); }))
      << "never online against host 1: " << ConnectionHistory(client).dump() << client.Stderr();

  // Host 1 moves to another address: the stored host follows. (Removed
  // first: removing a primary address takes a second one of the same
  // subnet with it.)
  ASSERT_EQ(Shell("ip -n " + host1.ns().name() + " addr del 192.168.88.11/24 dev " + tag_ + "h1"),
            0);
  ASSERT_EQ(Shell("ip -n " + host1.ns().name() +
                  " addr add 192.168.88.31/24 brd 192.168.88.255 dev " + tag_ + "h1"),
            0);
  EXPECT_TRUE(Eventually([&] {
    json s = StoredSettings(client);
    return Text(s, "serverIp") == "192.168.88.31" && Text(s, "hostGuid") == host1_guid;
  })) << "address change: "
      << StoredSettings(client).dump();

  // Host 1 goes silent: it expires from the list; the stored host stays.
  host1.Kill();
  EXPECT_TRUE(Eventually([&] { return !Lists(client, host1_guid); })) << "host 1 never expired";
  EXPECT_EQ(host1_guid, Text(StoredSettings(client), "hostGuid"))
      << "expiry alone changes no settings";

  // Host 2 appears while the client is offline (its host is gone): after
  // the switch time the client moves to it.
  StartInstance(host2);
  if (HasFatalFailure()) return;
  std::string host2_guid;
  ASSERT_TRUE(Eventually([&] {
    return !(host2_guid = ListedGuidAt(client, "192.168.88.12")).empty();
  })) << "host 2 never listed\n"
      << host2.Stderr();
  EXPECT_NE(host1_guid, host2_guid) << "each instance keeps a host identity of its own";
  EXPECT_TRUE(Eventually([&] {
    json s = StoredSettings(client);
    return Text(s, "hostGuid") == host2_guid && Text(s, "serverIp") == "192.168.88.12";
  })) << "switch: "
      << StoredSettings(client).dump();
  EXPECT_TRUE(Eventually([&] { return OnlineAgainst(client, "192.168.88.12"); }))
      << "never online against host 2: " << ConnectionHistory(client).dump();
}

using net::testing::Inbox;

std::unique_ptr<net::WebSocketConn> DialIn(const NetNamespace& ns, const std::string& url) {
  std::unique_ptr<net::WebSocketConn> conn;
  ns.Run([&] {
    auto dialled = net::DialWebSocket(url, {});
    if (dialled.ok()) conn = std::move(dialled).value();
  });
  return conn;
}

TEST_F(LanProgramTest, DesktopEventSocketIsRelayedToTheHostsRoom) {
  ServiceInstance host(main_testing::kTestingProgram);
  ServiceInstance client(main_testing::kTestingProgram);
  if (!NamespacesMade({&host.ns(), &client.ns()})) {
    GTEST_SKIP() << "network namespaces cannot be made here (no privileges): the event socket "
                    "relay between whole instances is NOT tested";
  }
  JoinByVeth(host, client);
  if (HasFatalFailure()) return;

  const std::string event = "relay-event";
  for (ServiceInstance* service : {&host, &client}) {
    auto db = service->StartDatabase();
    ASSERT_TRUE(db.ok()) << db.message();
    SeedEvent(*service, event);
  }
  SeedSignedIn(host, LanServerSettings());
  SeedSignedIn(client, LanClientSettings("192.168.88.5", "1306", false));
  if (HasFatalFailure()) return;
  StartInstance(host);
  if (HasFatalFailure()) return;
  StartInstance(client);
  if (HasFatalFailure()) return;

  // The host's LAN event socket refuses a caller without the team's id.
  ASSERT_TRUE(host.WaitForAnswer("https://localhost:1306/", kStartTimeout)) << host.Stderr();
  auto refused = host.Get("https://localhost:1306/lan/ws/events/" + event);
  EXPECT_EQ(401, refused.status) << refused.error;
  EXPECT_EQ("You are not authorized to access this resource.\n", refused.body);

  // The client's desktop socket, relayed to the host; the host's own
  // desktop client joins the same room there.
  std::unique_ptr<net::WebSocketConn> relayed;
  ASSERT_TRUE(Eventually([&] {
    relayed = DialIn(client.ns(), std::string("ws://127.0.0.1:13060/ws/events/") + event);
    return relayed != nullptr;
  })) << client.Stderr()
      << client.Stdout();
  std::unique_ptr<net::WebSocketConn> at_host =
      DialIn(host.ns(), std::string("ws://127.0.0.1:13060/ws/events/") + event);
  ASSERT_NE(at_host, nullptr) << host.Stderr();

  Inbox client_inbox(*relayed);
  Inbox host_inbox(*at_host);
  EXPECT_TRUE(host_inbox.Hears(*relayed, "from the LAN client's desktop", kNetworkBound))
      << client.Stderr() << host.Stderr();
  EXPECT_TRUE(client_inbox.Hears(*at_host, "from the LAN host's desktop", kNetworkBound))
      << client.Stderr() << host.Stderr();
}

// The device list of an instance: its LAN API's (GET "/lan/devices" with
// the team's id) or its desktop API's (with the seeded session); empty
// while it does not answer 200 {"devices": [...]}.
json LanDevices(ServiceInstance& service) {
  auto answer = service.Get("https://localhost:1306/lan/devices", {"TeamId: 12"});
  if (answer.status != 200) return json::array();
  json list = json::parse(answer.body, nullptr, false);
  return list.is_object() && list["devices"].is_array() ? list["devices"] : json::array();
}
json DesktopDevices(ServiceInstance& service) {
  auto answer = service.Get(
      std::string(kDesktop) + "/devices",
      {std::string("X-User-Email: ") + kEmail, std::string("X-User-Token: ") + kSessionToken});
  if (answer.status != 200) return json::array();
  json list = json::parse(answer.body, nullptr, false);
  return list.is_object() && list["devices"].is_array() ? list["devices"] : json::array();
}

// The listed device of `camera_id`; null when none is listed.
json DeviceOf(const json& devices, int64_t camera_id) {
  for (const json& d : devices) {
    if (d.value("camera_id", int64_t{0}) == camera_id) return d;
  }
  return nullptr;
}

TEST_F(LanProgramTest, HeartbeatsBringHostAndClientOnline) {
  ServiceInstance host(main_testing::kTestingProgram);
  ServiceInstance client(main_testing::kTestingProgram);
  if (!NamespacesMade({&host.ns(), &client.ns()})) {
    GTEST_SKIP() << "network namespaces cannot be made here (no privileges): the reachability "
                    "heartbeat between whole instances is NOT tested";
  }
  JoinByVeth(host, client);
  if (HasFatalFailure()) return;
  constexpr int64_t kHostCamera = 501, kClientCamera = 502;
  for (ServiceInstance* service : {&host, &client}) {
    auto db = service->StartDatabase();
    ASSERT_TRUE(db.ok()) << db.message();
  }
  SeedSignedIn(host, LanServerSettings(), kHostCamera);
  SeedSignedIn(client, LanClientSettings("192.168.88.5", "1306", false), kClientCamera);
  if (HasFatalFailure()) return;
  StartInstance(host);
  if (HasFatalFailure()) return;

  // The host's own 2-second check reaches its own LAN API at its LAN
  // address, and its registry lists it with that answer's time.
  EXPECT_TRUE(Eventually([&] { return OnlineAgainst(host, "192.168.88.5"); }))
      << "the host never reached itself: " << ConnectionHistory(host).dump() << host.Stderr();
  EXPECT_EQ("Host", ConnectionHistory(host).back().value("mode", ""));

  StartInstance(client);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Eventually([&] { return OnlineAgainst(client, "192.168.88.5"); }))
      << "the client never reached its host: " << ConnectionHistory(client).dump()
      << client.Stderr();

  // The client's heartbeats put it into the host's device list.
  json listed;
  ASSERT_TRUE(Eventually([&] {
    listed = DeviceOf(LanDevices(host), kClientCamera);
    return listed.is_object();
  })) << LanDevices(host).dump();
  EXPECT_EQ("Client", listed.value("mode", ""));
  EXPECT_EQ("192.168.88.6", listed.value("ip_address", ""));
  EXPECT_EQ(kTeam, listed.value("team_id", int64_t{0}));
  EXPECT_EQ("Lorvanta Host", listed.value("name", ""));
  EXPECT_TRUE(listed["connected_at"].is_string());
  json own = DeviceOf(LanDevices(host), kHostCamera);
  ASSERT_TRUE(own.is_object());
  EXPECT_EQ("Host", own.value("mode", ""));
  EXPECT_EQ("192.168.88.5", own.value("ip_address", ""));
  EXPECT_TRUE(own["connected_at"].is_string()) << "the host has reached itself";

  // The client's desktop list is the host's, asked over the LAN.
  json through_client;
  EXPECT_TRUE(Eventually([&] {
    through_client = DesktopDevices(client);
    return DeviceOf(through_client, kHostCamera).is_object() &&
           DeviceOf(through_client, kClientCamera).is_object();
  })) << through_client.dump();
}

}  // namespace
