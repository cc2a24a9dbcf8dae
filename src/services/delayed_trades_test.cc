// The delayed-trade poster against the real database, the event service's
// real play counts and the stateful fake cloud service.
#include "services/delayed_trades.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/mutex.h"
#include "repos/api/testing/remote_test.h"
#include "repos/db/plays_db.h"
#include "repos/db/testing/fail_on_nth_call.h"
#include "services/event_service.h"

namespace services {
namespace {

using repos::api::testing::cloud;
using repos::api::testing::Json;
using repos::testing::FailOnNthCall;

// Registers the cloud environment for every test in the binary; the variable exists only so that
// the registration runs at static initialization.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new repos::api::testing::CloudEnvironment);

const models::Time kNow = models::Time::FromUnix(1700000000, 0);
// For example, HoursAgo(72) is kNow minus 259200 seconds; widening to int64_t before multiplying
// keeps large hour counts from overflowing int.
models::Time HoursAgo(int hours) {
  return models::Time::FromUnix(kNow.UnixSeconds() - int64_t{hours} * 3600, 0);
}

// Stops the post of the trades until the test lets it go on to the real
// repository.
class HeldTrades final : public repos::api::trades::TradesRepository {
 public:
  // Every call except PostBulkTrades is forwarded to the wrapped repository unchanged.
  explicit HeldTrades(const repos::api::trades::TradesRepository& real) : real_(real) {}

  apperrors::Result<models::TradeRecipients> GetTradeRecipientsById(
      std::string_view event_guid, std::string_view team_ids) const override {
    return real_.GetTradeRecipientsById(event_guid, team_ids);
  }
  apperrors::Result<models::TradeRecipients> GetTradeRecipientsBySearchTerm(
      std::string_view event_guid, const models::Search& search) const override {
    return real_.GetTradeRecipientsBySearchTerm(event_guid, search);
  }
  apperrors::Status GetTrades(std::string_view event_guid) const override {
    return real_.GetTrades(event_guid);
  }
  apperrors::Status AcceptTrade(int64_t trade_id) const override {
    return real_.AcceptTrade(trade_id);
  }
  apperrors::Status RejectTrade(int64_t trade_id) const override {
    return real_.RejectTrade(trade_id);
  }
  apperrors::Result<models::FootballEvent_TradeResponses> PostBulkTrades(
      std::string_view event_guid, const models::FootballEvent_Trades& trades) const override {
    {
      concurrency::MutexLock lock(mu_);
      // The post is counted and waiters are woken before it blocks, so WaitForPost can return
      // while this call is still held.
      ++posts_;
      changed_.SignalAll();
      while (held_) changed_.Wait(mu_);
    }
    return real_.PostBulkTrades(event_guid, trades);
  }

  // Waits, at most 10 s, until a post has begun.
  bool WaitForPost() const EXCLUDES(mu_) {
    // The wait repeats until a post is seen, which covers spurious wakeups; on timeout the result
    // is whether a post began after all.
    concurrency::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (posts_ == 0) {
      if (!changed_.WaitUntil(mu_, deadline)) return posts_ != 0;
    }
    return true;
  }
  void Release() EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    // Once cleared, the flag stays false, so this post and every later one pass straight through.
    held_ = false;
    changed_.SignalAll();
  }
  int posts() const EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    return posts_;
  }

 private:
  const repos::api::trades::TradesRepository& real_;
  mutable concurrency::Mutex mu_;
  mutable concurrency::CondVar changed_;
  // Mutable because the const PostBulkTrades increments it.
  mutable int posts_ GUARDED_BY(mu_) = 0;
  // Starts true, so the first post blocks until Release.
  bool held_ GUARDED_BY(mu_) = true;
};

