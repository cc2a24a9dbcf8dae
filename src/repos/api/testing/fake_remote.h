// Test peer: a fake cloud service or fake LAN host that keeps its own
// events, plays, images and videos and answers the remote repositories'
// paths as the real parties do: ids and updated_at from the cloud service,
// revisions from the LAN host (from_revision inclusive, an empty list as
// null), 204 for PUT and PATCH unless "respond" is asked, 422 "has already
// been taken" for a posted GUID it holds; the cloud also serves the storage
// credentials, the LAN host takes multipart media uploads. Every request is
// recorded; answers can be scripted ahead of the state's own.
// Safe for concurrent use: the state sits under one lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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

  // The answer to "v1/credentials" (cloud): 200 with this body; none (the
  // start): 401.
  void SetCredentials(std::optional<Json> answer) EXCLUDES(mu_);

  // Forgets every record, scripted answer and recorded request.
  void Reset() EXCLUDES(mu_);
  // The next requests get these answers instead of the state's.
  void Script(::api::testing::Answer answer) EXCLUDES(mu_);
  // Every request since the last ClearRequests.
  std::vector<::api::testing::RecordedRequest> Requests() const EXCLUDES(mu_);
  void ClearRequests() EXCLUDES(mu_);

 private:
  ::api::testing::Answer Handle(const ::api::testing::RecordedRequest& r) EXCLUDES(mu_);
  ::api::testing::Answer Route(const ::api::testing::RecordedRequest& r) REQUIRES(mu_);
  void Stamp(Json& record) REQUIRES(mu_);
  Json* FindPlay(const std::string& guid_or_id, bool by_id) REQUIRES(mu_);

  const Kind kind_;
  mutable concurrency::Mutex mu_;
  std::vector<Json> events_ GUARDED_BY(mu_);
  std::vector<Json> plays_ GUARDED_BY(mu_);
  int64_t next_id_ GUARDED_BY(mu_) = 1000;
  int64_t clock_ GUARDED_BY(mu_) = 0;  // seconds after the fake's epoch, or the revision
  std::optional<Json> credentials_ GUARDED_BY(mu_);
  std::deque<::api::testing::Answer> scripted_ GUARDED_BY(mu_);
  std::vector<::api::testing::RecordedRequest> requests_ GUARDED_BY(mu_);
  std::unique_ptr<::api::testing::FakePeer> peer_;  // last: stops before the state goes
};

}  // namespace repos::api::testing
