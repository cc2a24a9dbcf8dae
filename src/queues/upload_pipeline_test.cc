// The play upload pipeline end to end: the real database, the fake cloud
// service and LAN host of the remote repositories' tests, and moto as S3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/current_user_state.h"
#include "api/testing/fake_peer.h"
#include "concurrency/testing/fake_clock.h"
#include "concurrency/testing/waits.h"
#include "config/config.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/db.h"
#include "models/settings.h"
#include "queues/priority/testing/push_recorder.h"
#include "queues/upload_manager.h"
#include "repos/api/events/events_api.h"
#include "repos/api/plays/testing/fail_on_nth_call.h"
#include "repos/api/testing/remote_test.h"
#include "repos/db/app_settings_db.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "repos/socket/testing/push_channel_fixture.h"
#include "services/aws_service.h"
#include "services/media/path_service.h"
#include "services/testing/s3_peer.h"
#include "utils/testing/test_dir.h"

namespace queues {
namespace {

using current_user::ApplicationMode;
using repos::api::testing::cloud;
using repos::testing::FailOnNthCall;
using RemotePlays = repos::api::plays::RemotePlaysRepository;
using RemoteEvents = repos::api::events::RemoteEventsRepository;

constexpr char kImages[] = "lv-pipeline-images";
constexpr char kVideos[] = "lv-pipeline-videos";
constexpr auto kBound = std::chrono::seconds(30);

services::testing::S3Peer* s3 = nullptr;

class S3Environment : public ::testing::Environment {
 public:
  void SetUp() override { s3 = new services::testing::S3Peer({kImages, kVideos}); }
  void TearDown() override {
    delete s3;
    s3 = nullptr;
  }
};

const auto* const kCloud =
    ::testing::AddGlobalTestEnvironment(new repos::api::testing::CloudEnvironment);
const auto* const kS3 = ::testing::AddGlobalTestEnvironment(new S3Environment);

// Waits (bounded) until `done` holds.
bool WaitFor(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The real remote events, whose posts wait at a gate that the test opens;
// `entered` counts the posts that reached it.
class GatedEvents final : public RemoteEvents {
 public:
  apperrors::Status GetEvent(std::string_view event_guid) const override {
    return real_.GetEvent(event_guid);
  }
  apperrors::Status PostEvent(const models::FootballEvent& event) const override {
    return real_.PostEvent(event);
  }
  apperrors::Status PostEventForPlay(const models::Play& play) const override {
    entered.Add();
    gate.Pass();
    return real_.PostEventForPlay(play);
  }

  mutable concurrency::testing::Counter entered;
  mutable concurrency::testing::Gate gate;

 private:
  const repos::api::events::EventsApi real_;
};

// The real remote plays, whose video record posts wait at a gate that the
// test opens (a slow video upload); `videos` counts the posts that reached
// it.
class GatedVideoPlays final : public RemotePlays {
 public:
  apperrors::Status GetPlay(std::string_view play_guid) const override {
    return real_.GetPlay(play_guid);
  }
  apperrors::Status PostPlay(models::Play& play) const override { return real_.PostPlay(play); }
  apperrors::Status PostPlayImage(models::Play_Image& image) const override {
    return real_.PostPlayImage(image);
  }
  apperrors::Status PostPlayVideo(const models::Play_Video& video) const override {
    videos.Add();
    gate.Pass();
    return real_.PostPlayVideo(video);
  }

  mutable concurrency::testing::Counter videos;
  mutable concurrency::testing::Gate gate;

 private:
  const repos::api::plays::PlaysApi real_;
};

// The file part of a multipart form body: the bytes between the "file"
// part's headers and the next boundary; none when the body has no such part.
std::optional<std::string> FilePart(const ::api::testing::RecordedRequest& r) {
  const std::string type = r.Header("Content-Type");
  const size_t at = type.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  const std::string boundary = "\r\n--" + type.substr(at + 9);
  const size_t part = r.body.find("name=\"file\"");
  if (part == std::string::npos) return std::nullopt;
  const size_t begin = r.body.find("\r\n\r\n", part);
  if (begin == std::string::npos) return std::nullopt;
  const size_t end = r.body.find(boundary, begin + 4);
  if (end == std::string::npos) return std::nullopt;
  return r.body.substr(begin + 4, end - begin - 4);
}

class UploadPipelineTest : public repos::api::testing::RemoteRepoTest {
 protected:
  void SetUp() override {
    RemoteRepoTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s3->ok()) << s3->error();
    current_user::testing::StoreProfile({});
    services::AwsCredentials creds;
    creds.credentials.s3_credentials = {
        s3->access_key_id(), s3->secret_access_key(), "", "", kImages, kVideos};
    ASSERT_TRUE(repos::db::AppSettingsDb()
                    .SetAppSetting(std::string(models::kS3CredentialsSetting),
                                   services::EncodeAwsCredentials(creds))
                    .ok());
    current_user::LoadFromDb();
    UseMode("cloud");
    ::api::UseCurrentUserState();
    media_ = temp_.path();
    ::setenv("ENV_IMAGEPATH", media_.c_str(), 1);
    ::setenv("ENV_VIDEOPATH", media_.c_str(), 1);
  }
  void TearDown() override {
    pipeline_.reset();
    current_user::ClientSettingsService().SetMode(ApplicationMode::kCloud);
    current_user::ResetProfile();
    RemoteRepoTest::TearDown();
  }

  // The mode, with the LAN host at `lan_port` (the fake LAN host's when 0).
  void UseMode(const std::string& mode, uint16_t lan_port = 0) {
    current_user::ClientSettingsService().SetServerMode(
        R"({"modes":{"selected":")" + mode + R"("},"serverIp":"127.0.0.1","serverPort":")" +
        std::to_string(lan_port != 0 ? lan_port : lan_->port()) + R"("})");
  }