// Nobody is signed in, so the play counts are those of team 0.
class DelayedTradesTest : public repos::api::testing::RemoteRepoTest {
 protected:
  // Seeds trade teams 15 to 17 for the to_team_id values used below, creates event "ev" in the
  // fake cloud and stores it locally under that cloud id, and saves one synced play on it.
  void SetUp() override {
    RemoteRepoTest::SetUp();
    // Skips the seeding when the base setup already failed fatally.
    if (HasFatalFailure()) return;
    team_id_ = 0;
    cloud->PutTradeTeam(Json{{"id", 15}, {"organization", "Big Red"}});
    cloud->PutTradeTeam(Json{{"id", 16}, {"organization", "Hawks"}});
    cloud->PutTradeTeam(Json{{"id", 17}, {"organization", "Owls"}});
    event_id_ = cloud->PutEvent(Json{{"guid", "ev"}, {"team_id", 0}})["id"];
    models::FootballEvent e;
    e.guid = "ev";
    e.id = event_id_;
    ASSERT_TRUE(events_.SaveEvent(e).ok());
    SavePlay("p1", "ev", /*synced=*/true);
  }

  void SavePlay(const std::string& guid, const std::string& event_guid, bool synced) {
    models::Play p;
    p.guid = guid;
    p.football_event_guid = event_guid;
    p.synced = synced;
    p.images.emplace();
    p.videos.emplace();
    ASSERT_TRUE(repos::db::PlaysDb(Context()).SavePlay(p).ok());
  }

  // Stores an incoming delayed trade with no id and status 0, the state the poster treats as
  // waiting; its request time is measured from kNow.
  void Wait(const std::string& guid, int64_t team, int hours_ago) {
    models::FootballEvent_Trade t;
    t.guid = guid;
    t.to_team_id = team;
    t.delayed = true;
    t.requested_at = HoursAgo(hours_ago);
    t.created_at = t.requested_at;
    ASSERT_TRUE(events_.SaveIncomingDelayedTrades("ev", {t}).ok());
  }

  // One tick of the timed queue: the counts, then the poster.
  void Tick(DelayedTradePoster& poster) {
    // Counts are refreshed before the poster runs, so its default counts function sees plays saved
    // or synced just before the tick.
    EventService{}.TimedPlayCounts();
    poster.PostDelayedTrades();
  }
  DelayedTradePoster Poster() {
    // A null counts function makes the poster use the event service's counts, while the fixed
    // clock keeps the age checks independent of the real time.
    return DelayedTradePoster(events_, api_, nullptr, [] { return kNow; });
  }

  // Keyed by guid; the tests' operator[] on the result default-constructs an entry for a guid that
  // is not stored.
  std::map<std::string, models::FootballEvent_Trade> Stored() {
    std::map<std::string, models::FootballEvent_Trade> out;
    auto e = events_.GetEvent("ev");
    EXPECT_TRUE(e.ok());
    if (e.ok() && e->trades) {
      for (const auto& t : *e->trades) out[t.guid] = t;
    }
    return out;
  }
  // The trade guids the fake cloud holds for the event, which accumulate across posts.
  std::vector<std::string> Posted() {
    std::vector<std::string> guids;
    for (const Json& t : cloud->Trades(event_id_)) guids.push_back(t["guid"]);
    return guids;
  }

  const repos::db::EventsDb events_{Context()};
  // Built over events_, which is declared first and so is constructed first.
  const repos::api::trades::TradesApi api_{events_};
  int64_t event_id_ = 0;
};

