// A LAN client and its LAN host as whole instances of the service, each in
// a network namespace of its own with its own database server, joined by a
// veth pair (192.168.88.0/24 inside the namespaces only) and sharing the
// deployed LAN certificate: what the client's desktop records goes through
// the client's own event queue, upload pipeline and remote repositories to
// the host's LAN API, and is read back there through the LAN API only.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "main/testing/lan_network.h"
#include "main/testing/service_instance.h"

namespace {

using namespace main_testing::lan;
using main_testing::HttpAnswer;
using main_testing::HttpCall;
using main_testing::ServiceInstance;
using nlohmann::json;

class LanIntakeProgramTest : public ::testing::Test {
 protected:
  void Start(ServiceInstance& service) {
    auto started = StartInstance(service);
    ASSERT_TRUE(started.ok()) << started.message();
  }
  void Seed(ServiceInstance& service, const json& settings, int64_t camera_id) {
    auto seeded = SeedSignedIn(service, settings, camera_id);
    ASSERT_TRUE(seeded.ok()) << seeded.message();
  }

  // The host at 192.168.88.5, the client at .6, both with the host's LAN
  // certificate.
  void JoinByVeth(ServiceInstance& host, ServiceInstance& client) {
    auto joined = network_.JoinByVeth(host.ns(), "192.168.88.5", client.ns(), "192.168.88.6");
    ASSERT_TRUE(joined.ok()) << joined.message();
    ShareCertificate(host, {&client});
  }