  // A pipeline on the fake clock, with short minimum durations and the
  // given remote plays and events (the real ones when none). With
  // `push_to_hub` the pending count goes to the desktop clients through
  // the push hub, as in the service; otherwise into pushed_.
  void Start(const RemotePlays* plays = nullptr, int64_t max_retries = 10,
             const RemoteEvents* events = nullptr, bool push_to_hub = false) {
    UploadPipelineOptions o = DefaultUploadPipelineOptions();
    o.clock = &clock_;
    o.max_retry_count = max_retries;
    o.stages.min_api_wait = std::chrono::milliseconds(5);
    o.stages.min_file_wait = std::chrono::milliseconds(5);
    if (plays != nullptr) o.stages.plays_api = plays;
    if (events != nullptr) o.stages.events_api = events;
    aws_ = std::make_unique<services::AwsService>(
        services::AwsServiceOptions{.s3_endpoint = s3->endpoint()});
    o.stages.aws = aws_.get();
    o.is_online = [this] { return online_.load(); };
    if (!push_to_hub) {
      o.push_pending = [this](int64_t n) {
        concurrency::MutexLock lock(pushed_mu_);
        pushed_.push_back(n);
      };
    }
    pipeline_ = std::make_unique<UploadPipeline>(std::move(o));
  }

  // Advances the fake clock by one retry period once the ticker sleeps.
  void Tick() {
    ASSERT_TRUE(clock_.AwaitSleeper().has_value());
    clock_.Advance(std::chrono::seconds(config::Upload().RetryDelay));
  }

  void StoreEvent(const std::string& guid) {
    models::FootballEvent e;
    e.guid = guid;
    e.name = "Game";
    e.team_id = 40;
    ASSERT_TRUE(repos::db::DefaultEventsDb().SaveEvent(e).ok());
  }

