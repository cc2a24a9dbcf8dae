// A coach's day in "cloud" mode, through the whole program and the routes
// a desktop client calls: signed in against the fake cloud with moto as
// S3, the coach records an event's plays with images and videos from
// client files and the pipeline uploads them; a trade asked for while the
// plays were still local is posted by the delayed-trade watch once they
// are up, another is posted at once. An event recorded on another team's
// machine and traded to this team is accepted (another offered one is
// declined), fetched from the cloud with its plays, its videos downloaded
// from the delivery server, and exported. At the end the cloud's records,
// the S3 objects, the media tree and the export tree hold what was
// recorded, byte for byte, and nothing went to the cloud twice.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/testing/fake_peer.h"
#include "concurrency/mutex.h"
#include "main/testing/cloud_peers.h"
#include "main/testing/desktop_client.h"
#include "main/testing/service_instance.h"
#include "net/websocket.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::api::testing::Answer;
using ::api::testing::RecordedRequest;
using main_testing::CloudPeers;
using main_testing::DesktopClient;
using main_testing::HttpAnswer;
using main_testing::kDesktopBase;
using main_testing::kImageBucket;
using main_testing::kTeamGuid;
using main_testing::kTeamId;
using main_testing::kVideoBucket;
using main_testing::RandomBytes;
using main_testing::ReadAll;
using main_testing::RecordedPlay;
using main_testing::ServiceInstance;
using main_testing::WaitFor;
using repos::api::testing::FakeRemote;
using Json = nlohmann::ordered_json;

constexpr auto kStartTimeout = 30s;
constexpr auto kWorkBound = 90s;

// Angle codes of sport 1, in capture order.
constexpr int64_t kSideline = 81;
constexpr int64_t kEndZone = 82;
// The cameras of the machine that recorded the other event.
constexpr int64_t kHighCamera = 5;
constexpr int64_t kLowCamera = 6;
// Teams that trade with this one.
constexpr int64_t kSouthHigh = 51;
constexpr int64_t kSouthsidePrep = 52;
// The cloud id of another team's event, traded to this one.
constexpr int64_t kForeignEventId = 900;

std::string Guid(char kind, int n) {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012d", n);
  return std::string("0b7d1c9e-") + std::string(4, kind) + "-11ee-8000-" + tail;
}

// The reference data of the sign-in: the peers' own, with the code types
// the export names its folders and fills its CSV columns from (beside the
// hash, direction and strength codes, ids 19 to 30, that a migration adds).
Json ReferenceData() {
  auto code = [](int64_t id, const char* name, const char* abbreviation, int64_t type,
                 int64_t order) {
    return Json{{"id", id},
                {"name", name},
                {"abbreviation", abbreviation},
                {"code_type_id", type},
                {"order", order}};
  };
  auto type = [](int64_t id, const char* name, Json codes) {
    return Json{{"id", id}, {"name", name}, {"sport_id", 1}, {"codes", std::move(codes)}};
  };
  const Json code_types = Json::array({
      type(1, "Down", Json::array({code(1, "1st", "1", 1, 1), code(2, "2nd", "2", 1, 2)})),
      type(3, "Squad",
           Json::array({code(11, "Offense", "O", 3, 1), code(13, "Special", "S", 3, 2)})),
      type(4, "Play Type", Json::array({code(31, "Run", "R", 4, 1)})),
      type(11, "Angle",
           Json::array({code(kSideline, "Sideline", "SL", 11, 1),
                        code(kEndZone, "End Zone", "EZ", 11, 2)})),
  });
  return Json{
      {"teams", Json::array({Json{{"id", kTeamId},
                                  {"name", "Tigers"},
                                  {"guid", kTeamGuid},
                                  {"organization", "North High"},
                                  {"expiry_date", "2030-01-31"},
                                  {"ruleset_id", 2}}})},
      {"roles", Json::array({Json{{"id", 3}, {"name", "Coach"}, {"permissions", {101, 104}}}})},
      {"permissions", Json::array({Json{{"id", 101}, {"name", "Upload"}}})},
      {"sports",
       Json::array({Json{{"id", 1},
                         {"name", "Football"},
                         {"code_types", code_types},
                         {"event_types", Json::array({Json{{"id", main_testing::kGameType},
                                                           {"name", "Game"},
                                                           {"sport_id", 1}}})}}})},
      {"settings", Json{{"playback_cdn_url", "https://cdn.example"}}}};
}

