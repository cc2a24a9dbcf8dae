// FailOnNthCall<Repository>: the failing fake of the store and remote
// repositories. It wraps a real repository, forwards every call to it, and
// makes the calls its plan picks fail, so that tests show retries and
// recovery against the real database and the real (fake) peers instead of
// assuming them. Calls are counted across all of the repository's
// operations, from 1.
// Safe for concurrent use (queue workers call from their own threads): the
// count sits under a lock that is never held while the real one runs.
//
//   const repos::db::LocalStorageDb real;
//   FailOnNthCall<repos::db::LocalStorageRepository> storage(real, {.nth = 2});
//   StoreDataContext{"a", "1", storage}.Run();  // call 1: stored
//   StoreDataContext{"a", "2", storage}.Run();  // call 2: Unavailable, not stored
//   StoreDataContext{"a", "2", storage}.Run();  // call 3: stored
//
// Each store repository interface has its specialisation below, one
// Forward line per operation; a remote repository's sits in its own
// folder's testing/fail_on_nth_call.h. A new interface gets its own beside
// its repository.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "apperrors/status.h"
#include "concurrency/mutex.h"
#include "repos/db/events_db.h"
#include "repos/db/local_storage_db.h"
#include "repos/db/plays_db.h"
#include "repos/db/reference_db.h"
#include "repos/db/sessions_db.h"
#include "repos/db/users_db.h"

namespace repos::testing {

// Which calls fail and how.
struct FailurePlan {
  int nth = 1;    // the first call that fails, counting from 1; 0: none fails
  int times = 1;  // how many calls in a row fail from the n-th on
  // What a failing call returns.
  apperrors::Status error = apperrors::Status::Unavailable("injected failure");
  // false: a failing call never reaches the real repository (the database
  // or the peer refused it). true: it reaches it and only the answer is lost
  // (a time-out after the change was applied), so a retry repeats a change
  // that was made.
  bool answer_lost = false;
};

// The count of one fake's calls against its plan.
class CallCounter {
 public:
  explicit CallCounter(FailurePlan plan) : plan_(std::move(plan)) {}

  // Counts one call; true when the plan has this one fail.
  bool CountCall() EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    ++calls_;
    const bool fails = plan_.nth > 0 && calls_ >= plan_.nth && calls_ < plan_.nth + plan_.times;
    if (fails) ++failures_;
    return fails;
  }
  int calls() const EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    return calls_;
  }
  int failures() const EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    return failures_;
  }
  const FailurePlan& plan() const { return plan_; }

 private:
  const FailurePlan plan_;
  mutable concurrency::Mutex mu_;
  int calls_ GUARDED_BY(mu_) = 0;
  int failures_ GUARDED_BY(mu_) = 0;
};

// Defined for each repository interface below.
template <class Repository>
class FailOnNthCall;

namespace internal {

// What every FailOnNthCall shares: the real repository it wraps (the
// caller keeps it alive) and the counter.
template <class Repository>
class FailingRepository : public Repository {
 public:
  FailingRepository(const Repository& real, FailurePlan plan)
      : real_(real), counter_(std::move(plan)) {}

  int calls() const { return counter_.calls(); }        // failed ones included
  int failures() const { return counter_.failures(); }  // calls that failed

 protected:
  // The real repository's answer to `call`, or the plan's error when this
  // call is one that fails. `call` returns a Status or a Result.
  template <class Call>
  std::invoke_result_t<Call&> Forward(Call&& call) const {
    if (!counter_.CountCall()) return call();
    if (counter_.plan().answer_lost) call().IgnoreError();
    return counter_.plan().error;
  }

  const Repository& real_;

 private:
  mutable CallCounter counter_;
};

}  // namespace internal

template <>
class FailOnNthCall<repos::db::LocalStorageRepository> final
    : public internal::FailingRepository<repos::db::LocalStorageRepository> {
 public:
  using FailingRepository::FailingRepository;

  apperrors::Result<models::LocalStorage> GetLocalStorage(const std::string& name) const override {
    return Forward([&] { return real_.GetLocalStorage(name); });
  }
  apperrors::Result<models::LocalStorage> SetLocalStorage(const std::string& name,
                                                          const std::string& value) const override {
    return Forward([&] { return real_.SetLocalStorage(name, value); });
  }
  apperrors::Status DeleteLocalStorage(const std::string& name) const override {
    return Forward([&] { return real_.DeleteLocalStorage(name); });
  }
};