// Trace: two quiet ticks give 2, an unsynced play resets the count to 0, then three more quiet
// ticks post t1, store its cloud id and return the count to 0.
TEST_F(DelayedTradesTest, PostsOnTheThirdQuietTickAndCountsAgainAfterABusyOne) {
  Wait("t1", 15, 1);
  DelayedTradePoster poster = Poster();
  poster.WatchEvent("ev");
  Tick(poster);
  Tick(poster);
  EXPECT_EQ(2, poster.quiet_ticks());
  // A play to upload again: the count starts over.
  SavePlay("p2", "ev", /*synced=*/false);
  Tick(poster);
  EXPECT_EQ(0, poster.quiet_ticks());
  ASSERT_TRUE(repos::db::PlaysDb(Context()).SyncPlay("p2", true).ok());
  Tick(poster);
  Tick(poster);
  EXPECT_TRUE(Posted().empty());
  Tick(poster);
  EXPECT_EQ(std::vector<std::string>{"t1"}, Posted());
  EXPECT_EQ(0, poster.quiet_ticks());
  EXPECT_NE(0, Stored()["t1"].id);

  // Nothing waits any more: no further post, the count stays at 0.
  cloud->ClearRequests();
  // t1 now has an id, so nothing waits; each tick resets the count and sends no request.
  for (int i = 0; i < 4; ++i) Tick(poster);
  EXPECT_TRUE(cloud->Requests().empty());
  EXPECT_EQ(0, poster.quiet_ticks());

  // A trade that waits later on the same event needs three more.
  Wait("t2", 16, 0);
  Tick(poster);
  Tick(poster);
  EXPECT_EQ(1u, Posted().size());
  Tick(poster);
  EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), Posted());
}

TEST_F(DelayedTradesTest, TradesWaitingTooLongAreMarkedFailedNotPosted) {
  // Each case lists its waiting trades with their ages, and which of them must be posted and which
  // failed.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, int>> waiting;  // guid, hours ago
    std::vector<std::string> posted;
    std::vector<std::string> failed;
  } kCases[] = {
      {"71, 72 and 73 hours", {{"a71", 71}, {"a72", 72}, {"a73", 73}}, {"a71"}, {"a72", "a73"}},
      {"all too old", {{"b72", 72}, {"b100", 100}}, {}, {"b72", "b100"}},
  };
  // Each trade gets the next team id, so no two trades in the table share a recipient team.
  int64_t team = 15;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cloud->ClearRequests();
    for (const auto& [guid, hours] : c.waiting) Wait(guid, team++, hours);
    DelayedTradePoster poster = Poster();
    poster.WatchEvent("ev");
    // Exactly kQuietTicksBeforePost ticks reach the post, and the count returns to 0 afterward.
    for (int i = 0; i < kQuietTicksBeforePost; ++i) Tick(poster);
    EXPECT_EQ(0, poster.quiet_ticks());
    auto stored = Stored();
    for (const auto& guid : c.failed) {
      EXPECT_EQ(models::kTradeStatusFailed, stored[guid].trade_status_id) << guid;
      EXPECT_EQ(kTradeTooOldText, stored[guid].failed_reason) << guid;
    }
    std::vector<std::string> sent;
    // Guids are collected only from POST bodies; the "all too old" case expects none, which means
    // no post was sent at all.
    for (const auto& r : cloud->Requests()) {
      if (r.method != "POST") continue;
      const Json body = Json::parse(r.body);
      for (const auto& t : body["football_event_trades"]) sent.push_back(t["guid"]);
    }
    EXPECT_EQ(c.posted, sent);
  }
}