  LanNetwork network_;
};

TEST_F(LanIntakeProgramTest, ClientRecordsReachTheHostAndReadBackThroughTheLanApi) {
  ServiceInstance host(main_testing::kTestingProgram);
  ServiceInstance client(main_testing::kTestingProgram);
  if (!host.ns().ok() || !client.ns().ok()) {
    GTEST_SKIP() << "network namespaces cannot be made here (no privileges): the LAN intake "
                    "between whole instances is NOT tested";
  }
  JoinByVeth(host, client);
  if (HasFatalFailure()) return;
  for (ServiceInstance* service : {&host, &client}) {
    auto db = service->StartDatabase();
    ASSERT_TRUE(db.ok()) << db.message();
  }
  Seed(host, LanServerSettings(), 511);
  Seed(client, LanClientSettings("192.168.88.5", "1306", false), 520);
  if (HasFatalFailure()) return;
  Start(host);
  if (HasFatalFailure()) return;
  Start(client);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(host.WaitForAnswer(std::string(kOwnLan) + "/lan/version", kStartTimeout));
  // The client sends only while its host answers its heartbeats.
  ASSERT_TRUE(Eventually([&] { return OnlineAgainst(client, "192.168.88.5"); }))
      << "the client never came online: " << client.Stderr();

  // An event recorded on the client goes to the host through its event
  // upload queue, and comes back synced.
  HttpAnswer created = Desktop(client, "POST", "/football_events",
                               R"({"guid":"ev-lan","name":"Home game","event_type_id":1,)"
                               R"("date":"2024-09-06T19:00:00Z"})");
  ASSERT_EQ(201, created.status) << created.body;
  json event;
  ASSERT_TRUE(Eventually([&] {
    event = LanRecord(host, "/lan/football_events/ev-lan", "football_event");
    // A create posted again after a client time-out stores the event whole
    // before it hosts it once more: wait for the hosted mark as well.
    return event.is_object() && event.value("hosted", false) &&
           SyncedOn(client, "football_events", "ev-lan");
  })) << "the event never reached the host\n"
      << client.Stderr() << host.Stderr();
  EXPECT_EQ("Home game", event.value("name", ""));
  EXPECT_EQ(kTeam, event.value("team_id", int64_t{0}));
  EXPECT_TRUE(event.value("hosted", false));
  json events = LanRecord(host, "/lan/teams/12/football_events", "football_events");
  ASSERT_TRUE(events.is_array()) << OwnLan(host, "/lan/teams/12/football_events").body;
  EXPECT_EQ(1u, events.size());

  // A play recorded there: the client's upload pipeline posts it.
  HttpAnswer play_created =
      Desktop(client, "POST", "/football_events/ev-lan/plays",
              R"({"football_play":{"guid":"pl-lan","play_number":1,"title":"Sweep"}})");
  ASSERT_EQ(201, play_created.status) << play_created.body;

  // Its image and video, captured from files of the client's desktop
  // client: the client moves them into its media tree.
  const std::string client_files = client.root() + "/capture";
  std::filesystem::create_directories(client_files);
  const std::string image_source = client_files + "/shot.jpg";
  const std::string video_source = client_files + "/clip.mp4";
  const std::string client_image = RandomBytes(40 * 1024, 1);
  const std::string client_video = RandomBytes(900 * 1024, 2);
  ASSERT_TRUE(WriteAll(image_source, client_image));
  ASSERT_TRUE(WriteAll(video_source, client_video));
  HttpAnswer image_created = Desktop(client, "POST", "/football_plays/pl-lan/images",
                                     json{{"football_play_image",
                                           {{"guid", "im-lan"},
                                            {"file_name", "im-lan.jpg"},
                                            {"width", 1920},
                                            {"height", 1080},
                                            {"file_path", image_source}}}}
                                         .dump());
  ASSERT_EQ(201, image_created.status) << image_created.body;
  HttpAnswer video_created = Desktop(
      client, "POST", "/football_plays/pl-lan/videos",
      json{{"football_play_video",
            {{"guid", "vi-lan"},
             {"length", 4000},
             {"file_path", video_source},
             {"renditions_attributes", json::array({json{{"guid", "re-lan"},
                                                         {"bitrate", 8000},
                                                         {"width", 1920},
                                                         {"height", 1080},
                                                         {"file_path", video_source},
                                                         {"size", client_video.size()}}})}}}}
          .dump());
  ASSERT_EQ(201, video_created.status) << video_created.body;
  const std::string camera_dir = "/media/team-guid/pl-lan/520/";
  EXPECT_EQ(client_image, ReadAll(client.root() + camera_dir + "im-lan.jpg"));
  EXPECT_EQ(client_video, ReadAll(client.root() + camera_dir + "re-lan.mp4"));

  // The upload pipeline sends the play, its files and their records. The
  // client marks a record synced only once the host answered it stored, so
  // the host is read after the client says all are: a copy read before
  // could predate the last record's arrival.
  ASSERT_EQ(200, Desktop(client, "GET", "/football_events/ev-lan/startUploadQueue").status);
  json play;
  ASSERT_TRUE(Eventually([&] {
    if (!AllSynced(Parsed(Desktop(client, "GET", "/plays/pl-lan")))) return false;
    play = LanRecord(host, "/lan/football_plays/pl-lan", "football_play");
    return play.is_object();
  })) << "the play and its media never reached the host\n"
      << Desktop(client, "GET", "/plays/pl-lan").body << "\n"
      << client.Stderr() << host.Stderr();
  EXPECT_EQ(client_image, ReadAll(host.root() + camera_dir + "im-lan.jpg"));
  EXPECT_EQ(client_video, ReadAll(host.root() + camera_dir + "re-lan.mp4"));
  ASSERT_TRUE(play["images"].is_array() && play["images"].size() == 1) << play.dump();
  ASSERT_TRUE(play["videos"].is_array() && play["videos"].size() == 1) << play.dump();
  EXPECT_EQ("im-lan", play["images"][0].value("guid", ""));
  EXPECT_EQ("vi-lan", play["videos"][0].value("guid", ""));
  EXPECT_EQ("Sweep", play.value("title", ""));
  EXPECT_EQ("ev-lan", play.value("football_event_guid", ""));
  EXPECT_FALSE(play.value("synced", true)) << "the host keeps what it receives";

  // Changes of synced records go to the host first, through the client's
  // remote repositories.
  HttpAnswer renamed = Desktop(client, "PATCH", "/football_events/ev-lan",
                               R"({"football_event":{"name":"Renamed game"}})");
  EXPECT_EQ(204, renamed.status) << renamed.body;
  EXPECT_EQ("Renamed game",
            LanRecord(host, "/lan/football_events/ev-lan", "football_event").value("name", ""));
  HttpAnswer retitled = Desktop(client, "PATCH", "/plays/pl-lan",
                                R"({"football_play":{"title":"Pass","yardline":35}})");
  EXPECT_EQ(204, retitled.status) << retitled.body;
  json patched = LanRecord(host, "/lan/football_plays/pl-lan", "football_play");
  EXPECT_EQ("Pass", patched.value("title", ""));
  EXPECT_EQ(35, patched.value("yardline", 0));
  EXPECT_EQ("ev-lan", patched.value("football_event_guid", ""));

  // An image the host holds (a record posted over its LAN API by another
  // machine, and its file): the client's download proxy fetches the file
  // from the host's source image route, byte for byte.
  HttpCall post_image;
  post_image.method = "POST";
  post_image.url = std::string(kOwnLan) + "/lan/football_plays/pl-lan/images";
  post_image.headers = {"TeamId: 12"};
  post_image.body =
      R"({"image":{"guid":"im-host","camera_id":511,"file_name":"im-host.jpg","width":4,)"
      R"("height":3}})";
  post_image.ca_file = host.cert_file();
  HttpAnswer image_posted = host.Call(post_image);
  ASSERT_EQ(201, image_posted.status) << image_posted.body;
  std::string image_bytes(64 * 1024, '\0');
  for (size_t i = 0; i < image_bytes.size(); ++i) image_bytes[i] = static_cast<char>(i * 7);
  const std::string host_file = host.root() + "/media/team-guid/pl-lan/511/im-host.jpg";
  std::filesystem::create_directories(std::filesystem::path(host_file).parent_path());
  ASSERT_TRUE(WriteAll(host_file, image_bytes));
  ASSERT_EQ(200, Desktop(client, "GET", "/football_events/ev-lan/plays").status);
  HttpAnswer fetched = Desktop(client, "GET", "/download/image/im-host");
  EXPECT_EQ(200, fetched.status) << fetched.body << client.Stderr();
  EXPECT_TRUE(fetched.body == image_bytes) << "got " << fetched.body.size() << " bytes";
  EXPECT_TRUE(std::filesystem::exists(client.root() + "/media/team-guid/pl-lan/511/im-host.jpg"));

  // The client's own play list is refreshed from the host's LAN list, and
  // the host and the client then hold the same play.
  HttpAnswer client_plays = Desktop(client, "GET", "/football_events/ev-lan/plays");
  ASSERT_EQ(200, client_plays.status);
  json listed = Parsed(client_plays);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << client_plays.body;
  EXPECT_EQ("Pass", listed[0].value("title", ""));
  json host_plays = LanRecord(host, "/lan/football_events/ev-lan/plays", "football_plays");
  ASSERT_TRUE(host_plays.is_array() && host_plays.size() == 1);
  for (const char* key : {"guid", "title", "play_number", "yardline", "football_event_guid"}) {
    EXPECT_EQ(host_plays[0][key], listed[0][key]) << key;
  }

  // The two databases hold the same image and video records, and the two
  // media trees the same files, byte for byte.
  const json client_stored = StoredRecord(client, "plays", "pl-lan");
  const json host_stored = StoredRecord(host, "plays", "pl-lan");
  ASSERT_TRUE(client_stored.is_object() && host_stored.is_object());
  for (const char* list : {"images", "videos"}) {
    ASSERT_TRUE(client_stored[list].is_array() && host_stored[list].is_array()) << list;
    ASSERT_EQ(client_stored[list].size(), host_stored[list].size()) << list;
    for (size_t i = 0; i < client_stored[list].size(); ++i) {
      const std::string where = std::string(list) + "[" + std::to_string(i) + "]";
      // Synced means sent on to this machine's own remote: the client's
      // are on the host, the host's not yet in the cloud.
      EXPECT_TRUE(client_stored[list][i].value("synced", false)) << where;
      EXPECT_FALSE(host_stored[list][i].value("synced", true)) << where;
      for (const std::string& difference :
           RecordDifferences(client_stored[list][i], host_stored[list][i], where)) {
        ADD_FAILURE() << "on the host: " << difference;
      }
    }
  }
  const auto client_tree = FilesUnder(client.root() + "/media");
  const auto host_tree = FilesUnder(host.root() + "/media");
  EXPECT_EQ(3u, client_tree.size());
  for (const auto& [path, bytes] : client_tree) {
    auto there = host_tree.find(path);
    ASSERT_TRUE(there != host_tree.end()) << path << " is not on the host";
    EXPECT_TRUE(there->second == bytes) << path << " differs on the host";
  }
  EXPECT_EQ(client_tree.size(), host_tree.size());
}

}  // namespace