template <>
class FailOnNthCall<repos::db::SessionsRepository> final
    : public internal::FailingRepository<repos::db::SessionsRepository> {
 public:
  using FailingRepository::FailingRepository;

  apperrors::Result<int64_t> CountSessions(const std::string& email,
                                           const std::string& token) const override {
    return Forward([&] { return real_.CountSessions(email, token); });
  }
  apperrors::Status RemoveSessions() const override {
    return Forward([&] { return real_.RemoveSessions(); });
  }
  apperrors::Status InsertSession(const models::User& user) const override {
    return Forward([&] { return real_.InsertSession(user); });
  }
};

template <>
class FailOnNthCall<repos::db::UsersRepository> final
    : public internal::FailingRepository<repos::db::UsersRepository> {
 public:
  using FailingRepository::FailingRepository;

  apperrors::Status UpsertUser(const std::string& email, const models::User& user) const override {
    return Forward([&] { return real_.UpsertUser(email, user); });
  }
  apperrors::Result<models::User> FindUser(const std::string& email) const override {
    return Forward([&] { return real_.FindUser(email); });
  }
  apperrors::Status DeleteTeamCamera(int64_t team_id) const override {
    return Forward([&] { return real_.DeleteTeamCamera(team_id); });
  }
  apperrors::Status InsertCamera(const models::Camera& camera) const override {
    return Forward([&] { return real_.InsertCamera(camera); });
  }
};

template <>
class FailOnNthCall<repos::db::ReferenceRepository> final
    : public internal::FailingRepository<repos::db::ReferenceRepository> {
 public:
  using FailingRepository::FailingRepository;

  apperrors::Status UpsertTeam(const models::Team& team) const override {
    return Forward([&] { return real_.UpsertTeam(team); });
  }
  apperrors::Status UpsertRole(const models::Role& role) const override {
    return Forward([&] { return real_.UpsertRole(role); });
  }
  apperrors::Status UpsertPermission(const models::Permission& permission) const override {
    return Forward([&] { return real_.UpsertPermission(permission); });
  }
  apperrors::Status UpsertSport(const models::Sport& sport) const override {
    return Forward([&] { return real_.UpsertSport(sport); });
  }
  apperrors::Status UpsertCodeType(const models::Code_Type& code_type) const override {
    return Forward([&] { return real_.UpsertCodeType(code_type); });
  }
  apperrors::Status UpsertEventType(const models::EventType& event_type) const override {
    return Forward([&] { return real_.UpsertEventType(event_type); });
  }
  apperrors::Status UpsertTeamUser(const models::Team_User& team_user) const override {
    return Forward([&] { return real_.UpsertTeamUser(team_user); });
  }
  apperrors::Result<std::vector<models::Code_Type>> GetCodeTypes(int64_t sport_id) const override {
    return Forward([&] { return real_.GetCodeTypes(sport_id); });
  }
  apperrors::Result<std::vector<models::EventType>> GetEventTypes(int64_t sport_id) const override {
    return Forward([&] { return real_.GetEventTypes(sport_id); });
  }
  apperrors::Result<std::vector<models::Sport>> GetSports() const override {
    return Forward([&] { return real_.GetSports(); });
  }
  apperrors::Status DeleteCloudSettings() const override {
    return Forward([&] { return real_.DeleteCloudSettings(); });
  }
  apperrors::Status InsertCloudSettings(const models::SessionSettings& settings) const override {
    return Forward([&] { return real_.InsertCloudSettings(settings); });
  }
  apperrors::Result<models::CloudSettings> GetCloudSettings() const override {
    return Forward([&] { return real_.GetCloudSettings(); });
  }
  apperrors::Result<models::Team_User> GetTeamUserByUserId(int64_t user_id) const override {
    return Forward([&] { return real_.GetTeamUserByUserId(user_id); });
  }
  apperrors::Result<models::Team> GetTeamById(int64_t team_id) const override {
    return Forward([&] { return real_.GetTeamById(team_id); });
  }
  apperrors::Result<models::Team> GetTeamByGuid(const std::string& team_guid) const override {
    return Forward([&] { return real_.GetTeamByGuid(team_guid); });
  }
};