TEST_F(DelayedTradesTest, NothingIsPostedWithoutAQuietWatchedEvent) {
  // An event without active plays has no counts entry.
  models::FootballEvent bare;
  bare.guid = "ev-bare";
  // The event is stored with a cloud id but has no plays, so it gets no counts entry and can never
  // be quiet.
  bare.id = cloud->PutEvent(Json{{"guid", "ev-bare"}, {"team_id", 0}})["id"];
  ASSERT_TRUE(events_.SaveEvent(bare).ok());
  models::FootballEvent_Trade t;
  t.guid = "bare";
  t.to_team_id = 15;
  t.delayed = true;
  t.requested_at = kNow;
  ASSERT_TRUE(events_.SaveIncomingDelayedTrades("ev-bare", {t}).ok());
  // t1 waits on "ev", so a poster that still watched "ev" with its one synced play would post it.
  Wait("t1", 15, 1);

  // In "upload stopped" the comma operator runs the watch and then the stop in one expression.
  const struct {
    const char* name;
    std::function<void(DelayedTradePoster&)> watch;
  } kCases[] = {
      {"no watched event", [](DelayedTradePoster&) {}},
      {"upload stopped", [](DelayedTradePoster& p) { p.WatchEvent("ev"), p.StopWatching(); }},
      {"event without active plays", [](DelayedTradePoster& p) { p.WatchEvent("ev-bare"); }},
      {"event not stored", [](DelayedTradePoster& p) { p.WatchEvent("ev-unknown"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DelayedTradePoster poster = Poster();
    c.watch(poster);
    // Twice the needed number of ticks shows the post is withheld, not merely late.
    for (int i = 0; i < 2 * kQuietTicksBeforePost; ++i) Tick(poster);
    EXPECT_EQ(0, poster.quiet_ticks());
  }
  // Checked once, after all cases, because the requests are never cleared between them.
  EXPECT_TRUE(cloud->Requests().empty());
}

TEST_F(DelayedTradesTest, AFailedReadKeepsTheCount) {
  Wait("t1", 15, 1);
  // The third tick's read fails: the count stays at 2, the fourth posts.
  FailOnNthCall<repos::db::EventsRepository> events(events_, {.nth = 3});
  // Wait wrote through events_ directly, so only the poster's reads pass through the wrapper and
  // its third call is the third tick's read.
  DelayedTradePoster poster(events, api_, nullptr, [] { return kNow; });
  poster.WatchEvent("ev");
  Tick(poster);
  Tick(poster);
  Tick(poster);
  EXPECT_EQ(2, poster.quiet_ticks());
  EXPECT_TRUE(Posted().empty());
  EXPECT_NE(std::string::npos, TakeLog().find("injected failure"));
  Tick(poster);
  EXPECT_EQ(std::vector<std::string>{"t1"}, Posted());
}

TEST_F(DelayedTradesTest, AFailedPostMarksTheTradesFailed) {
  Wait("t1", 15, 1);
  // The scripted error answers the bulk post; the trade ends up failed through the trades
  // repository, not through the poster.
  cloud->Script(::api::testing::Answer{500, "", {}, "cloud trouble"});
  DelayedTradePoster poster = Poster();
  poster.WatchEvent("ev");
  for (int i = 0; i < kQuietTicksBeforePost; ++i) Tick(poster);
  EXPECT_EQ(models::kTradeStatusFailed, Stored()["t1"].trade_status_id);
  EXPECT_NE(std::string::npos, TakeLog().find("cloud trouble"));
  EXPECT_EQ(0, poster.quiet_ticks());
}

TEST_F(DelayedTradesTest, ATickWhileThePreviousRunsReturnsAtOnce) {
  Wait("t1", 15, 1);
  HeldTrades held(api_);
  DelayedTradePoster poster(events_, held, nullptr, [] { return kNow; });
  poster.WatchEvent("ev");
  Tick(poster);
  Tick(poster);
  // The third tick is split: counts are refreshed on this thread, and only the poster runs on the
  // other thread, where it blocks in the held post.
  EventService{}.TimedPlayCounts();
  std::thread slow([&] { poster.PostDelayedTrades(); });
  // Once the post has begun, the slow tick holds running_ and has already raised the count to 3.
  ASSERT_TRUE(held.WaitForPost());
  // While the post is held, further ticks neither count nor post again.
  for (int i = 0; i < 2 * kQuietTicksBeforePost; ++i) poster.PostDelayedTrades();
  EXPECT_EQ(1, held.posts());
  // The count is still 3 because the reset only happens after the held post returns.
  EXPECT_EQ(kQuietTicksBeforePost, poster.quiet_ticks());
  held.Release();
  slow.join();
  EXPECT_EQ(std::vector<std::string>{"t1"}, Posted());
  EXPECT_EQ(0, poster.quiet_ticks());
}

}  // namespace
}  // namespace services