  // A play of the event with `images` images and `videos` videos, their
  // files written into the media folder.
  models::Play StorePlay(const std::string& guid, const std::string& event_guid, int images,
                         int videos) {
    models::Play p;
    p.guid = guid;
    p.football_event_guid = event_guid;
    p.team_id = 40;
    p.images.emplace();
    p.videos.emplace();
    const services::media::PathService paths;
    for (int i = 0; i < images; ++i) {
      models::Play_Image img;
      img.guid = guid + "-img-" + std::to_string(i);
      img.play_guid = guid;
      img.camera_id = 5;
      std::ofstream image(paths.GetLocalImagePathForPlay(img), std::ios::binary);
      image << "jpeg of " << img.guid;
      image.close();
      EXPECT_FALSE(image.fail()) << "could not write the test image of " << img.guid;
      p.images->push_back(img);
    }
    for (int i = 0; i < videos; ++i) {
      models::Play_Video v;
      v.guid = guid + "-vid-" + std::to_string(i);
      v.play_guid = guid;
      v.camera_id = 5;
      models::VideoRendition r;
      r.guid = guid + "-rend-" + std::to_string(i);
      r.play_guid = guid;
      v.renditions_attributes = {r};
      std::ofstream video(paths.GetLocalVideoPathForPlay(v), std::ios::binary);
      video << std::string(200 * 1024, static_cast<char>('a' + i)) << v.guid;
      video.close();
      EXPECT_FALSE(video.fail()) << "could not write the test video of " << v.guid;
      p.videos->push_back(v);
    }
    EXPECT_TRUE(repos::db::PlaysDb().SavePlay(p).ok());
    return p;
  }

  bool FullySynced(const std::string& guid) { return repos::db::PlaysDb().IsPlayFullySynced(guid); }

  std::string LocalBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  concurrency::testing::FakeClock clock_;
  std::atomic<bool> online_{true};
  concurrency::Mutex pushed_mu_;
  std::vector<int64_t> pushed_ GUARDED_BY(pushed_mu_);
  std::unique_ptr<services::AwsService> aws_;
  std::unique_ptr<UploadPipeline> pipeline_;
  utils::testing::TestDir temp_;
  std::string media_;
};

TEST_F(UploadPipelineTest, APlayReachesTheCloudAndS3WithItsEventAndMedia) {
  StoreEvent("ev-1");
  const models::Play play = StorePlay("play-1", "ev-1", 1, 2);
  Start();
  pipeline_->AddToUploadQueue("play-1");
  ASSERT_TRUE(WaitFor([&] { return FullySynced("play-1"); }));
  ASSERT_TRUE(WaitFor([&] { return pipeline_->GetPendingUploads() == 0; }));

  ASSERT_TRUE(cloud->Event("ev-1").has_value());
  const auto remote = cloud->Play("play-1");
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ((*remote)["images"].size(), 1u);
  EXPECT_EQ((*remote)["videos"].size(), 2u);
  const services::media::PathService paths;
  const models::Play_Image& img = play.images->front();
  EXPECT_EQ(s3->GetObject(kImages, paths.BuildS3PathForPlay("play-1", 5, img.guid, ".jpg")),
            LocalBytes(paths.GetLocalImagePathForPlay(img)));
  for (const models::Play_Video& v : *play.videos) {
    EXPECT_EQ(s3->GetObject(kVideos, paths.BuildS3PathForPlay(
                                         "play-1", 5, v.renditions_attributes[0].guid, ".mp4")),
              LocalBytes(paths.GetLocalVideoPathForPlay(v)));
  }
}

