// A LAN client and its LAN host as whole instances of the service, each in
// a network namespace of its own with its own database server, joined by a
// veth pair (192.168.88.0/24 inside the namespaces only) and sharing the
// deployed LAN certificate: what the client's desktop records goes through
// the client's own event queue, upload pipeline and remote repositories to
// the host's LAN API, and is read back there through the LAN API only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "main/testing/service_instance.h"

namespace {

using namespace std::chrono_literals;
using main_testing::HttpAnswer;
using main_testing::HttpCall;
using main_testing::NetNamespace;
using main_testing::ServiceInstance;
using nlohmann::json;

constexpr int64_t kTeam = 12;
constexpr auto kStartTimeout = 60s;
constexpr char kTimings[] = "300,2000,1000";
// A bound for every wait on the network: generous on a loaded machine.
constexpr auto kNetworkBound = 60s;
constexpr char kDesktop[] = "http://127.0.0.1:13060";
constexpr char kHostLan[] = "https://localhost:1306";
constexpr char kEmail[] = "coach@example.com";
constexpr char kSessionToken[] = "session-token";

int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

template <typename F>
bool Eventually(F done, std::chrono::milliseconds bound = kNetworkBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

std::string Long(int64_t v) { return R"({"$numberLong":")" + std::to_string(v) + R"("})"; }

// A signed-in profile of team kTeam on a machine registered as camera
// `camera_id`, with the team's client settings.
void SeedSignedIn(ServiceInstance& service, const json& settings, int64_t camera_id) {
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"sessions", std::string(R"({"email":")") + kEmail + R"(","token":")" + kSessionToken +
                       R"(","apitoken":"api-token","userid":)" + Long(7) + "}"},
      {"team_users", R"({"id":)" + Long(70) + R"(,"user_id":)" + Long(7) + R"(,"team_id":)" +
                         Long(kTeam) + R"(,"role_id":)" + Long(3) + "}"},
      {"roles", R"({"id":)" + Long(3) + R"(,"name":"Coach","permissions":[]})"},
      {"teams", R"({"id":)" + Long(kTeam) +
                    R"(,"guid":"team-guid","organization":"Org","rulesetid":)" + Long(2) + "}"},
      {"users_settings", R"({"team_id":)" + Long(kTeam) + R"(,"settingsasstring":)" +
                             json(settings.dump()).dump() + "}"},
      {"sessions_cameras", R"({"id":)" + Long(camera_id) + R"(,"team_id":)" + Long(kTeam) + "}"},
  };
  for (const auto& [collection, doc] : docs) {
    auto status = service.InsertDocument(collection, doc);
    ASSERT_TRUE(status.ok()) << collection << ": " << status.message();
  }
}

json ParsedOrNull(const HttpAnswer& answer) { return json::parse(answer.body, nullptr, false); }

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every regular file under `dir` by its path relative to it, with its bytes.
std::map<std::string, std::string> FilesUnder(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      files[std::filesystem::relative(it->path(), dir).string()] = ReadAll(it->path().string());
    }
  }
  return files;
}

// Whether the play and each of its images and videos are marked synced.
bool AllSynced(const json& play) {
  if (!play.is_object() || !play.value("synced", false)) return false;
  for (const char* list : {"images", "videos"}) {
    if (!play.contains(list) || !play[list].is_array() || play[list].empty()) return false;
    for (const json& entry : play[list]) {
      if (!entry.value("synced", false)) return false;
    }
  }
  return true;
}

class LanIntakeProgramTest : public ::testing::Test {
 protected:
  void StartInstance(ServiceInstance& service) {
    ASSERT_TRUE(
        service.Start({{"LV_TEST_TIMINGS", kTimings}, {"no_proxy", "*"}, {"NO_PROXY", "*"}}).ok());
    auto port = service.WaitForPortFile(kStartTimeout);
    ASSERT_TRUE(port.ok()) << port.status().message();
    ASSERT_TRUE(service.WaitForAnswer(std::string(kDesktop) + "/", kStartTimeout))
        << service.Stderr();
  }

  void Address(const NetNamespace& ns, const std::string& device, const std::string& address) {
    ASSERT_EQ(Shell("ip -n " + ns.name() + " addr add " + address + "/24 brd 192.168.88.255 dev " +
                    device),
              0);
    ASSERT_EQ(Shell("ip -n " + ns.name() + " link set " + device + " up"), 0);
  }