// The cloud's delivery addresses of images and videos: a file server in
// the program's namespace that serves the files it is given and records
// every request.
class DeliveryServer {
 public:
  explicit DeliveryServer(main_testing::NetNamespace& ns) {
    ns.Run([&] { peer_ = std::make_unique<::api::testing::FakePeer>(); });
    peer_->SetHandler([this](const RecordedRequest& r) { return Serve(r); });
  }
  // The configured prefixes (the program appends the file's path).
  std::string image_base() const { return peer_->base_url() + "/images/"; }
  std::string video_base() const { return peer_->base_url() + "/videos/"; }

  void Put(const std::string& path, std::string bytes) EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    files_[path] = std::move(bytes);
  }
  // How often `path` was asked for.
  int Fetches(const std::string& path) const {
    int n = 0;
    for (const RecordedRequest& r : peer_->Requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  // The TeamId header of the first request for `path`; nullopt when that
  // request had none or none came.
  std::optional<std::string> TeamIdOf(const std::string& path) const {
    for (const RecordedRequest& r : peer_->Requests()) {
      if (r.path == path) {
        return r.Has("TeamId") ? std::optional<std::string>(r.Header("TeamId")) : std::nullopt;
      }
    }
    return std::nullopt;
  }

 private:
  Answer Serve(const RecordedRequest& r) EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    auto it = files_.find(r.path);
    if (r.method != "GET" || it == files_.end()) return Answer{404, "", {}, "Not Found"};
    return Answer{200, "", {{"Content-Type", "application/octet-stream"}}, it->second};
  }

  concurrency::Mutex mu_;
  std::map<std::string, std::string> files_ GUARDED_BY(mu_);
  std::unique_ptr<::api::testing::FakePeer> peer_;  // last: stops before the files go
};

// The desktop client's push channel: it keeps the channel's client count
// above 0 (which runs the play counts the delayed-trade watch reads) and
// the last "download" and "export" messages it heard.
class PushLog {
 public:
  explicit PushLog(main_testing::NetNamespace& ns) {
    ns.Run([&] {
      auto ws = net::DialWebSocket(std::string("ws://127.0.0.1:13060/websocket"), {});
      if (ws.ok()) conn_ = std::move(*ws);
    });
    if (conn_ != nullptr) reader_ = std::thread([this] { Read(); });
  }
  ~PushLog() {
    if (conn_ != nullptr) conn_->Close();
    if (reader_.joinable()) reader_.join();
  }
  PushLog(const PushLog&) = delete;
  PushLog& operator=(const PushLog&) = delete;

  bool ok() const { return conn_ != nullptr; }
  // The first message of `event` heard so far, or within `bound`, whose
  // data `match` accepts.
  std::optional<Json> Heard(const std::string& event, const std::function<bool(const Json&)>& match,
                            std::chrono::milliseconds bound) EXCLUDES(mu_) {
    std::optional<Json> found;
    WaitFor(
        [&] {
          concurrency::MutexLock lock(mu_);
          for (const auto& [name, data] : heard_) {
            if (name == event && match(data)) {
              found = data;
              return true;
            }
          }
          return false;
        },
        bound);
    return found;
  }

 private:
  static constexpr size_t kKept = 2000;

  void Read() EXCLUDES(mu_) {
    for (auto m = conn_->ReadMessage(); m.ok(); m = conn_->ReadMessage()) {
      const Json frame = Json::parse(m->data, nullptr, false);
      if (!frame.is_object() || !frame.contains("data") || !frame["data"].is_object()) continue;
      const std::string event = frame.value("event", "");
      if (event != "download" && event != "export") continue;
      concurrency::MutexLock lock(mu_);
      if (heard_.size() == kKept) heard_.pop_front();
      heard_.emplace_back(event, frame["data"]);
    }
  }

  std::unique_ptr<net::WebSocketConn> conn_;
  std::thread reader_;
  concurrency::Mutex mu_;
  std::deque<std::pair<std::string, Json>> heard_ GUARDED_BY(mu_);
};

// Whether a totals message carries these counts and flags.
bool Totals(const Json& data, const std::string& event, int64_t total, int64_t downloaded,
            bool error) {
  const Json& info = data.contains("Info") ? data["Info"] : Json();
  return info.is_object() && info.value("EventGuid", "") == event &&
         info.value("Total", int64_t{-1}) == total &&
         info.value("Downloaded", int64_t{-1}) == downloaded && !data.value("Partial", true) &&
         data.value("Error", !error) == error;
}