TEST_F(UploadPipelineTest, FailuresAreRetriedOnTheTickUpToTheLimit) {
  struct Case {
    std::string name;
    int failing;     // PostPlay calls that fail from the first on
    int64_t limit;   // retry limit
    int want_calls;  // PostPlay calls in all
    bool want_synced;
  } cases[] = {
      {"recovers on the second retry", 2, 10, 3, true},
      {"dropped after the first try and two retries", 100, 2, 3, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string guid = "retry-play-" + std::to_string(++n);
    StoreEvent("ev-" + guid);
    StorePlay(guid, "ev-" + guid, 0, 0);
    const repos::api::plays::PlaysApi real;
    FailOnNthCall<RemotePlays> plays(real, {.nth = 1, .times = c.failing});
    Start(&plays, c.limit);
    pipeline_->AddToUploadQueue(guid);
    for (int call = 1; call < c.want_calls; ++call) {
      // Each failure lands on the retry list; one tick brings it back.
      ASSERT_TRUE(
          WaitFor([&] { return plays.calls() == call && pipeline_->RetryListSize() == 1; }));
      Tick();
    }
    ASSERT_TRUE(WaitFor([&] { return plays.calls() == c.want_calls; }));
    ASSERT_TRUE(WaitFor([&] { return pipeline_->GetPendingUploads() == 0; }));
    // Nothing waits any more: a further tick sends nothing.
    Tick();
    Tick();
    EXPECT_EQ(plays.calls(), c.want_calls);
    EXPECT_EQ(FullySynced(guid), c.want_synced);
    pipeline_.reset();
  }
}

TEST_F(UploadPipelineTest, RetriesWaitWhileOfflineOrInLanServerMode) {
  StoreEvent("ev-off");
  StorePlay("play-off", "ev-off", 0, 0);
  const repos::api::plays::PlaysApi real;
  FailOnNthCall<RemotePlays> plays(real, {.nth = 1, .times = 1});
  Start(&plays);
  pipeline_->AddToUploadQueue("play-off");
  ASSERT_TRUE(WaitFor([&] { return plays.calls() == 1 && pipeline_->RetryListSize() == 1; }));
  online_ = false;
  Tick();
  Tick();
  UseMode("lanserver");
  online_ = true;
  Tick();
  EXPECT_EQ(plays.calls(), 1);
  EXPECT_EQ(pipeline_->GetPendingUploads(), 1);
  UseMode("cloud");
  Tick();
  ASSERT_TRUE(WaitFor([&] { return FullySynced("play-off"); }));
  EXPECT_EQ(plays.calls(), 2);
}

TEST_F(UploadPipelineTest, APlayWithoutMediaIsDoneAndATakenPlayIsOverwritten) {
  StoreEvent("ev-t");
  StorePlay("play-t", "ev-t", 0, 0);
  // The cloud already holds the play (another machine posted it).
  Start();
  pipeline_->AddToUploadQueue("play-t");
  ASSERT_TRUE(WaitFor([&] { return FullySynced("play-t"); }));
  ASSERT_TRUE(WaitFor([&] { return pipeline_->GetPendingUploads() == 0; }));
  // Unsynced again locally: the post is refused as taken, the remote copy is
  // stored and, being fully synced, the item ends without a retry.
  bsondoc::Document updated;
  ASSERT_TRUE(
      ::db::Update(
          "plays", bsondoc::Document{{"guid", "play-t"}},
          ::db::Change{.update = bsondoc::Document{{"$set", bsondoc::Document{{"synced", false}}}},
                       .return_new = true},
          &updated)
          .ok());
  ASSERT_FALSE(FullySynced("play-t"));
  cloud->ClearRequests();
  pipeline_->AddToUploadQueue("play-t");
  ASSERT_TRUE(WaitFor([&] { return FullySynced("play-t"); }));
  ASSERT_TRUE(WaitFor([&] { return pipeline_->GetPendingUploads() == 0; }));
  int posts = 0;
  for (const auto& r : cloud->Requests()) posts += r.method == "POST";
  EXPECT_EQ(posts, 1);
}

TEST_F(UploadPipelineTest, TheRefillQueuesTheEventsUnsyncedPlaysAndPushesTheCount) {
  StoreEvent("ev-r");
  StoreEvent("ev-other");
  StorePlay("r-1", "ev-r", 0, 0);
  StorePlay("r-2", "ev-r", 0, 0);
  StorePlay("o-1", "ev-other", 0, 0);
  online_ = false;  // the play stage fails: both wait on the retry list
  Start();
  // Offline the remote repositories refuse: the request layer's view too.
  SetOnline(false);
  pipeline_->AddUnsyncedToUploadQueue("ev-r");
  ASSERT_TRUE(WaitFor([&] { return pipeline_->RetryListSize() == 2; }));
  EXPECT_EQ(pipeline_->GetPendingUploads(), 2);
  {
    concurrency::MutexLock lock(pushed_mu_);
    ASSERT_EQ(pushed_.size(), 1u);
  }
  // "lanserver" mode or no GUID: nothing at all, not even the push.
  UseMode("lanserver");
  pipeline_->AddUnsyncedToUploadQueue("ev-r");
  UseMode("cloud");
  pipeline_->AddUnsyncedToUploadQueue("");
  EXPECT_EQ(pipeline_->GetPendingUploads(), 2);
  // A clear empties the retry list; a refill of an event without unsynced
  // plays pushes the plays still in stages.
  pipeline_->AddUnsyncedToUploadQueue("ev-none");
  ASSERT_TRUE(WaitFor([&] { return pipeline_->GetPendingUploads() == 0; }));
  concurrency::MutexLock lock(pushed_mu_);
  ASSERT_EQ(pushed_.size(), 2u);
  EXPECT_EQ(pushed_.back(), 0);
}

TEST_F(UploadPipelineTest, ItemsClearedBeforeALaterAddDoNotComeBack) {
  StoreEvent("ev-c");
  StorePlay("c-1", "ev-c", 0, 0);
  const repos::api::plays::PlaysApi real;
  FailOnNthCall<RemotePlays> plays(real, {.nth = 1, .times = 1});
  Start(&plays);
  pipeline_->AddToUploadQueue("c-1");
  ASSERT_TRUE(WaitFor([&] { return plays.calls() == 1 && pipeline_->RetryListSize() == 1; }));
  pipeline_->ClearUploadQueue();
  EXPECT_EQ(pipeline_->GetPendingUploads(), 0);
  StorePlay("c-2", "ev-c", 0, 0);
  pipeline_->AddToUploadQueue("c-2");
  ASSERT_TRUE(WaitFor([&] { return FullySynced("c-2"); }));
  Tick();
  Tick();
  ASSERT_TRUE(WaitFor([&] { return pipeline_->GetPendingUploads() == 0; }));
  EXPECT_EQ(plays.calls(), 2);  // c-1's failure, c-2's post; c-1 not again
  EXPECT_FALSE(FullySynced("c-1"));
}

// The start-upload request clears the queue and leaves the refill to a
// task of its own; a stop right after it, or a start for another event
// whose refill ends first, must have the last word.
TEST_F(UploadPipelineTest, AStopOrANewerStartEndsARefillUnderWay) {
  StoreEvent("ev-big");
  for (int i = 0; i < 300; ++i) StorePlay("big-" + std::to_string(i), "ev-big", 0, 0);
  StoreEvent("ev-small");
  for (int i = 0; i < 3; ++i) StorePlay("small-" + std::to_string(i), "ev-small", 0, 0);
  // Offline every stage fails: a queued play stays counted on the retry list.
  online_ = false;
  SetOnline(false);
  Start();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("start then stop, round " + std::to_string(round));
    const std::optional<uint64_t> started = pipeline_->StartRefill("ev-big");
    ASSERT_TRUE(started.has_value());
    std::thread refill([&] { pipeline_->RefillUploadQueue("ev-big", *started); });
    pipeline_->ClearUploadQueue();
    refill.join();
    ASSERT_TRUE(WaitFor([&] { return pipeline_->GetPendingUploads() == 0; }))
        << pipeline_->GetPendingUploads();
  }
  // Two starts, their refills ending in the other order.
  const std::optional<uint64_t> first = pipeline_->StartRefill("ev-big");
  const std::optional<uint64_t> second = pipeline_->StartRefill("ev-small");
  ASSERT_TRUE(first.has_value() && second.has_value());
  pipeline_->RefillUploadQueue("ev-small", *second);
  pipeline_->RefillUploadQueue("ev-big", *first);
  ASSERT_TRUE(WaitFor([&] { return pipeline_->RetryListSize() == 3; }))
      << pipeline_->GetPendingUploads();
  EXPECT_EQ(3, pipeline_->GetPendingUploads());
  // "lanserver" mode or no GUID: no start, nothing cleared.
  UseMode("lanserver");
  EXPECT_FALSE(pipeline_->StartRefill("ev-small").has_value());
  UseMode("cloud");
  EXPECT_FALSE(pipeline_->StartRefill("").has_value());
  EXPECT_EQ(3, pipeline_->GetPendingUploads());
}

