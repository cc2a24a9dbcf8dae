// A coaching network of whole instances on one bridge, each with its own
// database server: LAN clients that find their host by its announcements,
// record plays with images and videos through their desktop APIs and read
// each other's work through the host, a camera app's heartbeat in the
// device lists, and a host that disappears while a client still has work.
// Everything is observed through the instances' own APIs, stored documents
// and media trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "main/testing/lan_network.h"
#include "main/testing/service_instance.h"

namespace {

using namespace main_testing::lan;
using main_testing::HttpAnswer;
using main_testing::ServiceInstance;
using nlohmann::json;

// Stored keys that are each machine's own: the database's id and the
// revision its own clock stamps.
const std::vector<std::string> kOwnKeys = {"_id", "revision"};

// One play recorded on a client's desktop: its GUIDs and the bytes of its
// image and video.
struct RecordedPlay {
  std::string event;
  std::string guid;
  int64_t camera_id = 0;
  std::string image_guid;
  std::string rendition_guid;
  std::string image;
  std::string video;
  std::string ImagePath() const {
    return "/media/" + std::string(kTeamGuid) + "/" + guid + "/" + std::to_string(camera_id) + "/" +
           image_guid + ".jpg";
  }
  std::string VideoPath() const {
    return "/media/" + std::string(kTeamGuid) + "/" + guid + "/" + std::to_string(camera_id) + "/" +
           rendition_guid + ".mp4";
  }
};

class LanNetworkProgramTest : public ::testing::Test {
 protected:
  void Start(ServiceInstance& service) {
    auto started = StartInstance(service);
    ASSERT_TRUE(started.ok()) << started.message();
  }
  void Seed(ServiceInstance& service, const json& settings, int64_t camera_id) {
    auto seeded = SeedSignedIn(service, settings, camera_id);
    ASSERT_TRUE(seeded.ok()) << seeded.message();
  }
  // Plugs each instance into the bridge at its address and starts its
  // database server.
  void Wire(const std::vector<std::pair<ServiceInstance*, std::string>>& machines) {
    int n = 0;
    for (const auto& [service, address] : machines) {
      auto attached = network_.Attach(service->ns(), address, "m" + std::to_string(n++));
      ASSERT_TRUE(attached.ok()) << address << ": " << attached.message();
      auto db = service->StartDatabase();
      ASSERT_TRUE(db.ok()) << address << ": " << db.message();
    }
  }

  static void CreateEvent(ServiceInstance& client, const std::string& guid,
                          const std::string& name) {
    HttpAnswer created = Desktop(
        client, "POST", "/football_events",
        json{{"guid", guid}, {"name", name}, {"event_type_id", 1}, {"date", "2024-09-06T19:00:00Z"}}
            .dump());
    ASSERT_EQ(201, created.status) << created.body;
  }

