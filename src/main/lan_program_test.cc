// Whole instances of the service on a simulated coaching network: each in
// a network namespace of its own with its own database server (the host
// identity is stored there), joined by a veth pair or by a bridge in a
// namespace of its own, 192.168.88.0/24 inside the namespaces only. The
// testing program runs with its discovery time limits shortened
// (LV_TEST_TIMINGS); everything is observed through the instances' own
// HTTP APIs and stored documents.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/channel.h"
#include "main/testing/lan_network.h"
#include "main/testing/service_instance.h"
#include "net/testing/inbox.h"
#include "net/testing/test_client.h"
#include "net/websocket.h"

namespace {

using namespace main_testing::lan;
using main_testing::HttpAnswer;
using main_testing::NetNamespace;
using main_testing::ServiceInstance;
using nlohmann::json;

void SeedEvent(ServiceInstance& service, const std::string& guid) {
  auto status = service.InsertDocument(
      "football_events", R"({"guid":")" + guid + R"(","team_id":)" + Long(kTeam) + "}");
  ASSERT_TRUE(status.ok()) << status.message();
}

class LanProgramTest : public ::testing::Test {
 protected:
  void Start(ServiceInstance& service) {
    auto started = StartInstance(service);
    ASSERT_TRUE(started.ok()) << started.message();
  }
  void Seed(ServiceInstance& service, const json& settings, int64_t camera_id = 0) {
    auto seeded = SeedSignedIn(service, settings, camera_id);
    ASSERT_TRUE(seeded.ok()) << seeded.message();
  }

  // Two machines on one cable: the host at 192.168.88.5, the client at
  // .6, both with the host's LAN certificate.
  void JoinByVeth(ServiceInstance& host, ServiceInstance& client) {
    auto joined = network_.JoinByVeth(host.ns(), "192.168.88.5", client.ns(), "192.168.88.6");
    ASSERT_TRUE(joined.ok()) << joined.message();
    ShareCertificate(host, {&client});
  }