// A clear (a sign-in) right as the retry tick takes the retry list: none of
// the cleared items runs again.
TEST_F(UploadPipelineTest, AClearBesideARetryTickHolds) {
  StoreEvent("ev-t");
  const repos::api::plays::PlaysApi real;
  FailOnNthCall<RemotePlays> plays(real, {.nth = 1, .times = 1'000'000});
  Start(&plays);
  constexpr int kPlays = 1000;
  for (int i = 0; i < kPlays; ++i) {
    StorePlay("t-" + std::to_string(i), "ev-t", 0, 0);
    pipeline_->AddToUploadQueue("t-" + std::to_string(i));
  }
  ASSERT_TRUE(WaitFor([&] { return pipeline_->RetryListSize() == kPlays; }));
  ASSERT_TRUE(WaitFor([&] { return pipeline_->GetPendingUploads() == kPlays; }));
  ASSERT_TRUE(clock_.AwaitSleeper().has_value());
  clock_.Advance(std::chrono::seconds(config::Upload().RetryDelay));
  // The clear follows the take as closely as the test can make it.
  const auto give_up = std::chrono::steady_clock::now() + kBound;
  while (pipeline_->RetryListSize() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
  }
  pipeline_->ClearUploadQueue();
  ASSERT_TRUE(clock_.AwaitSleeper().has_value());  // the tick has ended
  // A stage run already under way runs to its end, and a play between its
  // lane and its stage is not counted as pending: a play added now runs
  // behind it in each lane, so once that one fails onto the retry list
  // nothing taken before the clear still runs.
  StorePlay("t-after", "ev-t", 0, 0);
  pipeline_->AddToUploadQueue("t-after");
  ASSERT_TRUE(WaitFor([&] { return pipeline_->RetryListSize() == 1; }));
  pipeline_->ClearUploadQueue();
  ASSERT_TRUE(WaitFor([&] { return pipeline_->GetPendingUploads() == 0; }))
      << pipeline_->GetPendingUploads();
  const int calls = plays.calls();
  Tick();
  Tick();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls, plays.calls());
  EXPECT_EQ(0, pipeline_->GetPendingUploads());
}