template <>
class FailOnNthCall<repos::db::EventsRepository> final
    : public internal::FailingRepository<repos::db::EventsRepository> {
 public:
  using FailingRepository::FailingRepository;

  apperrors::Result<models::FootballEvent> GetEvent(std::string_view event_guid) const override {
    return Forward([&] { return real_.GetEvent(event_guid); });
  }
  apperrors::Result<models::FootballEvents> GetEvents(int64_t revision) const override {
    return Forward([&] { return real_.GetEvents(revision); });
  }
  apperrors::Status SaveEvent(models::FootballEvent& event) const override {
    return Forward([&] { return real_.SaveEvent(event); });
  }
  apperrors::Status PatchEvent(models::FootballEventPatch& patch) const override {
    return Forward([&] { return real_.PatchEvent(patch); });
  }
  apperrors::Status HostEvent(std::string_view event_guid, bool host) const override {
    return Forward([&] { return real_.HostEvent(event_guid, host); });
  }
  apperrors::Status StampEventRevision(std::string_view event_guid) const override {
    return Forward([&] { return real_.StampEventRevision(event_guid); });
  }
  apperrors::Status MarkEventDeleted(std::string_view event_guid, int64_t team_id) const override {
    return Forward([&] { return real_.MarkEventDeleted(event_guid, team_id); });
  }
  apperrors::Status SaveIncomingDelayedTrades(
      std::string_view event_guid, const models::FootballEvent_Trades& trades) const override {
    return Forward([&] { return real_.SaveIncomingDelayedTrades(event_guid, trades); });
  }
  apperrors::Status SetEventTradeFailed(std::string_view trade_guid,
                                        std::string_view reason) const override {
    return Forward([&] { return real_.SetEventTradeFailed(trade_guid, reason); });
  }
};

template <>
class FailOnNthCall<repos::db::PlaysRepository> final
    : public internal::FailingRepository<repos::db::PlaysRepository> {
 public:
  using FailingRepository::FailingRepository;

  apperrors::Result<models::Plays> GetPlaysForEvent(std::string_view event_guid,
                                                    int64_t revision) const override {
    return Forward([&] { return real_.GetPlaysForEvent(event_guid, revision); });
  }
  apperrors::Result<models::Plays> GetPlaysForSelector(
      const bsondoc::Document& selector) const override {
    return Forward([&] { return real_.GetPlaysForSelector(selector); });
  }
  apperrors::Result<models::Play> GetPlay(std::string_view play_guid) const override {
    return Forward([&] { return real_.GetPlay(play_guid); });
  }
  apperrors::Result<models::Play> GetPlayFromImageGuid(std::string_view image_guid) const override {
    return Forward([&] { return real_.GetPlayFromImageGuid(image_guid); });
  }
  apperrors::Result<models::Play> GetPlayFromVideoRenditionGuid(
      std::string_view video_rendition_guid) const override {
    return Forward([&] { return real_.GetPlayFromVideoRenditionGuid(video_rendition_guid); });
  }
  apperrors::Result<models::Play> GetPlayWithImage(std::string_view image_guid) const override {
    return Forward([&] { return real_.GetPlayWithImage(image_guid); });
  }
  apperrors::Result<models::Play> GetPlayWithVideo(
      std::string_view video_rendition_guid) const override {
    return Forward([&] { return real_.GetPlayWithVideo(video_rendition_guid); });
  }
  apperrors::Result<models::Play> GetPlayFromImageCameraId(std::string_view play_guid,
                                                           int64_t camera_id) const override {
    return Forward([&] { return real_.GetPlayFromImageCameraId(play_guid, camera_id); });
  }
  apperrors::Result<models::Play> GetPlayFromVideoCameraId(std::string_view play_guid,
                                                           int64_t camera_id) const override {
    return Forward([&] { return real_.GetPlayFromVideoCameraId(play_guid, camera_id); });
  }
  apperrors::Status SavePlay(models::Play& play) const override {
    return Forward([&] { return real_.SavePlay(play); });
  }
  apperrors::Status SavePlayImage(const models::Play_Image& image) const override {
    return Forward([&] { return real_.SavePlayImage(image); });
  }
  apperrors::Status SavePlayVideo(const models::Play_Video& video) const override {
    return Forward([&] { return real_.SavePlayVideo(video); });
  }
  apperrors::Status StampPlay(std::string_view play_guid) const override {
    return Forward([&] { return real_.StampPlay(play_guid); });
  }
};

}  // namespace repos::testing
