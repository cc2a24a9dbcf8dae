// Test peer: a fake cloud service or fake LAN host that keeps its own
// events, plays, images and videos and answers the remote repositories'
// paths as the real parties do: ids and updated_at from the cloud service,
// revisions from the LAN host (from_revision inclusive, an empty list as
// null), 204 for PUT and PATCH unless "respond" is asked, 422 "has already
// been taken" for a posted GUID it holds; the cloud also serves the storage
// credentials, the LAN host takes multipart media uploads. The cloud also
// keeps user accounts: it answers sign-ins and impersonations with the
// reference data it holds, registers cameras, changes passwords and keeps
// view-only users, refusing with JSON error objects as the real service
// does; and it keeps the teams that can receive trades and the trades of
// its events. Every request is recorded; answers can be scripted ahead of
// the state's own.
// Safe for concurrent use: the state sits under one lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/testing/fake_peer.h"
#include "concurrency/mutex.h"

namespace repos::api::testing {

using Json = nlohmann::ordered_json;

class FakeRemote {
 public:
  enum class Kind { kCloud, kLanHost };
  explicit FakeRemote(Kind kind);
  FakeRemote(const FakeRemote&) = delete;
  FakeRemote& operator=(const FakeRemote&) = delete;

  Kind kind() const { return kind_; }
  uint16_t port() const { return peer_->port(); }
  std::string base_url() const { return peer_->base_url(); }

  // Changes made on the remote side (another machine's upload): each gets
  // a new updated_at (cloud) or revision (LAN host); a new one gets an id.
  Json PutEvent(Json event) EXCLUDES(mu_);
  Json PutPlay(Json play) EXCLUDES(mu_);
  std::optional<Json> Event(const std::string& guid) const EXCLUDES(mu_);
  std::optional<Json> Play(const std::string& guid) const EXCLUDES(mu_);

  // The LAN host's source video of a play's rendition, served whole on
  // "football_plays/{play}/source_videos/{rendition}" (404 until given).
  void PutSourceVideo(const std::string& play_guid, const std::string& rendition_guid,
                      std::string bytes) EXCLUDES(mu_);

  // Trades (cloud only). A team that can receive trades: {"id",
  // "organization", "city", "state"}; recipients by ids are the known
  // teams among them, a search matches the organization's text without
  // regard to case, kTradePageSize teams a page. A posted trade to a known
  // team gets an id, the status kTradePending and updated_at, and replaces
  // a trade of its GUID; one to an unknown team is left out of the answer.
  // Accepting and rejecting set kTradeAccepted or kTradeRejected.
  // Both also set that status in the "from_trade" of the events received
  // through the trade.
  static constexpr int64_t kTradePageSize = 25;
  static constexpr int64_t kTradePending = 1;
  static constexpr int64_t kTradeAccepted = 3;
  static constexpr int64_t kTradeRejected = 4;
  void PutTradeTeam(Json team) EXCLUDES(mu_);
  // A trade made on the cloud side (one received from another team), on
  // the event of that cloud id; gets an id when it has none.
  Json PutTrade(int64_t event_id, Json trade) EXCLUDES(mu_);
  // The trades of the event of that cloud id, in the order they came.
  std::vector<Json> Trades(int64_t event_id) const EXCLUDES(mu_);
  // The answer to "v1/credentials" (cloud): 200 with this body; none (the
  // start): 401.
  void SetCredentials(std::optional<Json> answer) EXCLUDES(mu_);

  // A cloud account that signs in with `password`; `user` is the
  // "session"."user" object of its answers ("email", "id", "first_name",
  // "quendal_admin", "team_users", ...). Each sign-in gives it a new API
  // token; `api_token`, when given, is the token it holds already (as if
  // it had signed in).
  void AddAccount(Json user, std::string password, std::string api_token = "") EXCLUDES(mu_);
  // What every sign-in and impersonation answer carries beside the
  // session: "teams", "roles", "permissions", "sports", "settings" (a key
  // left out is left out of the answer).
  void SetReferenceData(Json reference) EXCLUDES(mu_);
  // The account's password as the cloud now holds it ("" when unknown).
  std::string PasswordOf(const std::string& email) const EXCLUDES(mu_);
  // The view-only users created so far, as the list answer gives them.
  Json ViewOnlyUsers() const EXCLUDES(mu_);