TEST_F(UploadPipelineTest, SkipUploadQueueRunsTheEventAndPlayStagesOnly) {
  StoreEvent("ev-s");
  const models::Play play = StorePlay("s-1", "ev-s", 1, 0);
  Start();
  ASSERT_TRUE(pipeline_->SkipUploadQueue(play).ok());
  ASSERT_TRUE(cloud->Play("s-1").has_value());
  EXPECT_EQ(pipeline_->GetPendingUploads(), 0);
  EXPECT_FALSE(FullySynced("s-1"));  // the image stays for the lanes
  // Offline: the event stage's local check passes, the play stage refuses.
  SetOnline(false);
  online_ = false;
  const models::Play other = StorePlay("s-2", "ev-s", 0, 0);
  EXPECT_EQ(pipeline_->SkipUploadQueue(other).message(), kNotOnlineText);
}

TEST_F(UploadPipelineTest, TheDesktopClientIsPushedThePendingCountAtTheEndOfEachRefill) {
  using queues::priority::testing::Pushed;
  queues::priority::testing::PushRecorder desktop;
  StoreEvent("ev-busy");
  StorePlay("busy-1", "ev-busy", 0, 0);
  StoreEvent("ev-p");
  StorePlay("p-1", "ev-p", 0, 0);
  StorePlay("p-2", "ev-p", 1, 1);
  GatedEvents events;
  Start(nullptr, 10, &events, /*push_to_hub=*/true);
  // A stage under way on another event's play: the refill's clear leaves it
  // running, and it holds the event lane, so the refill's two plays stay
  // queued until the gate opens: the count pushed is 1 + 2.
  pipeline_->AddToUploadQueue("busy-1");
  ASSERT_TRUE(events.entered.AwaitAtLeast(1));
  pipeline_->AddUnsyncedToUploadQueue("ev-p");
  auto pushed = [&](const std::string& count) {
    return desktop.WaitFor("pendingUploads", [&](const Pushed& p) {
      return p.message == count && p.info.is_null() && !p.partial && !p.error;
    });
  };
  ASSERT_TRUE(pushed("3"));
  // Plain adds and finished items push nothing of their own.
  events.gate.Open();
  ASSERT_TRUE(WaitFor([&] { return FullySynced("p-1") && FullySynced("p-2"); }));
  ASSERT_TRUE(WaitFor([&] { return pipeline_->GetPendingUploads() == 0; }));
  // Once they are done, the next refill finds nothing and pushes 0.
  pipeline_->AddUnsyncedToUploadQueue("ev-p");
  ASSERT_TRUE(pushed("0"));
  const std::vector<Pushed> all = desktop.Of("pendingUploads");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].message, "3");
  EXPECT_EQ(all[1].message, "0");
  // The cleared play's stage ended, but nothing of it went on.
  EXPECT_FALSE(FullySynced("busy-1"));
  EXPECT_FALSE(cloud->Play("busy-1").has_value());
}