// One video of the traded event, as the cloud holds it.
struct RemoteVideo {
  std::string play;
  std::string guid;
  std::string rendition;
  int64_t camera;
  int64_t angle;
  std::string bytes;
  std::string Key() const {
    return std::string(kTeamGuid) + "/" + play + "/" + std::to_string(camera) + "/" + rendition +
           ".mp4";
  }
  Json Record() const {
    std::string file_path = "/";
    file_path.append(kVideoBucket).append("/").append(Key());
    return Json{{"guid", guid},
                {"camera_id", camera},
                {"angle_id", angle},
                {"length", 3000},
                {"renditions_attributes",
                 Json::array({Json{
                     {"guid", rendition}, {"file_path", file_path}, {"size", bytes.size()}}})}};
  }
};

class CoachDayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service_.ns().ok()) GTEST_FAIL() << "cannot make a network namespace (needs root)";
    auto db = service_.StartDatabase();
    ASSERT_TRUE(db.ok()) << db.message();
    peers_ = std::make_unique<CloudPeers>(service_);
    ASSERT_TRUE(peers_->ok()) << peers_->error();
    cloud_ = &peers_->cloud();
    cloud_->SetReferenceData(ReferenceData());
    cloud_->PutTradeTeam(Json{
        {"id", kSouthHigh}, {"organization", "South High"}, {"city", "Ames"}, {"state", "IA"}});
    cloud_->PutTradeTeam(Json{{"id", kSouthsidePrep},
                              {"organization", "Southside Prep"},
                              {"city", "Ames"},
                              {"state", "IA"}});
    delivery_ = std::make_unique<DeliveryServer>(service_.ns());
    std::map<std::string, std::string> env = peers_->ProgramEnv();
    env["LORVANTA_IMAGE_CDN"] = delivery_->image_base();
    env["LORVANTA_VIDEO_CDN"] = delivery_->video_base();
    // The desktop's opener of the export folder: a stub that notes what
    // it was asked to open.
    const std::string stubs = service_.root() + "/stubs";
    fs::create_directories(stubs);
    opened_log_ = stubs + "/xdg-open.log";
    std::ofstream(stubs + "/xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened_log_ << "'\n";
    fs::permissions(stubs + "/xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env["PATH"] = stubs + ":" + (path == nullptr ? "/usr/bin:/bin" : path);
    {
      auto started = main_testing::StartAndAwaitDesktop(service_, env, kStartTimeout);
      ASSERT_TRUE(started.ok()) << started.message();
    }
    // The client's files sit on another file system where there is one,
    // so the capture must copy them rather than rename.
    client_ = std::make_unique<DesktopClient>(
        service_, (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : service_.root()) +
                      "/coachday-client-" + std::to_string(::getpid()));
  }
  void TearDown() override {
    if (HasFailure() && cloud_ != nullptr) {
      main_testing::PrintWhatWasSaid(service_, *cloud_);
    }
    push_.reset();
    service_.Kill();
    cloud_ = nullptr;
    delivery_.reset();
    peers_.reset();
    client_.reset();
  }

  HttpAnswer Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return client_->Do(method, path, body);
  }
  Json Parsed(const HttpAnswer& a) { return Json::parse(a.body, nullptr, false); }

  // The event's trades as the desktop lists them, by GUID.
  std::map<std::string, Json> ListedTrades(const std::string& event) {
    std::map<std::string, Json> by_guid;
    const HttpAnswer a = Do("GET", "/football_events/" + event + "/trades");
    const Json list = Parsed(a);
    if (a.status != 200 || !list.is_array()) return by_guid;
    for (const Json& t : list) by_guid[t.value("guid", "")] = t;
    return by_guid;
  }
  // The status of the trade through which the event came, as the
  // desktop's event list shows it; -1 when the list lacks the event or it
  // came through no trade.
  int64_t FromTradeStatus(const std::string& event) {
    const HttpAnswer a = Do("GET", "/football_events");
    const Json list = Parsed(a);
    if (a.status != 200 || !list.is_array()) return -1;
    for (const Json& e : list) {
      if (e.value("guid", "") != event) continue;
      if (!e.contains("from_trade") || !e["from_trade"].is_object()) return -1;
      return e["from_trade"].value("trade_status_id", int64_t{-1});
    }
    return -1;
  }
  // The cloud's trades of the event of that cloud id, by GUID.
  std::map<std::string, Json> CloudTrades(int64_t event_id) {
    std::map<std::string, Json> by_guid;
    for (const Json& t : cloud_->Trades(event_id)) by_guid[t.value("guid", "")] = t;
    return by_guid;
  }

  static std::string TradesPath(int64_t event_id) {
    return "/api/v1/football_events/" + std::to_string(event_id) + "/trades";
  }
  // The place of the first such request among all the cloud got; -1 when
  // none came.
  int64_t FirstRequest(const std::string& method, const std::string& path) {
    const auto requests = cloud_->Requests();
    for (size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].method == method && requests[i].path == path) return static_cast<int64_t>(i);
    }
    return -1;
  }
  // The place of the last image or video post among all the cloud got.
  int64_t LastMediaPost() {
    const auto requests = cloud_->Requests();
    int64_t last = -1;
    for (size_t i = 0; i < requests.size(); ++i) {
      const std::string& path = requests[i].path;
      const bool media = path.ends_with("/images") || path.ends_with("/videos");
      if (requests[i].method == "POST" && media) last = static_cast<int64_t>(i);
    }
    return last;
  }
  // The cloud's write requests (POST, PUT, PATCH) per path and record
  // GUID: "POST football_play <guid>" and so on; except a second post of
  // `new_event` made before the cloud was sent any play: the event queue
  // and the play upload's event stage may both post a new event before
  // either has stored the answer, and the cloud refuses the second as
  // taken. A post of it after that still counts.
  std::map<std::string, int> WritesPerGuid(const std::string& new_event) {
    std::map<std::string, int> writes;
    const std::string racing = "POST football_event " + new_event;
    bool play_posted = false;
    for (const auto& r : cloud_->Requests()) {
      if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") continue;
      const Json body = Json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      for (const auto& [kind, record] : body.items()) {
        if (record.is_object() && record.contains("guid")) {
          const std::string key = r.method + " " + kind + " " + record.value("guid", "");
          if (key == racing && !play_posted && writes[key] == 1) continue;
          if (r.method == "POST" && kind == "football_play") play_posted = true;
          ++writes[key];
        }
      }
    }
    return writes;
  }

  ServiceInstance service_;
  std::unique_ptr<CloudPeers> peers_;
  FakeRemote* cloud_ = nullptr;  // the peers' cloud
  std::unique_ptr<DeliveryServer> delivery_;
  std::unique_ptr<PushLog> push_;
  std::unique_ptr<DesktopClient> client_;
  std::string opened_log_;  // what the opener stub was asked to open
};