  // Records play `number` of `event` on the client's desktop, as camera
  // `camera_id`, with one image and one video captured from files of its
  // desktop client (the client moves them into its media tree), and
  // starts the event's upload.
  static void RecordPlay(ServiceInstance& client, const std::string& event, int number,
                         int64_t camera_id, RecordedPlay* play) {
    play->event = event;
    play->guid = event + "-pl" + std::to_string(number);
    play->camera_id = camera_id;
    play->image_guid = play->guid + "-im";
    play->rendition_guid = play->guid + "-re";
    const unsigned seed = static_cast<unsigned>(camera_id * 100 + number);
    play->image = RandomBytes(30 * 1024 + number, seed);
    play->video = RandomBytes(600 * 1024 + number, seed + 50);
    HttpAnswer created =
        Desktop(client, "POST", "/football_events/" + event + "/plays",
                json{{"football_play",
                      {{"guid", play->guid}, {"play_number", number}, {"title", play->guid}}}}
                    .dump());
    ASSERT_EQ(201, created.status) << created.body;

    const std::string files = client.root() + "/capture";
    std::filesystem::create_directories(files);
    const std::string image_source = files + "/" + play->image_guid + ".jpg";
    const std::string video_source = files + "/" + play->rendition_guid + ".mp4";
    ASSERT_TRUE(WriteAll(image_source, play->image));
    ASSERT_TRUE(WriteAll(video_source, play->video));
    HttpAnswer image = Desktop(client, "POST", "/football_plays/" + play->guid + "/images",
                               json{{"football_play_image",
                                     {{"guid", play->image_guid},
                                      {"file_name", play->image_guid + ".jpg"},
                                      {"width", 1920},
                                      {"height", 1080},
                                      {"file_path", image_source}}}}
                                   .dump());
    ASSERT_EQ(201, image.status) << image.body;
    HttpAnswer video = Desktop(
        client, "POST", "/football_plays/" + play->guid + "/videos",
        json{{"football_play_video",
              {{"guid", play->guid + "-vi"},
               {"length", 4000},
               {"file_path", video_source},
               {"renditions_attributes", json::array({json{{"guid", play->rendition_guid},
                                                           {"bitrate", 8000},
                                                           {"width", 1920},
                                                           {"height", 1080},
                                                           {"file_path", video_source},
                                                           {"size", play->video.size()}}})}}}}
            .dump());
    ASSERT_EQ(201, video.status) << video.body;
    EXPECT_EQ(play->image, ReadAll(client.root() + play->ImagePath()));
    EXPECT_EQ(play->video, ReadAll(client.root() + play->VideoPath()));
    ASSERT_EQ(200,
              Desktop(client, "GET", "/football_events/" + event + "/startUploadQueue").status);
  }

  // Whether the host serves the play on its LAN API and the client holds
  // it, with its image and video, as sent.
  static bool Reached(ServiceInstance& host, ServiceInstance& client, const RecordedPlay& play) {
    return LanRecord(host, "/lan/football_plays/" + play.guid, "football_play").is_object() &&
           AllSynced(StoredRecord(client, "plays", play.guid));
  }

  // The host holds the client's event and plays as the client stored them
  // (but for each machine's own keys and the sync marks), lists them for
  // the team, and holds their files byte for byte.
  static void ExpectHostHolds(ServiceInstance& host, ServiceInstance& client,
                              const std::vector<RecordedPlay>& plays) {
    std::map<std::string, std::vector<std::string>> by_event;
    for (const RecordedPlay& play : plays) by_event[play.event].push_back(play.guid);
    json listed_events = LanRecord(host, "/lan/teams/12/football_events", "football_events");
    ASSERT_TRUE(listed_events.is_array()) << OwnLan(host, "/lan/teams/12/football_events").body;
    for (const auto& [event, guids] : by_event) {
      SCOPED_TRACE(event);
      for (const std::string& difference :
           RecordDifferences(StoredRecord(client, "football_events", event),
                             StoredRecord(host, "football_events", event), event, kOwnKeys)) {
        ADD_FAILURE() << "on the host: " << difference;
      }
      bool event_listed = false;
      for (const json& e : listed_events) event_listed |= Text(e, "guid") == event;
      EXPECT_TRUE(event_listed) << listed_events.dump();
      json listed = LanRecord(host, "/lan/football_events/" + event + "/plays", "football_plays");
      ASSERT_TRUE(listed.is_array())
          << OwnLan(host, "/lan/football_events/" + event + "/plays").body;
      std::vector<std::string> listed_guids;
      for (const json& p : listed) listed_guids.push_back(Text(p, "guid"));
      std::sort(listed_guids.begin(), listed_guids.end());
      std::vector<std::string> want = guids;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(want, listed_guids);
    }
    for (const RecordedPlay& play : plays) {
      SCOPED_TRACE(play.guid);
      const json mine = StoredRecord(client, "plays", play.guid);
      const json theirs = StoredRecord(host, "plays", play.guid);
      for (const std::string& difference : RecordDifferences(mine, theirs, play.guid, kOwnKeys)) {
        ADD_FAILURE() << "on the host: " << difference;
      }
      EXPECT_TRUE(ReadAll(host.root() + play.ImagePath()) == play.image) << play.ImagePath();
      EXPECT_TRUE(ReadAll(host.root() + play.VideoPath()) == play.video) << play.VideoPath();
    }
  }