TEST_F(UploadPipelineTest, InLanClientModeAPlayReachesTheLanHostAndNoImpostor) {
  UseMode("lanclient");
  StoreEvent("ev-lan");
  const models::Play play = StorePlay("lan-1", "ev-lan", 1, 1);
  Start();
  pipeline_->AddToUploadQueue("lan-1");
  ASSERT_TRUE(WaitFor([&] { return FullySynced("lan-1"); }));
  ASSERT_TRUE(WaitFor([&] { return pipeline_->GetPendingUploads() == 0; }));

  ASSERT_TRUE(lan_->Event("ev-lan").has_value());
  const auto remote = lan_->Play("lan-1");
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ((*remote)["images"].size(), 1u);
  EXPECT_EQ((*remote)["videos"].size(), 1u);
  EXPECT_FALSE(cloud->Event("ev-lan").has_value());
  EXPECT_FALSE(cloud->Play("lan-1").has_value());
  // The files, byte for byte, each in one upload to its source path.
  const services::media::PathService paths;
  std::map<std::string, std::string> want = {
      {"/lan/football_plays/lan-1/source_images",
       LocalBytes(paths.GetLocalImagePathForPlay(play.images->front()))},
      {"/lan/football_plays/lan-1/source_videos",
       LocalBytes(paths.GetLocalVideoPathForPlay(play.videos->front()))},
  };
  std::map<std::string, int> uploads;
  for (const auto& r : lan_->Requests()) {
    auto it = want.find(r.path);
    if (it == want.end()) continue;
    ++uploads[r.path];
    EXPECT_EQ(r.Header("TeamId"), "40");
    const auto file = FilePart(r);
    ASSERT_TRUE(file.has_value()) << r.path;
    EXPECT_EQ(*file, it->second) << r.path;
  }
  for (const auto& [path, bytes] : want) EXPECT_EQ(uploads[path], 1) << path;

  // A LAN host with another certificate: refused before anything is sent;
  // the item waits on the retry list and reaches the right host later.
  ::api::testing::PeerOptions other;
  other.tls = true;
  other.cert_file = ::api::testing::TestDataPath("other_cert.pem");
  other.key_file = ::api::testing::TestDataPath("other_key.pem");
  ::api::testing::FakePeer impostor(other);
  StoreEvent("ev-lan-2");
  StorePlay("lan-2", "ev-lan-2", 1, 1);
  UseMode("lanclient", impostor.port());
  lan_->ClearRequests();
  pipeline_->AddToUploadQueue("lan-2");
  ASSERT_TRUE(WaitFor([&] { return pipeline_->RetryListSize() == 1; }));
  EXPECT_TRUE(impostor.Requests().empty());
  EXPECT_TRUE(lan_->Requests().empty());
  EXPECT_FALSE(FullySynced("lan-2"));
  UseMode("lanclient");
  SetOnline(true);  // the refused handshake may have counted as offline
  Tick();
  ASSERT_TRUE(WaitFor([&] { return FullySynced("lan-2"); }));
  EXPECT_TRUE(impostor.Requests().empty());
  EXPECT_TRUE(lan_->Play("lan-2").has_value());
}