TEST_F(CoachDayProgramTest, RecordsUploadsTradesDownloadsAndExportsAsTheDesktopAsks) {
  // Morning: the desktop client connects and the coach signs in online;
  // the team's settings choose the cloud.
  push_ = std::make_unique<PushLog>(service_.ns());
  ASSERT_TRUE(push_->ok());
  const std::string token = peers_->SignIn();
  ASSERT_FALSE(token.empty()) << service_.Stderr();
  client_->set_token(token);
  ASSERT_EQ(
      Do("POST", "/user_settings", R"({"modes":{"selected":"cloud"},"advancedCapture":false})")
          .status,
      200);

  // The game: an event and two plays, each with an image and a video.
  const std::string game = Guid('1', 1);
  const HttpAnswer created = Do("POST", "/football_events",
                                Json{{"guid", game},
                                     {"name", "Opener"},
                                     {"event_type_id", main_testing::kGameType},
                                     {"date", "2026-09-12T18:30:00Z"}}
                                    .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  ASSERT_EQ(Do("POST", "/football_events/recording", R"({"Recording":true})").status, 200);
  std::vector<RecordedPlay> plays(2);
  for (int i = 0; i < 2; ++i) {
    RecordedPlay& p = plays[i];
    p.guid = Guid('2', i + 1);
    p.image = Guid('3', i + 1);
    p.video = Guid('4', i + 1);
    p.rendition = Guid('5', i + 1);
    p.image_bytes = RandomBytes(35 * 1024 + i, 30 + i);
    p.video_bytes = RandomBytes(600 * 1024 + i, 40 + i);
    p.event = game;
    p.angle_id = kSideline;
    ASSERT_EQ(client_->Record(p, i + 1), "");
  }
  ASSERT_EQ(Do("POST", "/football_events/recording", R"({"Recording":false})").status, 200);

  // Still on the sideline, the coach trades the game to South High; the
  // trade waits until the plays are up.
  const std::string waiting_trade = Guid('b', 1);
  const HttpAnswer delayed =
      Do("POST", "/football_events/" + game + "/trades",
         Json{{"football_event_trades",
               Json::array(
                   {Json{{"guid", waiting_trade}, {"to_team_id", kSouthHigh}, {"delayed", true}}})}}
             .dump());
  ASSERT_EQ(delayed.status, 201) << delayed.body;
  EXPECT_EQ(delayed.body, "null\n");

  // The upload: event, plays, images and videos reach the cloud, the
  // files S3, byte for byte.
  ASSERT_EQ(Do("GET", "/football_events/" + game + "/startUploadQueue").status, 200);
  ASSERT_TRUE(WaitFor([&] { return client_->EverySynced(plays); }, kWorkBound))
      << service_.Stderr();
  const auto remote_game = cloud_->Event(game);
  ASSERT_TRUE(remote_game.has_value());
  EXPECT_EQ((*remote_game)["name"], "Opener");
  EXPECT_EQ((*remote_game)["team_id"], kTeamId);
  const int64_t game_id = remote_game->value("id", int64_t{0});
  for (size_t i = 0; i < plays.size(); ++i) {
    const RecordedPlay& p = plays[i];
    const auto remote = cloud_->Play(p.guid);
    ASSERT_TRUE(remote.has_value()) << p.guid;
    EXPECT_EQ((*remote)["football_event_guid"], game);
    EXPECT_EQ((*remote)["play_number"], static_cast<int>(i) + 1);
    EXPECT_EQ((*remote)["title"], "Play " + std::to_string(i + 1));
    ASSERT_EQ((*remote)["images"].size(), 1u) << remote->dump();
    EXPECT_EQ((*remote)["images"][0]["guid"], p.image);
    ASSERT_EQ((*remote)["videos"].size(), 1u) << remote->dump();
    EXPECT_EQ((*remote)["videos"][0]["guid"], p.video);
    EXPECT_EQ(peers_->S3Object(kImageBucket, p.image_key), p.image_bytes) << p.image_key;
    EXPECT_EQ(peers_->S3Object(kVideoBucket, p.video_key), p.video_bytes) << p.video_key;
  }

  // With nothing left to upload, the watch posts the waiting trade; the
  // desktop's list shows it as the cloud took it.
  ASSERT_TRUE(WaitFor([&] { return CloudTrades(game_id).count(waiting_trade) == 1; }, kWorkBound))
      << service_.Stderr();
  const Json posted = CloudTrades(game_id)[waiting_trade];
  EXPECT_EQ(posted["to_team_id"], kSouthHigh);
  EXPECT_GT(FirstRequest("POST", TradesPath(game_id)), LastMediaPost())
      << "the trade went out before the plays were up";
  EXPECT_EQ(posted["trade_status_id"], FakeRemote::kTradePending);
  std::map<std::string, Json> listed = ListedTrades(game);
  ASSERT_EQ(listed.count(waiting_trade), 1u);
  EXPECT_EQ(listed[waiting_trade]["id"], posted["id"]);
  EXPECT_EQ(listed[waiting_trade]["trade_status_id"], FakeRemote::kTradePending);

  // Another recipient, found by the search and then by its id, gets the
  // game at once.
  const HttpAnswer found = Do("GET", "/football_events/" + game + "/trade_recipients/south/1/25");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(Parsed(found)["teams"].size(), 2u) << found.body;
  const HttpAnswer by_id =
      Do("GET", "/football_events/" + game + "/trade_recipients/" + std::to_string(kSouthsidePrep));
  ASSERT_EQ(by_id.status, 200) << by_id.body;
  ASSERT_EQ(Parsed(by_id)["teams"].size(), 1u) << by_id.body;
  EXPECT_EQ(Parsed(by_id)["teams"][0]["organization"], "Southside Prep");
  const std::string direct_trade = Guid('b', 2);
  const HttpAnswer direct =
      Do("POST", "/football_events/" + game + "/trades",
         Json{{"football_event_trades",
               Json::array({Json{
                   {"guid", direct_trade}, {"to_team_id", kSouthsidePrep}, {"delayed", false}}})}}
             .dump());
  ASSERT_EQ(direct.status, 201) << direct.body;
  const Json direct_answer = Parsed(direct);
  ASSERT_TRUE(direct_answer.is_array() && direct_answer.size() == 1) << direct.body;
  EXPECT_EQ(direct_answer[0]["guid"], direct_trade);
  EXPECT_NE(direct_answer[0].value("id", int64_t{0}), 0);
  const std::map<std::string, Json> game_trades = CloudTrades(game_id);
  EXPECT_EQ(game_trades.size(), 2u);
  ASSERT_EQ(game_trades.count(direct_trade), 1u);
  EXPECT_EQ(game_trades.at(direct_trade)["to_team_id"], kSouthsidePrep);

  // A scouting event recorded on another team's machine, traded to this
  // team: in the cloud with two plays, their files on the delivery
  // server. Another team offers a second event, which the coach declines.
  const Json offered = cloud_->PutTrade(
      kForeignEventId,
      Json{{"guid", Guid('c', 1)}, {"to_team_id", kTeamId}, {"trade_status_id", 1}});
  const Json declined = cloud_->PutTrade(
      kForeignEventId + 1,
      Json{{"guid", Guid('c', 2)}, {"to_team_id", kTeamId}, {"trade_status_id", 1}});
  const std::string scout = Guid('6', 1);
  const std::string unwanted = Guid('6', 2);
  const Json scout_event = cloud_->PutEvent(Json{{"guid", scout},
                                                 {"name", "Week 3: Eagles vs. Hawks!"},
                                                 {"team_id", kTeamId},
                                                 {"event_type_id", main_testing::kGameType},
                                                 {"date", "2026-09-05T19:00:00Z"},
                                                 {"hosted", false},
                                                 {"from_trade", offered}});
  cloud_->PutEvent(Json{{"guid", unwanted},
                        {"name", "Spring Scrimmage"},
                        {"team_id", kTeamId},
                        {"event_type_id", main_testing::kGameType},
                        {"date", "2026-04-18T15:00:00Z"},
                        {"hosted", false},
                        {"from_trade", declined}});
  const int64_t scout_id = scout_event.value("id", int64_t{0});
  const std::string first = Guid('7', 1);
  const std::string second = Guid('7', 2);
  const std::vector<RemoteVideo> videos = {
      {first, Guid('9', 1), Guid('a', 1), kHighCamera, kSideline, RandomBytes(500 * 1024, 51)},
      {first, Guid('9', 2), Guid('a', 2), kLowCamera, kEndZone, RandomBytes(450 * 1024, 52)},
      {second, Guid('9', 3), Guid('a', 3), kHighCamera, kSideline, RandomBytes(520 * 1024, 53)},
  };
  for (const RemoteVideo& v : videos) delivery_->Put("/videos/" + v.Key(), v.bytes);
  const std::string scout_image = Guid('8', 1);
  const std::string scout_image_bytes = RandomBytes(33 * 1024, 54);
  const std::string scout_image_path = "/images/w_1920,h_1080,c_fit/" + std::string(kTeamGuid) +
                                       "/" + first + "/" + std::to_string(kHighCamera) + "/" +
                                       scout_image + ".jpg";
  delivery_->Put(scout_image_path, scout_image_bytes);
  cloud_->PutPlay(Json{{"guid", first},
                       {"football_event_id", scout_id},
                       {"football_event_guid", scout},
                       {"team_id", kTeamId},
                       {"play_number", 1},
                       {"angle_id", kSideline},
                       {"down_id", 2},
                       {"distance_to_go", 7},
                       {"squad_id", 13},
                       {"series", 1},
                       {"play_type_id", 31},
                       {"quarter", 2},
                       {"yardline", -50},
                       {"play_hash_id", 20},
                       {"gain_loss", 12},
                       {"blitz", true},
                       {"player_number", 22},
                       {"favorite", true},
                       {"title", "Counter, left"},
                       {"notes", "Two\nlines"},
                       {"play_name", "Trap"},
                       {"formation", "I"},
                       {"personnel", "21"},
                       {"images", Json::array({Json{{"guid", scout_image},
                                                    {"camera_id", kHighCamera},
                                                    {"angle_id", kSideline},
                                                    {"file_name", scout_image + ".jpg"},
                                                    {"width", 1920},
                                                    {"height", 1080}}})},
                       {"videos", Json::array({videos[0].Record(), videos[1].Record()})}});
  cloud_->PutPlay(Json{{"guid", second},
                       {"football_event_id", scout_id},
                       {"football_event_guid", scout},
                       {"team_id", kTeamId},
                       {"play_number", 2},
                       {"angle_id", kSideline},
                       {"title", "Dive"},
                       {"images", Json::array()},
                       {"videos", Json::array({videos[2].Record()})}});

  // The desktop's event list brings both offered events; the coach
  // accepts the one and rejects the other, and the cloud and the list
  // show the answers.
  EXPECT_EQ(FromTradeStatus(scout), FakeRemote::kTradePending);
  EXPECT_EQ(FromTradeStatus(unwanted), FakeRemote::kTradePending);
  const std::string offered_id = std::to_string(offered.value("id", int64_t{0}));
  const std::string declined_id = std::to_string(declined.value("id", int64_t{0}));
  EXPECT_EQ(Do("PUT", "/trades/" + offered_id + "/accept").status, 200);
  EXPECT_EQ(Do("PUT", "/trades/" + declined_id + "/reject").status, 200);
  EXPECT_EQ(Do("PUT", "/trades/first/accept").status, 422);
  EXPECT_EQ(CloudTrades(kForeignEventId)[Guid('c', 1)]["trade_status_id"],
            FakeRemote::kTradeAccepted);
  EXPECT_EQ(CloudTrades(kForeignEventId + 1)[Guid('c', 2)]["trade_status_id"],
            FakeRemote::kTradeRejected);
  EXPECT_EQ(FromTradeStatus(scout), FakeRemote::kTradeAccepted);
  EXPECT_EQ(FromTradeStatus(unwanted), FakeRemote::kTradeRejected);

  // The coach opens the accepted event: its plays come from the cloud and
  // their videos start to arrive; the event's download then brings the
  // rest. Each video is fetched once.
  const HttpAnswer opened = Do("GET", "/football_events/" + scout + "/plays");
  ASSERT_EQ(opened.status, 200) << opened.body;
  ASSERT_EQ(Parsed(opened).size(), 2u) << opened.body;
  EXPECT_EQ(Parsed(opened)[0]["guid"], first);
  EXPECT_EQ(Parsed(opened)[0]["videos"].size(), 2u);
  EXPECT_EQ(Parsed(opened)[1]["guid"], second);
  ASSERT_EQ(Do("GET", "/football_events/" + scout + "/download").status, 200);
  EXPECT_TRUE(push_->Heard(
      "download", [&](const Json& d) { return Totals(d, scout, 3, 3, false); }, kWorkBound))
      << service_.Stderr();
  const std::string media = service_.root() + "/media/";
  for (const RemoteVideo& v : videos) {
    EXPECT_EQ(ReadAll(media + v.Key()), v.bytes) << v.Key();
    EXPECT_EQ(delivery_->Fetches("/videos/" + v.Key()), 1) << v.Key();
    EXPECT_EQ(delivery_->TeamIdOf("/videos/" + v.Key()), std::nullopt) << "cloud mode sends none";
  }
  // The desktop shows the image through the download route, which fetches
  // it into the media tree.
  const HttpAnswer image = Do("GET", "/download/image/" + scout_image);
  ASSERT_EQ(image.status, 200) << image.body;
  EXPECT_EQ(image.body, scout_image_bytes);
  EXPECT_EQ(delivery_->TeamIdOf(scout_image_path), std::to_string(kTeamId))
      << "the download route sends it in every mode";
  EXPECT_EQ(ReadAll(media + kTeamGuid + "/" + first + "/" + std::to_string(kHighCamera) + "/" +
                    scout_image + ".jpg"),
            scout_image_bytes);

  // The export: one folder per angle and camera, the videos named by play
  // number and dated a minute apart in play order, one Hudl CSV file per
  // folder; the videos already here are not fetched again.
  ASSERT_EQ(Do("GET", "/football_events/" + scout + "/export").status, 200);
  EXPECT_TRUE(push_->Heard(
      "export", [&](const Json& d) { return Totals(d, scout, 3, 3, false); }, kWorkBound))
      << service_.Stderr();
  const std::string tree = service_.root() + "/export/20260905-190000-Week-3-Eagles-vs-Hawks";
  const std::string sideline_csv = tree + "/Hudl-Sideline-5.csv";
  const std::string end_zone_csv = tree + "/Hudl-End Zone-6.csv";
  const std::string header =
      "Play #,DN,Dist,ODK,Series,Play Type,QTR,Yard Ln,Hash,Play Dir,Off Str,Def Str,Gn/Ls,"
      "Penalty,Blitz,KEY PLAYER,Favorite,Favorite 2,Favorite 3,Favorite 4,Title,Notes,Off Play,"
      "Formation,Personnel\n";
  const std::string first_row =
      "1,2,7,K,1,Run,2,50,M,,,,12,NO,YES,22,YES,NO,NO,NO,\"Counter, left\",Two lines,Trap,I,21\n";
  const std::string second_row = "2,,,,0,,,,,,,,,NO,NO,,NO,NO,NO,NO,Dive,,,,\n";
  ASSERT_TRUE(WaitFor([&] { return ReadAll(end_zone_csv) == header + first_row; }, kWorkBound))
      << ReadAll(end_zone_csv);
  EXPECT_EQ(ReadAll(sideline_csv), header + first_row + second_row);
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), tree).string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"Hudl-End Zone-6.csv", "Hudl-Sideline-5.csv",
                                          "End Zone-6/Play00001.mp4", "Sideline-5/Play00001.mp4",
                                          "Sideline-5/Play00002.mp4"}));
  EXPECT_EQ(ReadAll(tree + "/Sideline-5/Play00001.mp4"), videos[0].bytes);
  EXPECT_EQ(ReadAll(tree + "/End Zone-6/Play00001.mp4"), videos[1].bytes);
  EXPECT_EQ(ReadAll(tree + "/Sideline-5/Play00002.mp4"), videos[2].bytes);
  auto modified = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : int64_t{-1};
  };
  EXPECT_EQ(
      modified(tree + "/Sideline-5/Play00002.mp4") - modified(tree + "/Sideline-5/Play00001.mp4"),
      60);
  EXPECT_EQ(modified(tree + "/End Zone-6/Play00001.mp4"),
            modified(tree + "/Sideline-5/Play00001.mp4"));
  for (const RemoteVideo& v : videos) {
    EXPECT_EQ(delivery_->Fetches("/videos/" + v.Key()), 1) << v.Key();
  }
  // The desktop opens the folder in the file browser.
  const HttpAnswer folder = Do("GET", "/football_events/" + scout + "/openExportFolder");
  ASSERT_EQ(folder.status, 200) << folder.body;
  EXPECT_EQ(Parsed(folder)["exportFolderPath"], tree);
  EXPECT_TRUE(WaitFor([&] { return ReadAll(opened_log_) == tree + "\n"; }, kWorkBound))
      << ReadAll(opened_log_);

  // The coach exports the game too: its videos are here already, and the
  // export names them by the plays the cloud now holds.
  ASSERT_EQ(Do("GET", "/football_events/" + game + "/export").status, 200);
  EXPECT_TRUE(push_->Heard(
      "export", [&](const Json& d) { return Totals(d, game, 2, 2, false); }, kWorkBound))
      << service_.Stderr();
  const std::string game_tree = service_.root() + "/export/20260912-183000-Opener";
  const std::string angle = "Sideline-" + std::to_string(plays[0].camera);
  const std::string game_csv = game_tree + "/Hudl-" + angle + ".csv";
  const std::string game_rows =
      "1,,,,0,,,,,,,,,NO,NO,,NO,NO,NO,NO,Play 1,,,,\n"
      "2,,,,0,,,,,,,,,NO,NO,,NO,NO,NO,NO,Play 2,,,,\n";
  EXPECT_TRUE(WaitFor([&] { return ReadAll(game_csv) == header + game_rows; }, kWorkBound))
      << ReadAll(game_csv);
  EXPECT_EQ(ReadAll(game_tree + "/" + angle + "/Play00001.mp4"), plays[0].video_bytes);
  EXPECT_EQ(ReadAll(game_tree + "/" + angle + "/Play00002.mp4"), plays[1].video_bytes);

  // Evening: every record of the game went to the cloud once and was
  // never written again, nothing of the traded events went back, and the
  // trades stand as the coach left them.
  std::map<std::string, int> once = {{"POST football_event " + game, 1}};
  for (const RecordedPlay& p : plays) {
    once["POST football_play " + p.guid] = 1;
    once["POST image " + p.image] = 1;
    once["POST football_play_video " + p.video] = 1;
  }
  EXPECT_EQ(WritesPerGuid(game), once);
  int trade_posts = 0;
  for (const auto& r : cloud_->Requests()) {
    trade_posts += r.method == "POST" && r.path == TradesPath(game_id) ? 1 : 0;
  }
  EXPECT_EQ(trade_posts, 2) << "one post for the waiting trade, one for the direct one";
  const std::map<std::string, Json> final_game_trades = CloudTrades(game_id);
  EXPECT_EQ(final_game_trades.size(), 2u);
  for (const auto& [guid, trade] : final_game_trades) {
    EXPECT_EQ(trade["trade_status_id"], FakeRemote::kTradePending) << guid;
  }
}

}  // namespace