  LanNetwork network_;
};

constexpr char kHostIp[] = "192.168.88.5";
constexpr int64_t kHostCamera = 511, kCamera1 = 521, kCamera2 = 522, kAppCamera = 900;

TEST_F(LanNetworkProgramTest, TwoClientsFindTheHostRecordThroughItAndReadEachOthersPlays) {
  ServiceInstance host(main_testing::kTestingProgram);
  ServiceInstance client1(main_testing::kTestingProgram);
  ServiceInstance client2(main_testing::kTestingProgram);
  if (!NamespacesMade({&network_.bridge_ns(), &host.ns(), &client1.ns(), &client2.ns()})) {
    GTEST_SKIP() << "network namespaces cannot be made here (no privileges): a LAN of whole "
                    "instances is NOT tested";
  }
  Wire({{&host, kHostIp}, {&client1, "192.168.88.21"}, {&client2, "192.168.88.22"}});
  if (HasFatalFailure()) return;
  ShareCertificate(host, {&client1, &client2});
  // The clients are signed in but not set up for a mode yet.
  Seed(host, LanServerSettings(), kHostCamera);
  Seed(client1, json::object(), kCamera1);
  Seed(client2, json::object(), kCamera2);
  if (HasFatalFailure()) return;
  for (ServiceInstance* service : {&host, &client1, &client2}) {
    Start(*service);
    if (HasFatalFailure()) return;
  }

  // A coach switches each client to "lanclient" with the host found
  // automatically; the host's announcements are heard and it is chosen.
  std::string host_guid;
  for (ServiceInstance* client : {&client1, &client2}) {
    ASSERT_EQ(
        200,
        Desktop(*client, "POST", "/user_settings", LanClientSettings("", "0", true).dump()).status);
    EXPECT_TRUE(Eventually([&] {
      json s = StoredSettings(*client);
      host_guid = Text(s, "hostGuid");
      return !host_guid.empty() && Text(s, "serverIp") == kHostIp &&
             Text(s, "serverPort") == kLanPort;
    })) << "the host was never chosen: "
        << StoredSettings(*client).dump() << client->Stderr();
    EXPECT_TRUE(Eventually([&] { return ListedGuidAt(*client, kHostIp) == host_guid; }))
        << DiscoveredHosts(*client).dump();
    EXPECT_TRUE(Eventually([&] { return OnlineAgainst(*client, kHostIp); }))
        << "never online against the host: " << ConnectionHistory(*client).dump();
  }
  if (HasFailure()) return;

  // Each records an event of its own with two plays.
  std::vector<RecordedPlay> plays1(2), plays2(2);
  CreateEvent(client1, "ev-c1", "Home game");
  CreateEvent(client2, "ev-c2", "Scrimmage");
  for (int i = 0; i < 2; ++i) {
    RecordPlay(client1, "ev-c1", i + 1, kCamera1, &plays1[i]);
    RecordPlay(client2, "ev-c2", i + 1, kCamera2, &plays2[i]);
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(Eventually(
      [&] {
        for (const RecordedPlay& p : plays1) {
          if (!Reached(host, client1, p)) return false;
        }
        for (const RecordedPlay& p : plays2) {
          if (!Reached(host, client2, p)) return false;
        }
        return true;
      },
      2 * kNetworkBound))
      << "not every play reached the host\n"
      << client1.Stderr() << client2.Stderr() << host.Stderr();

  // The host holds every event, play, image and video of both, and no
  // other file.
  ExpectHostHolds(host, client1, plays1);
  ExpectHostHolds(host, client2, plays2);
  std::map<std::string, std::string> both = FilesUnder(client1.root() + "/media");
  both.merge(FilesUnder(client2.root() + "/media"));
  EXPECT_EQ(8u, both.size());
  EXPECT_TRUE(FilesUnder(host.root() + "/media") == both) << "the host's media tree differs";

  // Client 1 reads client 2's event, plays and media through the host.
  HttpAnswer events = Desktop(client1, "GET", "/football_events");
  ASSERT_EQ(200, events.status) << events.body;
  bool listed = false;
  for (const json& e : Parsed(events)) listed |= Text(e, "guid") == "ev-c2";
  EXPECT_TRUE(listed) << events.body;
  HttpAnswer their_plays = Desktop(client1, "GET", "/football_events/ev-c2/plays");
  ASSERT_EQ(200, their_plays.status) << their_plays.body;
  json list = Parsed(their_plays);
  ASSERT_TRUE(list.is_array() && list.size() == 2) << their_plays.body;
  for (const RecordedPlay& p : plays2) {
    SCOPED_TRACE(p.guid);
    bool found = false;
    for (const json& entry : list) found |= Text(entry, "guid") == p.guid;
    EXPECT_TRUE(found);
    HttpAnswer image = Desktop(client1, "GET", "/download/image/" + p.image_guid);
    EXPECT_EQ(200, image.status) << image.body;
    EXPECT_TRUE(image.body == p.image) << "got " << image.body.size() << " bytes";
    HttpAnswer video = Desktop(client1, "GET", "/download/video/" + p.rendition_guid);
    EXPECT_EQ(200, video.status) << video.body;
    EXPECT_TRUE(video.body == p.video) << "got " << video.body.size() << " bytes";
    EXPECT_TRUE(ReadAll(client1.root() + p.VideoPath()) == p.video) << "kept in its media tree";
  }

  // A camera app on the LAN sends its heartbeat to the host; it shows in
  // the host's device list beside both clients, and in a client's.
  main_testing::lan::CameraApp camera(network_, "192.168.88.40");
  ASSERT_TRUE(camera.ok()) << camera.attached().message();
  const std::map<std::string, std::string> record = {{"angle_id", "2"},
                                                     {"camera_id", std::to_string(kAppCamera)},
                                                     {"event_guid", "ev-c1"},
                                                     {"event_name", "Home game"},
                                                     {"mode", ""},
                                                     {"name", "Sideline\tCam"},
                                                     {"on_record_screen", "true"},
                                                     {"plays_to_upload", "3"},
                                                     {"type", "Android"},
                                                     {"user_mode", "coach"},
                                                     {"version", "4.2.0"},
                                                     {"wifi", "CoachNet"}};
  HttpAnswer beat = camera.Heartbeat(kHostIp, host.cert_file(), record);
  ASSERT_EQ(200, beat.status) << beat.error << beat.body;
  json features = Parsed(beat);
  EXPECT_TRUE(features.is_object() && features.contains("feature_mask")) << beat.body;

  json devices;
  EXPECT_TRUE(Eventually([&] {
    devices = DesktopDevices(host);
    for (int64_t camera_id : {kHostCamera, kCamera1, kCamera2, kAppCamera}) {
      if (!DeviceOf(devices, camera_id).is_object()) return false;
    }
    return true;
  })) << devices.dump();
  json app = DeviceOf(devices, kAppCamera);
  EXPECT_EQ("192.168.88.40", app.value("ip_address", ""));
  EXPECT_EQ("SidelineCam", app.value("name", "")) << "control characters are dropped";
  EXPECT_EQ("Client", app.value("mode", "")) << "an empty mode is a client's";
  EXPECT_EQ(kTeam, app.value("team_id", int64_t{0}));
  EXPECT_EQ("ev-c1", app.value("event_guid", ""));
  EXPECT_EQ(3, app.value("plays_to_upload", 0));
  EXPECT_TRUE(app.value("on_record_screen", false));
  EXPECT_EQ(2, app.value("angle_id", 0));
  EXPECT_TRUE(app["connected_at"].is_string());
  EXPECT_EQ("192.168.88.22", DeviceOf(devices, kCamera2).value("ip_address", ""));
  json through_client;
  EXPECT_TRUE(Eventually([&] {
    through_client = DesktopDevices(client1);
    return DeviceOf(through_client, kAppCamera).is_object() &&
           DeviceOf(through_client, kCamera2).is_object();
  })) << through_client.dump();
  EXPECT_EQ("192.168.88.40", DeviceOf(through_client, kAppCamera).value("ip_address", ""));
  EXPECT_TRUE(DeviceOf(through_client, kCamera1)["connected_at"].is_string())
      << "the client itself, as the host lists it, was heard just now";
}

TEST_F(LanNetworkProgramTest, AClientsWorkReachesTheSecondHostWhenItsHostDisappears) {
  ServiceInstance host1(main_testing::kTestingProgram);
  ServiceInstance host2(main_testing::kTestingProgram);
  ServiceInstance client(main_testing::kTestingProgram);
  if (!NamespacesMade({&network_.bridge_ns(), &host1.ns(), &host2.ns(), &client.ns()})) {
    GTEST_SKIP() << "network namespaces cannot be made here (no privileges): the switch to a "
                    "second LAN host is NOT tested";
  }
  Wire({{&host1, "192.168.88.11"}, {&host2, "192.168.88.12"}, {&client, "192.168.88.20"}});
  if (HasFatalFailure()) return;
  ShareCertificate(host1, {&host2, &client});
  Seed(host1, LanServerSettings(), 511);
  Seed(host2, LanServerSettings(), 512);
  Seed(client, LanClientSettings("", "0", true), kCamera1);
  if (HasFatalFailure()) return;

  // The client takes host 1, the first it hears.
  Start(host1);
  if (HasFatalFailure()) return;
  Start(client);
  if (HasFatalFailure()) return;
  std::string host1_guid;
  ASSERT_TRUE(Eventually([&] {
    host1_guid = Text(StoredSettings(client), "hostGuid");
    return !host1_guid.empty() && OnlineAgainst(client, "192.168.88.11");
  })) << "host 1 never taken: "
      << StoredSettings(client).dump() << client.Stderr();
  EXPECT_EQ("192.168.88.11", Text(StoredSettings(client), "serverIp"));

  // Host 2 announces as well; while host 1 answers, the client stays.
  Start(host2);
  if (HasFatalFailure()) return;
  std::string host2_guid;
  ASSERT_TRUE(Eventually([&] {
    host2_guid = ListedGuidAt(client, "192.168.88.12");
    return !host2_guid.empty();
  })) << "host 2 never heard";
  EXPECT_NE(host1_guid, host2_guid);
  CreateEvent(client, "ev-sw", "Away game");
  RecordedPlay before;
  RecordPlay(client, "ev-sw", 1, kCamera1, &before);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Eventually([&] { return Reached(host1, client, before); }))
      << "the first play never reached host 1\n"
      << client.Stderr() << host1.Stderr();
  EXPECT_EQ(host1_guid, Text(StoredSettings(client), "hostGuid"))
      << "an online client keeps its host";

  // Host 1 disappears while the client records: that play waits.
  host1.Kill();
  RecordedPlay pending;
  RecordPlay(client, "ev-sw", 2, kCamera1, &pending);
  if (HasFatalFailure()) return;

  // Offline for the switch time, the client takes host 2, which then
  // receives the waiting play and every later one.
  EXPECT_TRUE(Eventually([&] {
    json s = StoredSettings(client);
    return Text(s, "hostGuid") == host2_guid && Text(s, "serverIp") == "192.168.88.12";
  })) << "never switched: "
      << StoredSettings(client).dump() << client.Stderr();
  EXPECT_TRUE(Eventually([&] { return OnlineAgainst(client, "192.168.88.12"); }))
      << "never online against host 2: " << ConnectionHistory(client).dump();
  RecordedPlay later;
  RecordPlay(client, "ev-sw", 3, kCamera1, &later);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      Eventually([&] { return Reached(host2, client, pending) && Reached(host2, client, later); },
                 2 * kNetworkBound))
      << "the client's work never reached host 2\n"
      << client.Stderr() << host2.Stderr();
  ExpectHostHolds(host2, client, {pending, later});
}

}  // namespace