// A video without a rendition has no file to send: the play's other videos
// still go, and the play stays unsynced for that video alone.
TEST_F(UploadPipelineTest, AVideoWithoutARenditionDoesNotHoldBackThePlaysOthers) {
  StoreEvent("ev-nr");
  models::Play play = StorePlay("nr-1", "ev-nr", 0, 1);
  models::Play_Video bare;
  bare.guid = "nr-1-bare";
  bare.play_guid = "nr-1";
  bare.camera_id = 4;
  play.videos->insert(play.videos->begin(), bare);
  ASSERT_TRUE(repos::db::PlaysDb().SavePlay(play).ok());
  Start();
  pipeline_->AddToUploadQueue("nr-1");
  auto video_synced = [](const std::string& guid) {
    auto stored = repos::db::PlaysDb().GetPlay("nr-1");
    if (!stored.ok() || !stored->videos) return false;
    for (const models::Play_Video& v : *stored->videos) {
      if (v.guid == guid) return v.synced;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return video_synced(play.videos->back().guid); }));
  ASSERT_TRUE(WaitFor([&] { return pipeline_->GetPendingUploads() == 0; }));
  EXPECT_EQ(pipeline_->RetryListSize(), 0);
  EXPECT_FALSE(video_synced("nr-1-bare"));
  EXPECT_FALSE(FullySynced("nr-1"));
  const services::media::PathService paths;
  const models::Play_Video& good = play.videos->back();
  EXPECT_EQ(s3->GetObject(kVideos, paths.BuildS3PathForPlay(
                                       "nr-1", 5, good.renditions_attributes[0].guid, ".mp4")),
            LocalBytes(paths.GetLocalVideoPathForPlay(good)));
}

// While a play's video uploads slowly, its image lane finds every image
// synced: that lane is done, without a failure, so no retry brings the
// item round again. The play queued again meanwhile (a capture adds it)
// waits in the video lane once, however often it is handed on.
TEST_F(UploadPipelineTest, ASlowVideoBesideSyncedImagesRunsNoRetriesAndWaitsOnce) {
  StoreEvent("ev-slow");
  models::Play play = StorePlay("slow-1", "ev-slow", 2, 1);
  for (models::Play_Image& image : *play.images) image.synced = true;
  ASSERT_TRUE(repos::db::PlaysDb().SavePlay(play).ok());
  StoreEvent("ev-probe");
  StorePlay("probe-1", "ev-probe", 1, 0);
  StorePlay("probe-2", "ev-probe", 1, 0);
  GatedVideoPlays plays;
  repos::socket::testing::LogCapture log;
  Start(&plays);
  pipeline_->AddToUploadQueue("slow-1");
  ASSERT_TRUE(plays.videos.AwaitAtLeast(1));  // the video lane is busy
  // The lanes run in arrival order: once a probe's image is synced, the
  // slow play's hand-offs before it are made and its image runs ended.
  for (const char* probe : {"probe-1", "probe-2"}) {
    pipeline_->AddToUploadQueue("slow-1");
    pipeline_->AddToUploadQueue(probe);
    ASSERT_TRUE(WaitFor([&] { return FullySynced(probe); })) << probe;
  }
  EXPECT_EQ(pipeline_->RetryListSize(), 0);
  plays.gate.Open();
  ASSERT_TRUE(WaitFor([&] { return FullySynced("slow-1"); }));
  ASSERT_TRUE(WaitFor([&] { return pipeline_->GetPendingUploads() == 0; }));
  EXPECT_EQ(plays.videos.value(), 1);
  // The probes' video runs come last in that lane (the pending count does
  // not see hand-offs): once both have run, so have the slow play's, the
  // first and the one that waited.
  ASSERT_TRUE(WaitFor([&] { return log.CountLines({"No videos to upload"}) == 2; }));
  const int video_runs = log.CountLines({"---- queues.upload_stages.videoUploadStage"}) - 2;
  EXPECT_EQ(video_runs, 2);
}

}  // namespace
}  // namespace queues