  // Forgets every record, account, scripted answer and recorded request.
  void Reset() EXCLUDES(mu_);
  // The next requests get these answers instead of the state's.
  void Script(::api::testing::Answer answer) EXCLUDES(mu_);
  // While set, every write (POST, PUT, PATCH) to an event or play path,
  // media and trades included, gets `answer`; sign-in, accounts,
  // credentials and reads are answered as usual. The write changes nothing,
  // or with `kept` is taken as usual and only its answer is lost. Takes
  // precedence over scripted answers; none lifts it.
  void RefuseUploads(std::optional<::api::testing::Answer> answer, bool kept = false) EXCLUDES(mu_);
  // The cloud going silent: after `after_writes` more writes to an event
  // or play path are answered as usual, no request at all is answered (the
  // connection stays open until the client gives up); with `kept` the
  // silenced writes are still taken, only their answers are lost. false
  // lifts it. Takes precedence over RefuseUploads and scripted answers.
  void GoSilent(bool silent, bool kept = false, int64_t after_writes = 0) EXCLUDES(mu_);
  // The requests left unanswered by the silence so far.
  int64_t Silenced() const EXCLUDES(mu_);
  // Every request since the last ClearRequests.
  std::vector<::api::testing::RecordedRequest> Requests() const EXCLUDES(mu_);
  void ClearRequests() EXCLUDES(mu_);

 private:
  ::api::testing::Answer Handle(const ::api::testing::RecordedRequest& r) EXCLUDES(mu_);
  ::api::testing::Answer Route(const ::api::testing::RecordedRequest& r) REQUIRES(mu_);
  void Stamp(Json& record) REQUIRES(mu_);
  Json* FindPlay(const std::string& guid_or_id, bool by_id) REQUIRES(mu_);
  ::api::testing::Answer RouteTrades(const ::api::testing::RecordedRequest& r,
                                     const std::vector<std::string>& s, const Json& body)
      REQUIRES(mu_);
  // The answers of the account paths; nullopt for another path.
  std::optional<::api::testing::Answer> RouteAccounts(const ::api::testing::RecordedRequest& r,
                                                      const std::vector<std::string>& path,
                                                      const Json& body) REQUIRES(mu_);
  ::api::testing::Answer SessionAnswer(size_t account) REQUIRES(mu_);

  struct Account {
    Json user;
    std::string password;
    std::string api_token;
  };

  const Kind kind_;
  mutable concurrency::Mutex mu_;
  std::vector<Json> events_ GUARDED_BY(mu_);
  std::vector<Json> plays_ GUARDED_BY(mu_);
  std::vector<Json> trade_teams_ GUARDED_BY(mu_);
  std::vector<std::pair<int64_t, Json>> trades_ GUARDED_BY(mu_);  // event id, trade
  std::vector<Account> accounts_ GUARDED_BY(mu_);
  Json reference_ GUARDED_BY(mu_) = Json::object();
  Json view_only_ GUARDED_BY(mu_) = Json::array();
  int64_t next_id_ GUARDED_BY(mu_) = 1000;
  int64_t clock_ GUARDED_BY(mu_) = 0;  // seconds after the fake's epoch, or the revision
  std::optional<Json> credentials_ GUARDED_BY(mu_);
  // "play/rendition" -> the bytes of that source video.
  std::map<std::string, std::string> source_videos_ GUARDED_BY(mu_);
  std::deque<::api::testing::Answer> scripted_ GUARDED_BY(mu_);
  std::optional<::api::testing::Answer> refusal_ GUARDED_BY(mu_);
  bool refused_kept_ GUARDED_BY(mu_) = false;
  bool silent_ GUARDED_BY(mu_) = false;
  bool silent_kept_ GUARDED_BY(mu_) = false;
  int64_t writes_before_silence_ GUARDED_BY(mu_) = 0;
  int64_t silenced_ GUARDED_BY(mu_) = 0;
  std::vector<::api::testing::RecordedRequest> requests_ GUARDED_BY(mu_);
  std::unique_ptr<::api::testing::FakePeer> peer_;  // last: stops before the state goes
};

}  // namespace repos::api::testing