  // The host at 192.168.88.5, the client at .6, both with the host's LAN
  // certificate.
  void JoinByVeth(ServiceInstance& host, ServiceInstance& client) {
    const std::string a = tag_ + "a", b = tag_ + "b";
    ASSERT_EQ(Shell("ip -n " + host.ns().name() + " link add " + a + " type veth peer name " + b +
                    " netns " + client.ns().name()),
              0);
    Address(host.ns(), a, "192.168.88.5");
    Address(client.ns(), b, "192.168.88.6");
    for (const char* file : {"/config/cert.crt", "/config/key.key"}) {
      std::filesystem::copy_file(host.root() + file, client.root() + file,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

  // A desktop API request of the client's desktop client (the seeded
  // session).
  static HttpAnswer Desktop(ServiceInstance& service, const std::string& method,
                            const std::string& path, const std::string& body = "") {
    HttpCall call;
    call.method = method;
    call.url = std::string(kDesktop) + path;
    call.headers = {std::string("X-User-Email: ") + kEmail,
                    std::string("X-User-Token: ") + kSessionToken,
                    "Content-Type: application/json"};
    call.body = body;
    call.timeout = 30s;
    return service.Call(call);
  }
  // Whether a reachability check of the instance got 200 from ip:1306
  // while it counted as online (its connection history).
  static bool OnlineAgainst(ServiceInstance& service, const std::string& ip) {
    json history = ParsedOrNull(Desktop(service, "GET", "/connection_history"));
    if (!history.is_array()) return false;
    for (const json& check : history) {
      if (check.value("ip_address", "") == ip && check.value("port", 0) == 1306 &&
          check.value("status_code", 0) == 200 && check.value("online", false)) {
        return true;
      }
    }
    return false;
  }
  // A LAN API read of the host, as another machine of the team makes it.
  static HttpAnswer HostLan(ServiceInstance& host, const std::string& path) {
    return host.Get(std::string(kHostLan) + path, {"TeamId: 12"});
  }
  // The one key's value of a host LAN answer; null unless it is 200.
  static json HostRecord(ServiceInstance& host, const std::string& path, const char* key) {
    HttpAnswer answer = HostLan(host, path);
    if (answer.status != 200) return nullptr;
    json parsed = ParsedOrNull(answer);
    return parsed.is_object() && parsed.contains(key) ? parsed[key] : json();
  }
  // Whether the client's stored record of `guid` is marked synced.
  static bool SyncedOnClient(ServiceInstance& client, const char* collection,
                             const std::string& guid) {
    auto doc = client.FindDocument(collection, R"({"guid":")" + guid + R"("})");
    if (!doc.ok() || doc->empty()) return false;
    json stored = json::parse(*doc, nullptr, false);
    return stored.is_object() && stored.value("synced", false);
  }

  const std::string tag_ = "lvi" + std::to_string(getpid() % 100000);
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
  SeedSignedIn(host, {{"modes", {{"selected", "lanserver"}}}}, 511);
  SeedSignedIn(client,
               {{"modes", {{"selected", "lanclient"}}},
                {"serverIp", "192.168.88.5"},
                {"serverPort", "1306"},
                {"hostGuid", ""},
                {"hostName", ""},
                {"findHostAutomatically", false}},
               520);
  if (HasFatalFailure()) return;
  StartInstance(host);
  if (HasFatalFailure()) return;
  StartInstance(client);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(host.WaitForAnswer(std::string(kHostLan) + "/lan/version", kStartTimeout));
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
    event = HostRecord(host, "/lan/football_events/ev-lan", "football_event");
    return event.is_object() && SyncedOnClient(client, "football_events", "ev-lan");
  })) << "the event never reached the host\n"
      << client.Stderr() << host.Stderr();
  EXPECT_EQ("Home game", event.value("name", ""));
  EXPECT_EQ(kTeam, event.value("team_id", int64_t{0}));
  EXPECT_TRUE(event.value("hosted", false));
  json events = HostRecord(host, "/lan/teams/12/football_events", "football_events");
  ASSERT_TRUE(events.is_array()) << HostLan(host, "/lan/teams/12/football_events").body;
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
  std::ofstream(image_source, std::ios::binary) << client_image;
  std::ofstream(video_source, std::ios::binary) << client_video;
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