  LanNetwork network_;
};

TEST_F(LanProgramTest, LanClientHearsFollowsExpiresAndSwitchesHosts) {
  ServiceInstance client(main_testing::kTestingProgram);
  ServiceInstance host1(main_testing::kTestingProgram);
  ServiceInstance host2(main_testing::kTestingProgram);
  if (!NamespacesMade({&network_.bridge_ns(), &client.ns(), &host1.ns(), &host2.ns()})) {
    GTEST_SKIP() << "network namespaces cannot be made here (no privileges): discovery between "
                    "whole instances on a simulated LAN is NOT tested";
  }
  struct Port {
    ServiceInstance* service;
    std::string address;
    std::string label;
  };
  const Port ports[] = {{&host1, "192.168.88.11", "h1"},
                        {&host2, "192.168.88.12", "h2"},
                        {&client, "192.168.88.20", "c"}};
  for (const Port& p : ports) {
    auto attached = network_.Attach(p.service->ns(), p.address, p.label);
    ASSERT_TRUE(attached.ok()) << p.label << ": " << attached.message();
  }

  for (ServiceInstance* service : {&client, &host1, &host2}) {
    auto db = service->StartDatabase();
    ASSERT_TRUE(db.ok()) << db.message();
  }
  // With one deployed certificate and registered cameras, the client's
  // heartbeats reach its host, so it is online while its host answers.
  ShareCertificate(host1, {&host2, &client});
  Seed(client, LanClientSettings("", "0", true), 520);
  Seed(host1, LanServerSettings(), 511);
  Seed(host2, LanServerSettings(), 512);
  if (HasFatalFailure()) return;

  Start(client);
  if (HasFatalFailure()) return;
  auto none = client.Get(std::string(kDesktop) + "/discover_hosts");
  EXPECT_EQ(200, none.status) << none.error;
  EXPECT_EQ("[]", none.body) << "no host announces yet";

  // Host 1's announcement is heard and, with no host stored, chosen.
  Start(host1);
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

  // Host 1 moves to another address: the stored host follows.
  auto moved = network_.MoveAddress(host1.ns(), "192.168.88.11", "192.168.88.31");
  ASSERT_TRUE(moved.ok()) << moved.message();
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
  Start(host2);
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
  Seed(host, LanServerSettings());
  Seed(client, LanClientSettings("192.168.88.5", "1306", false));
  if (HasFatalFailure()) return;
  Start(host);
  if (HasFatalFailure()) return;
  Start(client);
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
  Seed(host, LanServerSettings(), kHostCamera);
  Seed(client, LanClientSettings("192.168.88.5", "1306", false), kClientCamera);
  if (HasFatalFailure()) return;
  Start(host);
  if (HasFatalFailure()) return;

  // The host's own 2-second check reaches its own LAN API at its LAN
  // address, and its registry lists it with that answer's time.
  EXPECT_TRUE(Eventually([&] { return OnlineAgainst(host, "192.168.88.5"); }))
      << "the host never reached itself: " << ConnectionHistory(host).dump() << host.Stderr();
  EXPECT_EQ("Host", ConnectionHistory(host).back().value("mode", ""));

  Start(client);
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

// Plays sent at once by a LAN client and by the desktop client of a host
// whose database server is then killed (as a crash or the out-of-memory
// killer would): once it is started again on the same file, every play
// that was answered 201 is there.
TEST_F(LanProgramTest, AKilledDatabaseKeepsEveryPlayAnsweredAsStored) {
  ServiceInstance host(main_testing::kTestingProgram);
  if (!NamespacesMade({&host.ns()})) {
    GTEST_SKIP() << "network namespaces cannot be made here (no privileges): a killed database "
                    "under LAN and desktop writes is NOT tested";
  }
  auto db = host.StartDatabase(/*on_disk=*/true);
  ASSERT_TRUE(db.ok()) << db.message();
  const std::string event = "kill-event";
  SeedEvent(host, event);
  Seed(host, LanServerSettings());
  if (HasFatalFailure()) return;
  Start(host);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(host.WaitForAnswer(std::string(kOwnLan) + "/lan/version", kStartTimeout));

  std::mutex mu;
  std::vector<std::string> answered;
  std::atomic<bool> stop{false};
  std::atomic<int> lan_answered{0}, desktop_answered{0};
  const auto writer = [&](const std::string& prefix, std::atomic<int>& count,
                          const std::function<HttpAnswer(const std::string&)>& post) {
    for (int i = 0; i < 2000 && !stop; ++i) {
      const std::string guid = prefix + std::to_string(i);
      if (post(guid).status != 201) continue;
      ++count;
      std::lock_guard<std::mutex> lock(mu);
      answered.push_back(guid);
    }
  };
  const auto body = [](const std::string& guid, int number) {
    return json{{"football_play", {{"guid", guid}, {"play_number", number}, {"title", "Dive"}}}}
        .dump();
  };
  std::thread lan([&] {
    writer("kill-lan-", lan_answered, [&](const std::string& guid) {
      main_testing::HttpCall call;
      call.method = "POST";
      call.url = std::string(kOwnLan) + "/lan/football_events/" + event + "/plays";
      call.headers = {"TeamId: " + std::to_string(kTeam), "Content-Type: application/json"};
      call.body = body(guid, 1);
      call.ca_file = host.cert_file();
      call.timeout = std::chrono::seconds(15);
      return host.Call(call);
    });
  });
  std::thread desktop([&] {
    writer("kill-desk-", desktop_answered, [&](const std::string& guid) {
      return Desktop(host, "POST", "/football_events/" + event + "/plays", body(guid, 2));
    });
  });
  // Both writers have had many plays answered when the kill meets them.
  const bool writing = Eventually([&] { return lan_answered >= 30 && desktop_answered >= 30; });
  host.KillDatabase();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  lan.join();
  desktop.join();
  ASSERT_TRUE(writing) << lan_answered << " LAN and " << desktop_answered
                       << " desktop plays answered\n"
                       << host.Stderr();

  host.Kill();
  auto again = host.StartDatabase(/*on_disk=*/true);
  ASSERT_TRUE(again.ok()) << again.message();
  std::vector<std::string> lost;
  for (const std::string& guid : answered) {
    if (!StoredRecord(host, "plays", guid).is_object()) lost.push_back(guid);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << answered.size()
                            << " plays answered 201 were lost, the first "
                            << (lost.empty() ? "" : lost.front());
}

// The names under `root` of the files whose name begins with one of the
// spool files' prefixes.
std::vector<std::string> SpoolFilesUnder(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("lv-body-", 0) == 0 || name.rfind("lv-form-", 0) == 0) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// The service is killed in the middle of a large LAN upload, with the
// temporaries of earlier writes beside media, preview and update targets
// and those of media downloads and fetches beside their targets:
// once it is started again no spool file or temporary is left, and files
// that only look alike stay.
TEST_F(LanProgramTest, ARestartRemovesWhatAKilledUploadLeft) {
  ServiceInstance host(main_testing::kTestingProgram);
  if (!NamespacesMade({&host.ns()})) {
    GTEST_SKIP() << "network namespaces cannot be made here (no privileges): the leftovers of a "
                    "killed upload are NOT tested";
  }
  auto db = host.StartDatabase();
  ASSERT_TRUE(db.ok()) << db.message();
  Seed(host, LanServerSettings());
  if (HasFatalFailure()) return;
  // The system's temporary folder of this run, so that whatever is spooled
  // there is found too.
  const std::string tmpdir = host.root() + "/tmpdir";
  std::filesystem::create_directories(tmpdir);
  const std::map<std::string, std::string> env = {{"TMPDIR", tmpdir}};
  {
    auto started = StartInstance(host, env);
    ASSERT_TRUE(started.ok()) << started.message();
  }
  ASSERT_TRUE(host.WaitForAnswer(std::string(kOwnLan) + "/lan/version", kStartTimeout));

  // 8 MB of a 200 MB video, then the sender stalls and the service is
  // killed.
  std::unique_ptr<net::testing::TestConn> upload;
  host.ns().Run([&] { upload = net::testing::TestConn::Connect(1306, /*tls=*/true); });
  ASSERT_NE(upload, nullptr);
  ASSERT_TRUE(upload->Send(
      "POST /lan/football_plays/pl-killed/source_videos HTTP/1.1\r\nHost: localhost\r\n"
      "TeamId: 12\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 200000000\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"clip.mp4\"\r\n\r\n"));
  ASSERT_TRUE(upload->Send(std::string(8 << 20, 'v')));
  ASSERT_TRUE(Eventually([&] { return !SpoolFilesUnder(host.root()).empty(); }))
      << "the upload was never spooled under the root folder\n"
      << host.Stderr();
  host.Kill();
  upload.reset();

  const std::string root = host.root();
  const std::vector<std::string> temporaries = {
      root + "/media/team-guid/pl-killed/0/clip.mp4.upload-abcdef123456",
      root + "/media/team-guid/pl-killed/images/0.jpg.upload-0123456789az",
      root + "/preview/3/ev-1.jpg.upload-zzzzzzzzzzzz",
      root + "/update/lorvanta_headless.upload-a1b2c3d4e5f6",
      root + "/vyn/lorvanta_vyn.apk.upload-qwertyuiop12",
      // A download's partial file, and the media proxy's fetches.
      root + "/media/team-guid/pl-killed/3/pl-killed-r0.mp4.tmp",
      root + "/media/team-guid/pl-killed/3/pl-killed-r0.mp4.fetch-Ab3dE9",
      root + "/media/team-guid/pl-killed/3/im-1.jpg.fetch-zZ09aB",
      // A capture's copy, the copies into the export tree and the
      // auto-export folder, an export's CSV file and the port file.
      root + "/media/team-guid/pl-killed/3/r-1.mp4.part-4242-0",
      root + "/export/20261216-Opener/Wide-3/Play00001.mp4.tmp-0123456789ab",
      root + "/export/20261216-Opener/Hudl-Wide-3.csv.tmp-4242-1",
      root + "/autoExport/Play1_Wide_3.mp4.tmp-00ff00ff00ff",
      root + "/config/running.port.tmp4242",
  };
  const std::vector<std::string> look_alikes = {
      root + "/media/team-guid/pl-killed/0/clip.mp4",
      root + "/media/notes.upload-short",
      root + "/media/team-guid/pl-killed/0/clip.mp4.upload-ABCDEF123456",
      root + "/config/client.upload-abcdef123456",
      root + "/media/team-guid/pl-killed/3/notes.tmp",
      root + "/media/team-guid/pl-killed/pl-killed-r0.mp4.tmp",
      root + "/media/team-guid/pl-killed/3/pl-killed-r0.mp4Ab3dE9",
      root + "/media/team-guid/pl-killed/3/r-1.mp4.part-4242",
      root + "/export/20261216-Opener/Play00001.mp4.tmp-0123456789AB",
      root + "/autoExport/Play1_Wide_3.mp4",
      root + "/config/key.key.tmp4242",
  };
  for (const std::string& path : temporaries) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(WriteAll(path, "partial")) << path;
  }
  for (const std::string& path : look_alikes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(WriteAll(path, "whole")) << path;
  }

  {
    auto started = StartInstance(host, env);
    ASSERT_TRUE(started.ok()) << started.message();
  }
  std::string left;
  for (const std::string& path : SpoolFilesUnder(root)) left += path + "\n";
  EXPECT_EQ(left, "") << "spool files left after the restart";
  for (const std::string& path : temporaries) {
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
  for (const std::string& path : look_alikes) {
    EXPECT_EQ(ReadAll(path), "whole") << path;
  }
}

}  // namespace