  // The upload pipeline sends the play, its files and their records.
  ASSERT_EQ(200, Desktop(client, "GET", "/football_events/ev-lan/startUploadQueue").status);
  json play;
  ASSERT_TRUE(Eventually([&] {
    play = HostRecord(host, "/lan/football_plays/pl-lan", "football_play");
    return play.is_object() && AllSynced(ParsedOrNull(Desktop(client, "GET", "/plays/pl-lan")));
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
            HostRecord(host, "/lan/football_events/ev-lan", "football_event").value("name", ""));
  HttpAnswer retitled = Desktop(client, "PATCH", "/plays/pl-lan",
                                R"({"football_play":{"title":"Pass","yardline":35}})");
  EXPECT_EQ(204, retitled.status) << retitled.body;
  json patched = HostRecord(host, "/lan/football_plays/pl-lan", "football_play");
  EXPECT_EQ("Pass", patched.value("title", ""));
  EXPECT_EQ(35, patched.value("yardline", 0));
  EXPECT_EQ("ev-lan", patched.value("football_event_guid", ""));

  // An image the host holds (a record posted over its LAN API by another
  // machine, and its file): the client's download proxy fetches the file
  // from the host's source image route, byte for byte.
  HttpCall post_image;
  post_image.method = "POST";
  post_image.url = std::string(kHostLan) + "/lan/football_plays/pl-lan/images";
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
  {
    std::ofstream out(host_file, std::ios::binary);
    out << image_bytes;
    ASSERT_TRUE(out.good());
  }
  ASSERT_EQ(200, Desktop(client, "GET", "/football_events/ev-lan/plays").status);
  HttpAnswer fetched = Desktop(client, "GET", "/download/image/im-host");
  EXPECT_EQ(200, fetched.status) << fetched.body << client.Stderr();
  EXPECT_TRUE(fetched.body == image_bytes) << "got " << fetched.body.size() << " bytes";
  EXPECT_TRUE(std::filesystem::exists(client.root() + "/media/team-guid/pl-lan/511/im-host.jpg"));

  // The client's own play list is refreshed from the host's LAN list, and
  // the host and the client then hold the same play.
  HttpAnswer client_plays = Desktop(client, "GET", "/football_events/ev-lan/plays");
  ASSERT_EQ(200, client_plays.status);
  json listed = ParsedOrNull(client_plays);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << client_plays.body;
  EXPECT_EQ("Pass", listed[0].value("title", ""));
  json host_plays = HostRecord(host, "/lan/football_events/ev-lan/plays", "football_plays");
  ASSERT_TRUE(host_plays.is_array() && host_plays.size() == 1);
  for (const char* key : {"guid", "title", "play_number", "yardline", "football_event_guid"}) {
    EXPECT_EQ(host_plays[0][key], listed[0][key]) << key;
  }

  // The two databases hold the same image and video records, and the two
  // media trees the same files, byte for byte.
  auto client_doc = client.FindDocument("plays", R"({"guid":"pl-lan"})");
  auto host_doc = host.FindDocument("plays", R"({"guid":"pl-lan"})");
  ASSERT_TRUE(client_doc.ok() && host_doc.ok());
  json client_stored = json::parse(*client_doc, nullptr, false);
  json host_stored = json::parse(*host_doc, nullptr, false);
  ASSERT_TRUE(client_stored.is_object() && host_stored.is_object()) << *client_doc << *host_doc;
  for (const char* list : {"images", "videos"}) {
    ASSERT_TRUE(client_stored[list].is_array() && host_stored[list].is_array()) << list;
    ASSERT_EQ(client_stored[list].size(), host_stored[list].size()) << list;
    for (size_t i = 0; i < client_stored[list].size(); ++i) {
      json mine = client_stored[list][i];
      json theirs = host_stored[list][i];
      // Synced means sent on to this machine's own remote: the client's
      // are on the host, the host's not yet in the cloud.
      EXPECT_TRUE(mine.value("synced", false)) << list << "[" << i << "]";
      EXPECT_FALSE(theirs.value("synced", true)) << list << "[" << i << "]";
      mine.erase("synced");
      theirs.erase("synced");
      for (auto& [key, value] : mine.items()) {
        EXPECT_EQ(value, theirs.value(key, json())) << list << "[" << i << "]." << key;
      }
      for (auto& [key, value] : theirs.items()) {
        EXPECT_TRUE(mine.contains(key)) << "the host added " << list << "[" << i << "]." << key;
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
